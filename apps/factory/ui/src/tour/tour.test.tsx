import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { queuedBackend } from '../api/queue';
import { DemoDevice } from '../demo/DemoDevice';
import { useDevice } from '../device/DeviceProvider';
import { useProject } from '../project/ProjectProvider';
import { useSession } from '../session/SessionProvider';
import { FakeBackend } from '../test/fakeBackend';
import { PROCEDURES, runProcedure } from '../test/procedures';
import { renderWithProviders } from '../test/providers';
import { ONBOARDING_KEY, onboardingDone } from './onboarding';
import { TourOverlay } from './TourOverlay';
import { useTour } from './TourProvider';
import { WelcomeDialog } from './WelcomeDialog';
import type { NotificationStore } from '../notify/notifications';
import { useNotifications } from '../notify/NotificationsContext';

let notes: NotificationStore;

let device: ReturnType<typeof useDevice>;
let project: ReturnType<typeof useProject>;
let tour: ReturnType<typeof useTour>;
let session: ReturnType<typeof useSession>;

function Probe() {
  device = useDevice();
  notes = useNotifications();
  project = useProject();
  tour = useTour();
  session = useSession();
  return null;
}

function Harness({ onClose, welcome }: { onClose: () => void; welcome: boolean }) {
  const [open, setOpen] = useState(welcome);
  return (
    <>
      <Probe />
      <WelcomeDialog
        open={open}
        onClose={() => {
          onClose();
          setOpen(false);
        }}
      />
      <TourOverlay measure={() => null} />
    </>
  );
}

function setup(demo: DemoDevice | FakeBackend = new DemoDevice(), welcome = true) {
  const onClose = vi.fn();
  const rendered = renderWithProviders(<Harness onClose={onClose} welcome={welcome} />, {
    options: { device: { demo: queuedBackend(demo) } },
  });
  return { ...rendered, onClose };
}

const cardStep = () => screen.getByText(/^Step \d+ \/ 10$/).textContent;

beforeEach(() => localStorage.clear());
afterEach(() => vi.restoreAllMocks());

describe('onboarding storage', () => {
  it.each([
    ['done', () => localStorage.setItem(ONBOARDING_KEY, 'done'), true],
    ['absent', () => {}, false],
    ['another value', () => localStorage.setItem(ONBOARDING_KEY, 'yes'), false],
    [
      'unreadable',
      () =>
        vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
          throw new Error('denied');
        }),
      true,
    ],
  ])('%s', (_name, arrange, done) => {
    arrange();
    expect(onboardingDone()).toBe(done);
  });
});

describe('welcome dialog', () => {
  it('connects the demo, loads the sample project and starts the tour', async () => {
    const { onClose } = setup();
    fireEvent.click(screen.getByRole('button', { name: /Take the tour with the demo keypad/ }));
    await waitFor(() => expect(tour.active).toBe(true));
    expect(device.isDemo && device.connected).toBe(true);
    expect(project.project.meta.name).toBe('Demo keypad 4x3');
    expect(localStorage.getItem(ONBOARDING_KEY)).toBe('done');
    expect(onClose).toHaveBeenCalled();
    expect(cardStep()).toBe('Step 1 / 10');
  });

  it('stays open and leaves the project alone when the demo cannot be connected', async () => {
    const broken = new FakeBackend('demo');
    broken.connect.mockRejectedValue('no demo today');
    const { onClose } = setup(broken);
    act(() => project.actions.setMeta({ name: 'Mine' }));
    act(() => project.actions.loadProject({ ...project.project }, '/work/mine.json'));
    fireEvent.click(screen.getByRole('button', { name: /Take the tour with the demo keypad/ }));
    await waitFor(() => expect((((screen.getByRole('button', { name: /Take the tour with the demo keypad/ })) as HTMLButtonElement).disabled)).toBe(false));
    expect(tour.active).toBe(false);
    expect(onClose).not.toHaveBeenCalled();
    expect(project.state.filePath).toBe('/work/mine.json');
    expect(project.project.meta.name).toBe('Mine');
    expect(localStorage.getItem(ONBOARDING_KEY)).toBeNull();
  });

  it('asks before replacing unsaved edits; Cancel returns to the welcome text', async () => {
    setup();
    act(() => project.actions.setMeta({ name: 'Unsaved' }));
    fireEvent.click(screen.getByRole('button', { name: /Take the tour with the demo keypad/ }));
    expect(screen.getByText(/discard those changes\?/)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(screen.getByText(/Describe a keypad once/)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: /Take the tour with the demo keypad/ }));
    fireEvent.click(screen.getByRole('button', { name: 'Discard and start the tour' }));
    await waitFor(() => expect(tour.active).toBe(true));
    expect(project.project.meta.name).toBe('Demo keypad 4x3');
  });

  it.each(PROCEDURES)('is refused while the %s runs', async (procedure, reason) => {
    setup();
    await act(() => device.actions.connectDemo());
    await runProcedure(procedure, () => session.actions.start(false));
    fireEvent.click(screen.getByRole('button', { name: /Take the tour with the demo keypad/ }));
    expect(notes.getSnapshot()?.message).toBe(reason);
    expect(tour.active).toBe(false);
    expect(project.project.meta.name).toBe('');
  });

  it('ignores Escape while the demo is being connected, and marks onboarding done on skip', async () => {
    const slow = new FakeBackend('demo');
    let finish: () => void = () => {};
    slow.connect.mockImplementation(
      () => new Promise((resolve) => (finish = () => resolve({ port: '/dev/x', firmware: { major: 1, minor: 2, patch: 0 }, serial_number: null }))),
    );
    const { onClose } = setup(slow);
    fireEvent.click(screen.getByRole('button', { name: /Take the tour with the demo keypad/ }));
    expect((((await screen.findByRole('button', { name: /Connecting the demo…/ })) as HTMLButtonElement).disabled)).toBe(true);
    fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' });
    expect(onClose).not.toHaveBeenCalled();
    await act(async () => finish());
    // Not the demo: the tour does not start and the dialog can be dismissed.
    fireEvent.click(await screen.findByRole('button', { name: /I have an KX40B, skip/ }));
    expect(onClose).toHaveBeenCalled();
    expect(localStorage.getItem(ONBOARDING_KEY)).toBe('done');
    expect(tour.active).toBe(false);
  });
});

describe('tour navigation over the real providers', () => {
  it('passes over the demo steps without the demo; Finish ends the tour and marks onboarding done', async () => {
    setup(new DemoDevice(), false);
    act(() => tour.actions.start());
    expect(cardStep()).toBe('Step 1 / 10');
    fireEvent.click(screen.getByRole('button', { name: 'Back' }));
    expect(tour.index).toBe(0);
    for (let i = 0; i < 3; i++) act(() => tour.actions.next());
    expect(tour.index).toBe(3);
    act(() => tour.actions.next());
    expect(tour.index).toBe(7);
    act(() => tour.actions.back());
    expect(tour.index).toBe(3);
    act(() => tour.actions.next());
    act(() => tour.actions.next());
    expect(cardStep()).toBe('Step 10 / 10');
    expect(localStorage.getItem(ONBOARDING_KEY)).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Finish' }));
    expect(tour.active).toBe(false);
    expect(screen.queryByText(/^Step/)).toBeNull();
    expect(localStorage.getItem(ONBOARDING_KEY)).toBe('done');
  });

  it('waits on the series steps and moves on by itself as the operator acts', async () => {
    const demo = new DemoDevice();
    setup(demo);
    fireEvent.click(screen.getByRole('button', { name: /Take the tour with the demo keypad/ }));
    await waitFor(() => expect(tour.active).toBe(true));
    for (let i = 0; i < 4; i++) act(() => tour.actions.next());
    expect(tour.step?.id).toBe('start');
    expect(tour.waiting).toBe(true);
    const card = await screen.findByRole('dialog', { name: 'Testing a series' });
    expect(within(card).getByText('Click “Start series”')).toBeTruthy();
    expect(within(card).getByRole('button', { name: 'Next' }).className).toMatch(/outlined/);
    await act(() => session.actions.start(false));
    await waitFor(() => expect(tour.step?.id).toBe('insert'));
    expect(tour.waiting).toBe(true);
    act(() => demo.insert());
    await waitFor(() => expect(tour.step?.id).toBe('keys'));
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(tour.active).toBe(false);
  });

  it('dims the window and centres the card when the target is not on screen', () => {
    setup(new DemoDevice(), false);
    act(() => tour.actions.start());
    expect(screen.getByTestId('tour-dim')).toBeTruthy();
    expect(screen.queryByTestId('tour-spotlight')).toBeNull();
  });
});
