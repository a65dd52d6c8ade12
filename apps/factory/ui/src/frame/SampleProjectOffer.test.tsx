import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useDevice, type DeviceContextValue } from '../device/DeviceProvider';
import { createProject } from '../project/document';
import { useProject } from '../project/ProjectProvider';
import type { ProjectContextValue } from '../project/types';
import { Providers } from '../Providers';
import { useSession } from '../session/SessionProvider';
import type { SessionActions } from '../session/types';
import { FakeBackend } from '../test/fakeBackend';
import { PROCEDURES, runProcedure } from '../test/procedures';
import { DemoDevice } from '../demo/DemoDevice';
import { SampleProjectOffer, type SampleProjectOfferProps } from './SampleProjectOffer';
import { sampleProject } from '../demo/sampleProject';
import type { NotificationStore } from '../notify/notifications';
import { useNotifications } from '../notify/NotificationsContext';

let notes: NotificationStore;

const TITLE = 'Load the sample project?';
let device: DeviceContextValue;
let project: ProjectContextValue;
let series: SessionActions;
function Handles() {
  device = useDevice();
  notes = useNotifications();
  project = useProject();
  series = useSession().actions;
  return null;
}

function renderOffer(props: SampleProjectOfferProps = {}) {
  const options = { device: { real: new FakeBackend(), demo: new DemoDevice(), isDesktop: false, installUdevRule: async () => null } };
  const tree = (p: SampleProjectOfferProps) => (
    <Providers options={options}>
      <Handles />
      <SampleProjectOffer {...p} />
    </Providers>
  );
  const rendered = render(tree(props));
  return { rerender: (p: SampleProjectOfferProps) => rendered.rerender(tree(p)) };
}

async function connectDemo() {
  await act(async () => {
    const done = device.actions.connectDemo();
    await vi.advanceTimersByTimeAsync(200);
    await done;
  });
}

async function disconnect() {
  await act(async () => device.actions.disconnect());
}

const offerShown = () => screen.queryByRole('dialog', { name: TITLE }) !== null;
const closeTransitions = () => act(() => vi.advanceTimersByTimeAsync(1000));

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('SampleProjectOffer', () => {
  it('offers the sample once the demo is connected; "Load sample" loads it without a path', async () => {
    const onLoaded = vi.fn();
    renderOffer({ onLoaded });
    expect(offerShown()).toBe(false);
    await connectDemo();
    expect(screen.getByRole('dialog', { name: TITLE }).textContent).toContain(
      'The demo device works with any project, but a sample 4×3 keypad with two LEDs is bundled so you can start a test series right away.',
    );
    fireEvent.click(screen.getByRole('button', { name: 'Load sample' }));
    expect(project.state).toMatchObject({ filePath: null, dirty: false, loadId: 1 });
    expect(project.project.meta.name).toBe('Demo keypad 4x3');
    expect(onLoaded).toHaveBeenCalledTimes(1);
    await closeTransitions();
    expect(offerShown()).toBe(false);

    // At most once per run, even with an empty project and a new connection.
    act(() => project.actions.newProject());
    await disconnect();
    await connectDemo();
    expect(offerShown()).toBe(false);
  });

  it.each<[string, () => void]>([
    ['unsaved edits', () => project.actions.setMeta({ name: 'Keypad A' })],
    ['a marker', () => project.actions.loadProject({ ...createProject(), markers: sampleProject().markers.slice(0, 1) })],
    ['a picture', () => project.actions.loadProject({ ...createProject(), image: sampleProject().image })],
  ])('is not made for a project with %s', async (_, change) => {
    renderOffer();
    act(change);
    await connectDemo();
    expect(offerShown()).toBe(false);
  });

  it('waits while the welcome dialog is open; "Start empty" closes it', async () => {
    const { rerender } = renderOffer({ waiting: true });
    await connectDemo();
    expect(offerShown()).toBe(false);
    rerender({ waiting: false });
    expect(offerShown()).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Start empty' }));
    await closeTransitions();
    expect(offerShown()).toBe(false);
    expect(project.state.loadId).toBe(0);
  });

  it('starting the tour withdraws it for the rest of the run', async () => {
    const { rerender } = renderOffer();
    await connectDemo();
    expect(offerShown()).toBe(true);
    rerender({ withdrawn: true });
    await closeTransitions();
    expect(offerShown()).toBe(false);
    rerender({ withdrawn: false });
    expect(offerShown()).toBe(false);
  });

  it.each(PROCEDURES)('"Load sample" is refused while the %s runs', async (procedure, reason) => {
    renderOffer();
    await connectDemo();
    await runProcedure(procedure, () => series.start(false));
    fireEvent.click(screen.getByRole('button', { name: 'Load sample' }));
    expect(notes.getSnapshot()).toMatchObject({ message: reason, severity: 'warning' });
    expect(project.state.loadId).toBe(0);
    expect(offerShown()).toBe(true);
  });
});
