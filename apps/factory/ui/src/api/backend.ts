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

export const realBackend: DeviceBackend = {
  listPorts: () => commandApi.listPorts(),
  connect: (port) => commandApi.connect(port),
  disconnect: () => commandApi.disconnect(),
  getConnection: () => commandApi.getConnection(),
  ping: () => commandApi.ping(),
  setConfig: (sensitivity, buzzer) => commandApi.setConfig(sensitivity, buzzer),
  detectInsert: () => commandApi.detectInsert(),
  detectRemove: () => commandApi.detectRemove(),
  mesStatic: () => commandApi.mesStatic(),
  mesButtonMech: () => commandApi.mesButtonMech(),
  mesButtonCap: (pins) => commandApi.mesButtonCap(pins),
  buzErr: () => commandApi.buzErr(),
  buzOk: () => commandApi.buzOk(),
  idle: () => commandApi.idle(),
  firmwareInfo: () => commandApi.firmwareInfo(),
  updateFirmware: () => commandApi.updateFirmware(),
  onDeviceEvent,
  onConnectionState,
  onDeviceError,
  onFwUpdate,
};
