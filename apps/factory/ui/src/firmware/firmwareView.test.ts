import { describe, expect, it } from 'vitest';
import type { FirmwareInfo, FwUpdateEvent } from '../api/types';
import { firmwareDialogModel, firmwarePercent } from './firmwareView';

const v = (major: number, minor: number, patch: number) => ({ major, minor, patch });
const info = (flags: Partial<FirmwareInfo>): FirmwareInfo => ({
  bundled: v(1, 3, 0),
  current: v(1, 2, 0),
  update_available: true,
  can_self_update: true,
  ...flags,
});

describe('firmwarePercent', () => {
  it.each<[FwUpdateEvent | null, number | null]>([
    [{ phase: 'flashing', progress: 0 }, 0],
    [{ phase: 'flashing', progress: 0.004 }, 0],
    [{ phase: 'flashing', progress: 0.005 }, 1], // halves upward
    [{ phase: 'flashing', progress: 0.125 }, 13],
    [{ phase: 'flashing', progress: 0.996 }, 100],
    [{ phase: 'flashing', progress: 1 }, 100],
    [{ phase: 'flashing' }, null],
    [{ phase: 'verifying', progress: 0.5 }, null],
    [null, null],
  ])('%j → %s', (progress, percent) => {
    expect(firmwarePercent(progress)).toBe(percent);
  });
});

describe('firmwareDialogModel', () => {
  const running = { contact: false, close: { label: 'Cancel', disabled: true }, update: null };
  it.each<[string, FirmwareInfo | null, FwUpdateEvent | null, object, object]>([
    [
      'the UI\'s own "entering" record',
      info({}),
      { phase: 'entering' },
      { kind: 'running', text: 'Updating… Do not unplug the device.', percent: null },
      running,
    ],
    [
      'a phase message replaces "Updating…"',
      info({}),
      { phase: 'verifying', message: 'Waiting for the device to restart…' },
      { kind: 'running', text: 'Waiting for the device to restart… Do not unplug the device.', percent: null },
      running,
    ],
    [
      'done goes before the firmware',
      info({ current: v(1, 3, 0), update_available: false }),
      { phase: 'done' },
      { kind: 'done', text: 'Firmware updated.' },
      { contact: false, close: { label: 'Close', disabled: false }, update: null },
    ],
    [
      'failed with a refreshed tester offers Retry',
      info({}),
      { phase: 'error', message: 'write-memory data failed' },
      { kind: 'failed', text: 'write-memory data failed The device stays in update mode and can be retried.' },
      { contact: false, close: { label: 'Close', disabled: false }, update: 'Retry' },
    ],
    [
      'failed with the tester gone offers no Retry',
      null,
      { phase: 'error' },
      { kind: 'failed', text: 'The update failed. The device stays in update mode and can be retried.' },
      { contact: false, close: { label: 'Close', disabled: false }, update: null },
    ],
    [
      'an update to offer',
      info({}),
      null,
      { kind: 'available', current: 'V1.2.0', bundled: 'V1.3.0' },
      { contact: false, close: { label: 'Cancel', disabled: false }, update: 'Update firmware' },
    ],
    [
      'a tester too old for USB updates',
      info({ bundled: v(1, 2, 0), current: v(1, 1, 0), can_self_update: false }),
      null,
      {
        kind: 'unsupported',
        text:
          'This device (firmware V1.1.0) predates USB firmware updates and cannot be updated in the field. ' +
          'Please contact Norvelix for a free update.',
      },
      { contact: true, close: { label: 'Cancel', disabled: false }, update: null },
    ],
    [
      'a current tester',
      info({ current: v(1, 3, 0), update_available: false }),
      null,
      { kind: 'upToDate', text: 'Firmware is up to date (V1.3.0).' },
      { contact: false, close: { label: 'Cancel', disabled: false }, update: null },
    ],
    [
      'no tester',
      info({ current: undefined, update_available: false }),
      null,
      { kind: 'noDevice', text: 'Connect a device to check its firmware.' },
      { contact: false, close: { label: 'Cancel', disabled: false }, update: null },
    ],
    [
      'nothing known yet',
      null,
      null,
      { kind: 'checking', text: 'Checking firmware version…' },
      { contact: false, close: { label: 'Cancel', disabled: false }, update: null },
    ],
  ])('%s', (_, firmware, progress, view, buttons) => {
    const model = firmwareDialogModel(firmware, progress);
    expect(model.view).toEqual(view);
    expect(model.buttons).toEqual(buttons);
  });
});
