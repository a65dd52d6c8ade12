// The live CSV of a series: every text is appended to the file after the one before it has
// settled, so lines never overtake each other. A text whose append failed is kept and written
// ahead of the next one, so a passing hiccup (a full disk, a locked file) loses nothing.
import { failureText } from '../api/errors';

export interface LiveCsvOptions {
  append(path: string, text: string): Promise<unknown>;
  /** Shows an error notice. */
  onError(message: string): void;
}

/** Lines of CSV text; a line break inside a quoted field does not end a line. */
export function csvLineCount(text: string): number {
  let lines = 0;
  let quoted = false;
  for (const ch of text) {
    if (ch === '"') quoted = !quoted;
    else if (ch === '\n' && !quoted) lines += 1;
  }
  return lines;
}

export class LiveCsv {
  private chain: Promise<unknown> = Promise.resolve();
  private unwritten: { path: string; text: string } | null = null;

  constructor(private readonly options: LiveCsvOptions) {}

  /** Appends `text` to `path` once everything before it has been tried. */
  write(path: string, text: string): Promise<void> {
    return this.then(async () => {
      let contents = text;
      if (this.unwritten?.path === path) contents = this.unwritten.text + text;
      else this.reportUnwritten();
      this.unwritten = null;
      try {
        await this.options.append(path, contents);
      } catch (error) {
        this.unwritten = { path, text: contents };
        this.options.onError(`CSV log: ${failureText(error)}`);
      }
    });
  }

  /** An empty append in line with the writes: rejects when the file cannot be written. */
  probe(path: string): Promise<void> {
    return this.then(async () => {
      await this.options.append(path, '');
    });
  }

  /** Once the writes queued so far have been tried: reports and forgets what is still unwritten. */
  finish(): Promise<void> {
    return this.then(async () => this.reportUnwritten());
  }

  private reportUnwritten(): void {
    const left = this.unwritten;
    this.unwritten = null;
    if (!left) return;
    const count = csvLineCount(left.text);
    this.options.onError(`CSV log: ${count} ${count === 1 ? 'line was' : 'lines were'} not written to ${left.path}`);
  }

  private then(step: () => Promise<void>): Promise<void> {
    const result = this.chain.then(step);
    this.chain = result.catch(() => {});
    return result;
  }
}
