// The program's own update in the built UI, with the scripted shell's updater.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchBrowser, openPage, snapshot, type Browser } from './browser';
import type { ShellSetup } from './fakeShell';

let browser: Browser;

beforeAll(async () => {
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
});

const open = (shell: ShellSetup | null) => openPage(browser, { shell });

const NOTES = '## Changes\n- feature: faster scan\n  continued here\n* fix: crash on exit\n- <img src=x onerror="window.__injected = 1">';

describe('application update', () => {
  it('offers a newer release at start and installs it with progress, then restarts', async () => {
    const { page, errors } = await open({
      commands: { update_check_policy: { ok: 'boot' }, get_connection: { ok: null }, list_ports: { ok: [] } },
      updater: {
        checks: [{ ok: { version: '0.1.6', date: '2025-03-01T08:00:00Z', body: NOTES } }],
        installs: [{ hold: true }],
      },
    });
    const dialog = page.getByRole('dialog');
    await dialog.getByText('KX40B Factory 0.1.6 is available').waitFor();
    expect(await dialog.locator('li').allTextContents()).toEqual([
      'New:faster scan continued here',
      'Fixed:crash on exit',
      '<img src=x onerror="window.__injected = 1">',
    ]);
    expect(await dialog.locator('img').count()).toBe(0);
    await snapshot(page, 'update-offered');

    await dialog.getByRole('button', { name: 'Install now' }).click();
    await dialog.getByText('Downloading…', { exact: true }).waitFor();
    await page.evaluate(() => {
      window.__fakeShell!.updateEvent({ event: 'Started', data: { contentLength: 1000 } });
      window.__fakeShell!.updateEvent({ event: 'Progress', data: { chunkLength: 333 } });
    });
    await dialog.getByText('Downloading… 33%').waitFor();
    expect(await dialog.getByRole('button', { name: 'Later' }).isDisabled()).toBe(true);
    await page.keyboard.press('Escape');
    expect(await dialog.isVisible()).toBe(true);
    await snapshot(page, 'update-downloading');

    await page.evaluate(() =>
      window.__fakeShell!.releaseUpdater('install', {
        events: [{ event: 'Progress', data: { chunkLength: 667 } }, { event: 'Finished' }],
      }),
    );
    await page.waitForFunction(() => window.__fakeShell!.relaunched === 1);
    expect(await dialog.getByText('Installing…').count()).toBeGreaterThan(0);
    expect(await page.evaluate(() => (window as { __injected?: number }).__injected)).toBeUndefined();
    expect(errors).toEqual([]);
    await page.close();
  });

  it('in a browser makes no check at start, and a manual check says why it cannot', async () => {
    const { page, errors } = await open(null);
    await page.getByRole('button', { name: 'Help', exact: true }).click();
    await page.getByRole('menuitem', { name: 'Check for updates…' }).click();
    await page.getByText('Could not check for updates: the desktop shell is not available').waitFor();
    expect(await page.getByRole('dialog').count()).toBe(0);
    expect(errors).toEqual([]);
    await page.close();
  });
});
