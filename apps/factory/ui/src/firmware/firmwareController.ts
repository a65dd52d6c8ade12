// The firmware-update dialog's store: whether it is open, the last progress of an update, and
// its three actions. It works through the device controller: the tester in use, the firmware
// answers it keeps, and the update events of both testers.
import type { DeviceBackend } from '../api/backend';
import { failureText } from '../api/errors';
import { formatVersion, type FirmwareVersion, type FwUpdateEvent } from '../api/types';
import { ListenerSet } from '../util/listenerSet';

export interface FirmwareState {
  dialogOpen: boolean;
  progress: FwUpdateEvent | null;
}

export interface FirmwareActions {
  open(): void;
  close(): void;
  update(): Promise<void>;
}

/** What the dialog needs of the device controller. */
export interface FirmwareDevice {
  /** The tester in use now. */
  getBackend(): DeviceBackend;
  /** Asks `tester` for its firmware; the answer lands in the device state unless the connection changed. */
  refreshFirmware(tester?: DeviceBackend): void;
  /** Hears the update events of either tester. */
  subscribeFwUpdate(listener: (event: FwUpdateEvent) => void): () => void;
}

export const initialFirmwareState: FirmwareState = { dialogOpen: false, progress: null };

export class FirmwareController {
  private state: FirmwareState = initialFirmwareState;
  private readonly listeners = new ListenerSet<void>();
  private inFlight = false;

  readonly actions: FirmwareActions;

  constructor(private readonly device: FirmwareDevice) {
    this.actions = {
      open: () => this.open(),
      close: () => this.update({ dialogOpen: false, progress: null }),
      update: () => this.updateFirmware(),
    };
  }

  /**
   * Hears the testers' update events until the returned function is called. Progress is kept
   * whenever it comes, the dialog open or not (it opens on the last phase).
   */
  start = (): (() => void) => this.device.subscribeFwUpdate((progress) => this.update({ progress }));

  /** The state now (also what the UI renders: it is published on every change). */
  getState = (): FirmwareState => this.state;

  subscribe = (listener: () => void): (() => void) => this.listeners.on(listener);

  private update(patch: Partial<FirmwareState>): void {
    this.state = { ...this.state, ...patch };
    this.listeners.emit();
  }

  private open(): void {
    this.update({ progress: null, dialogOpen: true });
    this.device.refreshFirmware();
  }

  private async updateFirmware(): Promise<void> {
    // One update at a time: a second press (a "Retry" shown by an early "error" event, a double
    // click) while the command is out sends nothing.
    if (this.inFlight) return;
    this.inFlight = true;
    const tester = this.device.getBackend();
    this.update({ progress: { phase: 'entering' } });
    let version: FirmwareVersion;
    try {
      version = await tester.updateFirmware();
    } catch (error) {
      this.update({ progress: { phase: 'error', message: failureText(error) } });
      return;
    } finally {
      this.inFlight = false;
    }
    // The command's success is the authority: a lost "done" event must not leave the dialog running.
    if (this.state.progress?.phase !== 'done') {
      this.update({ progress: { phase: 'done', message: `Updated to firmware ${formatVersion(version)}.` } });
    }
    // The new version is the updated tester's to tell, and only while it is the one in use:
    // another tester connected meanwhile had its own firmware asked when it connected.
    if (this.device.getBackend() === tester) this.device.refreshFirmware(tester);
  }
}
