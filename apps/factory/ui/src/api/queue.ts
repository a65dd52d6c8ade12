// The tester accepts one request at a time and the backend refuses an overlapping one ("another
// request (…) is still pending"). Every tester command of the UI therefore goes through one
// first-in-first-out queue: a command starts only when the one before it has settled.
import type { DeviceBackend } from './backend';

export class CommandQueue {
  private tail: Promise<unknown> = Promise.resolve();
  private waiting = 0;

  /** Runs `operation` after every operation queued before it has completed or failed. */
  run<T>(operation: () => Promise<T>): Promise<T> {
    this.waiting += 1;
    const result = this.tail.then(operation);
    // A failure belongs to its caller only; the queue moves on either way.
    this.tail = result.then(
      () => this.settle(),
      () => this.settle(),
    );
    return result;
  }

  /** Commands queued or running. */
  get pending(): number {
    return this.waiting;
  }

  private settle(): void {
    this.waiting -= 1;
  }
}

/** The queue shared by every tester command of the UI. */
export const commandQueue = new CommandQueue();

/**
 * A backend whose tester commands (and the connection changes that replace the session under
 * them) run through `queue`. The queries answered without the tester (port list, connection,
 * firmware information) and the subscriptions pass straight through: they never meet the
 * one-request rule, and the firmware query after a connect must not wait behind the connect.
 */
export function queuedBackend(backend: DeviceBackend, queue: CommandQueue = commandQueue): DeviceBackend {
  const q =
    <A extends unknown[], R>(fn: (...args: A) => Promise<R>) =>
    (...args: A) =>
      queue.run(() => fn(...args));
  return {
    listPorts: () => backend.listPorts(),
    getConnection: () => backend.getConnection(),
    firmwareInfo: () => backend.firmwareInfo(),
    connect: q((port?: string | null) => backend.connect(port)),
    disconnect: q(() => backend.disconnect()),
    ping: q(() => backend.ping()),
    setConfig: q((sensitivity: number, buzzer: number) => backend.setConfig(sensitivity, buzzer)),
    detectInsert: q(() => backend.detectInsert()),
    detectRemove: q(() => backend.detectRemove()),
    mesStatic: q(() => backend.mesStatic()),
    mesButtonMech: q(() => backend.mesButtonMech()),
    mesButtonCap: q((pins: number[]) => backend.mesButtonCap(pins)),
    buzErr: q(() => backend.buzErr()),
    buzOk: q(() => backend.buzOk()),
    idle: q(() => backend.idle()),
    updateFirmware: q(() => backend.updateFirmware()),
    onDeviceEvent: (listener) => backend.onDeviceEvent(listener),
    onConnectionState: (listener) => backend.onConnectionState(listener),
    onDeviceError: (listener) => backend.onDeviceError(listener),
    onFwUpdate: (listener) => backend.onFwUpdate(listener),
  };
}
