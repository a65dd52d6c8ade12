// The static reference scan of the Project tab: idle, then mes_static, then the first
// "static_measure" event becomes the project's static reference, unless 4000 ms pass first.
import { useCallback, useEffect, useRef, useState } from 'react';
import { failureText } from '../api/errors';
import type { MeasurePair } from '../api/types';
import { useDevice, useDeviceEvent } from '../device/DeviceProvider';
import { testerOwnership, type TesterClaim } from '../session/testerOwner';
import { isValidPair } from '../pins/pins';

export const SCAN_TIMEOUT_MS = 4000;

interface ScanRun {
  claim: TesterClaim;
  timer: ReturnType<typeof setTimeout> | null;
}

export interface StaticScan {
  scanning: boolean;
  start(): Promise<void>;
}

export function useStaticScan(setStatic: (pairs: MeasurePair[]) => void): StaticScan {
  const { getBackend, actions } = useDevice();
  const { notify } = actions;
  const [scanning, setScanning] = useState(false);
  const current = useRef<ScanRun | null>(null);

  // Ends `run` if it is still the scan under way; false when it had already ended.
  const end = useCallback((run: ScanRun): boolean => {
    if (current.current !== run) return false;
    current.current = null;
    if (run.timer !== null) clearTimeout(run.timer);
    // Frees the tester; commands of this scan that are still queued are never sent.
    run.claim.release();
    setScanning(false);
    return true;
  }, []);

  useDeviceEvent((event) => {
    const run = current.current;
    if (!run || event.kind !== 'static_measure') return;
    end(run);
    const { pairs } = event.payload;
    // Pins outside the connector and pairs on one pin never become reference entries.
    if (!pairs.every(isValidPair)) {
      notify('Static scan refused: the device reported an invalid pin pair', 'error');
      return;
    }
    setStatic(pairs);
    notify(`Static reference updated: ${pairs.length} pair(s)`, 'success');
  }, scanning);

  useEffect(
    () => () => {
      if (current.current) end(current.current);
    },
    [end],
  );

  const start = useCallback(async () => {
    if (current.current) return;
    const claim = testerOwnership.claim('scan', (reason) => notify(reason, 'warning'));
    if (claim === null) return;
    const run: ScanRun = { claim, timer: null };
    current.current = run;
    setScanning(true);
    run.timer = setTimeout(() => {
      if (end(run)) notify('No static measurement received from the device', 'error');
    }, SCAN_TIMEOUT_MS);
    const tester = claim.backend(getBackend());
    try {
      await tester.idle();
      if (current.current !== run) return;
      await tester.mesStatic();
    } catch (error) {
      if (end(run)) notify(`Static scan: ${failureText(error)}`, 'error');
    }
  }, [getBackend, end, notify]);

  return { scanning, start };
}
