import { describe, expect, it, vi } from 'vitest';
import type { FirmwareVersion } from '../api/types';
import { DeviceController } from '../device/controller';
import { deferred, FakeBackend, flush } from '../test/fakeBackend';
import { FirmwareController } from './firmwareController';

function started() {
  const real = new FakeBackend('real');
  const demo = new FakeBackend('demo');
  const device = new DeviceController({ real, demo, isDesktop: true, installUdevRule: async () => null });
  const controller = new FirmwareController(device);
  controller.start();
  device.start();
  real.emitState({ state: 'connected', info: { port: '/dev/ttyACM0', firmware: { major: 1, minor: 2, patch: 0 }, serial_number: null } });
  return { real, demo, device, controller };
}

function connectedController() {
  const { real, controller } = started();
  controller.actions.open();
  return { real, controller };
}

describe('the firmware dialog', () => {
  it('opening clears the old phase and asks the firmware; a failed update shows its text', async () => {
    const { real, device, controller } = started();
    real.emitFw({ phase: 'done', message: 'Updated to firmware V1.2.0.' });
    await flush();
    real.firmwareInfo.mockClear();
    real.firmware = { ...real.firmware, current: { major: 1, minor: 3, patch: 0 } };
    controller.actions.open();
    expect(controller.getState()).toEqual({ dialogOpen: true, progress: null });
    expect(real.firmwareInfo).toHaveBeenCalledTimes(1);
    await flush();
    // The answer is the device's: everything that shows the firmware sees it.
    expect(device.getState().firmware?.current).toEqual({ major: 1, minor: 3, patch: 0 });
    real.updateFirmware.mockRejectedValueOnce('firmware image is a stand-in');
    const running = controller.actions.update();
    expect(controller.getState().progress).toEqual({ phase: 'entering' });
    await running;
    expect(controller.getState().progress).toEqual({ phase: 'error', message: 'firmware image is a stand-in' });
    controller.actions.close();
    expect(controller.getState()).toEqual({ dialogOpen: false, progress: null });
  });

  it('keeps the last update event of either tester, the dialog open or not, and tells its listeners', () => {
    const { real, demo, controller } = started();
    const heard = vi.fn();
    controller.subscribe(heard);
    real.emitFw({ phase: 'flashing', progress: 0.5 });
    expect(controller.getState()).toEqual({ dialogOpen: false, progress: { phase: 'flashing', progress: 0.5 } });
    demo.emitFw({ phase: 'verifying', message: 'Waiting for the device to restart…' });
    expect(controller.getState().progress).toEqual({ phase: 'verifying', message: 'Waiting for the device to restart…' });
    expect(heard).toHaveBeenCalledTimes(2);
  });

  it('hears no update events once stopped, so a controller that was let go keeps no listener', () => {
    const real = new FakeBackend('real');
    const demo = new FakeBackend('demo');
    const device = new DeviceController({ real, demo, isDesktop: true, installUdevRule: async () => null });
    device.start();
    const controller = new FirmwareController(device);
    const stop = controller.start();
    stop();
    real.emitFw({ phase: 'flashing', progress: 0.5 });
    expect(controller.getState().progress).toBeNull();
  });

  it('updates the tester in use: the demo while the demo is connected', async () => {
    const { real, demo, controller } = started();
    demo.emitState({ state: 'connected', info: { port: 'DEMO', firmware: { major: 1, minor: 1, patch: 0 }, serial_number: null } });
    await controller.actions.update();
    expect(demo.updateFirmware).toHaveBeenCalledTimes(1);
    expect(real.updateFirmware).not.toHaveBeenCalled();
  });
});

describe('the firmware update command', () => {
  it('its success shows "done" with the returned version even when the event was lost', async () => {
    const { real, controller } = connectedController();
    const reply = deferred<FirmwareVersion>();
    real.updateFirmware.mockReturnValueOnce(reply.promise);
    const running = controller.actions.update();
    real.emitFw({ phase: 'verifying', message: 'Waiting for the device to restart…' });
    real.firmwareInfo.mockClear();
    reply.resolve({ major: 1, minor: 3, patch: 0 });
    await running;
    expect(controller.getState().progress).toEqual({ phase: 'done', message: 'Updated to firmware V1.3.0.' });
    expect(real.firmwareInfo).toHaveBeenCalledTimes(1);
  });

  // The real tester is updated from 1.2.0 to 1.3.0; the demo reports 1.1.0.
  it.each([
    ['still the one in use', false, { major: 1, minor: 3, patch: 0 }, 1],
    ['no longer in use (the demo was connected meanwhile)', true, { major: 1, minor: 1, patch: 0 }, 0],
  ])('asks no tester but the one it updated for the new firmware, that one when %s', async (_, demoMeanwhile, shown, asked) => {
    const { real, demo, device, controller } = started();
    demo.firmware = { ...demo.firmware, current: { major: 1, minor: 1, patch: 0 } };
    controller.actions.open();
    const reply = deferred<FirmwareVersion>();
    real.updateFirmware.mockReturnValueOnce(reply.promise);
    const running = controller.actions.update();
    if (demoMeanwhile) {
      demo.emitState({ state: 'connected', info: { port: 'DEMO', firmware: { major: 1, minor: 1, patch: 0 }, serial_number: null } });
    }
    await flush();
    real.firmwareInfo.mockClear();
    demo.firmwareInfo.mockClear();
    real.firmware = { ...real.firmware, current: { major: 1, minor: 3, patch: 0 } };
    reply.resolve({ major: 1, minor: 3, patch: 0 });
    await running;
    await flush();
    expect(real.firmwareInfo).toHaveBeenCalledTimes(asked);
    expect(demo.firmwareInfo).not.toHaveBeenCalled();
    // What the status bar and the dialog show belongs to the connection they show.
    expect(device.getState().firmware?.current).toEqual(shown);
  });

  it('keeps the backend\'s own "done" event when it came', async () => {
    const { real, controller } = connectedController();
    real.updateFirmware.mockImplementationOnce(async () => {
      real.emitFw({ phase: 'done', message: 'Updated to firmware V2.0.0.' });
      return { major: 2, minor: 0, patch: 0 };
    });
    await controller.actions.update();
    expect(controller.getState().progress).toEqual({ phase: 'done', message: 'Updated to firmware V2.0.0.' });
  });

  it('a second press while the command is out sends nothing, also a Retry after an early "error" event', async () => {
    const { real, controller } = connectedController();
    const reply = deferred<FirmwareVersion>();
    real.updateFirmware.mockReturnValueOnce(reply.promise);
    const first = controller.actions.update();
    await controller.actions.update();
    real.emitFw({ phase: 'error', message: 'flash-erase-region failed' });
    await controller.actions.update();
    expect(real.updateFirmware).toHaveBeenCalledTimes(1);
    expect(controller.getState().progress).toEqual({ phase: 'error', message: 'flash-erase-region failed' });
    reply.reject('flash-erase-region failed: status 10000');
    await first;
    expect(controller.getState().progress).toEqual({ phase: 'error', message: 'flash-erase-region failed: status 10000' });
    // Once settled, the next press goes out again.
    await controller.actions.update();
    await flush();
    expect(real.updateFirmware).toHaveBeenCalledTimes(2);
  });
});
