// Pure pin logic of the live connector view.
import type { MeasurePair, PinEntry } from '../api/types';

export const PIN_COUNT = 25;

/** The key of an unordered pin pair: lower pin, "-", higher pin. */
export function pairKey(a: number, b: number): string {
  return a <= b ? `${a}-${b}` : `${b}-${a}`;
}

/** A connector pin index, 0 to 24. */
export function isValidPin(pin: unknown): pin is number {
  return typeof pin === 'number' && Number.isInteger(pin) && pin >= 0 && pin < PIN_COUNT;
}

/** Two different connector pins: a pair that can become a contact or a reference entry. */
export function isValidPair({ pin_a, pin_b }: { pin_a: unknown; pin_b: unknown }): boolean {
  return isValidPin(pin_a) && isValidPin(pin_b) && pin_a !== pin_b;
}

/**
 * The 25 pin states from the last static scan and the key events since. A pin in two static
 * pairs reads "COM"; a pressed key keeps its shared pins at "BUT1"; a touch never overrides a
 * static pin.
 */
export function mergePinStates(
  staticPairs: readonly MeasurePair[],
  mechPairs: readonly MeasurePair[],
  capPins: readonly PinEntry[],
): string[] {
  const states: string[] = Array.from({ length: PIN_COUNT }, () => 'NOT_CONNECTED');
  const staticKeys = new Set<string>();
  const staticPins = new Set<number>();

  for (const pair of staticPairs) {
    staticKeys.add(pairKey(pair.pin_a, pair.pin_b));
    for (const [pin, state] of [
      [pair.pin_a, pair.state_a],
      [pair.pin_b, pair.state_b],
    ] as const) {
      if (!isValidPin(pin)) continue;
      staticPins.add(pin);
      states[pin] = states[pin] !== 'NOT_CONNECTED' ? 'COM' : state;
    }
  }

  for (const pair of mechPairs) {
    if (staticKeys.has(pairKey(pair.pin_a, pair.pin_b))) continue;
    for (const [pin, state] of [
      [pair.pin_a, pair.state_a],
      [pair.pin_b, pair.state_b],
    ] as const) {
      if (!isValidPin(pin) || states[pin] === 'BUT1') continue;
      states[pin] = state;
    }
  }

  for (const { pin, state } of capPins) {
    if (!isValidPin(pin) || staticPins.has(pin) || states[pin] === 'TCH1') continue;
    states[pin] = state;
  }
  return states;
}

/** Merges new pairs into a list by pair key: a known key is replaced in place, a new one appended. */
export function mergePairs(list: readonly MeasurePair[], incoming: readonly MeasurePair[]): MeasurePair[] {
  const out = [...list];
  for (const pair of incoming) {
    const key = pairKey(pair.pin_a, pair.pin_b);
    const at = out.findIndex((p) => pairKey(p.pin_a, p.pin_b) === key);
    if (at >= 0) out[at] = pair;
    else out.push(pair);
  }
  return out;
}

/** Merges new capacitive pins into a list by pin number, in the same way. */
export function mergePins(list: readonly PinEntry[], incoming: readonly PinEntry[]): PinEntry[] {
  const out = [...list];
  for (const entry of incoming) {
    const at = out.findIndex((p) => p.pin === entry.pin);
    if (at >= 0) out[at] = entry;
    else out.push(entry);
  }
  return out;
}
