import { act, render } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { DeviceProvider } from '../device/DeviceProvider';
import { FakeBackend } from '../test/fakeBackend';
import { FirmwareProvider, useFirmwareActions } from './FirmwareProvider';
import type { FirmwareState } from './firmwareController';

describe('FirmwareProvider', () => {
  it('hears update events while mounted and none once unmounted, the device provider still running', () => {
    const real = new FakeBackend('real');
    const demo = new FakeBackend('demo');
    let read: (() => FirmwareState) | null = null;
    function Reader() {
      read = useFirmwareActions().getState;
      return null;
    }
    const tree = (withFirmware: boolean) => (
      <DeviceProvider options={{ real, demo, isDesktop: true, installUdevRule: async () => null }}>
        {withFirmware && (
          <FirmwareProvider>
            <Reader />
          </FirmwareProvider>
        )}
      </DeviceProvider>
    );
    const { rerender } = render(tree(true));
    act(() => real.emitFw({ phase: 'flashing', progress: 0.25 }));
    expect(read!().progress).toEqual({ phase: 'flashing', progress: 0.25 });

    rerender(tree(false));
    act(() => real.emitFw({ phase: 'flashing', progress: 0.5 }));
    act(() => demo.emitFw({ phase: 'error', message: 'late' }));
    // The controller of the unmounted provider kept no ear on the device's update events.
    expect(read!().progress).toEqual({ phase: 'flashing', progress: 0.25 });
  });
});
