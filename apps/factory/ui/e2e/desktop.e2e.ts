import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { launchBrowser, openPage, snapshot, type Browser } from './browser';
import type { Answer, Script } from './fakeShell';

const PORT = '/dev/ttyACM0';
const INFO = { port: PORT, firmware: { major: 1, minor: 2, patch: 0 }, serial_number: 'KX0042' };
const CURRENT_FIRMWARE = {
  bundled: { major: 1, minor: 2, patch: 0 },
  current: { major: 1, minor: 2, patch: 0 },
  update_available: false,
  can_self_update: true,
};
const PORTS = [
  {
    path: PORT,
    vid: 0x1fc9,
    pid: 0x82a3,
    serial_number: 'KX0042',
    manufacturer: 'NORVELIX',
    product: 'KX40B',
    interface: 0,
    is_kx40b: true,
  },
];

const connected: Answer = {
  ok: INFO,
  events: [
    ['connection-state', { state: 'connecting' }],
    ['connection-state', { state: 'connected', info: INFO }],
  ],
};

function refused(canFix: boolean): Answer {
  const message = `Permission denied (os error 13) opening ${PORT}`;
  return {
    err: { can_fix: canFix, kind: 'permission', message, path: PORT },
    events: [
      ['connection-state', { state: 'connecting' }],
      ['connection-state', { state: 'disconnected', reason: message }],
    ],
  };
}

let browser: Browser;

beforeAll(async () => {
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
});

async function open(script: Script): Promise<{ page: Page; errors: string[] }> {
  const opened = await openPage(browser, {
    shell: {
      commands: { get_connection: { ok: null }, list_ports: { ok: PORTS }, firmware_info: { ok: CURRENT_FIRMWARE }, ...script },
    },
  });
  await opened.page.getByRole('combobox').waitFor();
  return opened;
}

const chip = (page: Page, text: string) => page.locator('.MuiChip-label').getByText(text, { exact: true });
const calls = (page: Page) => page.evaluate(() => window.__fakeShell!.calls.map(([command]) => command));

describe('in the desktop shell', () => {
  it('starts on auto-detect with the listed ports and no Browser chip', async () => {
    const { page, errors } = await open({});
    expect(await page.getByRole('combobox').textContent()).toBe('Auto-detect KX40B');
    expect(await chip(page, 'Browser').count()).toBe(0);
    await page.getByRole('combobox').click();
    await page.getByRole('option', { name: `${PORT} · KX40B · KX0042` }).waitFor();
    await page.keyboard.press('Escape');
    expect(await calls(page)).toEqual(['update_check_policy', 'get_connection', 'list_ports']);
    expect(errors).toEqual([]);
    await page.close();
  });

  it('a refused port with the installer available: install, then connect again', async () => {
    const { page, errors } = await open({
      connect: [refused(true), connected],
      install_udev_rule: { hold: true },
    });
    await page.getByRole('button', { name: 'Connect', exact: true }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('Serial port access needed').waitFor();
    await dialog.getByText(`The KX40B was found on ${PORT}, but the system refused`).waitFor();
    await page.getByText(`Disconnected: Permission denied (os error 13) opening ${PORT}`).waitFor();
    await snapshot(page, 'desktop-permission-can-fix');

    await dialog.getByRole('button', { name: 'Install udev rule' }).click();
    const installing = dialog.getByRole('button', { name: 'Installing…' });
    await installing.waitFor();
    expect(await installing.isDisabled()).toBe(true);
    expect(await dialog.getByRole('button', { name: 'Close' }).isDisabled()).toBe(true);
    await page.keyboard.press('Escape');
    expect(await dialog.isVisible()).toBe(true);
    await snapshot(page, 'desktop-installing');

    await page.evaluate(() => window.__fakeShell!.release('install_udev_rule', { ok: null }));
    await page.getByText(`Connected to ${PORT} (firmware V1.2.0)`).waitFor();
    await dialog.waitFor({ state: 'detached' });
    await chip(page, 'KX40B V1.2.0').waitFor();
    expect(await chip(page, 'KX0042').count()).toBe(1);
    expect(await chip(page, 'DEMO').count()).toBe(0);
    const connects = await page.evaluate(() => window.__fakeShell!.calls.filter(([c]) => c === 'connect'));
    expect(connects).toEqual([
      ['connect', { port: null }],
      ['connect', { port: null }],
    ]);
    expect(errors).toEqual([]);
    await page.close();
  });

  it('a refused port without the installer shows the manual steps', async () => {
    const { page } = await open({ connect: refused(false) });
    await page.getByRole('button', { name: 'Connect', exact: true }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('sudo usermod -aG dialout $USER').waitFor();
    await dialog
      .getByText('sudo cp 70-kx40b.rules /etc/udev/rules.d/ && sudo udevadm control --reload && sudo udevadm trigger')
      .waitFor();
    expect(await dialog.getByRole('button', { name: 'Install udev rule' }).count()).toBe(0);
    await snapshot(page, 'desktop-permission-manual');
    await dialog.getByRole('button', { name: 'Close' }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.close();
  });

  it('a lost link warns and shows the tester disconnected', async () => {
    const { page } = await open({ connect: connected });
    await page.getByRole('combobox').click();
    await page.getByRole('option', { name: `${PORT} · KX40B · KX0042` }).click();
    await page.getByRole('button', { name: 'Connect', exact: true }).click();
    await page.getByText(`Connected to ${PORT} (firmware V1.2.0)`).waitFor();
    expect(await page.evaluate(() => window.__fakeShell!.calls.find(([c]) => c === 'connect'))).toEqual([
      'connect',
      { port: PORT },
    ]);
    await page.evaluate((reason) => {
      window.__fakeShell!.emit('connection-state', { state: 'disconnected', reason });
    }, 'read failed: device disconnected');
    await page.getByText('Disconnected: read failed: device disconnected').waitFor();
    await chip(page, 'Disconnected').waitFor();
    expect(await page.getByRole('button', { name: 'Connect', exact: true }).isEnabled()).toBe(true);
    await snapshot(page, 'desktop-link-lost');
    await page.close();
  });

  it('a failed connect that is not a permission problem is named', async () => {
    const { page } = await open({
      connect: {
        err: { can_fix: false, kind: 'not_found', message: 'no KX40B tester found' },
        events: [['connection-state', { state: 'disconnected', reason: 'no KX40B tester found' }]],
      },
    });
    await page.getByRole('button', { name: 'Connect', exact: true }).click();
    await page.getByText('Connect: no KX40B tester found').waitFor();
    expect(await page.getByRole('dialog').count()).toBe(0);
    await snapshot(page, 'desktop-connect-failed');
    await page.close();
  });

  it('closes the window when the window manager asks', async () => {
    const { page } = await open({});
    await page.waitForFunction(() => {
      window.__fakeShell!.emit('shell://close-requested', null);
      return window.__fakeShell!.closed > 0;
    });
    await page.close();
  });
});
