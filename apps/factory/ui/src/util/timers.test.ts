import { afterEach, describe, expect, it, vi } from 'vitest';
import { clampDelay, MAX_TIMER_DELAY_MS, setClampedTimeout } from './timers';

afterEach(() => {
  vi.useRealTimers();
});

describe('clampDelay', () => {
  it.each([
    [150, 150],
    [-5, 0],
    [2 ** 31, MAX_TIMER_DELAY_MS],
    [1e12, MAX_TIMER_DELAY_MS],
    [Number.POSITIVE_INFINITY, null],
    [Number.NaN, null],
  ])('%d -> %s', (input, expected) => {
    expect(clampDelay(input)).toBe(expected);
  });

  it('a delay beyond 32 bits does not fire at once', () => {
    vi.useFakeTimers();
    const action = vi.fn();
    setClampedTimeout(action, 3e9);
    vi.advanceTimersByTime(1000);
    expect(action).not.toHaveBeenCalled();
    expect(setClampedTimeout(action, Number.POSITIVE_INFINITY)).toBeNull();
  });
});
