// The four backend events the UI uses; each listener receives the event's payload alone.
import { listen, type Unlisten } from '../shell/shell';
import type { ConnectionState, DeviceErrorEvent, DeviceEvent, FwUpdateEvent } from './types';

function subscribe<T>(event: string, listener: (payload: T) => void): Promise<Unlisten> {
  return listen<T>(event, (e) => listener(e.payload));
}

export const onDeviceEvent = (listener: (event: DeviceEvent) => void) =>
  subscribe('device-event', listener);

export const onConnectionState = (listener: (state: ConnectionState) => void) =>
  subscribe('connection-state', listener);

export const onDeviceError = (listener: (error: DeviceErrorEvent) => void) =>
  subscribe('device-error', listener);

export const onFwUpdate = (listener: (event: FwUpdateEvent) => void) =>
  subscribe('fw-update', listener);
