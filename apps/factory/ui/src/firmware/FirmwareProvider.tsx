// Gives the firmware-update dialog's controller to the UI, built on the device controller of the
// DeviceProvider around it.
import { createContext, useContext, useEffect, useMemo, useState, useSyncExternalStore, type ReactNode } from 'react';
import { useDeviceController } from '../device/DeviceProvider';
import { FirmwareController, type FirmwareActions, type FirmwareState } from './firmwareController';

const FirmwareContext = createContext<FirmwareController | null>(null);

export function FirmwareProvider({ children }: { children: ReactNode }) {
  const device = useDeviceController();
  const [controller] = useState(() => new FirmwareController(device));
  useEffect(() => controller.start(), [controller]);
  return <FirmwareContext.Provider value={controller}>{children}</FirmwareContext.Provider>;
}

export interface FirmwareContextValue {
  state: FirmwareState;
  actions: FirmwareActions;
  /** The state at the moment of the call (stable; for work that outlives a render). */
  getState: () => FirmwareState;
}

function useFirmwareController(): FirmwareController {
  const controller = useContext(FirmwareContext);
  if (!controller) throw new Error('useFirmware must be used within a FirmwareProvider');
  return controller;
}

/** The dialog's state, re-rendering the caller as it changes, and its actions. */
export function useFirmware(): FirmwareContextValue {
  const controller = useFirmwareController();
  const state = useSyncExternalStore(controller.subscribe, controller.getState);
  return { state, actions: controller.actions, getState: controller.getState };
}

/** The dialog's actions and state reader (stable: never re-renders the caller). */
export function useFirmwareActions(): Omit<FirmwareContextValue, 'state'> {
  const controller = useFirmwareController();
  return useMemo(() => ({ actions: controller.actions, getState: controller.getState }), [controller]);
}
