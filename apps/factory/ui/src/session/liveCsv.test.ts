import { describe, expect, it, vi } from 'vitest';
import { deferred, flush } from '../test/fakeBackend';
import { csvLineCount, LiveCsv } from './liveCsv';

function setup() {
  const calls: [string, string][] = [];
  const gates: ReturnType<typeof deferred<void>>[] = [];
  const append = vi.fn((path: string, text: string) => {
    calls.push([path, text]);
    const gate = deferred<void>();
    gates.push(gate);
    return gate.promise;
  });
  const onError = vi.fn();
  return { csv: new LiveCsv({ append, onError }), calls, gates, onError };
}

describe('LiveCsv', () => {
  it('appends one text after the other has settled', async () => {
    const { csv, calls, gates } = setup();
    const first = csv.write('/log.csv', 'a\r\n');
    const second = csv.write('/log.csv', 'b\r\n');
    await flush();
    expect(calls).toEqual([['/log.csv', 'a\r\n']]);
    gates[0]!.resolve();
    await first;
    await flush();
    expect(calls).toEqual([
      ['/log.csv', 'a\r\n'],
      ['/log.csv', 'b\r\n'],
    ]);
    gates[1]!.resolve();
    await second;
  });

  it('keeps a failed text and writes it ahead of the next one', async () => {
    const { csv, calls, gates, onError } = setup();
    const first = csv.write('/log.csv', 'header\r\n');
    const second = csv.write('/log.csv', 'row 1\r\n');
    const third = csv.write('/log.csv', 'row 2\r\n');
    await flush();
    gates[0]!.reject('disk full');
    await first;
    expect(onError).toHaveBeenCalledExactlyOnceWith('CSV log: disk full');
    await flush();
    gates[1]!.reject(new Error('still full'));
    await second;
    expect(onError).toHaveBeenLastCalledWith('CSV log: Error: still full');
    await flush();
    gates[2]!.resolve();
    await third;
    expect(calls.map(([, text]) => text)).toEqual(['header\r\n', 'header\r\nrow 1\r\n', 'header\r\nrow 1\r\nrow 2\r\n']);
    await csv.finish();
    expect(onError).toHaveBeenCalledTimes(2);
  });

  it('finish reports once how many lines are still unwritten, then forgets them', async () => {
    const { csv, calls, gates, onError } = setup();
    const row = csv.write('/log.csv', '1;"two\r\nlines";PASS\r\n2;x;FAIL\r\n');
    await flush();
    gates[0]!.reject('read-only file system');
    await row;
    await csv.finish();
    expect(onError).toHaveBeenLastCalledWith('CSV log: 2 lines were not written to /log.csv');
    await csv.finish();
    expect(onError).toHaveBeenCalledTimes(2);
    const next = csv.write('/log.csv', 'new\r\n');
    await flush();
    gates[1]!.resolve();
    await next;
    expect(calls.at(-1)).toEqual(['/log.csv', 'new\r\n']);
  });

  it('never carries lines of one file into another', async () => {
    const { csv, calls, gates, onError } = setup();
    const old = csv.write('/old.csv', 'old\r\n');
    await flush();
    gates[0]!.reject('gone');
    await old;
    const fresh = csv.write('/new.csv', 'new\r\n');
    await flush();
    gates[1]!.resolve();
    await fresh;
    expect(calls.at(-1)).toEqual(['/new.csv', 'new\r\n']);
    expect(onError).toHaveBeenLastCalledWith('CSV log: 1 line was not written to /old.csv');
  });

  it('probe appends nothing in line with the writes and rejects when the file cannot be written', async () => {
    const { csv, calls, gates } = setup();
    const write = csv.write('/a.csv', 'x\r\n');
    const probe = csv.probe('/b.csv');
    await flush();
    expect(calls).toHaveLength(1);
    gates[0]!.resolve();
    await write;
    await flush();
    expect(calls[1]).toEqual(['/b.csv', '']);
    gates[1]!.reject('permission denied');
    await expect(probe).rejects.toBe('permission denied');
    // The chain goes on after a failed probe.
    const after = csv.write('/a.csv', 'y\r\n');
    await flush();
    gates[2]!.resolve();
    await after;
  });

  it.each([
    ['', 0],
    ['a;b\r\n', 1],
    ['a;"b\r\nc";"d""\r\n"\r\n\r\n', 2],
  ])('csvLineCount(%j) = %i', (text, count) => {
    expect(csvLineCount(text)).toBe(count);
  });
});
