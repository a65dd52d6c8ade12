// Texts of the update dialog that depend on its state.

/** The caption over the progress bar while an install runs. */
export function installCaption(progress: number | null): string {
  if (progress === null) return 'Downloading…';
  return progress < 100 ? `Downloading… ${progress}%` : 'Installing…';
}

/** " · released {date}" in the local date format, or nothing when the date does not read as one. */
export function releasedText(date: string | undefined): string {
  if (!date) return '';
  const when = new Date(date);
  return Number.isNaN(when.getTime()) ? '' : ` · released ${when.toLocaleDateString()}`;
}
