import { vi } from 'vitest';
import type { DeviceBackend } from '../api/backend';
import type {
  ConnectionInfo,
  ConnectionState,
  DeviceErrorEvent,
  DeviceEvent,
  FirmwareInfo,
  FwUpdateEvent,
  PortEntry,
} from '../api/types';
import { ListenerSet } from '../util/listenerSet';

type Listener<T> = (value: T) => void;

/** A scriptable stand-in for the real backend: every operation is a spy, every event can be sent. */
export class FakeBackend implements DeviceBackend {
  readonly log: string[] = [];
  private readonly listeners = {
    event: new ListenerSet<DeviceEvent>(),
    state: new ListenerSet<ConnectionState>(),
    error: new ListenerSet<DeviceErrorEvent>(),
    fw: new ListenerSet<FwUpdateEvent>(),
  };

  firmware: FirmwareInfo = {
    bundled: { major: 1, minor: 2, patch: 0 },
    current: { major: 1, minor: 2, patch: 0 },
    update_available: false,
    can_self_update: true,
  };

  constructor(readonly name = 'real') {}

  listPorts = vi.fn(async (): Promise<PortEntry[]> => this.record('listPorts', []));
  connect = vi.fn(async (port?: string | null): Promise<ConnectionInfo> =>
    this.record(`connect ${port ?? 'auto'}`, {
      port: port ?? '/dev/ttyACM0',
      firmware: { major: 1, minor: 2, patch: 0 },
      serial_number: 'SN42',
    }),
  );
  disconnect = vi.fn(async () => this.record('disconnect', null));
  getConnection = vi.fn(async (): Promise<ConnectionInfo | null> => this.record('getConnection', null));
  ping = vi.fn(async () => this.record('ping', { major: 1, minor: 2, patch: 0 }));
  setConfig = vi.fn(async (_s: number, _b: number) => this.record('setConfig', null));
  detectInsert = vi.fn(async () => this.record('detectInsert', null));
  detectRemove = vi.fn(async () => this.record('detectRemove', null));
  mesStatic = vi.fn(async () => this.record('mesStatic', null));
  mesButtonMech = vi.fn(async () => this.record('mesButtonMech', null));
  mesButtonCap = vi.fn(async (_pins: number[]) => this.record('mesButtonCap', null));
  buzErr = vi.fn(async () => this.record('buzErr', null));
  buzOk = vi.fn(async () => this.record('buzOk', null));
  idle = vi.fn(async () => this.record('idle', null));
  firmwareInfo = vi.fn(async (): Promise<FirmwareInfo> => this.record('firmwareInfo', this.firmware));
  updateFirmware = vi.fn(async () => this.record('updateFirmware', { major: 1, minor: 2, patch: 0 }));

  onDeviceEvent = vi.fn((l: Listener<DeviceEvent>) => this.add('onDeviceEvent', this.listeners.event, l));
  onConnectionState = vi.fn((l: Listener<ConnectionState>) => this.add('onConnectionState', this.listeners.state, l));
  onDeviceError = vi.fn((l: Listener<DeviceErrorEvent>) => this.add('onDeviceError', this.listeners.error, l));
  onFwUpdate = vi.fn((l: Listener<FwUpdateEvent>) => this.add('onFwUpdate', this.listeners.fw, l));

  emitEvent(event: DeviceEvent) {
    this.listeners.event.emit(event);
  }
  emitState(state: ConnectionState) {
    this.listeners.state.emit(state);
  }
  emitError(error: DeviceErrorEvent) {
    this.listeners.error.emit(error);
  }
  emitFw(event: FwUpdateEvent) {
    this.listeners.fw.emit(event);
  }
  get listenerCount(): number {
    return Object.values(this.listeners).reduce((n, set) => n + set.size, 0);
  }

  private record<T>(entry: string, value: T): T {
    this.log.push(entry);
    return value;
  }

  private add<T>(entry: string, set: ListenerSet<T>, listener: Listener<T>) {
    this.log.push(entry);
    return Promise.resolve(set.on(listener));
  }
}

export function deferred<T = void>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export const flush = () => new Promise<void>((resolve) => setTimeout(resolve, 0));
