// Which pin pairs a project can hold, and which LED pairs of the static reference an LED marker
// can be mapped to.
import type { MeasurePair } from '../api/types';
import { isValidPair, pairKey } from '../pins/pins';
import type { Marker } from '../project/types';

export interface LedPair {
  /** Lower pin first. */
  low: number;
  high: number;
  key: string;
}

function isLedState(state: unknown): boolean {
  return typeof state === 'string' && state.startsWith('LED');
}

/**
 * The static pairs with an LED state, in reference order, lower pin first. A pair on a pin
 * outside the connector or on one pin twice can be no LED contact and is left out.
 */
export function ledPairs(pairs: readonly MeasurePair[]): LedPair[] {
  const out: LedPair[] = [];
  for (const pair of pairs) {
    if (!isLedState(pair.state_a) && !isLedState(pair.state_b)) continue;
    if (!isValidPair(pair)) continue;
    const low = Math.min(pair.pin_a, pair.pin_b);
    const high = Math.max(pair.pin_a, pair.pin_b);
    out.push({ low, high, key: pairKey(low, high) });
  }
  return out;
}

/** The one LED pair that uses `pin`; none when no pair or several pairs use it. */
export function pairOfPin(pairs: readonly LedPair[], pin: number): LedPair | null {
  const using = pairs.filter((p) => p.low === pin || p.high === pin);
  return using.length === 1 ? using[0]! : null;
}

/** The last LED-contact marker, in project order, that holds the pair. */
export function pairOwner(markers: readonly Marker[], pair: LedPair): Marker | null {
  let owner: Marker | null = null;
  for (const marker of markers) {
    const { contact } = marker;
    if (contact?.kind === 'led' && pairKey(contact.pin_a, contact.pin_b) === pair.key) owner = marker;
  }
  return owner;
}
