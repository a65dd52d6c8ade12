import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { DeviceBackend } from '../api/backend';
import type { FirmwareInfo, FirmwareVersion } from '../api/types';
import { CONTACT_URL } from '../buildInfo';
import { DemoDevice } from '../demo/DemoDevice';
import { useDevice, type DeviceContextValue } from '../device/DeviceProvider';
import { Providers } from '../Providers';
import { useSession } from '../session/SessionProvider';
import type { SessionActions } from '../session/types';
import { deferred, FakeBackend } from '../test/fakeBackend';
import { installFakeShell } from '../test/fakeShell';
import { PROCEDURES, runProcedure } from '../test/procedures';
import { useFirmware, type FirmwareContextValue } from './FirmwareProvider';
import { FirmwareUpdateDialog } from './FirmwareUpdateDialog';
import type { NotificationStore } from '../notify/notifications';
import { useNotifications } from '../notify/NotificationsContext';

let notes: NotificationStore;

const v = (major: number, minor: number, patch: number): FirmwareVersion => ({ major, minor, patch });
const STAYS = ' The device stays in update mode and can be retried.';

let device: DeviceContextValue;
let firmware: FirmwareContextValue;
let series: SessionActions;
function Handles() {
  device = useDevice();
  firmware = useFirmware();
  notes = useNotifications();
  series = useSession().actions;
  return null;
}

async function renderDialog(info: Partial<FirmwareInfo> = {}, demo: DeviceBackend = new FakeBackend('demo')) {
  installFakeShell();
  const real = new FakeBackend('real');
  real.firmware = { bundled: v(1, 3, 0), current: v(1, 2, 0), update_available: true, can_self_update: true, ...info };
  render(
    <Providers options={{ device: { real, demo, isDesktop: true, installUdevRule: async () => null } }}>
      <Handles />
      <FirmwareUpdateDialog />
    </Providers>,
  );
  await act(async () => {});
  return { real };
}

async function connectAndOpen(real: FakeBackend) {
  await act(async () => {
    real.emitState({ state: 'connected', info: { port: '/dev/ttyACM0', firmware: v(1, 2, 0), serial_number: 'SN1' } });
  });
  await act(async () => firmware.actions.open());
}

const dialog = () => screen.getByRole('dialog');
const buttons = () => within(dialog()).getAllByRole('button').map((b) => `${b.textContent}${(b as HTMLButtonElement).disabled ? ' (disabled)' : ''}`);
const content = () => dialog().querySelector('.MuiDialogContent-root')!;
/** The block's text, the bar (its percent, or "indeterminate") and the caption. */
function runningView() {
  const bar = within(dialog()).getByRole('progressbar');
  const caption = content().querySelector('.MuiTypography-caption');
  return [
    content().querySelector('p')?.textContent,
    bar.getAttribute('aria-valuenow') ?? 'indeterminate',
    caption?.textContent ?? null,
  ];
}
const alert = () => within(dialog()).getByRole('alert');

afterEach(() => {
  vi.useRealTimers();
});

describe('FirmwareUpdateDialog', () => {
  it('follows a whole update and cannot be closed while it runs', async () => {
    const { real } = await renderDialog();
    await connectAndOpen(real);
    expect(content().textContent).toBe(
      'A new firmware is available: V1.2.0 → V1.3.0. The update takes a few seconds over USB; the device restarts automatically.',
    );
    expect([...content().querySelectorAll('b')].map((b) => b.textContent)).toEqual(['V1.2.0', 'V1.3.0']);
    expect(buttons()).toEqual(['Cancel', 'Update firmware']);

    const reply = deferred<FirmwareVersion>();
    real.updateFirmware.mockReturnValueOnce(reply.promise);
    fireEvent.click(screen.getByRole('button', { name: 'Update firmware' }));
    expect(runningView()).toEqual(['Updating… Do not unplug the device.', 'indeterminate', null]);
    expect(buttons()).toEqual(['Cancel (disabled)']);

    const course: [Parameters<FakeBackend['emitFw']>[0], (string | null)[]][] = [
      [{ phase: 'entering', message: 'Rebooting into update mode…' }, ['Rebooting into update mode… Do not unplug the device.', 'indeterminate', null]],
      [{ phase: 'flashing', progress: 0, message: 'Writing firmware…' }, ['Writing firmware… Do not unplug the device.', '0', '0%']],
      [{ phase: 'flashing', progress: 0.004 }, ['Updating… Do not unplug the device.', '0', '0%']],
      [{ phase: 'flashing', progress: 0.42 }, ['Updating… Do not unplug the device.', '42', '42%']],
      [{ phase: 'flashing', progress: 0.996 }, ['Updating… Do not unplug the device.', '100', '100%']],
      [{ phase: 'flashing' }, ['Updating… Do not unplug the device.', 'indeterminate', null]],
      [{ phase: 'verifying', message: 'Waiting for the device to restart…' }, ['Waiting for the device to restart… Do not unplug the device.', 'indeterminate', null]],
    ];
    for (const [event, view] of course) {
      act(() => real.emitFw(event));
      expect(runningView()).toEqual(view);
    }

    // Neither Escape nor a click beside the dialog closes it while it runs.
    fireEvent.keyDown(dialog(), { key: 'Escape' });
    fireEvent.click(document.querySelector('.MuiBackdrop-root')!);
    expect(firmware.state.dialogOpen).toBe(true);
    expect(buttons()).toEqual(['Cancel (disabled)']);

    act(() => real.emitFw({ phase: 'done', message: 'Updated to firmware V1.3.0.' }));
    expect(alert().textContent).toBe('Updated to firmware V1.3.0.');
    expect(buttons()).toEqual(['Close']);
    // The refresh after the command's success brings the firmware up to date; the box stays.
    real.firmware = { ...real.firmware, current: v(1, 3, 0), update_available: false };
    await act(async () => reply.resolve(v(1, 3, 0)));
    expect(device.state.firmware?.current).toEqual(v(1, 3, 0));
    expect(alert().textContent).toBe('Updated to firmware V1.3.0.');

    fireEvent.keyDown(dialog(), { key: 'Escape' });
    expect(firmware.state).toEqual({ dialogOpen: false, progress: null });
    expect(real.updateFirmware).toHaveBeenCalledTimes(1);
  });

  it('a refusal without any event ends in the failed view; Retry starts again, done on the reply alone', async () => {
    const { real } = await renderDialog();
    await connectAndOpen(real);
    const refusal = 'This device (firmware V1.1.9) is too old to update over USB. Contact Norvelix for a free update.';
    real.updateFirmware.mockRejectedValueOnce(refusal);
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Update firmware' })));
    expect(alert().textContent).toBe(refusal + STAYS);
    expect(buttons()).toEqual(['Close', 'Retry']);
    // This time the command succeeds, and its "done" event is lost: its reply alone ends the run.
    real.updateFirmware.mockResolvedValueOnce(v(1, 3, 0));
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Retry' })));
    expect(real.updateFirmware).toHaveBeenCalledTimes(2);
    expect(alert().textContent).toBe('Updated to firmware V1.3.0.');
    expect(buttons()).toEqual(['Close']);
  });

  it('an error event, a disconnect and the rejection: the last text, and no Retry', async () => {
    const { real } = await renderDialog();
    await connectAndOpen(real);
    const reply = deferred<FirmwareVersion>();
    real.updateFirmware.mockReturnValueOnce(reply.promise);
    fireEvent.click(screen.getByRole('button', { name: 'Update firmware' }));
    act(() => real.emitFw({ phase: 'error', message: 'Flashed, but the device did not come back: no KX40B found' }));
    expect(alert().textContent).toBe('Flashed, but the device did not come back: no KX40B found' + STAYS);
    act(() => real.emitState({ state: 'disconnected' }));
    await act(async () => reply.reject('no KX40B found'));
    expect(alert().textContent).toBe('no KX40B found' + STAYS);
    expect(buttons()).toEqual(['Close']);
    fireEvent.click(document.querySelector('.MuiBackdrop-root')!);
    expect(firmware.state.dialogOpen).toBe(false);
  });

  it('a tester at the carried version is up to date: only Cancel', async () => {
    const { real } = await renderDialog({ current: v(1, 3, 0), update_available: false });
    await connectAndOpen(real);
    expect(alert().textContent).toBe('Firmware is up to date (V1.3.0).');
    expect(buttons()).toEqual(['Cancel']);
  });

  it('the demo tester: the V1.1.0 warning, and "Contact Norvelix" opens the contact page', async () => {
    vi.useFakeTimers();
    await renderDialog({}, new DemoDevice());
    await act(async () => {
      const connecting = device.actions.connectDemo();
      await vi.advanceTimersByTimeAsync(200);
      await connecting;
    });
    await act(async () => firmware.actions.open());
    expect(alert().textContent).toBe(
      'This device (firmware V1.1.0) predates USB firmware updates and cannot be updated in the field. Please contact Norvelix for a free update.',
    );
    expect(buttons()).toEqual(['Contact Norvelix', 'Cancel']);
    // The page was loaded without the shell, so the address opens in a new tab (openExternal).
    const tab = vi.spyOn(window, 'open').mockReturnValue(null);
    fireEvent.click(screen.getByRole('button', { name: 'Contact Norvelix' }));
    expect(tab).toHaveBeenCalledWith(CONTACT_URL, '_blank', 'noopener');
    expect(firmware.state.dialogOpen).toBe(true);
  });

  it.each(PROCEDURES)('refuses to start while the %s runs', async (procedure, reason) => {
    const { real } = await renderDialog();
    await connectAndOpen(real);
    await runProcedure(procedure, () => series.start(false));
    fireEvent.click(screen.getByRole('button', { name: 'Update firmware' }));
    expect(real.updateFirmware).not.toHaveBeenCalled();
    expect(notes.getSnapshot()).toMatchObject({ message: reason, severity: 'warning' });
    expect(buttons()).toEqual(['Cancel', 'Update firmware']);
  });
});
