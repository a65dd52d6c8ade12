// Release notes as plain text, read into headings and items. A line after an item continues it,
// so a wrapped item stays one entry.

export interface ReleaseNotesEntry {
  kind: 'item' | 'heading';
  text: string;
}

const ITEM = /^[-*]\s+/;
const HEADING = /^#{1,6}\s+/;

export function parseReleaseNotes(text: string | null | undefined): ReleaseNotesEntry[] {
  const entries: ReleaseNotesEntry[] = [];
  for (const raw of (text ?? '').split('\n')) {
    const line = raw.trim();
    if (line === '') continue;
    const item = ITEM.exec(line);
    if (item) {
      entries.push({ kind: 'item', text: line.slice(item[0].length) });
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      entries.push({ kind: 'heading', text: line.slice(heading[0].length) });
      continue;
    }
    const last = entries[entries.length - 1];
    if (last?.kind === 'item') last.text = `${last.text} ${line}`;
    else entries.push({ kind: 'item', text: line });
  }
  return entries;
}

/** Labels shown for an item's lower-case prefix ("fix: …"). */
export const RELEASE_NOTE_LABELS: Readonly<Record<string, string>> = {
  feature: 'New',
  fix: 'Fixed',
  improvement: 'Improved',
  breaking: 'Breaking',
};

const PREFIXED = /^(feature|fix|improvement|breaking):\s*([\s\S]*)$/;

/** An item's label and the rest of its text, or null when it has no known prefix. */
export function itemLabel(text: string): { label: string; rest: string } | null {
  const match = PREFIXED.exec(text);
  if (!match) return null;
  return { label: RELEASE_NOTE_LABELS[match[1]!]!, rest: match[2]! };
}
