// The session CSV: header block, column line and one row per tested keypad. Pure text; the
// series machine appends it line by line and the Test tab writes it whole.
import { fileNameBase } from '../project/document';
import type { ProjectMeta } from '../project/types';
import type { Failure, KeypadResult } from './types';

const CRLF = '\r\n';
const SEPARATOR = ';';

export const CSV_COLUMNS = ['Index', 'Date', 'Time', 'Serial', 'Status', 'Failures', 'Duration ms'] as const;

/** The header fields taken from the project's meta data. */
export type CsvMeta = Pick<ProjectMeta, 'name' | 'client' | 'operator' | 'lot'>;

/** One text for a list of failures, as the results table and the CSV show it. */
export function formatFailures(failures: readonly Failure[]): string {
  return failures
    .map((failure) => {
      switch (failure.kind) {
        case 'led':
          return `LED ${failure.name ?? ''}: ${failure.detail}`;
        case 'button':
          return `key ${failure.name ?? ''}: ${failure.detail}`;
        default:
          return failure.detail;
      }
    })
    .join('; ');
}

function numberText(value: number): string {
  // Plain decimal: whole numbers never in exponent form, however large.
  if (Number.isInteger(value)) return BigInt(value).toString();
  return String(value);
}

/** A field as written to the file: quoted when it holds the separator, a quote, CR or LF. */
export function csvField(value: string | number): string {
  const text = typeof value === 'number' ? numberText(value) : value;
  if (!/[;"\r\n]/.test(text)) return text;
  return `"${text.replaceAll('"', '""')}"`;
}

/** One line with its CR LF. */
export function csvLine(fields: readonly (string | number)[]): string {
  return fields.map(csvField).join(SEPARATOR) + CRLF;
}

/**
 * Text typed by an operator must not be read as a formula by a spreadsheet: a leading "=", "+",
 * "-", "@", tab or CR gets a "'" in front.
 */
export function guardOperatorText(text: string): string {
  return /^[=+\-@\t\r]/.test(text) ? `'${text}` : text;
}

const two = (n: number) => String(n).padStart(2, '0');

function localDate(date: Date): string {
  return `${String(date.getFullYear()).padStart(4, '0')}-${two(date.getMonth() + 1)}-${two(date.getDate())}`;
}

function localTime(date: Date): string {
  return `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`;
}

/** The header block, the empty line and the column line. */
export function csvHeader(meta: CsvMeta, startedAtIso: string, demo: boolean): string {
  const started = new Date(startedAtIso);
  const lines = [
    csvLine(['Project', guardOperatorText(meta.name)]),
    csvLine(['Client', guardOperatorText(meta.client)]),
    csvLine(['Operator', guardOperatorText(meta.operator)]),
    csvLine(['Lot', guardOperatorText(meta.lot)]),
    csvLine(['Started', `${localDate(started)} ${localTime(started)}`]),
  ];
  if (demo) lines.push(csvLine(['Mode', 'DEMO']));
  lines.push(CRLF, csvLine(CSV_COLUMNS));
  return lines.join('');
}

/** The row of one tested keypad. */
export function csvRow(result: KeypadResult): string {
  const started = new Date(result.startedAt);
  return csvLine([
    result.index,
    localDate(started),
    localTime(started),
    guardOperatorText(result.serial),
    result.verdict,
    formatFailures(result.failures),
    Math.round(result.durationMs),
  ]);
}

/** The whole file: header block, then every row in result order. */
export function sessionCsv(
  meta: CsvMeta,
  startedAtIso: string,
  demo: boolean,
  results: readonly KeypadResult[],
): string {
  return csvHeader(meta, startedAtIso, demo) + results.map(csvRow).join('');
}

/** Default name of the live CSV: "{name}-YYYY-MM-DD-HH-MM.csv" in UTC. */
export function liveCsvFileName(name: string, now: Date = new Date()): string {
  const stamp = now.toISOString().slice(0, 16).replace(/[:T]/g, '-');
  return `${fileNameBase(name, 'session')}-${stamp}.csv`;
}

/** Default name of an export: "{name}-results.csv". */
export function exportCsvFileName(name: string): string {
  return `${fileNameBase(name, 'session')}-results.csv`;
}
