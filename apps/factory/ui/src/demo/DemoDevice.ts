// A simulated tester with a keypad, living inside the UI. It answers like the real backend,
// with its own timings, so every procedure can be tried without hardware.
import type { DeviceBackend } from '../api/backend';
import type {
  ConnectionInfo,
  ConnectionState,
  DeviceErrorEvent,
  DeviceEvent,
  FirmwareInfo,
  FirmwareVersion,
  FwUpdateEvent,
  MeasurePair,
  PortEntry,
} from '../api/types';
import { pairKey, PIN_COUNT } from '../pins/pins';
import { ListenerSet } from '../util/listenerSet';
import { setClampedTimeout, sleep } from '../util/timers';
import { defaultDemoKeypad, type DemoFaultId, type DemoKey, type DemoKeypad } from './keypad';

export const DEMO_PORT = 'DEMO';

/** Delays of the simulation, in milliseconds. */
export const DEMO_TIMING = {
  connect: 200,
  calibAfterConnect: 50,
  armedDetection: 300,
  detectionAfterOperator: 100,
  staticScan: 120,
  calibAfterCapScan: 300,
  keyRelease: 150,
} as const;

const DEMO_FIRMWARE: FirmwareVersion = { major: 1, minor: 1, patch: 0 };
const BUNDLED_FIRMWARE: FirmwareVersion = { major: 1, minor: 2, patch: 0 };
const FAULT_ORDER: readonly DemoFaultId[] = ['ledMissing', 'extraShort', 'stuckKey'];

export type Streaming = 'none' | 'mech' | 'cap';
type Detection = 'insert' | 'remove';

export class DemoDevice implements DeviceBackend {
  readonly events = new ListenerSet<DeviceEvent>();
  readonly conn = new ListenerSet<ConnectionState>();
  readonly errors = new ListenerSet<DeviceErrorEvent>();
  readonly changed = new ListenerSet<void>();

  private info: ConnectionInfo | null = null;
  private streaming: Streaming = 'none';
  private detecting: Detection | null = null;
  private readonly timers = new Set<ReturnType<typeof setTimeout>>();
  // Releases of tapped keys; kept apart so that a disconnect cannot leave a key held forever.
  private readonly tapReleases = new Set<ReturnType<typeof setTimeout>>();
  private dutKeypad: DemoKeypad = defaultDemoKeypad;
  private readonly faults = new Set<DemoFaultId>();
  private isInserted = false;
  private readonly pressedKeys = new Set<number>();
  private buzz: 'ok' | 'err' | null = null;

  // ---- DeviceBackend -------------------------------------------------------------------

  async listPorts(): Promise<PortEntry[]> {
    return [];
  }

  async connect(_port?: string | null): Promise<ConnectionInfo> {
    this.conn.emit({ state: 'connecting', port: DEMO_PORT });
    await sleep(DEMO_TIMING.connect);
    const info: ConnectionInfo = { port: DEMO_PORT, firmware: { ...DEMO_FIRMWARE }, serial_number: 'DEMO0001' };
    this.info = info;
    this.conn.emit({ state: 'connected', info });
    this.after(DEMO_TIMING.calibAfterConnect, () => this.emit({ kind: 'calib_done' }));
    this.touch();
    return info;
  }

  async disconnect(): Promise<void> {
    this.info = null;
    this.streaming = 'none';
    this.detecting = null;
    for (const timer of this.timers) clearTimeout(timer);
    this.timers.clear();
    this.conn.emit({ state: 'disconnected' });
    this.touch();
  }

  async getConnection(): Promise<ConnectionInfo | null> {
    return this.info;
  }

  async ping(): Promise<FirmwareVersion> {
    this.requireConnection();
    return { ...DEMO_FIRMWARE };
  }

  async setConfig(_sensitivity: number, _buzzer: number): Promise<void> {
    this.requireConnection();
  }

  async detectInsert(): Promise<void> {
    this.requireConnection();
    this.detecting = 'insert';
    if (this.isInserted) this.after(DEMO_TIMING.armedDetection, () => this.fireDetect('insert'));
  }

  async detectRemove(): Promise<void> {
    this.requireConnection();
    this.detecting = 'remove';
    if (!this.isInserted) this.after(DEMO_TIMING.armedDetection, () => this.fireDetect('remove'));
  }

  async mesStatic(): Promise<void> {
    this.requireConnection();
    this.after(DEMO_TIMING.staticScan, () =>
      this.emit({ kind: 'static_measure', payload: { pairs: this.measureStatic() } }),
    );
  }

  async mesButtonMech(): Promise<void> {
    this.requireConnection();
    this.streaming = 'mech';
    this.touch();
  }

  async mesButtonCap(_pins: number[]): Promise<void> {
    this.requireConnection();
    this.streaming = 'cap';
    this.after(DEMO_TIMING.calibAfterCapScan, () => this.emit({ kind: 'calib_done' }));
    this.touch();
  }

  async buzErr(): Promise<void> {
    this.buzz = 'err';
    this.touch();
  }

  async buzOk(): Promise<void> {
    this.buzz = 'ok';
    this.touch();
  }

  async idle(): Promise<void> {
    this.streaming = 'none';
    this.detecting = null;
    this.touch();
  }

  async firmwareInfo(): Promise<FirmwareInfo> {
    const connected = this.info !== null;
    return {
      bundled: { ...BUNDLED_FIRMWARE },
      ...(connected ? { current: { ...DEMO_FIRMWARE } } : {}),
      update_available: connected,
      can_self_update: false,
    };
  }

  async updateFirmware(): Promise<FirmwareVersion> {
    throw new Error('The demo device cannot be updated over USB.');
  }

  onDeviceEvent(listener: (event: DeviceEvent) => void) {
    return Promise.resolve(this.events.on(listener));
  }

  onConnectionState(listener: (state: ConnectionState) => void) {
    return Promise.resolve(this.conn.on(listener));
  }

  onDeviceError(listener: (error: DeviceErrorEvent) => void) {
    return Promise.resolve(this.errors.on(listener));
  }

  onFwUpdate(_listener: (event: FwUpdateEvent) => void) {
    return Promise.resolve(() => {});
  }

  // ---- simulation ----------------------------------------------------------------------

  onChange(listener: () => void): () => void {
    return this.changed.on(listener);
  }

  touch(): void {
    this.changed.emit();
  }

  get connected(): boolean {
    return this.info !== null;
  }

  get isStreaming(): Streaming {
    return this.streaming;
  }

  get dut(): DemoKeypad {
    return this.dutKeypad;
  }

  get inserted(): boolean {
    return this.isInserted;
  }

  get pressed(): ReadonlySet<number> {
    return this.pressedKeys;
  }

  get lastBuzz(): 'ok' | 'err' | null {
    return this.buzz;
  }

  get detectingKind(): Detection | null {
    return this.detecting;
  }

  hasFault(id: DemoFaultId): boolean {
    return this.faults.has(id);
  }

  setDut(keypad: DemoKeypad): void {
    this.dutKeypad = keypad;
    this.pressedKeys.clear();
    this.touch();
  }

  setFault(id: DemoFaultId, on: boolean): void {
    if (on) this.faults.add(id);
    else this.faults.delete(id);
    this.touch();
  }

  insert(): void {
    this.isInserted = true;
    this.touch();
    this.after(DEMO_TIMING.detectionAfterOperator, () => this.fireDetect('insert'));
  }

  remove(): void {
    this.isInserted = false;
    this.pressedKeys.clear();
    this.touch();
    this.after(DEMO_TIMING.detectionAfterOperator, () => this.fireDetect('remove'));
  }

  setKey(index: number, down: boolean): void {
    const key = this.dutKeypad.keys[index];
    if (!key || !this.isInserted) return;
    if (down) this.pressedKeys.add(index);
    else this.pressedKeys.delete(index);
    this.touch();
    this.emitKey(key, down);
  }

  tapKey(index: number): void {
    this.setKey(index, true);
    const timer = setTimeout(() => {
      this.tapReleases.delete(timer);
      this.setKey(index, false);
    }, DEMO_TIMING.keyRelease);
    this.tapReleases.add(timer);
  }

  /** A key press on pins the keypad does not use. */
  tapUnknownKey(): void {
    if (!this.isInserted) return;
    const used = new Set<number>();
    for (const pair of this.dutKeypad.static) used.add(pair.pin_a).add(pair.pin_b);
    for (const { contact } of this.dutKeypad.keys) {
      if (contact.kind === 'mech') used.add(contact.pin_a).add(contact.pin_b);
      else used.add(contact.pin);
    }
    const free = Array.from({ length: PIN_COUNT }, (_, pin) => pin).filter((pin) => !used.has(pin));
    let key: DemoKey | null = null;
    if (this.streaming === 'mech' && free.length >= 2) {
      key = { label: '?', contact: { kind: 'mech', pin_a: free[0]!, pin_b: free[1]! } };
    } else if (this.streaming === 'cap' && free.length >= 1) {
      key = { label: '?', contact: { kind: 'touch', pin: free[0]! } };
    }
    if (!key) return;
    const unknown = key;
    this.emitKey(unknown, true);
    this.after(DEMO_TIMING.keyRelease, () => this.emitKey(unknown, false));
  }

  /** What a static scan reports now, faults applied. */
  measureStatic(): MeasurePair[] {
    if (!this.isInserted) return [];
    let pairs = this.dutKeypad.static.map((pair) => ({ ...pair }));
    for (const fault of FAULT_ORDER) {
      if (!this.faults.has(fault)) continue;
      if (fault === 'ledMissing') {
        const at = pairs.findIndex((p) => p.state_a.startsWith('LED') || p.state_b.startsWith('LED'));
        if (at >= 0) pairs.splice(at, 1);
      } else if (fault === 'extraShort') {
        pairs.push({ pin_a: 23, state_a: 'SHORT', pin_b: 24, state_b: 'SHORT', vdrop_ab: 0, vdrop_ba: 0 });
      } else {
        const stuck = this.dutKeypad.keys.find((k) => k.contact.kind === 'mech')?.contact;
        if (stuck?.kind === 'mech') {
          const key = pairKey(stuck.pin_a, stuck.pin_b);
          pairs = pairs.filter((p) => pairKey(p.pin_a, p.pin_b) !== key);
          pairs.push({
            pin_a: stuck.pin_a,
            state_a: 'SHORT',
            pin_b: stuck.pin_b,
            state_b: 'SHORT',
            vdrop_ab: 0,
            vdrop_ba: 0,
          });
        }
      }
    }
    return pairs;
  }

  // ---- internals -----------------------------------------------------------------------

  private requireConnection(): void {
    if (this.info === null) throw new Error('demo device is not connected');
  }

  private emit(event: DeviceEvent): void {
    this.events.emit(event);
  }

  /** Runs the action after the delay, but only if the demo is still connected then. */
  private after(ms: number, action: () => void): void {
    const timer = setClampedTimeout(() => {
      this.timers.delete(timer!);
      if (this.info !== null) action();
    }, ms);
    if (timer !== null) this.timers.add(timer);
  }

  private fireDetect(kind: Detection): void {
    if (this.detecting !== kind) return;
    this.detecting = null;
    this.emit({ kind });
  }

  private emitKey(key: DemoKey, down: boolean): void {
    const { contact } = key;
    if (contact.kind === 'mech' && this.streaming === 'mech') {
      const state = down ? 'BUT1' : 'BUT0';
      this.emit({
        kind: 'button_mech',
        payload: {
          pairs: [{ pin_a: contact.pin_a, state_a: state, pin_b: contact.pin_b, state_b: state, vdrop_ab: 0, vdrop_ba: 0 }],
        },
      });
    } else if (contact.kind === 'touch' && this.streaming === 'cap') {
      this.emit({ kind: 'button_cap', payload: { pins: [{ pin: contact.pin, state: down ? 'TCH1' : 'TCH0' }] } });
    }
  }
}

/** The one demo tester of the run. */
export const demoDevice = new DemoDevice();
