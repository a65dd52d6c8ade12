// What the Test tab shows of the series state: yield, phase text, start conditions, marker
// statuses and times. Pure functions of the state and the project.
import type { Marker, Reference } from '../project/types';
import type { MarkerStatus } from '../canvas/MarkerCanvas';
import { NOT_CONNECTED_REASON } from '../session/sessionHost';
import { expectedKeys } from '../session/sessionReducer';
import { TESTER_BUSY_REASON, type TesterOwner } from '../session/testerOwner';
import type { KeypadResult, SessionPhase, SessionState } from '../session/types';

/** "—" when nothing was tested, else the pass rate in whole percent, halves rounded up. */
export function formatYield(passes: number, fails: number): string {
  const tested = passes + fails;
  if (tested <= 0) return '—';
  // Integer arithmetic: 1 of 8 is exactly 12.5 % and must read 13 %.
  return `${Math.floor((200 * passes + tested) / (2 * tested))}%`;
}

export function phaseText(session: SessionState): string {
  const { phase } = session;
  switch (phase.name) {
    case 'waiting_insert':
      return 'Insert the next keypad';
    case 'static_scan':
      return 'Checking LEDs and shorts…';
    case 'buttons':
      return phase.calibrated ? 'Press every key' : 'Calibrating…';
    case 'waiting_remove':
      return 'Remove the keypad';
    default:
      return 'No series running';
  }
}

export { NOT_CONNECTED_REASON };
export const NOTHING_TO_TEST_REASON = 'The project has nothing to test: map keys or scan the static reference';

/** Why a series cannot start now, or "" when it can. `owner` is the procedure holding the tester. */
export function startBlocker(
  connected: boolean,
  reference: Reference,
  capacitive: boolean,
  owner: TesterOwner | null = null,
): string {
  if (!connected) return NOT_CONNECTED_REASON;
  // A discovery run or a reference scan has the tester (and may be mapping the keys right now).
  if (owner !== null && owner !== 'series') return TESTER_BUSY_REASON[owner];
  if (expectedKeys(reference, { capacitive }).length === 0 && reference.static.length === 0) {
    return NOTHING_TO_TEST_REASON;
  }
  return '';
}

export type Statuses = Record<string, MarkerStatus>;

/** The status of each marker on the keypad picture for the phase and the last result of the series. */
export function markerStatuses(
  phase: SessionPhase,
  last: KeypadResult | null,
  markers: readonly Marker[],
  reference: Reference,
  capacitive: boolean,
): Statuses {
  const statuses: Statuses = {};
  const leds = markers.filter((m) => m.kind === 'led');
  if (phase.name === 'static_scan') {
    for (const marker of markers) statuses[marker.id] = 'muted';
  } else if (phase.name === 'buttons') {
    const seen = new Set(phase.progress.seen);
    for (const { markerId } of expectedKeys(reference, { capacitive })) {
      statuses[markerId] = seen.has(markerId) ? 'ok' : 'pending';
    }
    for (const led of leds) statuses[led.id] = 'ok';
  } else if (phase.name === 'waiting_remove' && last) {
    for (const [id, state] of Object.entries(last.buttons)) {
      statuses[id] = state === 'ok' ? 'ok' : state === 'missing' ? 'fail' : 'muted';
    }
    const failed = new Set(last.failedLeds);
    for (const led of leds) statuses[led.id] = failed.has(led.id) ? 'fail' : last.staticOk ? 'ok' : 'muted';
  }
  return statuses;
}

const two = (n: number) => String(n).padStart(2, '0');

/** Local time of an ISO text as HH:MM:SS; "" when it is no time. */
export function localClock(iso: string): string {
  const date = new Date(iso);
  if (Number.isNaN(date.getTime())) return '';
  return `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`;
}
