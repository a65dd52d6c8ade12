import { act, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { MeasurePair } from '../api/types';
import { useDevice, type DeviceContextValue } from '../device/DeviceProvider';
import { createProject } from '../project/document';
import { useProject } from '../project/ProjectProvider';
import type { Marker, Project, ProjectContextValue } from '../project/types';
import { useSession } from '../session/SessionProvider';
import type { SessionContextValue } from '../session/types';
import { deferred, type FakeBackend } from '../test/fakeBackend';
import { marker } from '../test/fixtures';
import { renderWithProviders, type ProvidersSetup } from '../test/providers';
import { ProjectTab } from './ProjectTab';
import { seams } from '../canvas/seams';
import type { NotificationStore } from '../notify/notifications';
import { useNotifications } from '../notify/NotificationsContext';

let notes: NotificationStore;

let ui: { device: DeviceContextValue; project: ProjectContextValue; session: SessionContextValue };

function Probe() {
  ui = { device: useDevice(), project: useProject(), session: useSession() };
  notes = useNotifications();
  return null;
}

const INFO = { port: '/dev/ttyACM0', firmware: { major: 1, minor: 2, patch: 0 }, serial_number: null };
const LED_PAIR: MeasurePair = { pin_a: 0, state_a: 'LED_A', pin_b: 1, state_b: 'LED_C', vdrop_ab: 95, vdrop_ba: 0 };
const SHORT: MeasurePair = { pin_a: 20, state_a: 'SHORT', pin_b: 21, state_b: 'SHORT', vdrop_ab: 0, vdrop_ba: 0 };
const IMAGE = { dataUrl: 'data:image/png;base64,AAAA', width: 100, height: 100 };

const snackbar = () => notes.getSnapshot();
const project = () => ui.project.project;
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;

async function renderTab(setup: ProvidersSetup = {}) {
  const rendered = renderWithProviders(
    <>
      <Probe />
      <ProjectTab />
    </>,
    setup,
  );
  await act(async () => {});
  return rendered;
}

async function connect(real: FakeBackend) {
  act(() => real.emitState({ state: 'connected', info: INFO }));
  await act(async () => {});
}

function load(p: Partial<Project>) {
  act(() => ui.project.actions.loadProject({ ...createProject(new Date(0)), ...p }));
}

beforeEach(() => {
  // A 400 × 200 canvas: a square picture is drawn at left 100, 200 × 200.
  vi.spyOn(seams, 'observeSize').mockImplementation((_, onSize) => {
    onSize({ width: 400, height: 200 });
    return () => {};
  });
});

afterEach(() => {
  vi.useRealTimers();
});

describe('ProjectTab fields and warnings', () => {
  it('edits one meta field per change and lists the warnings', async () => {
    await renderTab();
    expect(screen.getByText('Not scanned yet. Insert a known-good keypad and scan: LEDs and permanent shorts become the reference.')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('Client'), { target: { value: 'ACME' } });
    fireEvent.change(screen.getByLabelText('Notes'), { target: { value: 'line 1\nline 2' } });
    expect(project().meta).toMatchObject({ client: 'ACME', notes: 'line 1\nline 2', name: '' });
    const warnings = within(screen.getByTestId('project-warnings')).getAllByRole('listitem');
    expect(warnings.map((li) => li.textContent)).toEqual(['No membrane image loaded.', 'No button markers placed.']);
  });

  it('lists two warnings of the same text twice, also after an edit', async () => {
    await renderTab();
    // Two pairs of markers named alike, each pair on its own contact: two equal warning texts.
    const pair = (a: number, b: number): Marker['contact'] => ({ kind: 'mech', pin_a: a, pin_b: b });
    load({
      markers: [
        marker('a', 'button', 'K', pair(1, 2)),
        marker('b', 'button', 'K', pair(1, 2)),
        marker('c', 'button', 'K', pair(3, 4)),
        marker('d', 'button', 'K', pair(3, 4)),
      ],
    });
    const listed = () => within(screen.getByTestId('project-warnings')).getAllByRole('listitem').map((li) => li.textContent);
    const shared = 'Markers share the same contact: K, K.';
    expect(listed()).toEqual(['No membrane image loaded.', 'Duplicate marker names: K.', shared, shared]);
    act(() => ui.project.actions.setImage(IMAGE));
    expect(listed()).toEqual(['Duplicate marker names: K.', shared, shared]);
    act(() => ui.project.actions.setImage(null));
    expect(listed()).toEqual(['No membrane image loaded.', 'Duplicate marker names: K.', shared, shared]);
  });

  it('counts the pairs of the static reference', async () => {
    await renderTab();
    load({ reference: { static: [LED_PAIR, SHORT] } });
    expect(screen.getByText('2 pair(s) — LEDs and shorts of a good keypad.')).toBeTruthy();
  });
});

describe('static reference scan', () => {
  it('is offered only with a tester connected', async () => {
    await renderTab();
    expect(button('Scan static reference').disabled).toBe(true);
    fireEvent.mouseOver(button('Scan static reference').parentElement!);
    expect((await screen.findByRole('tooltip')).textContent).toBe('Connect the tester first');
  });

  it.each<[string, MeasurePair[], string]>([
    ['two pairs', [LED_PAIR, SHORT], 'Static reference updated: 2 pair(s)'],
    ['no pairs', [], 'Static reference updated: 0 pair(s)'],
  ])('sends idle, then mes_static, and stores the pairs of the first static_measure: %s', async (_, pairs, notice) => {
    const { real } = await renderTab();
    await connect(real);
    const idle = deferred<null>();
    real.idle.mockImplementationOnce(() => idle.promise);
    fireEvent.click(button('Scan static reference'));
    expect(button('Scanning…').disabled).toBe(true);
    await act(async () => {});
    expect(real.idle).toHaveBeenCalledTimes(1);
    expect(real.mesStatic).not.toHaveBeenCalled();
    await act(async () => idle.resolve(null));
    expect(real.mesStatic).toHaveBeenCalledTimes(1);
    act(() => real.emitEvent({ kind: 'insert' }));
    expect(ui.project.state.dirty).toBe(false);
    act(() => real.emitEvent({ kind: 'static_measure', payload: { pairs } }));
    expect(project().reference.static).toEqual(pairs);
    expect(ui.project.state.dirty).toBe(true);
    expect(snackbar()).toMatchObject({ message: notice, severity: 'success' });
    expect(button('Scan static reference').disabled).toBe(false);
    // A second measurement after the end is not taken.
    act(() => real.emitEvent({ kind: 'static_measure', payload: { pairs: [SHORT, SHORT, SHORT] } }));
    expect(project().reference.static).toEqual(pairs);
  });

  it.each<[string, MeasurePair[]]>([
    ['a pin past the connector (25)', [LED_PAIR, { ...SHORT, pin_b: 25 }]],
    ['a negative pin', [{ ...SHORT, pin_a: -3 }]],
    ['a pair on one pin', [{ ...SHORT, pin_b: 20 }]],
  ])('refuses a measurement with %s and keeps the reference', async (_, pairs) => {
    const { real } = await renderTab();
    await connect(real);
    load({ reference: { static: [LED_PAIR] } });
    fireEvent.click(button('Scan static reference'));
    await act(async () => {});
    act(() => real.emitEvent({ kind: 'static_measure', payload: { pairs } }));
    expect(snackbar()).toMatchObject({ message: 'Static scan refused: the device reported an invalid pin pair', severity: 'error' });
    expect(project().reference.static).toEqual([LED_PAIR]);
    expect(ui.project.state.dirty).toBe(false);
    expect(button('Scan static reference').disabled).toBe(false);
  });

  it('times out after 4000 ms and leaves the reference unchanged', async () => {
    vi.useFakeTimers();
    const { real } = await renderTab();
    await connect(real);
    load({ reference: { static: [LED_PAIR] } });
    fireEvent.click(button('Scan static reference'));
    await act(() => vi.advanceTimersByTimeAsync(3999));
    expect(screen.getByRole('button', { name: 'Scanning…' })).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(snackbar()).toMatchObject({ message: 'No static measurement received from the device', severity: 'error' });
    act(() => real.emitEvent({ kind: 'static_measure', payload: { pairs: [SHORT] } }));
    expect(project().reference.static).toEqual([LED_PAIR]);
    expect(ui.project.state.dirty).toBe(false);
    expect(button('Scan static reference').disabled).toBe(false);
  });

  it('a failed idle ends the scan with its text and sends nothing more', async () => {
    const { real } = await renderTab();
    await connect(real);
    real.idle.mockImplementationOnce(() => Promise.reject('device is not connected'));
    fireEvent.click(button('Scan static reference'));
    await act(async () => {});
    expect(snackbar()).toMatchObject({ message: 'Static scan: device is not connected', severity: 'error' });
    expect(real.mesStatic).not.toHaveBeenCalled();
    expect(button('Scan static reference').disabled).toBe(false);
  });

  it('ends when another project is loaded; its measurement never lands there', async () => {
    const { real } = await renderTab();
    await connect(real);
    fireEvent.click(button('Scan static reference'));
    await act(async () => {});
    expect(real.mesStatic).toHaveBeenCalledTimes(1);
    load({ reference: { static: [LED_PAIR] } });
    expect(button('Scan static reference').disabled).toBe(false);
    act(() => real.emitEvent({ kind: 'static_measure', payload: { pairs: [SHORT] } }));
    expect(project().reference.static).toEqual([LED_PAIR]);
    expect(ui.project.state.dirty).toBe(false);
    expect(snackbar()).toBeNull();
  });

  it('a scan still under way when the tab goes away ends and frees the tester', async () => {
    const { real, unmount } = await renderTab();
    await connect(real);
    const idle = deferred<null>();
    real.idle.mockImplementationOnce(() => idle.promise);
    fireEvent.click(button('Scan static reference'));
    await act(async () => {});
    unmount();
    await act(async () => idle.resolve(null));
    expect(real.mesStatic).not.toHaveBeenCalled();
    // The tester is free again: a new tab can scan.
    const again = await renderTab();
    await connect(again.real);
    fireEvent.click(button('Scan static reference'));
    await act(async () => {});
    expect(again.real.mesStatic).toHaveBeenCalledTimes(1);
  });
});

describe('markers on the canvas', () => {
  const canvas = () => screen.getByTestId('marker-canvas');
  const press = (x: number, y: number) => fireEvent.pointerDown(canvas(), { clientX: x, clientY: y, pointerId: 1 });

  it('a click in add-key mode in the margin adds a key at x = 0, selected, and the tool stays', async () => {
    await renderTab();
    load({ image: IMAGE });
    fireEvent.click(button('Add key'));
    press(20, 50);
    expect(project().markers).toMatchObject([{ kind: 'button', name: 'B1', x: 0, y: 0.25, contact: null }]);
    expect((screen.getByLabelText('Key name') as HTMLInputElement).value).toBe('B1');
    fireEvent.click(button('Add key')); // pressing the active tool keeps it
    press(200, 100);
    expect(project().markers.map((m) => [m.name, m.x, m.y])).toEqual([
      ['B1', 0, 0.25],
      ['B2', 0.5, 0.5],
    ]);
    fireEvent.click(button('Add LED'));
    press(300, 200);
    expect(project().markers[2]).toMatchObject({ kind: 'led', name: 'L1', x: 1, y: 1 });
    expect((screen.getByLabelText('LED name') as HTMLInputElement).value).toBe('L1');
  });

  it('adds nothing while the canvas has no room', async () => {
    vi.mocked(seams.observeSize).mockImplementation((_, onSize) => {
      onSize({ width: 0, height: 0 });
      return () => {};
    });
    await renderTab();
    load({ image: IMAGE });
    fireEvent.click(button('Add key'));
    press(20, 50);
    expect(project().markers).toEqual([]);
  });

  it('renames, clears the contact and removes the selected marker', async () => {
    await renderTab();
    load({ image: IMAGE, markers: [marker('k', 'button', 'K1', { kind: 'mech', pin_a: 6, pin_b: 2 })] });
    fireEvent.click(screen.getByText('K1', { selector: 'p' }));
    expect(screen.getByText('Contact: 7-3')).toBeTruthy();
    expect(screen.getByText('Keys are mapped in the Discovery tab.')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('Key name'), { target: { value: '' } });
    expect(project().markers[0]!.name).toBe('');
    fireEvent.click(button('Clear contact mapping'));
    expect(project().markers[0]!.contact).toBeNull();
    expect(screen.getByText('unmapped')).toBeTruthy();
    fireEvent.click(button('Remove marker'));
    expect(project().markers).toEqual([]);
    expect(screen.queryByTestId('marker-details')).toBeNull();
    expect(screen.getByText('No markers yet. Choose “Add key” or “Add LED” and click on the image.')).toBeTruthy();
  });

  it('a selected LED gets the mapping panel, a key none; a chip assigns lower pin first', async () => {
    await renderTab();
    load({
      image: IMAGE,
      markers: [marker('k', 'button', 'K1'), marker('l', 'led', 'PWR')],
      reference: { static: [{ ...LED_PAIR, pin_a: 1, state_a: 'LED_C', pin_b: 0, state_b: 'LED_A' }, SHORT] },
    });
    fireEvent.click(screen.getByText('K1', { selector: 'p' }));
    expect(screen.queryByTestId('led-mapping')).toBeNull();
    fireEvent.click(screen.getByText('PWR', { selector: 'p' }));
    expect(screen.getByText('Map LED “PWR”')).toBeTruthy();
    fireEvent.click(button('1-2'));
    expect(project().markers[1]!.contact).toEqual({ kind: 'led', pin_a: 0, pin_b: 1 });
    expect(screen.getByText('LEDs are mapped from the static scan below.')).toBeTruthy();
  });
});

describe('picture loading', () => {
  const PNG = { base64: 'iVBORw0KGgo=' };

  it('loads the chosen picture with its decoded size', async () => {
    const decode = vi.spyOn(seams, 'decodeImage').mockResolvedValue({ width: 640, height: 880 });
    await renderTab({ shell: { files: { '/pics/membrane.png': PNG }, dialogs: { open: ['/pics/membrane.png'] } } });
    load({ markers: [marker('k', 'button', 'K1')] });
    // The tool bar's button; the empty canvas offers the same.
    fireEvent.click(screen.getAllByRole('button', { name: 'Load image…' })[0]!);
    await act(async () => {});
    expect(decode).toHaveBeenCalledWith('data:image/png;base64,iVBORw0KGgo=');
    expect(project().image).toEqual({ dataUrl: 'data:image/png;base64,iVBORw0KGgo=', width: 640, height: 880 });
    expect(project().markers[0]).toMatchObject({ x: 0.5, y: 0.5 });
    expect(screen.getByRole('button', { name: 'Replace image…' })).toBeTruthy();
    expect(window.__fakeShell!.dialogCalls[0]).toMatchObject({ kind: 'open', options: { title: 'Membrane image' } });
  });

  it.each<[string, ProvidersSetup, string, string]>([
    [
      'a file that is no picture',
      { shell: { files: { '/pics/notes.txt': 'hello' }, dialogs: { open: ['/pics/notes.txt'] } } },
      'Cannot load image: not an image file',
      'error',
    ],
    [
      'a missing file',
      { shell: { dialogs: { open: ['/pics/gone.png'] } } },
      'Cannot load image: No such file or directory (os error 2)',
      'error',
    ],
    ['a plain browser', { isDesktop: false }, 'Loading images is only available in the desktop app', 'warning'],
  ])('%s leaves the picture as it was', async (_, setup, message, severity) => {
    await renderTab(setup);
    fireEvent.click(screen.getAllByRole('button', { name: 'Load image…' })[1]!);
    await act(async () => {});
    expect(project().image).toBeNull();
    expect(snackbar()).toMatchObject({ message, severity });
  });
});

describe('during a series', () => {
  it('nothing can be edited, the canvas is read-only and the LED panel hidden', async () => {
    const { real } = await renderTab();
    await connect(real);
    load({ image: IMAGE, markers: [marker('l', 'led', 'PWR')], reference: { static: [LED_PAIR] } });
    fireEvent.click(screen.getByText('PWR', { selector: 'p' }));
    expect(screen.getByTestId('led-mapping')).toBeTruthy();
    await act(() => ui.session.actions.start(false));
    expect(ui.session.session.active).toBe(true);
    for (const label of ['Project name', 'Client', 'Operator', 'Lot', 'Notes']) {
      expect((screen.getByLabelText(label) as HTMLInputElement).disabled).toBe(true);
    }
    for (const name of ['Select / move', 'Add key', 'Add LED', 'Replace image…', 'Scan static reference']) {
      expect(button(name).disabled).toBe(true);
    }
    expect(screen.queryByTestId('led-mapping')).toBeNull();
    expect(screen.queryByTestId('marker-details')).toBeNull();
    // "view": a press on the picture changes nothing.
    fireEvent.pointerDown(screen.getByTestId('marker-canvas'), { clientX: 200, clientY: 100, pointerId: 1 });
    expect(project().markers).toHaveLength(1);
    act(() => ui.session.actions.stop());
    expect(button('Scan static reference').disabled).toBe(false);
    expect(screen.getByTestId('led-mapping')).toBeTruthy();
  });
});
