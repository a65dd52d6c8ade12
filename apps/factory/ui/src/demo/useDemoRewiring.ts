import { useCallback, useEffect, useReducer, useSyncExternalStore } from 'react';
import { useProjectStore } from '../project/ProjectProvider';
import type { DemoDevice } from './DemoDevice';
import { demoKeypadFor } from './projectKeypad';

/** Re-renders the caller at every change of the demo simulation. */
export function useDemoChanges(device: DemoDevice): void {
  const [, bump] = useReducer((n: number) => n + 1, 0);
  useEffect(() => device.onChange(bump), [device]);
}

/**
 * Wires the demo keypad like the open project when the caller mounts and whenever another project
 * is loaded; edits alone leave the keypad as it is (and do not re-render the caller). Returns the
 * rewiring for an explicit "Sync".
 */
export function useDemoRewiring(device: DemoDevice): () => void {
  const { getState, subscribe } = useProjectStore();
  const loadId = useSyncExternalStore(subscribe, () => getState().loadId);
  const rewire = useCallback(() => device.setDut(demoKeypadFor(getState().project)), [device, getState]);
  useEffect(() => {
    rewire();
  }, [rewire, loadId]);
  return rewire;
}
