import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installScriptedShell, type ShellSetup, type UpdateEvent, type UpdaterScript } from '../test/fakeShell';
import { AppUpdateDialog } from './AppUpdateDialog';
import { useAppUpdater } from './useAppUpdater';

const notify = vi.fn();

function Harness({ autoCheck, beforeInstall }: { autoCheck: boolean; beforeInstall?: () => Promise<boolean> }) {
  const updater = useAppUpdater({ autoCheck, notify });
  return (
    <>
      <button onClick={() => void updater.checkNow()}>Check for updates…</button>
      <AppUpdateDialog updater={updater} productName="KX40B Factory" beforeInstall={beforeInstall} />
    </>
  );
}

// Lets every pending promise chain run (the scripted shell answers on later microtasks).
const settle = () => act(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));

async function start(setup: ShellSetup = {}, autoCheck = true, beforeInstall?: () => Promise<boolean>) {
  const shell = installScriptedShell(setup);
  render(<Harness autoCheck={autoCheck} beforeInstall={beforeInstall} />);
  await settle();
  return shell;
}

const OFFER = { version: '0.1.6', date: '2025-03-01T08:00:00Z', body: '- fix: crash on exit' };
const boot = { update_check_policy: { ok: 'boot' } };

const dialog = () => screen.getByRole('dialog');
const title = () => within(dialog()).getByRole('heading', { level: 2 }).textContent;
const buttons = () =>
  within(dialog())
    .getAllByRole('button')
    .map((b) => `${b.textContent}${(b as HTMLButtonElement).disabled ? ' (disabled)' : ''}`);
/** The caption and the bar ("indeterminate", or its percent). */
function installView() {
  const bar = within(dialog()).getByRole('progressbar');
  return [dialog().querySelector('.MuiTypography-caption')?.textContent, bar.getAttribute('aria-valuenow') ?? 'indeterminate'];
}
const checkNow = async () => {
  fireEvent.click(screen.getByRole('button', { name: 'Check for updates…', hidden: true }));
  await settle();
};
const press = async (name: string) => {
  fireEvent.click(within(dialog()).getByRole('button', { name }));
  await settle();
};

beforeEach(() => {
  notify.mockReset();
});

describe('the check at start', () => {
  it.each([
    ['policy "boot"', { commands: boot }, true, 1],
    ['policy "none" (KX40B_UPDATE_CHECK=off)', { commands: { update_check_policy: { ok: 'none' } } }, true, 0],
    ['any other answer', { commands: { update_check_policy: { ok: 'BOOT' } } }, true, 0],
    ['the policy call failing', { commands: { update_check_policy: { err: 'unknown command' } } }, true, 0],
    ['no check at start (a browser)', { commands: boot }, false, 0],
  ])('%s: %s checks', async (_name, setup, autoCheck, checks) => {
    const shell = await start({ ...setup, updater: { checks: [{ ok: OFFER }] } }, autoCheck);
    expect(shell.calls.filter(([c]) => c === 'update_check_policy')).toHaveLength(autoCheck ? 1 : 0);
    expect(shell.updaterCalls).toEqual(checks ? [['check']] : []);
    expect(screen.queryByRole('dialog') !== null).toBe(checks === 1);
  });

  it.each([
    ['finds nothing', { ok: null }],
    ['fails', { err: 'cannot download https://updates.example/latest.json: timed out' }],
  ] as const)('shows nothing when it %s; the Help check still checks and reports', async (_name, answer) => {
    const shell = await start({ commands: boot, updater: { checks: [answer, { ok: null }] } });
    expect(shell.updaterCalls).toEqual([['check']]);
    expect(notify).not.toHaveBeenCalled();
    expect(screen.queryByRole('dialog')).toBeNull();
    await checkNow();
    expect(shell.updaterCalls).toEqual([['check'], ['check']]);
    expect(notify).toHaveBeenCalledWith('You are running the latest version.', 'success');
  });

  it('with the policy "none" a manual check still checks and reports', async () => {
    const shell = await start({ commands: { update_check_policy: { ok: 'none' } }, updater: { checks: [{ ok: OFFER }] } });
    expect(shell.updaterCalls).toEqual([]);
    await checkNow();
    expect(shell.updaterCalls).toEqual([['check']]);
    expect(dialog()).toBeTruthy();
  });
});

describe('a reporting check', () => {
  it.each([
    ['a text', 'the release manifest is not valid JSON', 'Could not check for updates: the release manifest is not valid JSON'],
    ['an error', new Error('network down'), 'Could not check for updates: network down'],
  ])('warns with the message of %s', async (_name, err, text) => {
    await start({ updater: { checks: [{ err }] } }, false);
    await checkNow();
    expect(notify).toHaveBeenCalledWith(text, 'warning');
  });

  it('in a browser fails with the missing shell', async () => {
    render(<Harness autoCheck={false} />);
    await checkNow();
    expect(notify).toHaveBeenCalledWith('Could not check for updates: the desktop shell is not available', 'warning');
  });
});

describe('AppUpdateDialog', () => {
  it('shows the offer with its notes as plain text', async () => {
    const body = '## Changes\n- feature: faster scan\n  continued here\n* fix: crash on exit\nplain line\n- <img src=x onerror="window.hacked=1"> <b>bold</b>';
    await start({ commands: boot, updater: { checks: [{ ok: { ...OFFER, body } }] } });
    expect(title()).toBe('KX40B Factory 0.1.6 is available');
    expect(dialog().querySelector('[data-testid="DownloadIcon"]')).not.toBeNull();
    expect(screen.getByText(/^You have 0\.1\.5/).textContent).toBe(
      `You have 0.1.5 · released ${new Date('2025-03-01T08:00:00Z').toLocaleDateString()}`,
    );
    expect(within(dialog()).getByRole('heading', { level: 6 }).textContent).toBe('Changes');
    const items = [...dialog().querySelectorAll('li')];
    expect(items.map((li) => li.textContent)).toEqual([
      'New:faster scan continued here',
      'Fixed:crash on exit plain line',
      '<img src=x onerror="window.hacked=1"> <b>bold</b>',
    ]);
    expect(items.map((li) => li.querySelector('span')?.textContent ?? null)).toEqual(['New:', 'Fixed:', null]);
    expect(getComputedStyle(items[0]!.querySelector('span')!).fontWeight).toBe('600');
    expect(dialog().querySelector('img, b')).toBeNull();
    expect(buttons()).toEqual(['Later', 'Install now']);
  });

  it.each([
    ['no notes and no date', { version: '0.2.0' }, 'You have 0.1.5No release notes provided.'],
    ['a date that is no date', { version: '0.2.0', date: 'soon', body: 'Feature: kept as it is' }, 'You have 0.1.5Feature: kept as it is'],
  ])('%s', async (_name, offer, text) => {
    await start({ commands: boot, updater: { checks: [{ ok: offer }] } });
    expect(dialog().querySelector('.MuiDialogContent-root')!.textContent).toBe(text);
  });

  it('follows a download of 1000 bytes in three chunks, then restarts', async () => {
    const shell = await start({ commands: boot, updater: { checks: [{ ok: OFFER }], installs: [{ hold: true }] } });
    await press('Install now');
    expect(shell.updaterCalls).toEqual([['check'], ['downloadAndInstall', 1]]);
    expect(installView()).toEqual(['Downloading…', 'indeterminate']);
    expect(buttons()).toEqual(['Later (disabled)', 'Installing… (disabled)']);

    const steps: [UpdateEvent, string[]][] = [
      [{ event: 'Started', data: { contentLength: 1000 } }, ['Downloading… 0%', '0']],
      [{ event: 'Progress', data: { chunkLength: 333 } }, ['Downloading… 33%', '33']],
      [{ event: 'Progress', data: { chunkLength: 333 } }, ['Downloading… 67%', '67']],
      [{ event: 'Progress', data: { chunkLength: 334 } }, ['Installing…', '100']],
      [{ event: 'Finished' }, ['Installing…', '100']],
    ];
    for (const [event, view] of steps) {
      await act(async () => shell.updateEvent(event));
      expect(installView()).toEqual(view);
    }
    expect(shell.relaunched).toBe(0);
    shell.releaseUpdater('install', {});
    await settle();
    expect(shell.relaunched).toBe(1);
    expect(buttons()).toEqual(['Later (disabled)', 'Installing… (disabled)']);
  });

  it('shows "Downloading…" until the end when the size is unknown', async () => {
    const shell = await start({ commands: boot, updater: { checks: [{ ok: OFFER }], installs: [{ hold: true }] } });
    await press('Install now');
    const events: UpdateEvent[] = [
      { event: 'Started', data: {} },
      { event: 'Progress', data: { chunkLength: 4096 } },
      { event: 'Progress', data: { chunkLength: 4096 } },
    ];
    for (const event of events) {
      await act(async () => shell.updateEvent(event));
      expect(installView()).toEqual(['Downloading…', 'indeterminate']);
    }
    await act(async () => shell.updateEvent({ event: 'Finished' }));
    expect(installView()).toEqual(['Installing…', '100']);
  });

  it.each<[string, UpdaterScript, string]>([
    ['the install', { installs: [{ events: [{ event: 'Started', data: { contentLength: 10 } }, { event: 'Progress', data: { chunkLength: 5 } }], err: "the package's signature does not match its contents" }] }, "Update failed: the package's signature does not match its contents"],
    ['the restart', { relaunchError: 'The tester\'s firmware is being updated; wait until it has finished.' }, "Update failed: The tester's firmware is being updated; wait until it has finished."],
  ])('keeps the offer with the error when %s fails; it can be tried again', async (_name, script, text) => {
    const shell = await start({ commands: boot, updater: { checks: [{ ok: OFFER }], ...script } });
    await press('Install now');
    expect(within(dialog()).getByRole('alert').textContent).toBe(text);
    expect(within(dialog()).queryByRole('progressbar')).toBeNull();
    expect(buttons()).toEqual(['Later', 'Install now']);
    expect(shell.openUpdateHandles()).toEqual([1]);

    await press('Install now');
    expect(shell.updaterCalls.filter(([c]) => c === 'downloadAndInstall')).toHaveLength(2);
    expect(within(dialog()).getAllByRole('alert')).toHaveLength(1);
  });

  it('cannot be closed while installing; Later then releases the offer', async () => {
    const shell = await start({ commands: boot, updater: { checks: [{ ok: OFFER }], installs: [{ hold: true }] } });
    await press('Install now');
    fireEvent.keyDown(dialog(), { key: 'Escape' });
    fireEvent.click(within(dialog()).getByRole('button', { name: 'Later' }));
    await settle();
    expect(screen.getByRole('dialog')).toBeTruthy();
    expect(shell.updaterCalls.filter(([c]) => c === 'close')).toEqual([]);

    shell.releaseUpdater('install', { err: 'the download was stopped' });
    await settle();
    await press('Later');
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(shell.openUpdateHandles()).toEqual([]);
    // The same release may be offered again.
    await checkNow();
    expect(screen.getByRole('dialog')).toBeTruthy();
  });

  it('keeps the offer being installed when a check completes meanwhile; a replaced offer is released', async () => {
    const newer = { version: '0.1.7' };
    const shell = await start({
      commands: boot,
      updater: { checks: [{ ok: OFFER }, { ok: newer }, { ok: { version: '0.1.8' } }], installs: [{ hold: true }] },
    });
    await checkNow(); // 0.1.7 replaces 0.1.6, whose handle goes
    expect(title()).toBe('KX40B Factory 0.1.7 is available');
    expect(shell.openUpdateHandles()).toEqual([2]);

    await press('Install now');
    await checkNow(); // 0.1.8 arrives during the install: not shown, released
    expect(title()).toBe('KX40B Factory 0.1.7 is available');
    expect(shell.openUpdateHandles()).toEqual([2]);
    expect(shell.updaterCalls).toContainEqual(['close', 3]);
    expect(installView()).toEqual(['Downloading…', 'indeterminate']);
  });

  it.each([
    [false, 0],
    [true, 1],
  ])('asks the frame first: %s starts %i installs', async (answer, installs) => {
    const beforeInstall = vi.fn(async () => answer);
    const shell = await start({ commands: boot, updater: { checks: [{ ok: OFFER }] } }, true, beforeInstall);
    await press('Install now');
    expect(beforeInstall).toHaveBeenCalledTimes(1);
    expect(shell.updaterCalls.filter(([c]) => c === 'downloadAndInstall')).toHaveLength(installs);
    expect(shell.relaunched).toBe(installs);
  });
});
