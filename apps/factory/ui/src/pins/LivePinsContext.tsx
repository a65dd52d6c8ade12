import { createContext, useContext, useSyncExternalStore, type ReactNode } from 'react';
import type { LivePins } from './livePins';

const LivePinsContext = createContext<LivePins | null>(null);

/** Placed by the DeviceProvider, with the live pins its device events feed. */
export function LivePinsProvider({ store, children }: { store: LivePins; children: ReactNode }) {
  return <LivePinsContext.Provider value={store}>{children}</LivePinsContext.Provider>;
}

/**
 * The 25 live pin states, re-rendering only the caller as they change, so that a stream of key
 * events does not re-render everything that shows the device.
 */
export function usePinStates(): string[] {
  const store = useContext(LivePinsContext);
  if (!store) throw new Error('usePinStates must be used within a DeviceProvider');
  return useSyncExternalStore(store.subscribe, store.getPinStates);
}
