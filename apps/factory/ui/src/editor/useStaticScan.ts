// The static reference scan of the Project tab: idle, then mes_static, then the first
// "static_measure" event becomes the project's static reference, unless 4000 ms pass first.
// The measurement belongs to the project the scan started on: loading another project ends the
// scan, and a measurement that would land in another project is dropped.
import { useCallback, useEffect, useRef, useState } from 'react';
import { failureText } from '../api/errors';
import { useDevice, useDeviceEvent } from '../device/DeviceProvider';
import { useNotifications } from '../notify/NotificationsContext';
import { useProjectStore } from '../project/ProjectProvider';
import type { BoundEdits } from '../project/types';
import { testerOwnership, type TesterClaim } from '../session/testerOwner';
import { isValidPair } from '../pins/pins';

export const SCAN_TIMEOUT_MS = 4000;

interface ScanRun {
  claim: TesterClaim;
  timer: ReturnType<typeof setTimeout> | null;
  loadId: number;
  edits: BoundEdits;
}

export interface StaticScan {
  scanning: boolean;
  start(): Promise<void>;
}

export function useStaticScan(): StaticScan {
  const { getBackend } = useDevice();
  const project = useProjectStore();
  const { notify } = useNotifications();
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
    if (!run.edits.setStatic(pairs)) return;
    notify(`Static reference updated: ${pairs.length} pair(s)`, 'success');
  }, scanning);

  useEffect(
    () => () => {
      if (current.current) end(current.current);
    },
    [end],
  );

  // Told inside the load, before a measurement of the old keypad can arrive.
  useEffect(
    () =>
      project.subscribe(() => {
        const run = current.current;
        if (run && project.getState().loadId !== run.loadId) end(run);
      }),
    [project, end],
  );

  const start = useCallback(async () => {
    if (current.current) return;
    const claim = testerOwnership.claim('scan', (reason) => notify(reason, 'warning'));
    if (claim === null) return;
    const { loadId } = project.getState();
    const run: ScanRun = { claim, timer: null, loadId, edits: project.editsOf(loadId) };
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
  }, [getBackend, end, notify, project]);

  return { scanning, start };
}
