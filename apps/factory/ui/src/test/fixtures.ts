// Records that many tests build: one definition each, so a new field is added in one place.
import type { MeasurePair, PinState, PortEntry } from '../api/types';
import type { Contact, Marker } from '../project/types';
import type { KeypadResult } from '../session/types';

/** A serial port as the backend lists it: nothing known of it unless `extra` says so. */
export function port(path: string, extra: Partial<PortEntry> = {}): PortEntry {
  return {
    path,
    vid: null,
    pid: null,
    serial_number: null,
    manufacturer: null,
    product: null,
    interface: null,
    is_kx40b: false,
    ...extra,
  };
}

/** A marker in the middle of the picture. */
export function marker(id: string, kind: Marker['kind'], name: string, contact: Contact | null = null): Marker {
  return { id, kind, name, x: 0.5, y: 0.5, contact };
}

/** A passing keypad #1 of 2025-03-04, 07:15:09.250 UTC, 12.345 s long; `extra` replaces fields. */
export function keypadResult(extra: Partial<KeypadResult> = {}): KeypadResult {
  return {
    index: 1,
    serial: '',
    startedAt: '2025-03-04T07:15:09.250Z',
    endedAt: '2025-03-04T07:15:21.595Z',
    durationMs: 12345,
    verdict: 'PASS',
    failures: [],
    buttons: {},
    failedLeds: [],
    staticOk: true,
    ...extra,
  };
}

/** One measured pin pair as the tester reports it. */
export const measurePair = (
  pin_a: number,
  state_a: PinState,
  pin_b: number,
  state_b: PinState,
  vdrop_ab = 0,
  vdrop_ba = 0,
): MeasurePair => ({ pin_a, state_a, pin_b, state_b, vdrop_ab, vdrop_ba });
