import { useEffect, useReducer } from 'react';

export const COUNTDOWN_TICK_MS = 250;

/** Whole seconds left until `deadline` (ms since the epoch), never below 0; null without one. */
export function secondsLeft(deadline: number | null, now: number): number | null {
  if (deadline === null) return null;
  return Math.max(0, Math.ceil((deadline - now) / 1000));
}

/** The keypad countdown: computed at once, then again every 250 ms while there is a deadline. */
export function useCountdown(deadline: number | null): number | null {
  const [, tick] = useReducer((n: number) => n + 1, 0);
  useEffect(() => {
    if (deadline === null) return undefined;
    const timer = setInterval(tick, COUNTDOWN_TICK_MS);
    return () => clearInterval(timer);
  }, [deadline]);
  return secondsLeft(deadline, Date.now());
}
