// Anything that would take the tester or the project away from a running procedure is refused:
// the test series, a discovery run (which writes key contacts into the open project) and the
// Project tab's reference scan (which writes its static reference).
import { useCallback } from 'react';
import { useSessionState, useSessionStore } from './SessionProvider';
import { TESTER_BUSY_REASON, testerOwnership, type TesterOwner, type TesterOwnership } from './testerOwner';
import { useNotifications } from '../notify/NotificationsContext';

export const SERIES_RUNNING_TEXT = TESTER_BUSY_REASON.series;

/** Why the tester and the project cannot be taken away now, or "" when nothing runs. */
export function procedureBusyReason(seriesActive: boolean, owner: TesterOwner | null): string {
  if (seriesActive) return TESTER_BUSY_REASON.series;
  return owner === null ? '' : TESTER_BUSY_REASON[owner];
}

/**
 * Runs the action unless a procedure runs, when it warns with that procedure's reason instead;
 * answers whether it ran. Everything is read when the action is asked for, not at render, so
 * the caller does not re-render with every series state.
 */
export function useProcedureGuard(ownership: TesterOwnership = testerOwnership): (action: () => void) => boolean {
  const { notify } = useNotifications();
  const { getState } = useSessionStore();
  return useCallback(
    (action: () => void) => {
      const reason = procedureBusyReason(getState().active, ownership.current());
      if (reason !== '') {
        notify(reason, 'warning');
        return false;
      }
      action();
      return true;
    },
    [getState, notify, ownership],
  );
}

/** Whether a series runs; re-renders only when that changes. */
export function useSessionActive(): boolean {
  return useSessionState((state) => state.active);
}
