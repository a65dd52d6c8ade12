// Anything that would take the tester or the project away from a running series is refused.
import { useCallback } from 'react';
import { useDevice } from '../device/DeviceProvider';
import { useSessionState, useSessionStore } from './SessionProvider';
import { TESTER_BUSY_REASON } from './testerOwner';

export const SERIES_RUNNING_TEXT = TESTER_BUSY_REASON.series;

/**
 * Runs the action unless a series is running, when it warns instead; answers whether it ran. The
 * series is read when the action is asked for, not at render, so the caller does not re-render
 * with every series state.
 */
export function useSeriesGuard(): (action: () => void) => boolean {
  const { actions } = useDevice();
  const { getState } = useSessionStore();
  return useCallback(
    (action: () => void) => {
      if (getState().active) {
        actions.notify(SERIES_RUNNING_TEXT, 'warning');
        return false;
      }
      action();
      return true;
    },
    [getState, actions],
  );
}

/** Whether a series runs; re-renders only when that changes. */
export function useSessionActive(): boolean {
  return useSessionState((state) => state.active);
}
