import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from '../App';
import { Providers } from '../Providers';
import { ConnectError } from '../api/errors';
import { port } from '../test/fixtures';
import { deferred, FakeBackend } from '../test/fakeBackend';
import { installFakeShell } from '../test/fakeShell';
import { ConnectorView } from '../pins/ConnectorView';
import { usePinStates } from '../pins/LivePinsContext';
import { DeviceProvider, useDevice, useDeviceEvent } from './DeviceProvider';
import { portLabel } from './portLabel';
import { SerialAccessDialog } from './SerialAccessDialog';

// The welcome dialog would cover the page.
beforeEach(() => localStorage.setItem('factory-onboarding', 'done'));

function renderApp(isDesktop: boolean, install: () => Promise<unknown> = async () => null) {
  const real = new FakeBackend('real');
  const demo = new FakeBackend('demo');
  render(
    <Providers options={{ device: { real, demo, isDesktop, installUdevRule: install } }}>
      <App />
    </Providers>,
  );
  return { real, demo };
}

describe('portLabel', () => {
  it.each([
    [port('/dev/ttyACM0', { is_kx40b: true, serial_number: 'KX0042', product: 'ignored' }), '/dev/ttyACM0 · KX40B · KX0042'],
    [port('/dev/ttyUSB0', { product: 'FT232R USB UART' }), '/dev/ttyUSB0 · FT232R USB UART'],
    [port('/dev/ttyUSB1', { product: '', serial_number: '' }), '/dev/ttyUSB1'],
    [port('/dev/ttyS0'), '/dev/ttyS0'],
  ])('%j', (entry, label) => {
    expect(portLabel(entry)).toBe(label);
  });
});

describe('useDevice', () => {
  it.each([
    ['useDevice', useDevice],
    ['usePinStates', usePinStates],
  ] as const)('%s fails outside the provider', (name, hook) => {
    function Probe() {
      hook();
      return null;
    }
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => render(<Probe />)).toThrow(`${name} must be used within a DeviceProvider`);
  });

  it('a stream of key events redraws the live pins, not everything that shows the device', async () => {
    const real = new FakeBackend();
    let consumerRenders = 0;
    function Consumer() {
      useDevice();
      consumerRenders += 1;
      return null;
    }
    function Live() {
      return <ConnectorView states={usePinStates()} />;
    }
    render(
      <DeviceProvider options={{ real, demo: new FakeBackend('demo'), isDesktop: true, installUdevRule: async () => null }}>
        <Consumer />
        <Live />
      </DeviceProvider>,
    );
    await act(async () => {});
    const rendersBefore = consumerRenders;
    const pin = (i: number) =>
      screen.getByRole('img', { name: 'DB25 connector' }).querySelector(`[data-pin="${i}"]`)?.getAttribute('data-state');
    await act(async () => {
      for (let n = 0; n < 40; n += 1) {
        const state = n % 2 === 0 ? 'BUT1' : 'BUT0';
        real.emitEvent({
          kind: 'button_mech',
          payload: { pairs: [{ pin_a: 2, state_a: state, pin_b: 9, state_b: state, vdrop_ab: 0, vdrop_ba: 0 }] },
        });
      }
    });
    await waitFor(() => expect(pin(9)).toBe('BUT0'));
    expect(pin(2)).toBe('BUT0');
    expect(consumerRenders).toBe(rendersBefore);
    // Any other change publishes the whole state, live pins included.
    act(() => real.emitState({ state: 'connecting', port: '/dev/ttyACM0' }));
    expect(consumerRenders).toBe(rendersBefore + 1);
  });

  it('useDeviceEvent calls the latest handler while enabled', async () => {
    const real = new FakeBackend();
    const demo = new FakeBackend('demo');
    const seen: string[] = [];
    function Probe({ tag, enabled }: { tag: string; enabled: boolean }) {
      useDeviceEvent((e) => seen.push(`${tag} ${e.kind}`), enabled);
      return null;
    }
    const options = { real, demo, isDesktop: true, installUdevRule: async () => null };
    const { rerender } = render(
      <DeviceProvider options={options}>
        <Probe tag="a" enabled />
      </DeviceProvider>,
    );
    await act(async () => {});
    act(() => real.emitEvent({ kind: 'insert' }));
    rerender(
      <DeviceProvider options={options}>
        <Probe tag="b" enabled />
      </DeviceProvider>,
    );
    act(() => real.emitEvent({ kind: 'remove' }));
    rerender(
      <DeviceProvider options={options}>
        <Probe tag="b" enabled={false} />
      </DeviceProvider>,
    );
    act(() => real.emitEvent({ kind: 'insert' }));
    expect(seen).toEqual(['a insert', 'b remove']);
  });
});

describe('StatusBar', () => {
  it('in a browser: the Browser chip and the demo choice', async () => {
    renderApp(false);
    expect(screen.getByText('Browser')).toBeTruthy();
    expect(screen.getByRole('combobox').textContent).toBe('Demo device (no hardware)');
    expect(screen.getByText('Disconnected')).toBeTruthy();
  });

  it('on the desktop: auto-detect first, ports in list order, demo entry in italics', async () => {
    const { real } = renderApp(true);
    expect(screen.queryByText('Browser')).toBeNull();
    real.listPorts.mockResolvedValueOnce([
      port('/dev/ttyACM0', { is_kx40b: true, serial_number: 'KX0042' }),
      port('/dev/ttyUSB0', { product: 'FT232R' }),
    ]);
    fireEvent.click(screen.getByRole('button', { name: 'Refresh port list' }));
    await screen.findByRole('combobox');
    await waitFor(() => expect(real.listPorts).toHaveBeenCalledTimes(2));
    fireEvent.mouseDown(screen.getByRole('combobox'));
    const options = within(await screen.findByRole('listbox')).getAllByRole('option');
    expect(options.map((o) => o.textContent)).toEqual([
      'Auto-detect KX40B',
      '/dev/ttyACM0 · KX40B · KX0042',
      '/dev/ttyUSB0 · FT232R',
      'Demo device (no hardware)',
    ]);
    expect(getComputedStyle(options[1]!).fontWeight).toBe('600');
    expect(getComputedStyle(options[2]!).fontWeight).toBe('400');
    expect(options[3]!.style.fontStyle).toBe('italic');
    fireEvent.click(options[2]!);
    expect(screen.getByRole('combobox').textContent).toBe('/dev/ttyUSB0 · FT232R');
  });

  it('a chosen port that left the list shows an empty field, and Connect does not open it', async () => {
    const { real } = renderApp(true);
    real.listPorts.mockResolvedValueOnce([port('/dev/ttyACM0'), port('/dev/ttyUSB0', { product: 'FT232R' })]);
    fireEvent.click(screen.getByRole('button', { name: 'Refresh port list' }));
    fireEvent.mouseDown(screen.getByRole('combobox'));
    fireEvent.click(await screen.findByRole('option', { name: '/dev/ttyUSB0 · FT232R' }));
    expect(screen.getByRole('combobox').textContent).toBe('/dev/ttyUSB0 · FT232R');

    real.listPorts.mockResolvedValueOnce([port('/dev/ttyACM0')]);
    fireEvent.click(screen.getByRole('button', { name: 'Refresh port list' }));
    // MUI keeps a zero-width space in an empty field.
    await waitFor(() => expect(screen.getByRole('combobox').textContent?.replace('\u200b', '')).toBe(''));
    fireEvent.click(screen.getByRole('button', { name: 'Connect' }));
    expect(await screen.findByText('Connect: /dev/ttyUSB0 is no longer in the port list; choose a port')).toBeTruthy();
    expect(real.connect).not.toHaveBeenCalled();

    real.listPorts.mockResolvedValueOnce([port('/dev/ttyUSB0', { product: 'FT232R' })]);
    fireEvent.click(screen.getByRole('button', { name: 'Refresh port list' }));
    await waitFor(() => expect(screen.getByRole('combobox').textContent).toBe('/dev/ttyUSB0 · FT232R'));
  });

  it('shows the connection: chips while connected, the state otherwise', async () => {
    const { real, demo } = renderApp(true);
    act(() => real.emitState({ state: 'connecting', port: '/dev/ttyACM0' }));
    expect(screen.getByText('Connecting…', { selector: '.MuiChip-label' })).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Connecting…' }) as HTMLButtonElement).disabled).toBe(true);
    act(() =>
      real.emitState({
        state: 'connected',
        info: { port: '/dev/ttyACM0', firmware: { major: 1, minor: 2, patch: 0 }, serial_number: null },
      }),
    );
    expect(screen.getByText('KX40B V1.2.0')).toBeTruthy();
    expect(screen.getByText('/dev/ttyACM0')).toBeTruthy();
    expect(screen.queryByText('DEMO')).toBeNull();
    expect(screen.getByRole('button', { name: 'Disconnect' })).toBeTruthy();
    expect(screen.getByRole('combobox').getAttribute('aria-disabled')).toBe('true');
    act(() =>
      demo.emitState({
        state: 'connected',
        info: { port: 'DEMO', firmware: { major: 1, minor: 1, patch: 0 }, serial_number: 'DEMO0001' },
      }),
    );
    const statusBar = within(document.querySelector<HTMLElement>('[data-tour="status-bar"]')!);
    expect(statusBar.getAllByText('DEMO').map((e) => e.className.includes('MuiChip-label'))).toEqual([true, true]);
    expect(screen.getByText('KX40B V1.1.0')).toBeTruthy();
    expect(screen.getByText('DEMO0001')).toBeTruthy();
  });
});

describe('serial access', () => {
  it('a permission failure with can_fix offers the installation; nothing closes it while it runs', async () => {
    const installing = deferred<unknown>();
    const install = vi.fn(() => installing.promise);
    const { real } = renderApp(true, install);
    real.connect.mockRejectedValueOnce(new ConnectError('Permission denied', 'permission', true, '/dev/ttyACM0'));
    fireEvent.click(screen.getByRole('button', { name: 'Connect' }));
    const dialog = await screen.findByRole('dialog');
    expect(within(dialog).getByText('Serial port access needed')).toBeTruthy();
    expect(dialog.textContent).toContain(
      'The KX40B was found on /dev/ttyACM0, but the system refused to open the port for your user account.',
    );
    expect(dialog.textContent).toContain(
      'Install the KX40B udev rule to grant access permanently. An administrator password prompt will appear; the device becomes usable right away, no replug needed.',
    );
    expect(dialog.textContent).toContain('Alternatively, add your user to the dialout group and log out and back in:');
    expect(within(dialog).getByText('sudo usermod -aG dialout $USER')).toBeTruthy();

    fireEvent.click(within(dialog).getByRole('button', { name: 'Install udev rule' }));
    const busy = await within(dialog).findByRole('button', { name: 'Installing…' });
    expect((busy as HTMLButtonElement).disabled).toBe(true);
    expect((within(dialog).getByRole('button', { name: 'Close' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.keyDown(dialog, { key: 'Escape' });
    expect(screen.getByRole('dialog')).toBeTruthy();

    await act(async () => installing.resolve(null));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(real.connect).toHaveBeenCalledTimes(2);
  });

  it('without can_fix: the manual steps, no install button', async () => {
    const { real } = renderApp(true);
    real.connect.mockRejectedValueOnce(new ConnectError('Permission denied', 'permission', false, '/dev/ttyACM1'));
    fireEvent.click(screen.getByRole('button', { name: 'Connect' }));
    const dialog = await screen.findByRole('dialog');
    expect(dialog.textContent).toContain(
      'On Linux, either install the udev rule shipped with the app (docs/udev/70-kx40b.rules in the sources, /usr/lib/udev/rules.d/ from the .deb package):',
    );
    expect(
      within(dialog).getByText(
        'sudo cp 70-kx40b.rules /etc/udev/rules.d/ && sudo udevadm control --reload && sudo udevadm trigger',
      ),
    ).toBeTruthy();
    expect(dialog.textContent).toContain('Or add your user to the dialout group and log out and back in:');
    expect(within(dialog).queryByRole('button', { name: 'Install udev rule' })).toBeNull();
    fireEvent.keyDown(dialog, { key: 'Escape' });
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
  });

  it('shows the installation failure and a path-less first line', () => {
    render(
      <SerialAccessDialog open path={null} canFix busy={false} error="pkexec: not authorized" onInstall={() => {}} onClose={() => {}} />,
    );
    const dialog = screen.getByRole('dialog');
    expect(dialog.textContent).toContain('The KX40B was found, but the system refused');
    expect(within(dialog).getByRole('alert').textContent).toBe('pkexec: not authorized');
  });
});

describe('page', () => {
  it('a close request from the window manager closes the window', async () => {
    const shell = installFakeShell();
    const { real, demo } = { real: new FakeBackend(), demo: new FakeBackend('demo') };
    render(
      <Providers options={{ device: { real, demo, isDesktop: true, installUdevRule: async () => null } }}>
        <App />
      </Providers>,
    );
    await waitFor(() => expect(shell.listenerCount('shell://close-requested')).toBe(1));
    await act(async () => shell.emit('shell://close-requested', null));
    expect(shell.bridge.window.close).toHaveBeenCalledTimes(1);
    vi.mocked(shell.bridge.window.close).mockRejectedValueOnce('a firmware update is running');
    await act(async () => shell.emit('shell://close-requested', null));
    expect(await screen.findByText('Could not close the window: a firmware update is running')).toBeTruthy();
  });

  it('in a browser it does not listen for close requests', async () => {
    const shell = installFakeShell();
    renderApp(false);
    await act(async () => {});
    expect(shell.listenerCount('shell://close-requested')).toBe(0);
  });

  it('the live connector follows the device events', async () => {
    const { real } = renderApp(true);
    fireEvent.click(screen.getByRole('tab', { name: 'Test' }));
    act(() =>
      real.emitEvent({
        kind: 'static_measure',
        payload: { pairs: [{ pin_a: 0, state_a: 'LED_A', pin_b: 1, state_b: 'LED_C', vdrop_ab: 95, vdrop_ba: 0 }] },
      }),
    );
    // Live pins are published once the events' task is over, not at each event.
    const connector = screen.getByRole('img', { name: 'DB25 connector' });
    await waitFor(() => expect(connector.querySelector('[data-pin="0"]')?.getAttribute('data-state')).toBe('LED_A'));
    expect(connector.querySelector('[data-pin="1"]')?.getAttribute('data-state')).toBe('LED_C');
  });
});
