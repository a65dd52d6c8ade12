import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { queuedBackend } from '../api/queue';
import type { MeasurePair } from '../api/types';
import { DemoDevice } from '../demo/DemoDevice';
import { useDevice, type DeviceContextValue } from '../device/DeviceProvider';
import { createProject } from '../project/document';
import { useProject } from '../project/ProjectProvider';
import type { Marker, Project, ProjectContextValue } from '../project/types';
import { Providers } from '../Providers';
import { useSession } from '../session/SessionProvider';
import { testerOwnership } from '../session/testerOwner';
import type { SessionContextValue } from '../session/types';
import { FakeBackend } from '../test/fakeBackend';
import { DiscoveryTab } from './DiscoveryTab';
import type { NotificationStore } from '../notify/notifications';
import { useNotifications } from '../notify/NotificationsContext';

let notes: NotificationStore;

const LED: MeasurePair = { pin_a: 0, state_a: 'LED_A', pin_b: 1, state_b: 'LED_C', vdrop_ab: 95, vdrop_ba: 0 };

function keypadProject(markers: Marker[], capacitive = false): Project {
  const project = createProject(new Date('2026-01-01T00:00:00.000Z'));
  return { ...project, config: { ...project.config, capacitive }, markers };
}

const key = (id: string): Marker => ({ id, kind: 'button', name: id, x: 0.2, y: 0.2, contact: null });
const led: Marker = { id: 'L1', kind: 'led', name: 'PWR', x: 0.8, y: 0.2, contact: { kind: 'led', pin_a: 0, pin_b: 1 } };

interface Handles {
  device: DeviceContextValue;
  project: ProjectContextValue;
  session: SessionContextValue;
}

function renderTab(options: { demo?: DemoDevice; real?: FakeBackend; isDesktop?: boolean } = {}) {
  const handles = {} as Handles;
  function Probe() {
    handles.device = useDevice();
    notes = useNotifications();
    handles.project = useProject();
    handles.session = useSession();
    return null;
  }
  const demo = options.demo ?? new DemoDevice();
  const real = options.real ?? new FakeBackend('real');
  render(
    <Providers
      options={{
        device: { demo: queuedBackend(demo), real, isDesktop: options.isDesktop ?? false, installUdevRule: async () => null },
      }}
    >
      <Probe />
      <DiscoveryTab />
    </Providers>,
  );
  return { handles, demo, real };
}

const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const status = () => screen.getByTestId('discovery-status').textContent;
const startButton = () => screen.getByRole('button', { name: /Start discovery|Run again/ });
const notice = () => notes.getSnapshot()?.message;

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
});

/** A connected demo with one key on pins 3-6 and the LED 0-1, the keypad inserted. */
async function demoReady(project: Project) {
  const view = renderTab();
  const { demo, handles } = view;
  act(() => handles.project.actions.loadProject(project));
  demo.setDut({ static: [LED], keys: [{ label: 'a', contact: { kind: 'mech', pin_a: 6, pin_b: 3 } }] });
  demo.insert();
  await act(async () => {
    void handles.device.actions.connectDemo();
  });
  await advance(400);
  return view;
}

describe('DiscoveryTab on the demo tester', () => {
  it('runs the worked example: static reference, K1, then "Move it here" to K2', async () => {
    const { demo, handles } = await demoReady(keypadProject([key('K1'), key('K2'), led]));
    expect(status()).toBe(
      'Insert a known-good keypad, then start discovery. Each key marker is highlighted in turn: press that key on the keypad.',
    );
    fireEvent.click(startButton());
    expect(status()).toBe('Scanning LEDs and permanent shorts…');
    expect(testerOwnership.current()).toBe('discovery');
    await advance(200);
    expect(handles.project.project.reference.static).toEqual([LED]);
    expect(status()).toBe('Press key “K1” on the keypad');
    expect(screen.getByText('1 / 2')).toBeTruthy();
    expect(demo.isStreaming).toBe('mech');

    act(() => demo.tapKey(0));
    await advance(200);
    expect(handles.project.project.markers[0]!.contact).toEqual({ kind: 'mech', pin_a: 3, pin_b: 6 });
    expect(status()).toBe('Press key “K2” on the keypad');
    const k1Row = within(screen.getByRole('list', { name: 'Keys' })).getByText('4-7');
    expect(k1Row.closest('[data-chip-color]')?.getAttribute('data-chip-color')).toBe('success');

    act(() => demo.tapKey(0));
    await advance(200);
    const dialog = screen.getByRole('dialog');
    expect(within(dialog).getByText('Key already mapped')).toBeTruthy();
    expect(within(dialog).getByText('Contact 4-7 is already assigned to “K1”. Move it to “K2”?')).toBeTruthy();
    // Neither Escape nor a click beside it closes the dialog.
    fireEvent.keyDown(dialog, { key: 'Escape' });
    await advance(500);
    expect(screen.getByRole('dialog')).toBeTruthy();

    fireEvent.click(within(dialog).getByRole('button', { name: 'Move it here' }));
    await advance(500);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(status()).toBe('Discovery finished. Check the mapping in the list, then save the project.');
    const [k1, k2] = handles.project.project.markers;
    expect(k1!.contact).toBeNull();
    expect(k2!.contact).toEqual({ kind: 'mech', pin_a: 3, pin_b: 6 });
    expect(handles.project.state.dirty).toBe(true);
    expect(demo.isStreaming).toBe('none');
    expect(testerOwnership.current()).toBeNull();
    expect(startButton().textContent).toBe('Run again');
  });

  it('stops with one notice when the tester is disconnected during the run', async () => {
    const { demo, handles } = await demoReady(keypadProject([key('K1'), key('K2')]));
    fireEvent.click(startButton());
    await advance(200);
    expect(status()).toBe('Press key “K1” on the keypad');
    await act(async () => {
      await handles.device.actions.disconnect();
    });
    await advance(100);
    expect(notice()).toBe('Discovery stopped: connection failed (device disconnected)');
    expect(status()).toMatch(/^Insert a known-good keypad/);
    expect(testerOwnership.current()).toBeNull();
    expect(screen.getByText('Connect the KX40B (or the demo device) to run discovery.')).toBeTruthy();
    // Key presses after the stop change nothing.
    act(() => demo.tapKey(0));
    await advance(200);
    expect(handles.project.project.markers.every((m) => m.contact === null)).toBe(true);
  });

  it('ends when another project is loaded under it; its key presses never reach that project', async () => {
    const { demo, handles } = await demoReady(keypadProject([key('K1'), key('K2'), led]));
    fireEvent.click(startButton());
    await advance(200);
    expect(status()).toBe('Press key “K1” on the keypad');
    // The same marker ids, unmapped and with no static reference: every write of the run would land.
    const next = keypadProject([key('K1'), key('K2'), { ...led, contact: null }]);
    act(() => handles.project.actions.loadProject(next));
    expect(testerOwnership.current()).toBeNull();
    expect(status()).not.toMatch(/^Press key/);
    act(() => demo.tapKey(0));
    await advance(200);
    expect(handles.project.project).toBe(next);
    expect(handles.project.state.dirty).toBe(false);
  });

  it('offers no start for a project with LED markers only', async () => {
    await demoReady(keypadProject([led]));
    expect((startButton() as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText('Place key markers on the image in the Project tab first.')).toBeTruthy();
  });

  it('keeps the start disabled, saying why, while a series or the reference scan holds the tester', async () => {
    const { handles } = await demoReady(keypadProject([key('K1')]));
    await act(async () => {
      await handles.session.actions.start(false);
    });
    expect(handles.session.session.active).toBe(true);
    expect((startButton() as HTMLButtonElement).disabled).toBe(true);
    fireEvent.mouseOver(startButton().parentElement!);
    await advance(1000);
    expect(screen.getByRole('tooltip').textContent).toBe('End the running series first');
    act(() => handles.session.actions.stop());
    await advance(100);
    expect((startButton() as HTMLButtonElement).disabled).toBe(false);

    let scan: ReturnType<typeof testerOwnership.claim> = null;
    act(() => {
      scan = testerOwnership.claim('scan');
    });
    expect((startButton() as HTMLButtonElement).disabled).toBe(true);
    act(() => scan!.release());
    expect((startButton() as HTMLButtonElement).disabled).toBe(false);
  });

  it('refuses a series while discovery runs, and frees the tester when it finishes', async () => {
    const { handles } = await demoReady(keypadProject([key('K1')]));
    fireEvent.click(startButton());
    await advance(200);
    await act(async () => {
      await handles.session.actions.start(false);
    });
    expect(handles.session.session.active).toBe(false);
    expect(notice()).toBe('Finish the running discovery first');
    fireEvent.click(screen.getByRole('button', { name: 'Finish' }));
    await advance(100);
    expect(status()).toMatch(/^Discovery finished/);
    await act(async () => {
      await handles.session.actions.start(false);
    });
    expect(handles.session.session.active).toBe(true);
    act(() => handles.session.actions.stop());
  });
});

describe('DiscoveryTab on a real tester', () => {
  async function connectedReal(project: Project) {
    const real = new FakeBackend('real');
    const view = renderTab({ real, isDesktop: true });
    act(() => view.handles.project.actions.loadProject(project));
    await act(async () => {
      real.emitState({ state: 'connected', info: { port: '/dev/ttyACM0', firmware: { major: 1, minor: 2, patch: 0 }, serial_number: null } });
    });
    return view;
  }

  it('stops a touch run whose static scan covers all 25 pins with the empty pin list refusal', async () => {
    const { real } = await connectedReal(keypadProject([key('T1')], true));
    real.mesButtonCap.mockRejectedValue('invalid argument: pin list is empty');
    fireEvent.click(startButton());
    await advance(0);
    const everyPin: MeasurePair[] = Array.from({ length: 12 }, (_, i) => ({
      pin_a: 2 * i,
      state_a: 'SHORT',
      pin_b: 2 * i + 1,
      state_b: 'SHORT',
      vdrop_ab: 0,
      vdrop_ba: 0,
    }));
    everyPin.push({ pin_a: 24, state_a: 'COM', pin_b: 0, state_b: 'COM', vdrop_ab: 0, vdrop_ba: 0 });
    act(() => real.emitEvent({ kind: 'static_measure', payload: { pairs: everyPin } }));
    await advance(0);
    expect(real.mesButtonCap).toHaveBeenCalledWith([]);
    expect(notice()).toBe('Discovery stopped: mes_button_cap failed (invalid argument: pin list is empty)');
    expect(status()).toMatch(/^Insert a known-good keypad/);
    expect(real.log.filter((c) => c === 'idle')).toHaveLength(2);
  });

  it('goes on after 5000 ms without a calibration acknowledge, with a warning', async () => {
    const { real, handles } = await connectedReal(keypadProject([key('T1'), key('T2')], true));
    fireEvent.click(startButton());
    await advance(0);
    act(() => real.emitEvent({ kind: 'static_measure', payload: { pairs: [LED] } }));
    await advance(0);
    expect(status()).toBe('Calibrating capacitive sensing, keep hands away from the keypad…');
    await advance(4999);
    expect(status()).toMatch(/^Calibrating/);
    await advance(1);
    expect(notice()).toBe('No calibration acknowledge from the device, continuing');
    expect(status()).toBe('Press key “T1” on the keypad');
    act(() =>
      real.emitEvent({ kind: 'button_cap', payload: { pins: [{ pin: 30, state: 'TCH1' }, { pin: 9, state: 'TCH1' }] } }),
    );
    expect(handles.project.project.markers[0]!.contact).toEqual({ kind: 'touch', pin: 9 });
    // A key row is clickable in the key phase: back to T1.
    fireEvent.click(screen.getByText('T1').closest('[data-key-row]')!);
    expect(status()).toBe('Press key “T1” on the keypad');
    fireEvent.click(screen.getByRole('button', { name: 'Finish' }));
    expect(status()).toMatch(/^Discovery finished/);
  });
});
