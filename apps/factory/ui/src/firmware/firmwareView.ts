// What the firmware update dialog shows for the device provider's firmware fields: one view and
// the buttons under it. Pure, so the rules can be checked without rendering.
import { formatVersion, type FirmwareInfo, type FwUpdateEvent } from '../api/types';

export type FirmwareView =
  | { kind: 'running'; text: string; percent: number | null }
  | { kind: 'done'; text: string }
  | { kind: 'failed'; text: string }
  | { kind: 'available'; current: string; bundled: string }
  | { kind: 'unsupported'; text: string }
  | { kind: 'upToDate'; text: string }
  | { kind: 'noDevice'; text: string }
  | { kind: 'checking'; text: string };

export interface FirmwareButtons {
  contact: boolean;
  close: { label: 'Close' | 'Cancel'; disabled: boolean };
  /** Null when the update button is not shown. */
  update: 'Update firmware' | 'Retry' | null;
}

export interface FirmwareDialogModel {
  running: boolean;
  view: FirmwareView;
  buttons: FirmwareButtons;
}

export function isRunning(progress: FwUpdateEvent | null): boolean {
  return progress !== null && progress.phase !== 'done' && progress.phase !== 'error';
}

/** The flashing percent: progress × 100 rounded to the nearest integer, halves upward. */
export function firmwarePercent(progress: FwUpdateEvent | null): number | null {
  if (progress?.phase !== 'flashing' || typeof progress.progress !== 'number') return null;
  return Math.floor(progress.progress * 100 + 0.5);
}

function messageOr(progress: FwUpdateEvent, fallback: string): string {
  return progress.message ? progress.message : fallback;
}

function viewOf(firmware: FirmwareInfo | null, progress: FwUpdateEvent | null): FirmwareView {
  if (progress !== null && isRunning(progress)) {
    return {
      kind: 'running',
      text: `${messageOr(progress, 'Updating…')} Do not unplug the device.`,
      percent: firmwarePercent(progress),
    };
  }
  if (progress?.phase === 'done') return { kind: 'done', text: messageOr(progress, 'Firmware updated.') };
  if (progress?.phase === 'error') {
    return {
      kind: 'failed',
      text: `${messageOr(progress, 'The update failed.')} The device stays in update mode and can be retried.`,
    };
  }
  if (firmware === null) return { kind: 'checking', text: 'Checking firmware version…' };
  if (!firmware.current) return { kind: 'noDevice', text: 'Connect a device to check its firmware.' };
  const current = formatVersion(firmware.current);
  if (firmware.update_available && firmware.can_self_update) {
    return { kind: 'available', current, bundled: formatVersion(firmware.bundled) };
  }
  if (firmware.update_available) {
    return {
      kind: 'unsupported',
      text:
        `This device (firmware ${current}) predates USB firmware updates and cannot be updated in the field. ` +
        'Please contact Norvelix for a free update.',
    };
  }
  return { kind: 'upToDate', text: `Firmware is up to date (${current}).` };
}

export function firmwareDialogModel(firmware: FirmwareInfo | null, progress: FwUpdateEvent | null): FirmwareDialogModel {
  const running = isRunning(progress);
  const done = progress?.phase === 'done';
  const failed = progress?.phase === 'error';
  const available = firmware?.update_available === true;
  const canSelfUpdate = firmware?.can_self_update === true;
  return {
    running,
    view: viewOf(firmware, progress),
    buttons: {
      contact: !running && available && !canSelfUpdate,
      close: { label: done || failed ? 'Close' : 'Cancel', disabled: running },
      update: !running && !done && available && canSelfUpdate ? (failed ? 'Retry' : 'Update firmware') : null,
    },
  };
}
