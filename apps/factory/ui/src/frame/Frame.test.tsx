import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { queuedBackend } from '../api/queue';
import { APP_VERSION } from '../buildInfo';
import { DemoDevice } from '../demo/DemoDevice';
import { useDevice } from '../device/DeviceProvider';
import { useFirmware } from '../firmware/FirmwareProvider';
import { useProject } from '../project/ProjectProvider';
import { useSession } from '../session/SessionProvider';
import { CLOSE_REQUESTED_EVENT } from '../shell/shell';
import { holdTester, PROCEDURES, runProcedure } from '../test/procedures';
import { renderWithProviders } from '../test/providers';
import { ONBOARDING_KEY } from '../tour/onboarding';
import { App } from './Frame';
import { THEME_MODE_KEY, useTheme } from './ThemeProvider';
import type { NotificationStore } from '../notify/notifications';
import { useNotifications } from '../notify/NotificationsContext';

let notes: NotificationStore;

let device: ReturnType<typeof useDevice>;
let firmware: ReturnType<typeof useFirmware>;
let project: ReturnType<typeof useProject>;
let session: ReturnType<typeof useSession>;
let theme: ReturnType<typeof useTheme>;

function Probe() {
  device = useDevice();
  firmware = useFirmware();
  notes = useNotifications();
  project = useProject();
  session = useSession();
  theme = useTheme();
  return null;
}

function setup({ shell = {} } = {}) {
  const demo = new DemoDevice();
  const rendered = renderWithProviders(
    <>
      <Probe />
      <App measureTourTarget={() => null} />
    </>,
    { shell, options: { device: { demo: queuedBackend(demo) } } },
  );
  return { ...rendered, demo, control: rendered.shell! };
}

const openMenu = (name: 'File' | 'Help') => fireEvent.click(screen.getByRole('button', { name }));
const menuItem = (name: string) => screen.getByRole('menuitem', { name });
const choose = (menu: 'File' | 'Help', item: string) => {
  openMenu(menu);
  fireEvent.click(menuItem(item));
};
const snackbar = () => notes.getSnapshot()?.message;

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem(ONBOARDING_KEY, 'done');
});

describe('colour mode', () => {
  it('starts light from an unknown stored value and writes it back; the button switches and is kept', () => {
    localStorage.setItem(THEME_MODE_KEY, 'blue');
    setup();
    expect(theme.mode).toBe('light');
    expect(localStorage.getItem(THEME_MODE_KEY)).toBe('light');
    fireEvent.click(screen.getByRole('button', { name: 'Switch to dark mode' }));
    expect(theme.mode).toBe('dark');
    expect(localStorage.getItem(THEME_MODE_KEY)).toBe('dark');
    expect(screen.getByRole('button', { name: 'Switch to light mode' })).toBeTruthy();
  });

  it('starts light when the storage cannot be read', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    setup();
    expect(theme.mode).toBe('light');
  });

  it('starts dark from a stored "dark"', () => {
    localStorage.setItem(THEME_MODE_KEY, 'dark');
    setup();
    expect(theme.mode).toBe('dark');
  });
});

describe('menus', () => {
  it('enables export only with a result, and the firmware update only while a tester is connected', async () => {
    const { demo } = setup();
    openMenu('File');
    expect(menuItem('Export results as CSV…').getAttribute('aria-disabled')).toBe('true');
    fireEvent.keyDown(screen.getByRole('menu'), { key: 'Escape' });
    openMenu('Help');
    expect(menuItem('Update device firmware…').getAttribute('aria-disabled')).toBe('true');
    fireEvent.click(menuItem('Demo mode (no hardware)'));
    await waitFor(() => expect(device.connected).toBe(true));
    fireEvent.click(await screen.findByRole('button', { name: 'Start empty' }));
    await waitFor(() => expect(screen.queryByText('Load the sample project?')).toBeNull());
    openMenu('Help');
    expect(menuItem('Update device firmware…').getAttribute('aria-disabled')).toBeNull();
    fireEvent.keyDown(screen.getAllByRole('menu').at(-1)!, { key: 'Escape' });

    act(() => project.actions.loadProject({ ...project.project, markers: [] }));
    await act(() => session.actions.start(false));
    act(() => demo.insert());
    await waitFor(() => expect(session.session.results.length).toBe(1));
    openMenu('File');
    expect(menuItem('Export results as CSV…').getAttribute('aria-disabled')).toBeNull();
  });

  it('shows the project label with the unsaved mark and the path', () => {
    setup();
    expect(screen.getByText('Untitled project')).toBeTruthy();
    act(() => project.actions.setMeta({ name: '  Keypad A  ' }));
    expect(screen.getByText('• Keypad A')).toBeTruthy();
    act(() => project.actions.loadProject(project.project, '/p/a.json'));
    expect(screen.getByText('Keypad A — /p/a.json')).toBeTruthy();
  });
});

describe.each(PROCEDURES)('guards while the %s runs', (procedure, reason) => {
  async function running() {
    const ui = setup({ shell: { dialogs: { open: ['/p/x.json'] }, files: { '/p/x.json': '{}' } } });
    await act(() => device.actions.connectDemo());
    fireEvent.click(await screen.findByRole('button', { name: 'Start empty' }));
    await waitFor(() => expect(screen.queryByText('Load the sample project?')).toBeNull());
    await runProcedure(procedure, () => session.actions.start(false));
    expect(session.session.active).toBe(procedure === 'series');
    return ui;
  }

  it.each([
    ['File', 'New project'],
    ['File', 'Open project…'],
    ['File', 'Quit'],
    ['Help', 'Demo mode (no hardware)'],
    ['Help', 'Update device firmware…'],
  ] as const)('%s → %s is refused', async (menu, item) => {
    const { control } = await running();
    act(() => project.actions.setMeta({ name: 'Kept' }));
    const { loadId } = project.state;
    const connectsBefore = control.calls.length;
    choose(menu, item);
    await act(async () => {});
    expect(snackbar()).toBe(reason);
    expect(project.project.meta.name).toBe('Kept');
    expect(project.state.loadId).toBe(loadId);
    expect(control.closed).toBe(0);
    expect(control.dialogCalls).toEqual([]);
    expect(firmware.state.dialogOpen).toBe(false);
    expect(screen.queryByText('Unsaved changes')).toBeNull();
    expect(control.calls.length).toBe(connectsBefore);
    expect(session.session.active).toBe(procedure === 'series');
  });

  it('refuses a close asked by the window manager', async () => {
    const { control } = await running();
    act(() => control.emit(CLOSE_REQUESTED_EVENT, null));
    await act(async () => {});
    expect(snackbar()).toBe(reason);
    expect(control.closed).toBe(0);
  });
});

it('a procedure started while the unsaved-changes dialog was open still stops the held action', async () => {
  const { control } = setup();
  act(() => project.actions.setMeta({ name: 'Edited' }));
  choose('File', 'Quit');
  const discard = await screen.findByRole('button', { name: 'Discard' });
  holdTester('scan');
  fireEvent.click(discard);
  await act(async () => {});
  expect(snackbar()).toBe('Wait for the static reference scan to end');
  expect(control.closed).toBe(0);
});

describe('a running discovery in the whole frame', () => {
  it('keeps its project: New project and the tour are refused', async () => {
    const { demo } = setup();
    await act(() => device.actions.connectDemo());
    fireEvent.click(await screen.findByRole('button', { name: 'Load sample' }));
    await waitFor(() => expect(screen.queryByText('Load the sample project?')).toBeNull());
    expect(project.state.loadId).toBe(1);
    fireEvent.click(screen.getByRole('tab', { name: 'Discovery' }));
    act(() => demo.insert());
    fireEvent.click(await screen.findByRole('button', { name: 'Start discovery' }));
    await waitFor(() => expect(screen.getByTestId('discovery-status').textContent).toMatch(/^Press key/));

    choose('File', 'New project');
    await act(async () => {});
    expect(snackbar()).toBe('Finish the running discovery first');
    expect(project.state.loadId).toBe(1);
    choose('Help', 'Welcome tour…');
    fireEvent.click(await screen.findByRole('button', { name: 'Take the tour with the demo keypad' }));
    expect(snackbar()).toBe('Finish the running discovery first');
    expect(project.state.loadId).toBe(1);
  });
});
describe('quit with unsaved edits', () => {
  async function dirtyQuit(shell: object = {}) {
    const ui = setup({ shell });
    act(() => project.actions.setMeta({ name: 'Edited' }));
    choose('File', 'Quit');
    expect(await screen.findByText('The current project has unsaved changes. Save them first?')).toBeTruthy();
    return ui;
  }

  it('Save writes the project, then closes the window', async () => {
    const { control } = await dirtyQuit({ dirs: ['/p'], dialogs: { save: ['/p/edited.json'] } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(control.closed).toBe(1));
    expect(JSON.parse(control.readText('/p/edited.json')!).meta.name).toBe('Edited');
  });

  it('a failed save keeps the window open', async () => {
    const { control } = await dirtyQuit({ dialogs: { save: ['/missing/edited.json'] } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(snackbar()).toMatch(/^Save failed: /));
    expect(control.closed).toBe(0);
  });

  it('a cancelled save keeps the window open', async () => {
    const { control } = await dirtyQuit({ dialogs: { save: [null] } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(control.dialogCalls.length).toBe(1));
    await act(async () => {});
    expect(control.closed).toBe(0);
    expect(project.state.dirty).toBe(true);
  });

  it('Discard closes without saving', async () => {
    const { control } = await dirtyQuit();
    fireEvent.click(screen.getByRole('button', { name: 'Discard' }));
    await waitFor(() => expect(control.closed).toBe(1));
    expect(control.paths()).toEqual([]);
  });

  it('Escape is Cancel', async () => {
    const { control } = await dirtyQuit();
    fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' });
    await waitFor(() => expect(screen.queryByText('Unsaved changes')).toBeNull());
    expect(control.closed).toBe(0);
    // The dropped action does not come back with a later answer.
    choose('File', 'New project');
    fireEvent.click(await screen.findByRole('button', { name: 'Discard' }));
    await waitFor(() => expect(project.project.meta.name).toBe(''));
    expect(control.closed).toBe(0);
  });

  it('a window-manager close with unsaved edits opens the dialog', async () => {
    const { control } = setup();
    act(() => project.actions.setMeta({ name: 'Edited' }));
    act(() => control.emit(CLOSE_REQUESTED_EVENT, null));
    expect(await screen.findByText('Unsaved changes')).toBeTruthy();
    expect(control.closed).toBe(0);
  });
});

it('a refused close shows why and keeps the program running', async () => {
  setup();
  const shell = window.__SHELL__!;
  window.__SHELL__ = { ...shell, window: { close: () => Promise.reject('the window is busy') } };
  choose('File', 'Quit');
  await waitFor(() => expect(snackbar()).toBe('Could not close the window: the window is busy'));
  expect(notes.getSnapshot()?.severity).toBe('error');
});

describe('welcome and About', () => {
  it('opens the welcome dialog at start until onboarding is done, and from the Help menu', async () => {
    localStorage.removeItem(ONBOARDING_KEY);
    setup();
    const welcome = await screen.findByText('Welcome to KX40B Factory');
    fireEvent.click(screen.getByRole('button', { name: /I have an KX40B, skip/ }));
    await waitFor(() => expect(screen.queryByText('Welcome to KX40B Factory')).toBeNull());
    expect(welcome).toBeTruthy();
    choose('Help', 'Welcome tour…');
    expect(await screen.findByText('Welcome to KX40B Factory')).toBeTruthy();
  });

  it('About names the version and the connected tester', async () => {
    setup();
    choose('Help', 'About');
    const dialog = await screen.findByRole('dialog', { name: 'About KX40B Factory' });
    expect(within(dialog).getByText(`Version ${APP_VERSION}`)).toBeTruthy();
    expect(within(dialog).getByText('No device connected')).toBeTruthy();
    expect(within(dialog).getByText('by NORVELIX')).toBeTruthy();
  });
});

describe('the self-update restart', () => {
  const offered = {
    commands: { update_check_policy: { ok: 'boot' } },
    updater: { checks: [{ ok: { version: '0.2.0', currentVersion: '0.1.5', body: '- fix: crash on exit' } }] },
  };

  it('asks about unsaved edits first; Cancel installs nothing', async () => {
    const { control } = setup({ shell: offered });
    expect(await screen.findByText('KX40B Factory 0.2.0 is available')).toBeTruthy();
    act(() => project.actions.setMeta({ name: 'Edited' }));
    fireEvent.click(screen.getByRole('button', { name: 'Install now' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Cancel' }));
    await waitFor(() => expect(screen.queryByText('Unsaved changes')).toBeNull());
    expect(control.updaterCalls.some(([call]) => call === 'downloadAndInstall')).toBe(false);
    expect(control.relaunched).toBe(0);
    fireEvent.click(screen.getByRole('button', { name: 'Install now' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Discard' }));
    await waitFor(() => expect(control.relaunched).toBe(1));
  });

  it('waits for a tester firmware update to end', async () => {
    const { control, real } = setup({ shell: offered });
    expect(await screen.findByText('KX40B Factory 0.2.0 is available')).toBeTruthy();
    act(() => real.emitFw({ phase: 'flashing', progress: 0.5 }));
    fireEvent.click(screen.getByRole('button', { name: 'Install now' }));
    await waitFor(() => expect(snackbar()).toBe('Wait until the firmware update has finished'));
    expect(control.updaterCalls.some(([call]) => call === 'downloadAndInstall')).toBe(false);
    act(() => real.emitFw({ phase: 'done', message: 'Updated to firmware V1.2.0.' }));
    fireEvent.click(screen.getByRole('button', { name: 'Install now' }));
    await waitFor(() => expect(control.relaunched).toBe(1));
  });

  it.each(PROCEDURES)('is refused while the %s runs', async (procedure, reason) => {
    const { control } = setup({ shell: offered });
    expect(await screen.findByText('KX40B Factory 0.2.0 is available')).toBeTruthy();
    await act(() => device.actions.connectDemo());
    fireEvent.click(await screen.findByRole('button', { name: 'Start empty' }));
    await waitFor(() => expect(screen.queryByText('Load the sample project?')).toBeNull());
    await runProcedure(procedure, () => session.actions.start(false));
    fireEvent.click(screen.getByRole('button', { name: 'Install now' }));
    await waitFor(() => expect(snackbar()).toBe(reason));
    expect(control.updaterCalls.some(([call]) => call === 'downloadAndInstall')).toBe(false);
  });
});
