import { act, render } from '@testing-library/react';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { queuedBackend } from '../api/queue';
import { DemoDevice } from '../demo/DemoDevice';
import { defaultDemoKeypad, type DemoFaultId } from '../demo/keypad';
import { sampleProject } from '../demo/sampleProject';
import { DeviceProvider, useDevice, type DeviceContextValue } from '../device/DeviceProvider';
import { ProjectProvider, useProjectStore, type ProjectStoreValue } from '../project/ProjectProvider';
import { deferred, FakeBackend } from '../test/fakeBackend';
import { installFakeShell } from '../test/fakeShell';
import { testerOwnership } from './testerOwner';
import { SessionProvider, useSession, useSessionState } from './SessionProvider';
import type { SessionContextValue } from './types';
import type { NotificationStore } from '../notify/notifications';
import { useNotifications } from '../notify/NotificationsContext';

let notes: NotificationStore;

const T0 = Date.UTC(2025, 2, 4, 8, 15, 0);
const LOG = '/data/series.csv';
const COLUMNS = 'Index;Date;Time;Serial;Status;Failures;Duration ms\r\n';
const HEADER =
  'Project;Demo keypad 4x3\r\nClient;NORVELIX\r\nOperator;Demo operator\r\nLot;DEMO-LOT-1\r\n' +
  'Started;2025-03-04 08:15:00\r\nMode;DEMO\r\n\r\n' +
  COLUMNS;

let ui: { device: DeviceContextValue; project: ProjectStoreValue; session: SessionContextValue };
let phaseRenders = 0;

function Probe() {
  ui = { device: useDevice(), project: useProjectStore(), session: useSession() };
  notes = useNotifications();
  return null;
}

/** Reads only the phase name: re-renders when the phase changes, not at every key. */
function PhaseProbe() {
  useSessionState((s) => s.phase.name);
  phaseRenders += 1;
  return null;
}

let demo: DemoDevice;
let shell: ReturnType<typeof installFakeShell> | null;
let appends: { path: string; contents: string }[];
let saves: { path: string; contents: string }[];
let failAppend: (contents: string) => unknown;

const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const snackbar = () => notes.getSnapshot()?.message;
const session = () => ui.session.session;
const file = () => appends.filter((a) => a.path === LOG).map((a) => a.contents).join('');

async function setup(desktop = true) {
  demo = new DemoDevice();
  appends = [];
  saves = [];
  failAppend = () => null;
  shell = desktop ? installFakeShell() : null;
  shell?.invoke.mockImplementation(async (command: string, args?: object) => {
    const { path, contents } = args as { path: string; contents: string };
    if (command === 'append_text_file') {
      const failure = failAppend(contents);
      if (failure) throw failure;
      appends.push({ path, contents });
    }
    if (command === 'save_text_file') saves.push({ path, contents });
    return null;
  });
  const options = {
    real: queuedBackend(new FakeBackend('real')),
    demo: queuedBackend(demo),
    isDesktop: desktop,
    installUdevRule: async () => null,
  };
  render(
    <DeviceProvider options={options}>
      <ProjectProvider>
        <SessionProvider>
          <Probe />
          <PhaseProbe />
        </SessionProvider>
      </ProjectProvider>
    </DeviceProvider>,
  );
  act(() => ui.project.actions.loadProject(sampleProject(new Date(T0))));
  await act(async () => {
    const connecting = ui.device.actions.connectDemo();
    await vi.advanceTimersByTimeAsync(250);
    await connecting;
  });
}

async function startSeries(withCsv: boolean, path: string | null = LOG) {
  if (shell && withCsv) vi.mocked(shell.bridge.dialog.save).mockResolvedValueOnce(path);
  await act(() => ui.session.actions.start(withCsv));
  await advance(0);
}

/** Inserts the demo keypad, waits for its static scan and presses the given keys. */
async function testKeypad(keys: number[] = defaultDemoKeypad.keys.map((_, i) => i)) {
  act(() => demo.insert());
  await advance(300);
  act(() => {
    for (const key of keys) {
      demo.setKey(key, true);
      demo.setKey(key, false);
    }
  });
  await advance(0);
}

async function removeKeypad() {
  act(() => demo.remove());
  await advance(150);
}

beforeAll(() => {
  vi.stubEnv('TZ', 'UTC');
});

afterAll(() => {
  vi.unstubAllEnvs();
});

beforeEach(() => {
  vi.useFakeTimers({ now: T0 });
  phaseRenders = 0;
});

afterEach(() => {
  vi.useRealTimers();
});

describe('SessionProvider over the demo tester', () => {
  it('a passing keypad sounds buz_ok and writes the header and its row to the live CSV', async () => {
    await setup();
    const buzOk = vi.spyOn(demo, 'buzOk');
    await startSeries(true);
    expect(shell!.bridge.dialog.save).toHaveBeenCalledWith({
      title: 'Live CSV log for this series',
      defaultPath: 'Demo_keypad_4x3-2025-03-04-08-15.csv',
      filters: [{ name: 'CSV', extensions: ['csv'] }],
    });
    // The probe first, then the header.
    expect(appends.slice(0, 2)).toEqual([
      { path: LOG, contents: '' },
      { path: LOG, contents: HEADER },
    ]);
    expect(session()).toMatchObject({ active: true, demo: true, csvPath: LOG, phase: { name: 'waiting_insert' } });
    act(() => ui.session.actions.setSerial('A;7'));
    await testKeypad();
    expect(buzOk).toHaveBeenCalledTimes(1);
    expect(demo.lastBuzz).toBe('ok');
    expect(session()).toMatchObject({ passCount: 1, failCount: 0, phase: { name: 'waiting_remove' }, serial: '' });
    expect(file()).toBe(HEADER + '1;2025-03-04;08:15:00;"A;7";PASS;;200\r\n');
    await removeKeypad();
    expect(session().phase.name).toBe('waiting_insert');
    expect(demo.detectingKind).toBe('insert');
  });

  it.each<[DemoFaultId, string]>([
    ['ledMissing', 'LED PWR: missing 1-2 LED_A/LED_C'],
    ['extraShort', 'unexpected 24-25 SHORT/SHORT'],
    ['stuckKey', 'unexpected 3-7 SHORT/SHORT'],
  ])('the demo fault %s fails the keypad with "%s" and buz_err', async (fault, text) => {
    await setup();
    await startSeries(true);
    act(() => demo.setFault(fault, true));
    await testKeypad([]);
    expect(demo.lastBuzz).toBe('err');
    expect(session().results).toHaveLength(1);
    expect(session().results[0]).toMatchObject({ verdict: 'FAIL', staticOk: false });
    expect(file()).toBe(`${HEADER}1;2025-03-04;08:15:00;;FAIL;${text};120\r\n`);
  });

  it('keeps counters, results and CSV lines in order over several keypads', async () => {
    await setup();
    await startSeries(true);
    await testKeypad();
    await removeKeypad();
    act(() => demo.setFault('ledMissing', true));
    await testKeypad([]);
    await removeKeypad();
    act(() => demo.setFault('ledMissing', false));
    await testKeypad([0, 1, 2]);
    act(() => ui.session.actions.nextDut());
    await advance(0);
    expect(session()).toMatchObject({ passCount: 1, failCount: 2, dutIndex: 4 });
    expect(session().results.map((r) => [r.index, r.verdict])).toEqual([
      [1, 'PASS'],
      [2, 'FAIL'],
      [3, 'FAIL'],
    ]);
    const missing = ['K4', 'K5', 'K6', 'K7', 'K8', 'K9', 'K*', 'K0', 'K#'].map((k) => `key ${k}: not pressed`).join('; ');
    expect(file()).toBe(
      HEADER +
        '1;2025-03-04;08:15:00;;PASS;;200\r\n' +
        '2;2025-03-04;08:15:00;;FAIL;LED PWR: missing 1-2 LED_A/LED_C;120\r\n' +
        `3;2025-03-04;08:15:01;;FAIL;"${missing}";200\r\n`,
    );
    expect(demo.lastBuzz).toBe('err');
  });

  it('a disconnect stops the series with its notice and sends no idle', async () => {
    await setup();
    await startSeries(false);
    await testKeypad();
    const idle = vi.spyOn(demo, 'idle');
    await act(() => demo.disconnect());
    await advance(0);
    expect(session()).toMatchObject({ active: false, phase: { name: 'idle' }, passCount: 1 });
    expect(snackbar()).toBe('Session stopped: device disconnected');
    expect(notes.getSnapshot()?.severity).toBe('error');
    expect(idle).not.toHaveBeenCalled();
  });

  it.each([
    ['a backend text', 'tester timeout', 'Session stopped: mes_static failed (tester timeout)'],
    ['an error of the demo', new Error('demo device is not connected'), 'Session stopped: mes_static failed (Error: demo device is not connected)'],
  ])('a failed command ends the series: %s', async (_, failure, text) => {
    await setup();
    vi.spyOn(demo, 'mesStatic').mockRejectedValueOnce(failure);
    await startSeries(false);
    await testKeypad([]);
    expect(snackbar()).toBe(text);
    expect(session().active).toBe(false);
  });

  it('a rejected append is written ahead of the next line, and the failure is shown', async () => {
    await setup();
    await startSeries(true);
    failAppend = (contents) => (contents.startsWith('1;') ? 'disk full' : null);
    await testKeypad();
    expect(snackbar()).toBe('CSV log: disk full');
    expect(session().phase.name).toBe('waiting_remove');
    failAppend = () => null;
    await removeKeypad();
    await testKeypad();
    expect(appends.at(-1)).toEqual({
      path: LOG,
      contents: '1;2025-03-04;08:15:00;;PASS;;200\r\n2;2025-03-04;08:15:00;;PASS;;200\r\n',
    });
  });

  it('tells at the end of the series how many lines were never written', async () => {
    await setup();
    await startSeries(true);
    failAppend = (contents) => (contents === '' ? null : 'read-only file system');
    await testKeypad();
    act(() => ui.session.actions.stop());
    await advance(0);
    expect(snackbar()).toBe(`CSV log: 1 line was not written to ${LOG}`);
  });

  it.each([
    ['a file that cannot be written', LOG, 'CSV log: permission denied'],
    ['a cancelled dialog', null, undefined],
  ])('%s starts no series', async (_, path, notice) => {
    await setup();
    act(() => notes.dismiss());
    const idle = vi.spyOn(demo, 'idle');
    failAppend = () => 'permission denied';
    await startSeries(true, path);
    expect(session().active).toBe(false);
    expect(idle).not.toHaveBeenCalled();
    expect(snackbar()).toBe(notice);
    // The tester is free: a series without CSV starts.
    await startSeries(false);
    expect(session().active).toBe(true);
  });

  it.each([
    ['the file dialog', 'dialog', []],
    ['the probe of the file', 'probe', ['']],
  ] as const)('a tester gone while "Start with live CSV…" waits for %s starts no series', async (_, wait, written) => {
    await setup();
    const gate = deferred<unknown>();
    if (wait === 'dialog') vi.mocked(shell!.bridge.dialog.save).mockImplementationOnce(() => gate.promise as Promise<string | null>);
    else {
      vi.mocked(shell!.bridge.dialog.save).mockResolvedValueOnce(LOG);
      shell!.invoke.mockImplementationOnce(() => gate.promise);
    }
    let starting!: Promise<void>;
    act(() => {
      starting = ui.session.actions.start(true);
    });
    await advance(0);
    await act(() => demo.disconnect());
    await advance(0);
    const idle = vi.spyOn(demo, 'idle');
    await act(async () => {
      gate.resolve(wait === 'dialog' ? LOG : null);
      await starting;
    });
    await advance(0);
    expect(session().active).toBe(false);
    expect(idle).not.toHaveBeenCalled();
    const appended = shell!.invoke.mock.calls.filter(([command]) => command === 'append_text_file');
    expect(appended.map(([, args]) => (args as { contents: string }).contents)).toEqual(written);
    expect(snackbar()).toBe('Connect the KX40B (or the demo device) first');
    expect(testerOwnership.current()).toBeNull();
  });

  it('never sends the queued commands of a stopped series', async () => {
    await setup();
    const gate = deferred<void>();
    const idle = vi.spyOn(demo, 'idle').mockImplementationOnce(() => gate.promise);
    const setConfig = vi.spyOn(demo, 'setConfig');
    const detectInsert = vi.spyOn(demo, 'detectInsert');
    await startSeries(false);
    expect(idle).toHaveBeenCalledTimes(1);
    act(() => ui.session.actions.stop());
    await act(async () => {
      gate.resolve();
      await vi.advanceTimersByTimeAsync(0);
    });
    // Only the idle of the stop followed.
    expect(idle).toHaveBeenCalledTimes(2);
    expect(setConfig).not.toHaveBeenCalled();
    expect(detectInsert).not.toHaveBeenCalled();
    expect(snackbar()).not.toMatch(/Session stopped/);
  });

  it('a late failure of a command sent by an earlier series does not stop the next one', async () => {
    await setup();
    const gate = deferred<void>();
    vi.spyOn(demo, 'idle').mockImplementationOnce(() => gate.promise);
    await startSeries(false);
    act(() => ui.session.actions.stop());
    await startSeries(false);
    await act(async () => {
      gate.reject('tester timeout');
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(session().active).toBe(true);
    expect(snackbar()).not.toMatch(/Session stopped/);
  });

  it('re-renders a reader of the phase only when the phase changes', async () => {
    await setup();
    await startSeries(false);
    act(() => demo.insert());
    await advance(300);
    const before = phaseRenders;
    act(() => {
      for (const key of [0, 1, 2, 3]) demo.setKey(key, true);
    });
    expect(phaseRenders).toBe(before);
    expect(session().phase).toMatchObject({ name: 'buttons', progress: { seen: ['key-1', 'key-2', 'key-3', 'key-4'] } });
  });
});

describe('exportCsv', () => {
  it('writes the results labelled with the project data of the series start', async () => {
    await setup();
    await startSeries(false);
    await testKeypad();
    act(() => ui.project.actions.setMeta({ name: 'Renamed', lot: 'OTHER' }));
    vi.mocked(shell!.bridge.dialog.save).mockResolvedValueOnce('/data/export.csv');
    await act(() => ui.session.actions.exportCsv());
    expect(shell!.bridge.dialog.save).toHaveBeenLastCalledWith({
      title: 'Export session results',
      defaultPath: 'Demo_keypad_4x3-results.csv',
      filters: [{ name: 'CSV', extensions: ['csv'] }],
    });
    expect(saves).toEqual([{ path: '/data/export.csv', contents: `${HEADER}1;2025-03-04;08:15:00;;PASS;;200\r\n` }]);
    expect(snackbar()).toBe('Results exported to /data/export.csv');
  });

  it('holds the keypads decided while its dialog is open', async () => {
    await setup();
    await startSeries(false);
    await testKeypad();
    await removeKeypad();
    const chosen = deferred<string | null>();
    vi.mocked(shell!.bridge.dialog.save).mockImplementationOnce(() => chosen.promise);
    let exporting!: Promise<void>;
    act(() => {
      exporting = ui.session.actions.exportCsv();
    });
    act(() => demo.setFault('ledMissing', true));
    await testKeypad([]);
    expect(session().results).toHaveLength(2);
    await act(async () => {
      chosen.resolve('/data/export.csv');
      await exporting;
    });
    expect(saves).toEqual([
      {
        path: '/data/export.csv',
        contents: `${HEADER}1;2025-03-04;08:15:00;;PASS;;200\r\n2;2025-03-04;08:15:00;;FAIL;LED PWR: missing 1-2 LED_A/LED_C;120\r\n`,
      },
    ]);
  });

  it('reports a failed write; without results it only says so', async () => {
    await setup();
    await act(() => ui.session.actions.exportCsv());
    expect(snackbar()).toBe('No results to export yet');
    expect(shell!.bridge.dialog.save).not.toHaveBeenCalled();
    await startSeries(false);
    act(() => demo.setFault('extraShort', true));
    await testKeypad([]);
    vi.mocked(shell!.bridge.dialog.save).mockResolvedValueOnce('/data/export.csv');
    shell!.invoke.mockRejectedValueOnce('disk full');
    await act(() => ui.session.actions.exportCsv());
    expect(snackbar()).toBe('Export failed: disk full');
    vi.mocked(shell!.bridge.dialog.save).mockResolvedValueOnce(null);
    act(() => notes.dismiss());
    await act(() => ui.session.actions.exportCsv());
    expect(snackbar()).toBeUndefined();
  });

  it('in a browser: a series with live CSV starts without a file; export is refused', async () => {
    await setup(false);
    await act(() => ui.session.actions.start(true));
    await advance(0);
    expect(session()).toMatchObject({ active: true, csvPath: null, demo: true });
    await testKeypad();
    expect(session().passCount).toBe(1);
    await act(() => ui.session.actions.exportCsv());
    expect(snackbar()).toBe('Exporting files is only available in the desktop app');
    expect(notes.getSnapshot()?.severity).toBe('warning');
  });
});

describe('useSession', () => {
  it('fails outside the provider', () => {
    function Outside() {
      useSession();
      return null;
    }
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => render(<Outside />)).toThrow('useSession must be used within a SessionProvider');
  });
});
