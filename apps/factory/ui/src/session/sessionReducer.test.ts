import { describe, expect, it } from 'vitest';
import type { DeviceEvent, MeasurePair, PinState } from '../api/types';
import { createProject } from '../project/document';
import { deriveReference } from '../project/derive';
import type { Marker, Project, ProjectConfig } from '../project/types';
import { marker, measurePair as pair } from '../test/fixtures';
import { csvHeader, csvRow, formatFailures } from './csv';
import {
  compareStatic,
  initialSessionState,
  lastResult,
  sessionReducer,
  type SessionContext,
} from './sessionReducer';
import type { Effect, SessionInput, SessionState } from './types';


const LED = pair(0, 'LED_A', 1, 'LED_C', 95, 0);
const SHORT = pair(20, 'SHORT', 21, 'SHORT');
const T0 = Date.UTC(2025, 2, 4, 8, 15, 0);

/** Two mechanical keys, a capacitive key, an LED marker on the reference LED. */
function makeProject(options: { static?: MeasurePair[]; markers?: Marker[]; config?: Partial<ProjectConfig> } = {}): Project {
  const project = createProject(new Date(T0));
  project.meta = { ...project.meta, name: 'Keypad', operator: 'Rude', lot: 'L-12' };
  project.config = { ...project.config, ...options.config };
  project.reference = { static: options.static ?? [LED, SHORT] };
  project.markers = options.markers ?? [
    marker('k1', 'button', 'K1', { kind: 'mech', pin_a: 3, pin_b: 6 }),
    marker('k2', 'button', 'K2', { kind: 'mech', pin_a: 6, pin_b: 4 }),
    marker('t1', 'button', 'T1', { kind: 'touch', pin: 10 }),
    marker('t2', 'button', 'T2', { kind: 'touch', pin: 12 }),
    marker('pwr', 'led', 'PWR', { kind: 'led', pin_a: 0, pin_b: 1 }),
    marker('free', 'button', 'K9'),
  ];
  return project;
}

function context(project: Project = makeProject(), now = T0): SessionContext {
  return { now, ref: deriveReference(project), config: project.config, meta: project.meta };
}

/** Feeds the inputs one after the other, the clock advancing 1000 ms per input. */
function feed(state: SessionState, inputs: SessionInput[], project = makeProject(), start = T0) {
  const effects: Effect[][] = [];
  let now = start;
  for (const input of inputs) {
    const step = sessionReducer(state, input, context(project, now));
    state = step.state;
    effects.push([...step.effects]);
    now += 1000;
  }
  return { state, effects, last: effects.at(-1) ?? [] };
}

const device = (event: DeviceEvent): SessionInput => ({ type: 'device', event });
const staticScan = (...pairs: MeasurePair[]) => device({ kind: 'static_measure', payload: { pairs } });
const mech = (...pairs: MeasurePair[]) => device({ kind: 'button_mech', payload: { pairs } });
const press = (a: number, b: number, state: PinState = 'BUT1') => mech(pair(a, state, b, state));
const touch = (pin: number, state: PinState = 'TCH1') => device({ kind: 'button_cap', payload: { pins: [{ pin, state }] } });
const START: SessionInput = { type: 'start', csvPath: null, demo: false };
const START_CSV: SessionInput = { type: 'start', csvPath: '/tmp/log.csv', demo: true };
const INSERT = device({ kind: 'insert' });
const GOOD_SCAN = staticScan(LED, SHORT);

const ipc = (call: string): Effect => ({ type: 'ipc', call }) as Effect;
const cancel = (id: string): Effect => ({ type: 'cancelTimer', id });
const CANCEL_ALL = [cancel('detect'), cancel('dut'), cancel('calib')];
const verdictEffects = (pass: boolean, first: Effect[] = []) => [
  ...first,
  cancel('dut'),
  cancel('calib'),
  ipc(pass ? 'buz_ok' : 'buz_err'),
  ipc('detect_remove'),
];

/** A running series with the keypad inserted and its static scan accepted (key phase). */
const inButtons = (project = makeProject()) => feed(initialSessionState, [START, INSERT, GOOD_SCAN], project).state;

describe('start', () => {
  it('arms the tester, writes the CSV header and starts afresh', () => {
    const previous: SessionState = {
      ...initialSessionState,
      serial: 'old',
      dutIndex: 7,
      passCount: 3,
      failCount: 2,
      results: [lastResultOf(feed(initialSessionState, [START, INSERT, staticScan(LED)]).state)],
    };
    const project = makeProject();
    const step = sessionReducer(previous, START_CSV, context(project));
    const startedAt = '2025-03-04T08:15:00.000Z';
    expect(step.effects).toEqual([
      ipc('idle'),
      ipc('set_config'),
      ipc('detect_insert'),
      { type: 'appendCsv', text: csvHeader(project.meta, startedAt, true) },
    ]);
    expect(step.state).toEqual({
      ...initialSessionState,
      active: true,
      phase: { name: 'waiting_insert' },
      startedAt,
      csvPath: '/tmp/log.csv',
      demo: true,
    });
    // A second start while the series runs changes nothing.
    const again = sessionReducer(step.state, START, context(project, T0 + 5000));
    expect(again).toEqual({ state: step.state, effects: [] });
  });

  it('without a static reference, skips insertion detection after detectAutoSkipMs', () => {
    const project = makeProject({ static: [], config: { detectAutoSkipMs: 1500 } });
    const { state, effects } = feed(initialSessionState, [START, { type: 'timer', id: 'detect' }], project);
    expect(effects[0]).toEqual([ipc('idle'), ipc('set_config'), ipc('detect_insert'), { type: 'timer', id: 'detect', ms: 1500 }]);
    expect(effects[1]).toEqual([cancel('detect'), ipc('idle'), ipc('mes_static'), { type: 'timer', id: 'dut', ms: 30000 }]);
    expect(state.phase).toEqual({ name: 'static_scan' });
    expect(state.dutStartedAt).toBe(T0 + 1000);
  });
});

function lastResultOf(state: SessionState) {
  const result = lastResult(state);
  if (!result) throw new Error('no result');
  return result;
}

describe('insertion', () => {
  it.each([
    [30, [{ type: 'timer', id: 'dut', ms: 30000 }], T0 + 1000 + 30000],
    [2.5, [{ type: 'timer', id: 'dut', ms: 2500 }], T0 + 1000 + 2500],
    [0, [], null],
    [Number.POSITIVE_INFINITY, [], null],
  ])('dutTimeoutS %s: starts the static scan with timer %j', (dutTimeoutS, timer, deadline) => {
    const project = makeProject({ config: { dutTimeoutS } });
    const { state, last } = feed(initialSessionState, [START, INSERT], project);
    expect(last).toEqual([ipc('mes_static'), ...timer]);
    expect(state.phase).toEqual({ name: 'static_scan' });
    expect(state.dutStartedAt).toBe(T0 + 1000);
    expect(state.dutDeadline).toBe(deadline);
  });

  it('skipDetect arms the scan without an insert event', () => {
    const { state, last } = feed(initialSessionState, [START, { type: 'skipDetect' }]);
    expect(last).toEqual([cancel('detect'), ipc('idle'), ipc('mes_static'), { type: 'timer', id: 'dut', ms: 30000 }]);
    expect(state.phase.name).toBe('static_scan');
  });
});

describe('static scan', () => {
  it.each<[string, MeasurePair[], string]>([
    ['an LED read as a short on its pins', [pair(0, 'SHORT', 1, 'SHORT'), SHORT], 'LED PWR: expected 1-2 LED_A/LED_C, got SHORT/SHORT'],
    ['an LED missing', [SHORT], 'LED PWR: missing 1-2 LED_A/LED_C'],
    ['a short missing (no marker on it)', [LED], 'missing 21-22 SHORT/SHORT'],
    ['a short read as something else', [LED, pair(21, 'COM', 20, 'COM')], 'expected 21-22 SHORT/SHORT, got COM/COM'],
    ['an extra pair', [LED, SHORT, pair(23, 'COM', 22, 'COM')], 'unexpected 23-24 COM/COM'],
    [
      'two readings on the pins of a missing pair: the last explains it, neither is reported again',
      [pair(1, 'COM', 0, 'COM'), SHORT, pair(0, 'SHORT', 1, 'SHORT')],
      'LED PWR: expected 1-2 LED_A/LED_C, got SHORT/SHORT',
    ],
    [
      'several at once, missing ones first',
      [pair(24, 'SHORT', 23, 'SHORT'), LED, pair(9, 'LED_A', 8, 'LED_C')],
      'missing 21-22 SHORT/SHORT; unexpected 24-25 SHORT/SHORT; unexpected 9-10 LED_C/LED_A',
    ],
  ])('%s fails the keypad: %s', (_, measured, text) => {
    const { state, last } = feed(initialSessionState, [START_CSV, INSERT, staticScan(...measured)]);
    const result = lastResultOf(state);
    expect(formatFailures(result.failures)).toBe(text);
    expect(result).toMatchObject({ verdict: 'FAIL', staticOk: false, buttons: { k1: 'untested', k2: 'untested' } });
    // No idle before the buzzer: the scan has ended by itself.
    const row: Effect = { type: 'appendCsv', text: csvRow(result) };
    expect(last).toEqual([cancel('dut'), cancel('calib'), ipc('buz_err'), row, ipc('detect_remove')]);
    expect(state).toMatchObject({ phase: { name: 'waiting_remove' }, failCount: 1, passCount: 0, dutIndex: 2 });
  });

  it('names the failed LED markers by the names of LED failures', () => {
    const project = makeProject({
      markers: [
        marker('a', 'led', 'PWR', { kind: 'led', pin_a: 1, pin_b: 0 }),
        marker('b', 'led', 'PWR'),
        marker('c', 'led', 'OTHER', { kind: 'led', pin_a: 20, pin_b: 21 }),
      ],
    });
    const { state } = feed(initialSessionState, [START, INSERT, staticScan(SHORT)], project);
    expect(lastResultOf(state).failedLeds).toEqual(['a']);
  });

  it('accepts the reference in another order, with pins swapped and other voltage drops', () => {
    const measured = [pair(21, 'SHORT', 20, 'SHORT', 3, 4), pair(1, 'LED_C', 0, 'LED_A', 0, 80)];
    expect(compareStatic([LED, SHORT], measured)).toEqual({ missing: [], extra: [] });
    const { state, last } = feed(initialSessionState, [START, INSERT, staticScan(...measured)]);
    expect(state.phase).toEqual({ name: 'buttons', calibrated: true, progress: { seen: [], unexpected: [] } });
    expect(last).toEqual([ipc('mes_button_mech')]);
  });

  it('passes a keypad with nothing but a static reference, its static check counted as good', () => {
    const project = makeProject({ markers: [marker('pwr', 'led', 'PWR', { kind: 'led', pin_a: 0, pin_b: 1 })] });
    const { state, last } = feed(initialSessionState, [START, INSERT, GOOD_SCAN], project);
    expect(lastResultOf(state)).toMatchObject({ verdict: 'PASS', failures: [], staticOk: true, buttons: {}, failedLeds: [] });
    expect(last).toEqual(verdictEffects(true));
  });

  it.each<[string, SessionInput, string, string]>([
    ['keypad time-out', { type: 'timer', id: 'dut' }, 'timeout', 'timeout waiting for static scan'],
    ['Next keypad', { type: 'nextDut' }, 'static', 'skipped by operator'],
  ])('%s ends the scan with idle first', (_, input, kind, detail) => {
    const { state, last } = feed(initialSessionState, [START, INSERT, input]);
    expect(lastResultOf(state)).toMatchObject({ verdict: 'FAIL', failures: [{ kind, detail }], staticOk: false });
    expect(last).toEqual(verdictEffects(false, [ipc('idle')]));
  });
});

describe('mechanical key test', () => {
  it('passes once every key was pressed; releases and static pairs read as pressed are ignored', () => {
    const start = inButtons();
    const { state, effects } = feed(start, [
      press(6, 3),
      press(6, 3, 'BUT0'),
      press(0, 1),
      mech(pair(20, 'BUT1', 21, 'BUT0')),
      touch(9),
      press(4, 6),
    ]);
    expect(effects.slice(0, 5)).toEqual([[], [], [], [], []]);
    expect(effects[5]).toEqual(verdictEffects(true, [ipc('idle')]));
    expect(lastResultOf(state)).toMatchObject({
      verdict: 'PASS',
      staticOk: true,
      buttons: { k1: 'ok', k2: 'ok' },
      failures: [],
    });
  });

  it('keeps the same state for an event that adds nothing', () => {
    const start = inButtons();
    const seen = sessionReducer(start, press(3, 6), context()).state;
    const again = sessionReducer(seen, press(6, 3), context());
    expect(again.state).toBe(seen);
    expect(again.effects).toEqual([]);
  });

  it('fails at once on an unmapped key, then lists every key not pressed', () => {
    const { state, last } = feed(inButtons(), [press(3, 6), press(9, 3)]);
    const result = lastResultOf(state);
    expect(formatFailures(result.failures)).toBe('unexpected key 4-10; key K2: not pressed');
    expect(result.failures[0]).toEqual({ kind: 'unexpected', detail: 'unexpected key 4-10' });
    expect(result).toMatchObject({ verdict: 'FAIL', staticOk: true, buttons: { k1: 'ok', k2: 'missing' } });
    expect(last).toEqual(verdictEffects(false, [ipc('idle')]));
  });

  it.each<[string, SessionInput, string]>([
    ['Next keypad', { type: 'nextDut' }, 'key K2: not pressed'],
    ['the keypad time-out', { type: 'timer', id: 'dut' }, 'timeout after 30 s; key K2: not pressed'],
  ])('%s with one key missing fails with that key alone', (_, input, text) => {
    const { state, last } = feed(inButtons(), [press(3, 6), input]);
    expect(formatFailures(lastResultOf(state).failures)).toBe(text);
    expect(last).toEqual(verdictEffects(false, [ipc('idle')]));
  });

  it('the keypad time-out reports a fractional setting as it is', () => {
    const project = makeProject({ config: { dutTimeoutS: 2.5 } });
    const { state } = feed(inButtons(project), [{ type: 'timer', id: 'dut' }], project);
    expect(formatFailures(lastResultOf(state).failures)).toBe('timeout after 2.5 s; key K1: not pressed; key K2: not pressed');
  });
});

describe('capacitive key test', () => {
  const capacitive = (markers?: Marker[]) => makeProject({ config: { capacitive: true }, ...(markers ? { markers } : {}) });

  it('passes after a good static scan when there are no touch keys', () => {
    const project = capacitive([marker('k1', 'button', 'K1', { kind: 'mech', pin_a: 3, pin_b: 6 })]);
    const { state, last } = feed(initialSessionState, [START, INSERT, GOOD_SCAN], project);
    expect(lastResultOf(state)).toMatchObject({ verdict: 'PASS', staticOk: true, buttons: {} });
    expect(last).toEqual(verdictEffects(true));
  });

  it('scans the touch pins, calibrates, and counts touches before and after calibration', () => {
    const project = capacitive();
    const start = feed(initialSessionState, [START, INSERT], project).state;
    const scan = sessionReducer(start, GOOD_SCAN, context(project));
    expect(scan.effects).toEqual([
      { type: 'ipc', call: 'mes_button_cap', pins: [10, 12] },
      { type: 'timer', id: 'calib', ms: 5000 },
    ]);
    expect(scan.state.phase).toEqual({ name: 'buttons', calibrated: false, progress: { seen: [], unexpected: [] } });
    const { state, effects } = feed(scan.state, [touch(10), press(3, 6), device({ kind: 'calib_done' }), touch(10, 'TCH0'), touch(12)], project);
    expect(effects.slice(0, 4)).toEqual([[], [], [cancel('calib')], []]);
    expect(effects[4]).toEqual(verdictEffects(true, [ipc('idle')]));
    expect(lastResultOf(state).buttons).toEqual({ t1: 'ok', t2: 'ok' });
  });

  it('goes on with a warning when calibration is not acknowledged', () => {
    const project = capacitive();
    const { state, last } = feed(inButtons(project), [{ type: 'timer', id: 'calib' }], project);
    expect(last).toEqual([{ type: 'notify', message: 'No calibration acknowledge from the device, continuing', severity: 'warning' }]);
    expect(state.phase).toMatchObject({ name: 'buttons', calibrated: true });
  });

  it('fails on a touch of a pin that is no touch key', () => {
    const project = capacitive();
    const { state } = feed(inButtons(project), [touch(4)], project);
    expect(formatFailures(lastResultOf(state).failures)).toBe(
      'unexpected touch on pin 5; key T1: not pressed; key T2: not pressed',
    );
  });
});

describe('removal and the next keypad', () => {
  it.each<[string, SessionInput, MeasurePair[], Effect[]]>([
    ['remove event', device({ kind: 'remove' }), [LED], [ipc('detect_insert')]],
    ['skipDetect', { type: 'skipDetect' }, [LED], [cancel('detect'), ipc('idle'), ipc('detect_insert')]],
    [
      'detect timer without a static reference',
      { type: 'timer', id: 'detect' },
      [],
      [cancel('detect'), ipc('idle'), ipc('detect_insert'), { type: 'timer', id: 'detect', ms: 2000 }],
    ],
  ])('%s waits for the next insertion', (_, input, reference, effects) => {
    const project = makeProject({ static: reference });
    const measured = staticScan(...reference);
    const waiting = feed(initialSessionState, [START, INSERT, measured, { type: 'nextDut' }], project).state;
    expect(waiting.phase.name).toBe('waiting_remove');
    const { state, last } = feed(waiting, [input], project);
    expect(last).toEqual(effects);
    expect(state.phase).toEqual({ name: 'waiting_insert' });
  });

  it('numbers keypads, keeps counts and results in order, and clears the serial after each verdict', () => {
    const { state } = feed(initialSessionState, [
      START,
      { type: 'setSerial', serial: 'A-1' },
      INSERT,
      GOOD_SCAN,
      press(3, 6),
      press(4, 6),
      device({ kind: 'remove' }),
      INSERT,
      { type: 'setSerial', serial: 'A-2' },
      staticScan(LED),
      device({ kind: 'remove' }),
      INSERT,
    ]);
    expect(state.results.map((r) => [r.index, r.serial, r.verdict])).toEqual([
      [1, 'A-1', 'PASS'],
      [2, 'A-2', 'FAIL'],
    ]);
    expect(state).toMatchObject({ passCount: 1, failCount: 1, dutIndex: 3, serial: '' });
    // The first keypad: scan started at input 3, verdict at input 6.
    expect(state.results[0]).toMatchObject({
      startedAt: new Date(T0 + 2000).toISOString(),
      endedAt: new Date(T0 + 5000).toISOString(),
      durationMs: 3000,
    });
  });
});

describe('the end of a series', () => {
  const stages: [string, SessionInput[]][] = [
    ['waiting for insertion', [START]],
    ['in the static scan', [START, INSERT]],
    ['in the key test', [START, INSERT, GOOD_SCAN]],
    ['waiting for removal', [START, INSERT, GOOD_SCAN, { type: 'nextDut' }]],
  ];
  const ends: [string, SessionInput, Effect[]][] = [
    ['End series', { type: 'stop' }, [...CANCEL_ALL, ipc('idle')]],
    [
      'a disconnect',
      { type: 'disconnected' },
      [...CANCEL_ALL, { type: 'notify', message: 'Session stopped: device disconnected', severity: 'error' }],
    ],
    [
      'a failed command',
      { type: 'ipcError', call: 'mes_static', message: 'device is not connected' },
      [...CANCEL_ALL, { type: 'notify', message: 'Session stopped: mes_static failed (device is not connected)', severity: 'error' }],
    ],
  ];
  describe.each(stages)('%s', (_, inputs) => {
    it.each(ends)('%s stops it, keeping results, serial and the CSV path', (__, end, effects) => {
      const running = feed(initialSessionState, [START_CSV, ...inputs.slice(1), { type: 'setSerial', serial: 'S9' }]).state;
      const { state, last } = feed(running, [end]);
      expect(last).toEqual(effects);
      expect(state).toEqual({
        ...running,
        active: false,
        phase: { name: 'idle' },
        dutStartedAt: null,
        dutDeadline: null,
      });
    });
  });

  it('after the end only setSerial and start count', () => {
    const stopped = feed(initialSessionState, [START, { type: 'stop' }]).state;
    for (const input of [
      { type: 'ipcError', call: 'idle', message: 'late' },
      { type: 'disconnected' },
      { type: 'stop' },
      INSERT,
      { type: 'timer', id: 'dut' },
      { type: 'nextDut' },
      { type: 'skipDetect' },
    ] as SessionInput[]) {
      expect(sessionReducer(stopped, input, context())).toEqual({ state: stopped, effects: [] });
    }
    expect(sessionReducer(stopped, { type: 'setSerial', serial: 'x' }, context()).state.serial).toBe('x');
  });
});

describe('inputs that do not fit the phase are ignored', () => {
  it.each<[string, SessionInput[], SessionInput]>([
    ['a second insert in the static scan', [START, INSERT], INSERT],
    ['a stale detect timer in the static scan', [START, INSERT], { type: 'timer', id: 'detect' }],
    ['skipDetect in the static scan', [START, INSERT], { type: 'skipDetect' }],
    ['an ack event', [START, INSERT], device({ kind: 'ack', payload: { endpoint: 'mes_static' } })],
    ['a stale detect timer in the key test', [START, INSERT, GOOD_SCAN], { type: 'timer', id: 'detect' }],
    ['a second static scan in the key test', [START, INSERT, GOOD_SCAN], staticScan(LED)],
    ['nextDut while waiting for insertion', [START], { type: 'nextDut' }],
    ['a key event while waiting for insertion', [START], press(3, 6)],
    ['a dut timer while waiting for removal', [START, INSERT, GOOD_SCAN, { type: 'nextDut' }], { type: 'timer', id: 'dut' }],
    ['nextDut while waiting for removal', [START, INSERT, GOOD_SCAN, { type: 'nextDut' }], { type: 'nextDut' }],
  ])('%s', (_, inputs, input) => {
    const before = feed(initialSessionState, inputs).state;
    expect(sessionReducer(before, input, context())).toEqual({ state: before, effects: [] });
  });
});
