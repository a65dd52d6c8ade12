import { act, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { FakeBackend } from '../test/fakeBackend';
import { DeviceProvider, useDevice } from './DeviceProvider';
import { startDeviceEarly, takeEarlyController } from './startEarly';

const testers = vi.hoisted(() => ({ real: null as unknown, demo: null as unknown }));

vi.mock('./defaults', () => ({
  defaultControllerOptions: () => ({
    real: testers.real,
    demo: testers.demo,
    isDesktop: true,
    installUdevRule: async () => null,
  }),
}));

function Connection() {
  const { state } = useDevice();
  return <span>{state.connection.state}</span>;
}

describe('starting the device before the UI mounts', () => {
  it('asks at once, and the page provider takes that run over without asking again', async () => {
    const real = new FakeBackend('real');
    const demo = new FakeBackend('demo');
    testers.real = real;
    testers.demo = demo;
    startDeviceEarly();
    startDeviceEarly();
    expect(real.log).toEqual(['onDeviceEvent', 'onConnectionState', 'onDeviceError', 'onFwUpdate', 'getConnection', 'listPorts']);
    // A state that arrives before the UI is there is what the UI first shows.
    real.emitState({ state: 'connecting', port: '/dev/ttyACM0' });

    const { unmount } = render(
      <DeviceProvider>
        <Connection />
      </DeviceProvider>,
    );
    await act(async () => {});
    expect(screen.getByText('connecting')).toBeTruthy();
    expect(real.log).toHaveLength(6);
    expect(takeEarlyController()).toBeNull();

    act(() => real.emitState({ state: 'disconnected' }));
    expect(screen.getByText('disconnected')).toBeTruthy();
    unmount();
    expect(real.listenerCount + demo.listenerCount).toBe(0);
  });

  it('a provider given its own testers leaves the early controller alone', async () => {
    const early = new FakeBackend('early');
    testers.real = early;
    testers.demo = new FakeBackend('demo');
    startDeviceEarly();
    const real = new FakeBackend('real');
    render(
      <DeviceProvider options={{ real, demo: new FakeBackend('demo'), isDesktop: true, installUdevRule: async () => null }}>
        <Connection />
      </DeviceProvider>,
    );
    await act(async () => {});
    expect(real.log).toContain('getConnection');
    expect(takeEarlyController()).not.toBeNull();
  });
});
