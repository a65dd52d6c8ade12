/** The number a settings field stores for the typed text: 0 for anything that is not a finite number, never below 0. */
export function settingNumber(text: string): number {
  const value = text.trim() === '' ? NaN : Number(text);
  return Number.isFinite(value) && value > 0 ? value : 0;
}
