import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  csvField,
  csvHeader,
  csvLine,
  csvRow,
  exportCsvFileName,
  formatFailures,
  liveCsvFileName,
  sessionCsv,
} from './csv';
import { keypadResult } from '../test/fixtures';

// Local dates and times depend on the zone; pin one that is not UTC so the conversion shows.
const zone = process.env.TZ;
beforeAll(() => {
  process.env.TZ = 'Europe/Berlin';
});
afterAll(() => {
  if (zone === undefined) delete process.env.TZ;
  else process.env.TZ = zone;
});

const meta = { name: 'Demo keypad 4x3', client: '', operator: 'Rude', lot: 'L-12' };

describe('session CSV', () => {
  it('the zone is pinned for these tests', () => {
    expect(new Date('2025-03-04T07:15:00.000Z').getHours()).toBe(8);
  });

  it('writes the demo series of one failed keypad byte for byte', () => {
    const failed = keypadResult({
      serial: 'A;7',
      verdict: 'FAIL',
      failures: [
        { kind: 'button', name: 'K5', detail: 'not pressed' },
        { kind: 'button', name: 'K6', detail: 'not pressed' },
      ],
    });
    expect(sessionCsv(meta, '2025-03-04T07:15:00.000Z', true, [failed])).toBe(
      'Project;Demo keypad 4x3\r\n' +
        'Client;\r\n' +
        'Operator;Rude\r\n' +
        'Lot;L-12\r\n' +
        'Started;2025-03-04 08:15:00\r\n' +
        'Mode;DEMO\r\n' +
        '\r\n' +
        'Index;Date;Time;Serial;Status;Failures;Duration ms\r\n' +
        '1;2025-03-04;08:15:09;"A;7";FAIL;"key K5: not pressed; key K6: not pressed";12345\r\n',
    );
  });

  it('a series on the real tester has no Mode line', () => {
    const header = csvHeader(meta, '2025-12-31T23:59:59.999Z', false);
    expect(header).toBe(
      'Project;Demo keypad 4x3\r\nClient;\r\nOperator;Rude\r\nLot;L-12\r\n' +
        'Started;2026-01-01 00:59:59\r\n\r\nIndex;Date;Time;Serial;Status;Failures;Duration ms\r\n',
    );
  });

  it('a passed keypad without serial keeps seven fields; the duration is whole', () => {
    expect(csvRow(keypadResult({ index: 12, durationMs: 999.6 }))).toBe('12;2025-03-04;08:15:09;;PASS;;1000\r\n');
  });

  it.each([
    ['plain', 'plain'],
    ['a;b', '"a;b"'],
    ['12"3', '"12""3"'],
    ['two\nlines', '"two\nlines"'],
    ['cr\rhere', '"cr\rhere"'],
    ['expected 2-6, got none', 'expected 2-6, got none'],
    ['', ''],
  ])('csvField(%j) is %j', (value, written) => {
    expect(csvField(value)).toBe(written);
  });

  it('numbers are written in plain decimal', () => {
    expect(csvLine([7, 0, 1e21, -3])).toBe('7;0;1000000000000000000000;-3\r\n');
  });

  it('operator text that a spreadsheet would run as a formula is neutralised', () => {
    const hostile = { name: '=HYPERLINK("x")', client: '+1', operator: '-op', lot: '@lot' };
    expect(csvHeader(hostile, '2025-03-04T07:15:00.000Z', false).split('\r\n').slice(0, 4)).toEqual([
      `Project;"'=HYPERLINK(""x"")"`,
      "Client;'+1",
      "Operator;'-op",
      "Lot;'@lot",
    ]);
    expect(csvRow(keypadResult({ serial: '=1+1' }))).toBe("1;2025-03-04;08:15:09;'=1+1;PASS;;12345\r\n");
    expect(csvRow(keypadResult({ serial: '\tx' }))).toContain(";'\tx;");
    expect(csvRow(keypadResult({ serial: '\rx' }))).toContain(`;"'\rx";`);
    // Only the operator's fields: a failure text is the program's own.
    expect(csvRow(keypadResult({ failures: [{ kind: 'static', detail: '-5 mV' }] }))).toContain(';-5 mV;');
  });
});

describe('formatFailures', () => {
  it('names LEDs and keys and gives the other kinds as their detail', () => {
    expect(
      formatFailures([
        { kind: 'led', name: 'L1', detail: 'missing' },
        { kind: 'button', name: 'B2', detail: 'not pressed' },
        { kind: 'static', detail: 'expected 2-6, got none' },
        { kind: 'unexpected', detail: 'unexpected key on 4-9' },
        { kind: 'timeout', detail: 'timed out' },
      ]),
    ).toBe('LED L1: missing; key B2: not pressed; expected 2-6, got none; unexpected key on 4-9; timed out');
    expect(formatFailures([])).toBe('');
  });
});

describe('default file names', () => {
  const now = new Date('2025-03-04T23:05:59.000Z');
  it.each([
    ['Keypad: rev B / 2', 'Keypad_rev_B_2-2025-03-04-23-05.csv', 'Keypad_rev_B_2-results.csv'],
    ['', 'session-2025-03-04-23-05.csv', 'session-results.csv'],
    ['   ', 'session-2025-03-04-23-05.csv', 'session-results.csv'],
    ['  Clavier é.v2_x-1 ', 'Clavier_.v2_x-1-2025-03-04-23-05.csv', 'Clavier_.v2_x-1-results.csv'],
  ])('%j', (name, live, exported) => {
    expect(liveCsvFileName(name, now)).toBe(live);
    expect(exportCsvFileName(name)).toBe(exported);
  });
});
