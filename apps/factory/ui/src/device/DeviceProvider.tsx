import { createContext, useContext, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from 'react';
import type { DeviceBackend } from '../api/backend';
import {
  DeviceController,
  isDemoState,
  type DeviceActions,
  type DeviceControllerOptions,
  type DeviceEventListener,
  type DeviceState,
} from './controller';
import { NotificationsProvider } from '../notify/NotificationsContext';
import { LivePinsProvider } from '../pins/LivePinsContext';
import { defaultControllerOptions } from './defaults';
import { takeEarlyController } from './startEarly';

export interface DeviceContextValue {
  state: DeviceState;
  actions: DeviceActions;
  backend: DeviceBackend;
  /** The tester in use at the moment of the call (stable; for work that outlives a render). */
  getBackend: () => DeviceBackend;
  /** The device state at the moment of the call (stable; for work that awaits a change). */
  getState: () => DeviceState;
  connected: boolean;
  isDemo: boolean;
  subscribe: (listener: DeviceEventListener) => () => void;
  /** The UI runs in the desktop shell (fixed at load). */
  isDesktop: boolean;
}

const DeviceContext = createContext<DeviceContextValue | null>(null);
// The controller itself, for the stores built on it.
const ControllerContext = createContext<DeviceController | null>(null);

export interface DeviceProviderProps {
  children: ReactNode;
  /** Replaces the testers and the desktop flag (tests). */
  options?: Partial<DeviceControllerOptions>;
}

export function DeviceProvider({ children, options }: DeviceProviderProps) {
  // The page's own provider takes the controller that main started before the UI mounted.
  const [controller] = useState(
    () => (options ? null : takeEarlyController()) ?? new DeviceController({ ...defaultControllerOptions(), ...options }),
  );
  useEffect(() => controller.start(), [controller]);
  const state = useSyncExternalStore(controller.subscribeState, controller.getSnapshot);

  const value = useMemo<DeviceContextValue>(
    () => ({
      state,
      actions: controller.actions,
      backend: controller.backend,
      getBackend: controller.getBackend,
      getState: controller.getState,
      connected: state.connection.state === 'connected',
      isDemo: isDemoState(state),
      subscribe: controller.subscribe,
      isDesktop: controller.isDesktop,
    }),
    [controller, state],
  );
  return (
    <NotificationsProvider store={controller.notifications}>
      <LivePinsProvider store={controller.livePins}>
        <ControllerContext.Provider value={controller}>
          <DeviceContext.Provider value={value}>{children}</DeviceContext.Provider>
        </ControllerContext.Provider>
      </LivePinsProvider>
    </NotificationsProvider>
  );
}

/** The device controller itself, for the stores built on it (stable). */
export function useDeviceController(): DeviceController {
  const controller = useContext(ControllerContext);
  if (!controller) throw new Error('useDeviceController must be used within a DeviceProvider');
  return controller;
}

export function useDevice(): DeviceContextValue {
  const value = useContext(DeviceContext);
  if (!value) throw new Error('useDevice must be used within a DeviceProvider');
  return value;
}

/** Calls the latest `handler` for every device event while `enabled`. */
export function useDeviceEvent(handler: DeviceEventListener, enabled = true): void {
  const { subscribe } = useDevice();
  const latest = useRef(handler);
  useEffect(() => {
    latest.current = handler;
  });
  useEffect(() => {
    if (!enabled) return undefined;
    return subscribe((event) => latest.current(event));
  }, [subscribe, enabled]);
}
