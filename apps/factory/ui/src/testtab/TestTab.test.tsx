import { act, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { MeasurePair } from '../api/types';
import { useDevice, type DeviceContextValue } from '../device/DeviceProvider';
import { seams } from '../canvas/seams';
import { createProject } from '../project/document';
import { useProject } from '../project/ProjectProvider';
import type { Marker, Project, ProjectContextValue } from '../project/types';
import { useSession } from '../session/SessionProvider';
import type { SessionContextValue } from '../session/types';
import { flush, type FakeBackend } from '../test/fakeBackend';
import { renderWithProviders, type ProvidersSetup } from '../test/providers';
import { TestTab } from './TestTab';
import type { NotificationStore } from '../notify/notifications';
import { useNotifications } from '../notify/NotificationsContext';

let notes: NotificationStore;

let ui: { device: DeviceContextValue; project: ProjectContextValue; session: SessionContextValue };

function Probe() {
  ui = { device: useDevice(), project: useProject(), session: useSession() };
  notes = useNotifications();
  return null;
}

const T0 = new Date(2025, 2, 4, 8, 15, 0).getTime();
const INFO = { port: '/dev/ttyACM0', firmware: { major: 1, minor: 2, patch: 0 }, serial_number: null };
const LED_PAIR: MeasurePair = { pin_a: 0, state_a: 'LED_A', pin_b: 1, state_b: 'LED_C', vdrop_ab: 95, vdrop_ba: 0 };
const PRESS: MeasurePair = { pin_a: 6, state_a: 'BUT1', pin_b: 2, state_b: 'BUT1', vdrop_ab: 0, vdrop_ba: 0 };
const IMAGE = { dataUrl: 'data:image/png;base64,AAAA', width: 100, height: 100 };
const MARKERS: Marker[] = [
  { id: 'k1', kind: 'button', name: 'K1', x: 0.2, y: 0.5, contact: { kind: 'mech', pin_a: 2, pin_b: 6 } },
  { id: 'k2', kind: 'button', name: 'K2', x: 0.4, y: 0.5, contact: { kind: 'mech', pin_a: 3, pin_b: 6 } },
  { id: 'pwr', kind: 'led', name: 'PWR', x: 0.8, y: 0.2, contact: { kind: 'led', pin_a: 0, pin_b: 1 } },
];

function fixture(name = 'Fixture keypad'): Project {
  const project = createProject(new Date(0));
  return {
    ...project,
    meta: { ...project.meta, name, client: 'ACME', operator: 'Op', lot: 'L-1' },
    image: IMAGE,
    markers: MARKERS,
    reference: { static: [LED_PAIR] },
  };
}

const snackbar = () => notes.getSnapshot();
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const status = (id: string) => document.querySelector<HTMLElement>(`[data-marker="${id}"]`)!.dataset.status;

async function renderTab(setup: ProvidersSetup = {}, project: Project | null = fixture()) {
  const rendered = renderWithProviders(
    <>
      <Probe />
      <TestTab />
    </>,
    setup,
  );
  await act(flush);
  if (project) act(() => ui.project.actions.loadProject(project));
  return rendered;
}

async function connect(tester: FakeBackend) {
  act(() => tester.emitState({ state: 'connected', info: INFO }));
  await act(flush);
}

async function event(tester: FakeBackend, e: Parameters<FakeBackend['emitEvent']>[0]) {
  act(() => tester.emitEvent(e));
  await act(flush);
}

beforeEach(() => {
  // The series and the keypad countdown read one clock.
  vi.useFakeTimers({ toFake: ['Date'], now: T0 });
  vi.spyOn(seams, 'observeSize').mockImplementation((_, onSize) => {
    onSize({ width: 400, height: 200 });
    return () => {};
  });
});

afterEach(() => {
  vi.useRealTimers();
});

describe('starting a series', () => {
  it.each<[string, boolean, Project, string]>([
    ['not connected', false, fixture(), 'Connect the KX40B (or the demo device) first'],
    ['nothing to test', true, createProject(new Date(0)), 'The project has nothing to test: map keys or scan the static reference'],
  ])('%s: both starts disabled with the reason', async (_, connected, project, reason) => {
    const { real } = await renderTab({}, project);
    if (connected) await connect(real);
    expect(button('Start series').disabled).toBe(true);
    expect(button('Start with live CSV…').disabled).toBe(true);
    fireEvent.mouseOver(button('Start series').parentElement!);
    expect((await screen.findByRole('tooltip')).textContent).toBe(reason);
  });

  it('a cancelled live-CSV dialog starts nothing and says nothing', async () => {
    const { real, shell } = await renderTab({ shell: { dialogs: { save: [null] } } });
    await connect(real);
    fireEvent.click(button('Start with live CSV…'));
    await act(flush);
    expect(shell!.dialogCalls.map((c) => [c.kind, (c.options as { title: string }).title])).toEqual([
      ['save', 'Live CSV log for this series'],
    ]);
    expect(ui.session.session.active).toBe(false);
    expect(screen.getByText('STOPPED')).toBeTruthy();
    expect(real.idle).not.toHaveBeenCalled();
    expect(shell!.calls.filter(([c]) => c === 'append_text_file')).toEqual([]);
    expect(snackbar()).toBeNull();
  });

  it('in a plain browser "Start with live CSV…" starts without a file', async () => {
    const { demo } = await renderTab({ isDesktop: false });
    await connect(demo);
    fireEvent.click(button('Start with live CSV…'));
    await act(flush);
    expect(ui.session.session).toMatchObject({ active: true, csvPath: null });
    expect(screen.getByText('RUNNING')).toBeTruthy();
  });
});

describe('a series', () => {
  it('shows the phases, the key count, the statuses and the verdict; results stay after the end and export with the start-time data', async () => {
    const { real, shell } = await renderTab({ shell: { dirs: ['/data'], dialogs: { save: ['/data/live.csv', '/data/export.csv'] } } });
    await connect(real);
    expect(button('Export CSV').disabled).toBe(true);
    fireEvent.click(button('Start with live CSV…'));
    await act(flush);
    expect(screen.getByTestId('series-status').textContent).toBe('Insert the next keypad' + 'keypad #1');

    await event(real, { kind: 'insert' });
    expect(screen.getByTestId('series-status').textContent).toBe('Checking LEDs and shorts…' + 'keypad #1 · 30s');
    expect(['k1', 'k2', 'pwr'].map(status)).toEqual(['muted', 'muted', 'muted']);

    await event(real, { kind: 'static_measure', payload: { pairs: [LED_PAIR] } });
    expect(screen.getByTestId('key-count').textContent).toBe('0 / 2 keys');
    expect(screen.getByTestId('series-status').textContent).toContain('Press every key');
    fireEvent.change(screen.getByLabelText('Serial of this keypad (optional)'), { target: { value: 'A;7' } });
    await event(real, { kind: 'button_mech', payload: { pairs: [PRESS] } });
    expect(screen.getByTestId('key-count').textContent).toBe('1 / 2 keys');
    expect(['k1', 'k2', 'pwr'].map(status)).toEqual(['ok', 'pending', 'ok']);

    fireEvent.click(button('Next keypad'));
    await act(flush);
    expect(screen.getByTestId('series-status').textContent).toContain('Remove the keypad');
    expect(['k1', 'k2', 'pwr'].map(status)).toEqual(['ok', 'fail', 'ok']);
    const verdict = screen.getByTestId('last-verdict');
    expect(verdict.textContent).toBe('FAIL' + 'key K2: not pressed' + '0 ms');
    expect(screen.getByText('#1 · A;7')).toBeTruthy();
    expect(['Tested', 'Pass', 'Fail', 'Yield'].map((f) => document.querySelector(`[data-figure="${f}"]`)!.textContent)).toEqual([
      '1',
      '0',
      '1',
      '0%',
    ]);

    fireEvent.click(button('End series'));
    await act(flush);
    expect(screen.getByText('STOPPED')).toBeTruthy();
    expect(screen.getByTestId('series-status').textContent).toBe('No series running');
    const rows = within(screen.getByRole('table')).getAllByRole('row');
    expect(rows).toHaveLength(2);
    expect(within(rows[1]!).getAllByRole('cell').map((c) => c.textContent)).toEqual([
      '1',
      '08:15:00',
      'A;7',
      'FAIL',
      'key K2: not pressed',
      '0 ms',
    ]);

    // Another project opened after the series: the export still names the series' project.
    act(() => ui.project.actions.loadProject(fixture('Opened later')));
    fireEvent.click(button('Export CSV'));
    await act(flush);
    expect(snackbar()).toMatchObject({ message: 'Results exported to /data/export.csv', severity: 'success' });
    const expected =
      'Project;Fixture keypad\r\nClient;ACME\r\nOperator;Op\r\nLot;L-1\r\nStarted;2025-03-04 08:15:00\r\n\r\n' +
      'Index;Date;Time;Serial;Status;Failures;Duration ms\r\n' +
      '1;2025-03-04;08:15:00;"A;7";FAIL;key K2: not pressed;0\r\n';
    expect(shell!.readText('/data/export.csv')).toBe(expected);
    expect(shell!.readText('/data/live.csv')).toBe(expected);
    expect(shell!.dialogCalls[1]).toMatchObject({ kind: 'save', options: { title: 'Export session results' } });
  });

  it('a PASS after every key, then the next start empties the table and the counters', async () => {
    const { real } = await renderTab();
    await connect(real);
    fireEvent.click(button('Start series'));
    await act(flush);
    await event(real, { kind: 'insert' });
    await event(real, { kind: 'static_measure', payload: { pairs: [LED_PAIR] } });
    await event(real, { kind: 'button_mech', payload: { pairs: [PRESS, { ...PRESS, pin_b: 3 }] } });
    expect(screen.getByTestId('last-verdict').textContent).toBe('PASS' + '0 ms');
    expect(document.querySelector('[data-figure="Yield"]')!.textContent).toBe('100%');
    fireEvent.click(button('End series'));
    fireEvent.click(button('Start series'));
    await act(flush);
    expect(screen.getByText('No keypad tested yet in this series.')).toBeTruthy();
    expect(document.querySelector('[data-figure="Yield"]')!.textContent).toBe('—');
    expect(button('Export CSV').disabled).toBe(true);
  });
});
