// The one interface through which the UI talks to a tester: the real backend or the demo.
import type { Unlisten } from '../shell/shell';
import { commandApi } from './commands';
import { onConnectionState, onDeviceError, onDeviceEvent, onFwUpdate } from './events';
import type {
  ConnectionInfo,
  ConnectionState,
  DeviceErrorEvent,
  DeviceEvent,
  FirmwareInfo,
  FirmwareVersion,
  FwUpdateEvent,
  PortEntry,
} from './types';

export interface DeviceBackend {
  listPorts(): Promise<PortEntry[]>;
  connect(port?: string | null): Promise<ConnectionInfo>;
  disconnect(): Promise<unknown>;
  getConnection(): Promise<ConnectionInfo | null>;
  ping(): Promise<FirmwareVersion>;
  setConfig(sensitivity: number, buzzer: number): Promise<unknown>;
  detectInsert(): Promise<unknown>;
  detectRemove(): Promise<unknown>;
  mesStatic(): Promise<unknown>;
  mesButtonMech(): Promise<unknown>;
  mesButtonCap(pins: number[]): Promise<unknown>;
  buzErr(): Promise<unknown>;
  buzOk(): Promise<unknown>;
  idle(): Promise<unknown>;
  firmwareInfo(): Promise<FirmwareInfo>;
  updateFirmware(): Promise<FirmwareVersion>;
  onDeviceEvent(listener: (event: DeviceEvent) => void): Promise<Unlisten>;
  onConnectionState(listener: (state: ConnectionState) => void): Promise<Unlisten>;
  onDeviceError(listener: (error: DeviceErrorEvent) => void): Promise<Unlisten>;
  onFwUpdate(listener: (event: FwUpdateEvent) => void): Promise<Unlisten>;
}

export type BackendMethod = keyof DeviceBackend;

/**
 * How a method reaches the tester. `tester`: a request the tester answers, one at a time
 * (the connection changes count: they replace the session under the requests); `query`:
 * answered by the backend without the tester; `event`: a subscription.
 */
export type Lane = 'tester' | 'query' | 'event';

interface Route<K extends BackendMethod> {
  lane: Lane;
  /** What the real backend calls: the command wrapper or the event subscription. */
  call: DeviceBackend[K];
}

/** Every backend method, once: its lane and the command it sends on the desktop. */
export const backendRoutes: { readonly [K in BackendMethod]: Route<K> } = {
  listPorts: { lane: 'query', call: commandApi.listPorts },
  connect: { lane: 'tester', call: commandApi.connect },
  disconnect: { lane: 'tester', call: commandApi.disconnect },
  getConnection: { lane: 'query', call: commandApi.getConnection },
  ping: { lane: 'tester', call: commandApi.ping },
  setConfig: { lane: 'tester', call: commandApi.setConfig },
  detectInsert: { lane: 'tester', call: commandApi.detectInsert },
  detectRemove: { lane: 'tester', call: commandApi.detectRemove },
  mesStatic: { lane: 'tester', call: commandApi.mesStatic },
  mesButtonMech: { lane: 'tester', call: commandApi.mesButtonMech },
  mesButtonCap: { lane: 'tester', call: commandApi.mesButtonCap },
  buzErr: { lane: 'tester', call: commandApi.buzErr },
  buzOk: { lane: 'tester', call: commandApi.buzOk },
  idle: { lane: 'tester', call: commandApi.idle },
  firmwareInfo: { lane: 'query', call: commandApi.firmwareInfo },
  updateFirmware: { lane: 'tester', call: commandApi.updateFirmware },
  onDeviceEvent: { lane: 'event', call: onDeviceEvent },
  onConnectionState: { lane: 'event', call: onConnectionState },
  onDeviceError: { lane: 'event', call: onDeviceError },
  onFwUpdate: { lane: 'event', call: onFwUpdate },
};

export const backendMethods = Object.keys(backendRoutes) as BackendMethod[];

type AnyMethod = (...args: unknown[]) => Promise<unknown>;

/** A backend whose every method is `make(name)`: the one place that walks the table. */
export function buildBackend(make: (method: BackendMethod, lane: Lane) => AnyMethod): DeviceBackend {
  return Object.fromEntries(
    backendMethods.map((method) => [method, make(method, backendRoutes[method].lane)]),
  ) as unknown as DeviceBackend;
}

export const realBackend: DeviceBackend = buildBackend((method) => backendRoutes[method].call as AnyMethod);
