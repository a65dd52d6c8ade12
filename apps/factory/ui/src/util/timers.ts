// Browser timers take a signed 32-bit delay: anything larger fires at once. Delays are clamped
// to that range, and a non-finite delay means "no timer".
import { clamp } from './clamp';

export const MAX_TIMER_DELAY_MS = 2 ** 31 - 1;

export function clampDelay(ms: number): number | null {
  if (!Number.isFinite(ms)) return null;
  return clamp(ms, 0, MAX_TIMER_DELAY_MS);
}

/** setTimeout with a clamped delay; returns null (and schedules nothing) for a non-finite delay. */
export function setClampedTimeout(action: () => void, ms: number): ReturnType<typeof setTimeout> | null {
  const delay = clampDelay(ms);
  return delay === null ? null : setTimeout(action, delay);
}

/** A promise that resolves after the clamped delay; never resolves for a non-finite one. */
export function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => {
    setClampedTimeout(resolve, ms);
  });
}
