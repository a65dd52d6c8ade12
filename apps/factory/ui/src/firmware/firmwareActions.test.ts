import { describe, expect, it } from 'vitest';
import type { FirmwareVersion } from '../api/types';
import { DeviceController } from '../device/controller';
import { deferred, FakeBackend, flush } from '../test/fakeBackend';

function connectedController() {
  const real = new FakeBackend('real');
  const demo = new FakeBackend('demo');
  const controller = new DeviceController({ real, demo, isDesktop: true, installUdevRule: async () => null });
  controller.start();
  real.emitState({ state: 'connected', info: { port: '/dev/ttyACM0', firmware: { major: 1, minor: 2, patch: 0 }, serial_number: null } });
  controller.actions.openFirmwareUpdate();
  return { real, controller };
}

describe('the firmware update command', () => {
  it('its success shows "done" with the returned version even when the event was lost', async () => {
    const { real, controller } = connectedController();
    const reply = deferred<FirmwareVersion>();
    real.updateFirmware.mockReturnValueOnce(reply.promise);
    const running = controller.actions.updateFirmware();
    real.emitFw({ phase: 'verifying', message: 'Waiting for the device to restart…' });
    real.firmwareInfo.mockClear();
    reply.resolve({ major: 1, minor: 3, patch: 0 });
    await running;
    expect(controller.getState().fwProgress).toEqual({ phase: 'done', message: 'Updated to firmware V1.3.0.' });
    expect(real.firmwareInfo).toHaveBeenCalledTimes(1);
  });

  it('keeps the backend\'s own "done" event when it came', async () => {
    const { real, controller } = connectedController();
    real.updateFirmware.mockImplementationOnce(async () => {
      real.emitFw({ phase: 'done', message: 'Updated to firmware V2.0.0.' });
      return { major: 2, minor: 0, patch: 0 };
    });
    await controller.actions.updateFirmware();
    expect(controller.getState().fwProgress).toEqual({ phase: 'done', message: 'Updated to firmware V2.0.0.' });
  });

  it('a second press while the command is out sends nothing, also a Retry after an early "error" event', async () => {
    const { real, controller } = connectedController();
    const reply = deferred<FirmwareVersion>();
    real.updateFirmware.mockReturnValueOnce(reply.promise);
    const first = controller.actions.updateFirmware();
    await controller.actions.updateFirmware();
    real.emitFw({ phase: 'error', message: 'flash-erase-region failed' });
    await controller.actions.updateFirmware();
    expect(real.updateFirmware).toHaveBeenCalledTimes(1);
    expect(controller.getState().fwProgress).toEqual({ phase: 'error', message: 'flash-erase-region failed' });
    reply.reject('flash-erase-region failed: status 10000');
    await first;
    expect(controller.getState().fwProgress).toEqual({ phase: 'error', message: 'flash-erase-region failed: status 10000' });
    // Once settled, the next press goes out again.
    await controller.actions.updateFirmware();
    await flush();
    expect(real.updateFirmware).toHaveBeenCalledTimes(2);
  });
});
