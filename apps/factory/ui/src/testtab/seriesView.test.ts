import { describe, expect, it } from 'vitest';
import type { Marker, Reference } from '../project/types';
import { initialSessionState } from '../session/sessionReducer';
import type { TesterOwner } from '../session/testerOwner';
import type { KeypadResult, SessionPhase, SessionState } from '../session/types';
import { keypadResult } from '../test/fixtures';
import {
  formatYield,
  localClock,
  markerStatuses,
  NOT_CONNECTED_REASON,
  NOTHING_TO_TEST_REASON,
  phaseText,
  startBlocker,
} from './seriesView';

const session = (phase: SessionPhase, extra: Partial<SessionState> = {}): SessionState => ({
  ...initialSessionState,
  active: phase.name !== 'idle',
  phase,
  ...extra,
});

const marker = (id: string, kind: Marker['kind']): Marker => ({ id, kind, name: id, x: 0, y: 0, contact: null });
const MARKERS = [marker('k1', 'button'), marker('k2', 'button'), marker('t1', 'button'), marker('p', 'led'), marker('e', 'led')];
const REF: Reference = {
  static: [],
  staticKeys: new Set(),
  mech: [
    { markerId: 'k1', name: 'k1', pin_a: 2, pin_b: 6 },
    { markerId: 'k2', name: 'k2', pin_a: 3, pin_b: 6 },
  ],
  touch: [{ markerId: 't1', name: 't1', pin: 9 }],
  leds: [],
};

describe('formatYield', () => {
  it.each([
    [2, 1, '67%'],
    [1, 1, '50%'],
    [1, 7, '13%'], // 12.5 rounds up
    [3, 5, '38%'], // 37.5 rounds up
    [0, 4, '0%'],
    [5, 0, '100%'],
    [0, 0, '—'],
  ])('%d passes, %d fails → %s', (passes, fails, text) => {
    expect(formatYield(passes, fails)).toBe(text);
  });
});

describe('phaseText', () => {
  it.each<[SessionPhase, string]>([
    [{ name: 'idle' }, 'No series running'],
    [{ name: 'waiting_insert' }, 'Insert the next keypad'],
    [{ name: 'static_scan' }, 'Checking LEDs and shorts…'],
    [{ name: 'buttons', calibrated: false, progress: { seen: [], unexpected: [] } }, 'Calibrating…'],
    [{ name: 'buttons', calibrated: true, progress: { seen: [], unexpected: [] } }, 'Press every key'],
    [{ name: 'waiting_remove' }, 'Remove the keypad'],
  ])('%j → %s', (phase, text) => {
    expect(phaseText(session(phase))).toBe(text);
  });
});

describe('startBlocker', () => {
  const withStatic = { ...REF, mech: [], touch: [], static: [{ pin_a: 0, state_a: 'LED_A', pin_b: 1, state_b: 'LED_C', vdrop_ab: 0, vdrop_ba: 0 }] } as Reference;
  const nothing: Reference = { ...REF, mech: [], touch: [] };
  it.each<[string, boolean, Reference, boolean, string]>([
    ['not connected', false, REF, false, NOT_CONNECTED_REASON],
    ['mechanical keys', true, REF, false, ''],
    ['only a static reference', true, withStatic, false, ''],
    ['nothing mapped', true, nothing, false, NOTHING_TO_TEST_REASON],
    ['capacitive with only mechanical keys', true, { ...REF, touch: [] }, true, NOTHING_TO_TEST_REASON],
    ['capacitive with a touch key', true, { ...REF, mech: [] }, true, ''],
  ])('%s', (_, connected, reference, capacitive, reason) => {
    expect(startBlocker(connected, reference, capacitive)).toBe(reason);
  });

  it.each<[string, boolean, Reference, TesterOwner | null, string]>([
    ['discovery running', true, nothing, 'discovery', 'Finish the running discovery first'],
    ['reference scan running', true, REF, 'scan', 'Wait for the static reference scan to end'],
    ['discovery running, not connected', false, REF, 'discovery', NOT_CONNECTED_REASON],
    ['its own series', true, REF, 'series', ''],
  ])('%s', (_, connected, reference, owner, reason) => {
    expect(startBlocker(connected, reference, false, owner)).toBe(reason);
  });
});

describe('markerStatuses', () => {
  it('static scan: every marker muted', () => {
    expect(markerStatuses({ name: 'static_scan' }, null, MARKERS, REF, false)).toEqual({
      k1: 'muted',
      k2: 'muted',
      t1: 'muted',
      p: 'muted',
      e: 'muted',
    });
  });

  it.each([
    [false, { k1: 'ok', k2: 'pending', p: 'ok', e: 'ok' }],
    [true, { t1: 'pending', p: 'ok', e: 'ok' }],
  ])('key test (capacitive %s): expected keys ok when seen, LEDs ok', (capacitive, statuses) => {
    const phase: SessionPhase = { name: 'buttons', calibrated: true, progress: { seen: ['k1'], unexpected: [] } };
    expect(markerStatuses(phase, null, MARKERS, REF, capacitive)).toEqual(statuses);
  });

  it.each([
    ['a failed LED and a passed static check', true, ['p'], { k1: 'ok', k2: 'fail', t1: 'muted', p: 'fail', e: 'ok' }],
    ['a failed static check', false, [], { k1: 'ok', k2: 'fail', t1: 'muted', p: 'muted', e: 'muted' }],
  ])('waiting for removal after %s', (_, staticOk, failedLeds, statuses) => {
    const last = keypadResult({ buttons: { k1: 'ok', k2: 'missing', t1: 'untested' }, staticOk, failedLeds });
    expect(markerStatuses({ name: 'waiting_remove' }, last, MARKERS, REF, false)).toEqual(statuses);
  });

  it.each<[string, SessionPhase, KeypadResult | null]>([
    ['idle', { name: 'idle' }, keypadResult({ buttons: { k1: 'ok' } })],
    ['waiting for a keypad', { name: 'waiting_insert' }, keypadResult({ buttons: { k1: 'ok' } })],
    ['waiting for removal without a result', { name: 'waiting_remove' }, null],
  ])('%s: no status', (_, phase, last) => {
    expect(markerStatuses(phase, last, MARKERS, REF, false)).toEqual({});
  });
});

describe('localClock', () => {
  it('shows the local time of an ISO text', () => {
    const iso = new Date(2025, 2, 4, 8, 5, 9).toISOString();
    expect(localClock(iso)).toBe('08:05:09');
    expect(localClock('nonsense')).toBe('');
  });
});
