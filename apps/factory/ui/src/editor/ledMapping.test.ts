import { describe, expect, it } from 'vitest';
import { led, pair } from './ledFixtures';
import { ledPairs, pairOfPin, pairOwner } from './ledMapping';

describe('ledPairs', () => {
  it('keeps the LED pairs in reference order, lower pin first', () => {
    const pairs = [pair(5, 2), pair(20, 21, 'SHORT', 'SHORT'), pair(7, 8, 'COM', 'LED_AC'), pair(0, 1)];
    expect(ledPairs(pairs).map((p) => p.key)).toEqual(['2-5', '7-8', '0-1']);
    expect(ledPairs(pairs)[0]).toMatchObject({ low: 2, high: 5 });
  });

  it.each([
    ['a pin past the connector', pair(24, 25)],
    ['a negative pin', pair(-1, 3)],
    ['one pin twice', pair(4, 4)],
    ['a fractional pin', pair(1.5, 3)],
  ])('leaves out %s', (_, bad) => {
    expect(ledPairs([bad, pair(0, 1)]).map((p) => p.key)).toEqual(['0-1']);
  });
});

describe('pairOfPin', () => {
  const pairs = ledPairs([pair(0, 1), pair(1, 2)]);
  it.each([
    [0, '0-1'],
    [2, '1-2'],
    [1, null], // in two pairs
    [9, null], // in none
  ])('pin %d → %s', (pin, key) => {
    expect(pairOfPin(pairs, pin)?.key ?? null).toBe(key);
  });
});

describe('pairOwner', () => {
  it('is the last LED marker holding the pair, in either pin order', () => {
    const [p] = ledPairs([pair(0, 1)]);
    const markers = [
      led('a', 'PWR', [0, 1]),
      { ...led('k', 'K1', null), kind: 'button' as const, contact: { kind: 'mech' as const, pin_a: 0, pin_b: 1 } },
      led('b', 'ERR', [1, 0]),
      led('c', 'L3', [2, 3]),
    ];
    expect(pairOwner(markers, p!)?.id).toBe('b');
    expect(pairOwner(markers.slice(1, 2), p!)).toBeNull();
  });
});
