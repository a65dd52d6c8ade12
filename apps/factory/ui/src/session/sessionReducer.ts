// The production test series as a pure function: state and one input in, new state and the
// effects to carry out. No I/O here; the machine and its host do that.
import type { DeviceEvent, MeasurePair } from '../api/types';
import type { Severity } from '../notify/notifications';
import { pairKey } from '../pins/pins';
import type { ProjectConfig, ProjectMeta, Reference } from '../project/types';
import { csvHeader, csvRow } from './csv';
import type { Step } from './machine';
import type {
  Effect,
  Failure,
  IpcCall,
  KeyProgress,
  KeypadResult,
  SessionInput,
  SessionState,
} from './types';

export interface SessionContext {
  /** Current time, ms since the epoch. */
  now: number;
  ref: Reference;
  config: ProjectConfig;
  meta: ProjectMeta;
}

export type SessionStep = Step<SessionState, Effect>;

export const CALIB_TIMEOUT_MS = 5000;
export const NO_CALIB_ACK = 'No calibration acknowledge from the device, continuing';

export const initialSessionState: SessionState = {
  active: false,
  phase: { name: 'idle' },
  startedAt: null,
  csvPath: null,
  demo: false,
  serial: '',
  dutIndex: 1,
  dutStartedAt: null,
  results: [],
  passCount: 0,
  failCount: 0,
  dutDeadline: null,
};

export interface ExpectedKey {
  markerId: string;
  name: string;
}

/** The keys a keypad must show: touch keys when capacitive, else mechanical keys, in project order. */
export function expectedKeys(ref: Reference, config: Pick<ProjectConfig, 'capacitive'>): ExpectedKey[] {
  const list = config.capacitive ? ref.touch : ref.mech;
  return list.map(({ markerId, name }) => ({ markerId, name }));
}

export function lastResult(state: SessionState): KeypadResult | null {
  return state.results.at(-1) ?? null;
}

// ---- static comparison -----------------------------------------------------------------

/** The pair with the lower pin first (pins, states and voltage drops swapped together). */
export function normalizePair(pair: MeasurePair): MeasurePair {
  if (pair.pin_a <= pair.pin_b) return pair;
  return {
    pin_a: pair.pin_b,
    state_a: pair.state_b,
    pin_b: pair.pin_a,
    state_b: pair.state_a,
    vdrop_ab: pair.vdrop_ba,
    vdrop_ba: pair.vdrop_ab,
  };
}

function samePair(a: MeasurePair, b: MeasurePair): boolean {
  return a.pin_a === b.pin_a && a.pin_b === b.pin_b && a.state_a === b.state_a && a.state_b === b.state_b;
}

export interface StaticComparison {
  /** Reference pairs (normalised, in reference order) that were not measured. */
  missing: MeasurePair[];
  /** Measured pairs (normalised, in measured order) that the reference does not hold. */
  extra: MeasurePair[];
}

/** Compares pins and states of normalised pairs; the voltage drops do not count. */
export function compareStatic(reference: readonly MeasurePair[], measured: readonly MeasurePair[]): StaticComparison {
  const ref = reference.map(normalizePair);
  const got = measured.map(normalizePair);
  return {
    missing: ref.filter((r) => !got.some((m) => samePair(r, m))),
    extra: got.filter((m) => !ref.some((r) => samePair(r, m))),
  };
}

export function staticDiffers(comparison: StaticComparison): boolean {
  return comparison.missing.length > 0 || comparison.extra.length > 0;
}

/** "{A}-{B}" with 1-based connector pins, the lower first. */
function pinsText(a: number, b: number): string {
  return `${Math.min(a, b) + 1}-${Math.max(a, b) + 1}`;
}

const statesText = (pair: MeasurePair) => `${pair.state_a}/${pair.state_b}`;

/** The failures of a static scan that differs from the reference. */
export function staticFailures(comparison: StaticComparison, ref: Reference): Failure[] {
  const failures: Failure[] = [];
  const explained = new Set<string>();
  for (const want of comparison.missing) {
    const key = pairKey(want.pin_a, want.pin_b);
    const got = comparison.extra.findLast((m) => pairKey(m.pin_a, m.pin_b) === key);
    const where = `${pinsText(want.pin_a, want.pin_b)} ${statesText(want)}`;
    let detail: string;
    if (got) {
      explained.add(key);
      detail = `expected ${where}, got ${statesText(got)}`;
    } else {
      detail = `missing ${where}`;
    }
    const led = ref.leds.find((l) => pairKey(l.pin_a, l.pin_b) === key);
    failures.push(led ? { kind: 'led', name: led.name, detail } : { kind: 'static', detail });
  }
  for (const got of comparison.extra) {
    if (explained.has(pairKey(got.pin_a, got.pin_b))) continue;
    failures.push({ kind: 'static', detail: `unexpected ${pinsText(got.pin_a, got.pin_b)} ${statesText(got)}` });
  }
  return failures;
}

// ---- key test ----------------------------------------------------------------------------

function withUnique(list: readonly string[], items: readonly string[]): string[] {
  const out = [...list];
  for (const item of items) if (!out.includes(item)) out.push(item);
  return out;
}

/** The progress after one key event; the same object when the event adds nothing. */
export function keyProgress(progress: KeyProgress, event: DeviceEvent, ref: Reference): KeyProgress {
  const seen: string[] = [];
  const unexpected: string[] = [];
  if (event.kind === 'button_mech') {
    for (const pair of event.payload.pairs) {
      if (pair.state_a !== 'BUT1' && pair.state_b !== 'BUT1') continue;
      const key = pairKey(pair.pin_a, pair.pin_b);
      // A static pair (an LED or a short) reads as pressed too; it is not a key.
      if (ref.staticKeys.has(key)) continue;
      const keys = ref.mech.filter((m) => pairKey(m.pin_a, m.pin_b) === key);
      if (keys.length > 0) seen.push(...keys.map((m) => m.markerId));
      else unexpected.push(`unexpected key ${pinsText(pair.pin_a, pair.pin_b)}`);
    }
  } else if (event.kind === 'button_cap') {
    for (const entry of event.payload.pins) {
      if (entry.state !== 'TCH1') continue;
      const keys = ref.touch.filter((t) => t.pin === entry.pin);
      if (keys.length > 0) seen.push(...keys.map((t) => t.markerId));
      else unexpected.push(`unexpected touch on pin ${entry.pin + 1}`);
    }
  }
  const next = { seen: withUnique(progress.seen, seen), unexpected: withUnique(progress.unexpected, unexpected) };
  const grew = next.seen.length !== progress.seen.length || next.unexpected.length !== progress.unexpected.length;
  return grew ? next : progress;
}

/** Unexpected keys first, then every expected key not seen, in project order. */
export function buttonFailures(progress: KeyProgress, expected: readonly ExpectedKey[]): Failure[] {
  return [
    ...progress.unexpected.map((detail): Failure => ({ kind: 'unexpected', detail })),
    ...expected
      .filter((key) => !progress.seen.includes(key.markerId))
      .map((key): Failure => ({ kind: 'button', name: key.name, detail: 'not pressed' })),
  ];
}

function keypadComplete(progress: KeyProgress, expected: readonly ExpectedKey[]): boolean {
  return progress.unexpected.length === 0 && expected.every((key) => progress.seen.includes(key.markerId));
}

// ---- steps -------------------------------------------------------------------------------

const ipc = (call: Exclude<IpcCall, 'mes_button_cap'>): Effect => ({ type: 'ipc', call });
const IDLE = ipc('idle');

/** A keypad time-out in ms, or null for none (0, negative or not finite). */
function dutTimeoutMs(config: ProjectConfig): number | null {
  const ms = config.dutTimeoutS * 1000;
  return Number.isFinite(ms) && ms > 0 ? ms : null;
}

function waitDetect(call: 'detect_insert' | 'detect_remove', ctx: SessionContext): Effect[] {
  const effects: Effect[] = [ipc(call)];
  // Without a static reference the tester cannot tell that a keypad is there: skip the
  // detection after a while instead.
  if (ctx.ref.static.length === 0) effects.push({ type: 'timer', id: 'detect', ms: ctx.config.detectAutoSkipMs });
  return effects;
}

export function startKeypad(state: SessionState, ctx: SessionContext, first: Effect[]): SessionStep {
  const timeout = dutTimeoutMs(ctx.config);
  return {
    state: {
      ...state,
      phase: { name: 'static_scan' },
      dutStartedAt: ctx.now,
      dutDeadline: timeout === null ? null : ctx.now + timeout,
    },
    effects: [...first, ipc('mes_static'), ...(timeout === null ? [] : [{ type: 'timer', id: 'dut', ms: timeout } as Effect])],
  };
}

export function startButtons(state: SessionState, ctx: SessionContext): SessionStep {
  const progress: KeyProgress = { seen: [], unexpected: [] };
  if (ctx.config.capacitive) {
    return {
      state: { ...state, phase: { name: 'buttons', calibrated: false, progress } },
      effects: [
        { type: 'ipc', call: 'mes_button_cap', pins: ctx.ref.touch.map((t) => t.pin) },
        { type: 'timer', id: 'calib', ms: CALIB_TIMEOUT_MS },
      ],
    };
  }
  return {
    state: { ...state, phase: { name: 'buttons', calibrated: true, progress } },
    effects: [ipc('mes_button_mech')],
  };
}

/** The verdict of the current keypad: its result, the buzzer, the CSV row, then removal. */
export function finishKeypad(
  state: SessionState,
  ctx: SessionContext,
  failures: Failure[],
  progress: KeyProgress | null,
  staticOk: boolean,
  first: Effect[],
): SessionStep {
  const verdict = failures.length === 0 ? 'PASS' : 'FAIL';
  const start = state.dutStartedAt ?? ctx.now;
  const buttons: KeypadResult['buttons'] = {};
  for (const key of expectedKeys(ctx.ref, ctx.config)) {
    buttons[key.markerId] = progress === null ? 'untested' : progress.seen.includes(key.markerId) ? 'ok' : 'missing';
  }
  const ledNames = new Set(failures.filter((f) => f.kind === 'led').map((f) => f.name));
  const result: KeypadResult = {
    index: state.dutIndex,
    serial: state.serial,
    startedAt: new Date(start).toISOString(),
    endedAt: new Date(ctx.now).toISOString(),
    durationMs: ctx.now - start,
    verdict,
    failures,
    buttons,
    failedLeds: ctx.ref.leds.filter((led) => ledNames.has(led.name)).map((led) => led.markerId),
    staticOk,
  };
  const effects: Effect[] = [
    ...first,
    { type: 'cancelTimer', id: 'dut' },
    { type: 'cancelTimer', id: 'calib' },
    ipc(verdict === 'PASS' ? 'buz_ok' : 'buz_err'),
  ];
  if (state.csvPath) effects.push({ type: 'appendCsv', text: csvRow(result) });
  effects.push(...waitDetect('detect_remove', ctx));
  return {
    state: {
      ...state,
      phase: { name: 'waiting_remove' },
      serial: '',
      dutIndex: state.dutIndex + 1,
      dutStartedAt: null,
      dutDeadline: null,
      results: [...state.results, result],
      passCount: state.passCount + (verdict === 'PASS' ? 1 : 0),
      failCount: state.failCount + (verdict === 'FAIL' ? 1 : 0),
    },
    effects,
  };
}

/** Ends the series; the results stay until the next start. */
export function stopSession(state: SessionState, message: string | null, severity: Severity): SessionStep {
  const effects: Effect[] = [
    { type: 'cancelTimer', id: 'detect' },
    { type: 'cancelTimer', id: 'dut' },
    { type: 'cancelTimer', id: 'calib' },
  ];
  // After a failure the tester is not asked for anything more.
  if (severity !== 'error') effects.push(IDLE);
  if (message !== null) effects.push({ type: 'notify', message, severity });
  return {
    state: { ...state, active: false, phase: { name: 'idle' }, dutStartedAt: null, dutDeadline: null },
    effects,
  };
}

const unchanged = (state: SessionState): SessionStep => ({ state, effects: [] });

export function sessionReducer(state: SessionState, input: SessionInput, ctx: SessionContext): SessionStep {
  if (input.type === 'setSerial') return { state: { ...state, serial: input.serial }, effects: [] };

  if (input.type === 'start') {
    if (state.active) return unchanged(state);
    const startedAt = new Date(ctx.now).toISOString();
    const effects: Effect[] = [IDLE, ipc('set_config'), ...waitDetect('detect_insert', ctx)];
    if (input.csvPath) effects.push({ type: 'appendCsv', text: csvHeader(ctx.meta, startedAt, input.demo) });
    return {
      state: {
        ...initialSessionState,
        active: true,
        phase: { name: 'waiting_insert' },
        startedAt,
        csvPath: input.csvPath,
        demo: input.demo,
      },
      effects,
    };
  }

  if (!state.active) return unchanged(state);

  switch (input.type) {
    case 'stop':
      return stopSession(state, null, 'info');
    case 'disconnected':
      return stopSession(state, 'Session stopped: device disconnected', 'error');
    case 'ipcError':
      return stopSession(state, `Session stopped: ${input.call} failed (${input.message})`, 'error');
    default:
      break;
  }

  const { phase } = state;
  switch (phase.name) {
    case 'waiting_insert':
      if (input.type === 'device' && input.event.kind === 'insert') return startKeypad(state, ctx, []);
      if (input.type === 'skipDetect' || (input.type === 'timer' && input.id === 'detect')) {
        return startKeypad(state, ctx, [{ type: 'cancelTimer', id: 'detect' }, IDLE]);
      }
      return unchanged(state);

    case 'static_scan': {
      if (input.type === 'timer' && input.id === 'dut') {
        return finishKeypad(state, ctx, [{ kind: 'timeout', detail: 'timeout waiting for static scan' }], null, false, [IDLE]);
      }
      if (input.type === 'nextDut') {
        return finishKeypad(state, ctx, [{ kind: 'static', detail: 'skipped by operator' }], null, false, [IDLE]);
      }
      if (input.type === 'device' && input.event.kind === 'static_measure') {
        const comparison = compareStatic(ctx.ref.static, input.event.payload.pairs);
        if (staticDiffers(comparison)) {
          return finishKeypad(state, ctx, staticFailures(comparison, ctx.ref), null, false, []);
        }
        // A keypad with nothing but a static reference passes here, its static check included.
        if (expectedKeys(ctx.ref, ctx.config).length === 0) return finishKeypad(state, ctx, [], null, true, []);
        return startButtons(state, ctx);
      }
      return unchanged(state);
    }

    case 'buttons': {
      const expected = expectedKeys(ctx.ref, ctx.config);
      if (input.type === 'timer' && input.id === 'dut') {
        const failures: Failure[] = [
          { kind: 'timeout', detail: `timeout after ${ctx.config.dutTimeoutS} s` },
          ...buttonFailures(phase.progress, expected),
        ];
        return finishKeypad(state, ctx, failures, phase.progress, true, [IDLE]);
      }
      if (input.type === 'nextDut') {
        return finishKeypad(state, ctx, buttonFailures(phase.progress, expected), phase.progress, true, [IDLE]);
      }
      if (input.type === 'timer' && input.id === 'calib') {
        return {
          state: { ...state, phase: { ...phase, calibrated: true } },
          effects: [{ type: 'notify', message: NO_CALIB_ACK, severity: 'warning' }],
        };
      }
      if (input.type !== 'device') return unchanged(state);
      const { event } = input;
      if (event.kind === 'calib_done') {
        return { state: { ...state, phase: { ...phase, calibrated: true } }, effects: [{ type: 'cancelTimer', id: 'calib' }] };
      }
      const keyKind = ctx.config.capacitive ? 'button_cap' : 'button_mech';
      if (event.kind !== keyKind) return unchanged(state);
      const progress = keyProgress(phase.progress, event, ctx.ref);
      if (progress.unexpected.length > 0) {
        return finishKeypad(state, ctx, buttonFailures(progress, expected), progress, true, [IDLE]);
      }
      if (keypadComplete(progress, expected)) return finishKeypad(state, ctx, [], progress, true, [IDLE]);
      if (progress === phase.progress) return unchanged(state);
      return { state: { ...state, phase: { ...phase, progress } }, effects: [] };
    }

    case 'waiting_remove':
      if (input.type === 'device' && input.event.kind === 'remove') {
        return { state: { ...state, phase: { name: 'waiting_insert' } }, effects: waitDetect('detect_insert', ctx) };
      }
      if (input.type === 'skipDetect' || (input.type === 'timer' && input.id === 'detect')) {
        return {
          state: { ...state, phase: { name: 'waiting_insert' } },
          effects: [{ type: 'cancelTimer', id: 'detect' }, IDLE, ...waitDetect('detect_insert', ctx)],
        };
      }
      return unchanged(state);

    case 'idle':
      return unchanged(state);
  }
}
