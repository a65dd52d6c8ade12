// The program's own update: a check at start (when the backend allows it) and on request, the
// offered release, and its download and install with progress, followed by a restart.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { failureMessage } from '../api/errors';
import type { Severity } from '../notify/notifications';
import { appProcess, updater, type DownloadEvent, type UpdateOffer } from '../shell/shell';
import { takeUpdatePolicy } from './askPolicyEarly';

export interface AppUpdaterState {
  /** The offered release; the dialog is open while it is set. */
  update: UpdateOffer | null;
  installing: boolean;
  /** Percent downloaded, or null while unknown. */
  progress: number | null;
  /** The text of the last failed install. */
  error: string | null;
}

export interface AppUpdater extends AppUpdaterState {
  /** A check that reports what it found. */
  checkNow(): Promise<void>;
  install(): Promise<void>;
  dismiss(): void;
}

export interface AppUpdaterOptions {
  /** Check once at start, unless the backend's policy says "none". */
  autoCheck: boolean;
  notify: (message: string, severity?: Severity) => void;
}

const INITIAL: AppUpdaterState = { update: null, installing: false, progress: null, error: null };

// Releasing a handle is housekeeping; its failure changes nothing for the operator.
function release(offer: UpdateOffer): void {
  updater.close(offer.rid).catch(() => {});
}

export function useAppUpdater({ autoCheck, notify }: AppUpdaterOptions): AppUpdater {
  const [state, setState] = useState<AppUpdaterState>(INITIAL);
  // The state as of now, for the asynchronous steps that decide on it.
  const current = useRef(state);
  const apply = useCallback((change: (s: AppUpdaterState) => AppUpdaterState) => {
    current.current = change(current.current);
    setState(current.current);
  }, []);
  const mounted = useRef(false);
  const notifyRef = useRef(notify);
  notifyRef.current = notify;

  const check = useCallback(
    async (reporting: boolean) => {
      let offer: UpdateOffer | null;
      try {
        offer = await updater.check();
      } catch (error) {
        if (reporting && mounted.current) {
          notifyRef.current(`Could not check for updates: ${failureMessage(error)}`, 'warning');
        }
        return;
      }
      if (!offer) {
        if (reporting && mounted.current) notifyRef.current('You are running the latest version.', 'success');
        return;
      }
      const shown = current.current.update;
      // The offer being installed stays until its install ends; one that is replaced is released.
      if (!mounted.current || current.current.installing) {
        if (offer.rid !== shown?.rid) release(offer);
        return;
      }
      if (shown && shown.rid !== offer.rid) release(shown);
      apply((s) => ({ ...s, update: offer, error: null }));
    },
    [apply],
  );

  const checkNow = useCallback(() => check(true), [check]);

  const install = useCallback(async () => {
    const offer = current.current.update;
    if (!offer || current.current.installing) return;
    apply((s) => ({ ...s, installing: true, error: null, progress: null }));
    let total = 0;
    let received = 0;
    const onEvent = (event: DownloadEvent) => {
      switch (event.event) {
        case 'Started': {
          const length = event.data?.contentLength;
          total = typeof length === 'number' && Number.isFinite(length) && length > 0 ? length : 0;
          received = 0;
          apply((s) => ({ ...s, progress: total > 0 ? 0 : null }));
          break;
        }
        case 'Progress':
          received += event.data.chunkLength;
          if (total > 0) {
            const percent = Math.min(100, Math.round((received * 100) / total));
            apply((s) => ({ ...s, progress: percent }));
          }
          break;
        case 'Finished':
          apply((s) => ({ ...s, progress: 100 }));
          break;
      }
    };
    try {
      await updater.downloadAndInstall(offer.rid, onEvent);
      await appProcess.relaunch();
    } catch (error) {
      apply((s) => ({ ...s, installing: false, progress: null, error: failureMessage(error) }));
    }
  }, [apply]);

  const dismiss = useCallback(() => {
    const { update, installing } = current.current;
    if (installing) return;
    if (update) release(update);
    apply((s) => ({ ...s, update: null, error: null }));
  }, [apply]);

  // Once, when the root mounts.
  useEffect(() => {
    mounted.current = true;
    if (autoCheck) {
      void (async () => {
        // A failed question counts as "none".
        const policy = await takeUpdatePolicy().catch(() => 'none');
        if (policy === 'boot' && mounted.current) await check(false);
      })();
    }
    return () => {
      mounted.current = false;
    };
    // autoCheck is read at mount only: the check at start happens once.
  }, []);

  return useMemo(() => ({ ...state, checkNow, install, dismiss }), [state, checkNow, install, dismiss]);
}
