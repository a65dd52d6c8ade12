import { describe, expect, it } from 'vitest';
import type { MeasurePair, PinEntry, PinState } from '../api/types';
import { isValidPair, isValidPin, mergePairs, mergePinStates, pairKey } from './pins';
import { measurePair as pair } from '../test/fixtures';

const cap = (pin: number, state: PinState): PinEntry => ({ pin, state });

describe('pairKey', () => {
  it.each([
    [2, 6, '2-6'],
    [6, 2, '2-6'],
    [17, 3, '3-17'],
    [9, 4, '4-9'],
    [4, 9, '4-9'],
    [4, 4, '4-4'],
  ])('%d and %d give %s', (a, b, key) => {
    expect(pairKey(a, b)).toBe(key);
  });
});

describe('mergePinStates', () => {
  type Case = [string, MeasurePair[], MeasurePair[], PinEntry[], Record<number, string>];
  const cases: Case[] = [
    ['LED pair', [pair(0, 'LED_A', 1, 'LED_C')], [], [], { 0: 'LED_A', 1: 'LED_C' }],
    [
      'a pin shared by two static pairs is COM',
      [pair(0, 'LED_A', 1, 'LED_C'), pair(1, 'LED_A', 5, 'LED_C')],
      [],
      [],
      { 0: 'LED_A', 1: 'COM', 5: 'LED_C' },
    ],
    [
      'BUT1 kept over a later BUT0 on a shared pin',
      [],
      [pair(2, 'BUT1', 6, 'BUT1'), pair(2, 'BUT0', 7, 'BUT0')],
      [],
      { 2: 'BUT1', 6: 'BUT1', 7: 'BUT0' },
    ],
    [
      'BUT1 wins in the other order too',
      [],
      [pair(2, 'BUT0', 7, 'BUT0'), pair(2, 'BUT1', 6, 'BUT1')],
      [],
      { 2: 'BUT1', 6: 'BUT1', 7: 'BUT0' },
    ],
    [
      'a mech pair equal to a static pair changes nothing (either order)',
      [pair(6, 'SHORT', 2, 'SHORT')],
      [pair(2, 'BUT1', 6, 'BUT1'), pair(6, 'BUT0', 2, 'BUT0')],
      [],
      { 2: 'SHORT', 6: 'SHORT' },
    ],
    [
      'a key overwrites the static state of a pin from another pair',
      [pair(0, 'LED_A', 2, 'LED_C')],
      [pair(2, 'BUT1', 6, 'BUT1')],
      [],
      { 0: 'LED_A', 2: 'BUT1', 6: 'BUT1' },
    ],
    [
      'a touch on a static pin keeps the static state; TCH1 is kept',
      [pair(0, 'LED_A', 1, 'LED_C')],
      [],
      [cap(1, 'TCH1'), cap(9, 'TCH1'), cap(9, 'TCH0'), cap(10, 'TCH0')],
      { 0: 'LED_A', 1: 'LED_C', 9: 'TCH1', 10: 'TCH0' },
    ],
    [
      'pins out of range are ignored in every list',
      [pair(25, 'LED_A', 1, 'LED_C'), pair(-56, 'SHORT', 3, 'SHORT')],
      [pair(30, 'BUT1', 4, 'BUT1'), pair(-1, 'BUT1', 24, 'BUT1')],
      [cap(25, 'TCH1'), cap(-2, 'TCH1')],
      { 1: 'LED_C', 3: 'SHORT', 4: 'BUT1', 24: 'BUT1' },
    ],
  ];

  it.each(cases)('%s', (_name, statics, mech, caps, expected) => {
    const states = mergePinStates(statics, mech, caps);
    expect(states).toHaveLength(25);
    const want = Array.from({ length: 25 }, (_, i) => expected[i] ?? 'NOT_CONNECTED');
    expect(states).toEqual(want);
  });
});

describe('mergePairs', () => {
  it('replaces a known pair in place and appends a new one', () => {
    const merged = mergePairs(
      [pair(2, 'BUT1', 6, 'BUT1'), pair(3, 'BUT1', 6, 'BUT1')],
      [pair(6, 'BUT0', 2, 'BUT0'), pair(4, 'BUT1', 7, 'BUT1')],
    );
    expect(merged.map((p) => `${pairKey(p.pin_a, p.pin_b)} ${p.state_a}`)).toEqual(['2-6 BUT0', '3-6 BUT1', '4-7 BUT1']);
  });
});

describe('pin validity', () => {
  it.each([
    [0, true],
    [24, true],
    [25, false],
    [-1, false],
    [2.5, false],
    [Infinity, false],
    ['3', false],
    [null, false],
  ])('pin %j: %s', (pin, valid) => {
    expect(isValidPin(pin)).toBe(valid);
  });

  it.each([
    [0, 1, true],
    [7, 7, false],
    [3, 25, false],
    [-1, 4, false],
  ])('pair %d-%d: %s', (a, b, valid) => {
    expect(isValidPair({ pin_a: a, pin_b: b })).toBe(valid);
  });
});
