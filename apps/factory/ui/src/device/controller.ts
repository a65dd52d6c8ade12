// The UI-wide store of everything about the tester: connection, ports, port choice, the
// serial-access dialog and the firmware the tester reports; it reports through the program's
// notifications. It picks the tester in use (the real backend or the demo), fans out the events
// of both and feeds the live pins with them.
import type { DeviceBackend } from '../api/backend';
import { ConnectError, failureText } from '../api/errors';
import {
  formatVersion,
  type ConnectionState,
  type DeviceErrorEvent,
  type DeviceEvent,
  type FirmwareInfo,
  type FwUpdateEvent,
  type PortEntry,
} from '../api/types';
import { DEMO_PORT } from '../demo/DemoDevice';
import { LivePins } from '../pins/livePins';
import type { Unlisten } from '../shell/shell';
import { NotificationStore, type Severity } from '../notify/notifications';
import { ListenerSet } from '../util/listenerSet';

export const AUTO_PORT = '__auto__';
export const DEMO_CHOICE = '__demo__';

export interface SerialAccess {
  path: string | null;
  canFix: boolean;
  busy: boolean;
  error: string | null;
}

export interface DeviceState {
  connection: ConnectionState;
  ports: PortEntry[];
  selectedPort: string;
  serialAccess: SerialAccess | null;
  firmware: FirmwareInfo | null;
}

export interface DeviceActions {
  refreshPorts(): Promise<void>;
  selectPort(value: string): void;
  connect(): Promise<void>;
  connectDemo(): Promise<void>;
  disconnect(): Promise<void>;
  clearResults(): void;
  fixSerialAccess(): Promise<void>;
  dismissSerialAccess(): void;
  run(label: string, operation: () => Promise<unknown>): Promise<void>;
}

export type DeviceEventListener = (event: DeviceEvent) => void;

export interface DeviceControllerOptions {
  real: DeviceBackend;
  demo: DeviceBackend;
  isDesktop: boolean;
  installUdevRule: () => Promise<unknown>;
  /** Where the controller reports; its own store when none is given. */
  notifications?: NotificationStore;
}

export function initialDeviceState(isDesktop: boolean): DeviceState {
  return {
    connection: { state: 'disconnected' },
    ports: [],
    selectedPort: isDesktop ? AUTO_PORT : DEMO_CHOICE,
    serialAccess: null,
    firmware: null,
  };
}

/**
 * The port choice as the picker shows it: a path that is no longer in the port list counts as
 * no choice (null), so Connect never opens a port the operator cannot see chosen.
 */
export function listedPortChoice(state: DeviceState): string | null {
  const choice = state.selectedPort;
  if (choice === AUTO_PORT || choice === DEMO_CHOICE) return choice;
  return state.ports.some((port) => port.path === choice) ? choice : null;
}

/** True when the demo is the tester in use for this state. */
export function isDemoState(state: DeviceState): boolean {
  const connectedPort = state.connection.state === 'connected' ? state.connection.info.port : null;
  return connectedPort !== null ? connectedPort === DEMO_PORT : state.selectedPort === DEMO_CHOICE;
}

/** The subscriptions of one start of the controller. */
class Subscriptions {
  active = true;
  private readonly unlistens: Unlisten[] = [];

  keep(pending: Promise<Unlisten>): void {
    pending.then(
      (unlisten) => {
        // Taken down before the subscription completed: end it at once.
        if (this.active) this.unlistens.push(unlisten);
        else Subscriptions.end(unlisten);
      },
      () => {},
    );
  }

  stop(): void {
    this.active = false;
    for (const unlisten of this.unlistens.splice(0)) Subscriptions.end(unlisten);
  }

  private static end(unlisten: Unlisten): void {
    try {
      unlisten();
    } catch {
      // Ending a subscription is best effort.
    }
  }
}

export class DeviceController {
  private state: DeviceState;
  // What the UI renders: the state as last published.
  private published: DeviceState;
  private readonly stateListeners = new ListenerSet<void>();
  private readonly eventListeners = new ListenerSet<DeviceEvent>();
  private readonly fwUpdateListeners = new ListenerSet<FwUpdateEvent>();
  private session: Subscriptions | null = null;
  // Grows with every connection state received; a reply that was asked for under an older
  // connection is stale and is dropped.
  private connectionEpoch = 0;

  readonly actions: DeviceActions;
  readonly notifications: NotificationStore;
  /** The live pins, fed with the device events of either tester. */
  readonly livePins = new LivePins();

  constructor(private readonly options: DeviceControllerOptions) {
    this.notifications = options.notifications ?? new NotificationStore();
    this.state = initialDeviceState(options.isDesktop);
    this.published = this.state;
    this.actions = {
      refreshPorts: () => this.refreshPorts(),
      selectPort: (value) => this.update({ selectedPort: value }),
      connect: () => this.connect(),
      connectDemo: () => this.connectDemo(),
      disconnect: () => this.disconnect(),
      clearResults: () => this.livePins.clear(),
      fixSerialAccess: () => this.fixSerialAccess(),
      dismissSerialAccess: () => this.update({ serialAccess: null }),
      run: (label, operation) => this.run(label, operation),
    };
  }

  // ---- store ---------------------------------------------------------------------------

  /** The state now, for work that reads it when it runs. */
  getState = (): DeviceState => this.state;

  /** The state as last published: what the UI renders (stable between publications). */
  getSnapshot = (): DeviceState => this.published;

  subscribeState = (listener: () => void): (() => void) => this.stateListeners.on(listener);

  /**
   * Applies a change at once (`getState` sees it immediately) and publishes it, with the live
   * pins that wait for their own publication: what shows both renders them alike.
   */
  private update(patch: Partial<DeviceState>): void {
    this.state = { ...this.state, ...patch };
    this.livePins.publishAlong(() => {
      this.published = this.state;
      this.stateListeners.emit();
    });
  }

  get isDemo(): boolean {
    return isDemoState(this.state);
  }

  get isDesktop(): boolean {
    return this.options.isDesktop;
  }

  get connected(): boolean {
    return this.state.connection.state === 'connected';
  }

  /** The tester in use for the current state. */
  get backend(): DeviceBackend {
    return this.isDemo || !this.options.isDesktop ? this.options.demo : this.options.real;
  }

  /** `backend` at the moment of the call (stable; for work that outlives a render). */
  getBackend = (): DeviceBackend => this.backend;

  /** Registers a listener for every device event of either tester. */
  subscribe = (listener: DeviceEventListener): (() => void) => this.eventListeners.on(listener);

  /** Registers a listener for every firmware-update event of either tester. */
  subscribeFwUpdate = (listener: (event: FwUpdateEvent) => void): (() => void) => this.fwUpdateListeners.on(listener);

  // ---- start and stop ------------------------------------------------------------------

  /**
   * Subscribes to both testers and asks the backend what it holds. Returns the tear-down.
   * Starting a controller that runs already hands back the tear-down of that run.
   */
  start(): () => void {
    // Started before the UI mounted (startDeviceEarly): the provider takes over this run.
    if (this.session?.active) return this.tearDown(this.session);
    const session = new Subscriptions();
    this.session = session;
    const testers = this.options.isDesktop ? [this.options.real, this.options.demo] : [this.options.demo];
    for (const tester of testers) {
      session.keep(tester.onDeviceEvent((event) => this.handleDeviceEvent(event)));
      session.keep(tester.onConnectionState((state) => this.handleConnectionState(tester, state)));
      session.keep(tester.onDeviceError((error) => this.handleDeviceError(error)));
      session.keep(tester.onFwUpdate((event) => this.handleFwUpdate(event)));
    }
    if (this.options.isDesktop) {
      const epoch = this.connectionEpoch;
      this.options.real.getConnection().then(
        (info) => {
          // A connection state that arrived meanwhile is newer than this answer.
          if (info && session.active && epoch === this.connectionEpoch) {
            this.update({ connection: { state: 'connected', info } });
          }
        },
        () => {},
      );
    }
    void this.refreshPorts();
    return this.tearDown(session);
  }

  private tearDown(session: Subscriptions): () => void {
    return () => {
      session.stop();
      if (this.session === session) this.session = null;
      this.livePins.stop();
    };
  }

  // ---- events --------------------------------------------------------------------------

  // Every listener gets every event at once, in order, after the live pins took it in; only
  // the rendering of the live pins is gathered (see LivePins.take).
  private handleDeviceEvent(event: DeviceEvent): void {
    this.livePins.take(event);
    this.eventListeners.emit(event);
  }

  private handleConnectionState(tester: DeviceBackend, connection: ConnectionState): void {
    this.connectionEpoch += 1;
    // The warning first, so whoever hears of the lost connection finds it on screen already;
    // then one event, one published state: the connection and the firmware it clears.
    if (connection.state === 'disconnected' && connection.reason) {
      this.notify(`Disconnected: ${connection.reason}`, 'warning');
    }
    const patch: Partial<DeviceState> = { connection };
    if (connection.state !== 'connected') patch.firmware = null;
    this.update(patch);
    if (connection.state !== 'connected') return;
    const epoch = this.connectionEpoch;
    tester.firmwareInfo().then(
      (firmware) => {
        if (epoch !== this.connectionEpoch) return;
        this.update({ firmware });
        if (firmware.update_available && firmware.can_self_update) {
          this.notify(
            `A firmware update (${formatVersion(firmware.bundled)}) is available. ` +
              'Open Help → "Update device firmware…" to install it.',
            'info',
          );
        } else if (firmware.update_available) {
          this.notify(
            'This device is outdated and cannot be updated over USB. Contact Norvelix for a free update.',
            'warning',
          );
        }
      },
      () => {},
    );
  }

  private handleDeviceError(error: DeviceErrorEvent): void {
    this.notify(error.message, 'warning');
  }

  private handleFwUpdate(event: FwUpdateEvent): void {
    this.fwUpdateListeners.emit(event);
  }

  // ---- actions -------------------------------------------------------------------------

  private notify(message: string, severity: Severity): void {
    this.notifications.notify(message, severity);
  }

  private async run(label: string, operation: () => Promise<unknown>): Promise<void> {
    try {
      await operation();
    } catch (error) {
      this.notify(`${label}: ${failureText(error)}`, 'error');
    }
  }

  private async refreshPorts(): Promise<void> {
    if (!this.options.isDesktop) return;
    try {
      const ports = await this.options.real.listPorts();
      this.update({ ports });
    } catch (error) {
      this.notify(`Cannot list ports: ${failureText(error)}`, 'error');
    }
  }

  private async connect(): Promise<void> {
    const choice = this.options.isDesktop ? listedPortChoice(this.state) : DEMO_CHOICE;
    if (choice === null) {
      // The chosen port has gone from the list (unplugged, renamed): the field shows nothing,
      // and guessing another tester for the operator would be wrong.
      this.notify(`Connect: ${this.state.selectedPort} is no longer in the port list; choose a port`, 'error');
      return;
    }
    this.actions.clearResults();
    await this.run('Connect', async () => {
      if (choice === DEMO_CHOICE) {
        await this.options.demo.connect();
        this.notify('Connected to the demo device', 'success');
        return;
      }
      try {
        const info = await this.options.real.connect(choice === AUTO_PORT ? null : choice);
        this.notify(`Connected to ${info.port} (firmware ${formatVersion(info.firmware)})`, 'success');
      } catch (error) {
        if (error instanceof ConnectError && error.kind === 'permission') {
          this.update({
            serialAccess: { path: error.path ?? null, canFix: error.can_fix, busy: false, error: null },
          });
          return;
        }
        throw error;
      }
    });
  }

  private async connectDemo(): Promise<void> {
    this.update({ selectedPort: DEMO_CHOICE });
    await this.connect();
  }

  private async disconnect(): Promise<void> {
    const { connection } = this.state;
    const demo = connection.state === 'connected' && connection.info.port === DEMO_PORT;
    const tester = demo || !this.options.isDesktop ? this.options.demo : this.options.real;
    await this.run('Disconnect', () => tester.disconnect());
  }

  private async fixSerialAccess(): Promise<void> {
    const record = this.state.serialAccess;
    if (!record) return;
    this.update({ serialAccess: { ...record, busy: true, error: null } });
    try {
      await this.options.installUdevRule();
    } catch (error) {
      this.update({ serialAccess: { ...record, busy: false, error: failureText(error) } });
      return;
    }
    this.update({ serialAccess: null });
    this.notify('Serial port access granted', 'success');
    await this.connect();
  }

  /**
   * Asks `tester` (the one in use by default) for its firmware; the answer is kept unless the
   * connection changed meanwhile.
   */
  refreshFirmware = (tester: DeviceBackend = this.backend): void => {
    const epoch = this.connectionEpoch;
    tester.firmwareInfo().then(
      (firmware) => {
        if (epoch === this.connectionEpoch) this.update({ firmware });
      },
      () => {},
    );
  };
}
