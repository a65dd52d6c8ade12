// The Project and Test tabs in the desktop shell (scripted: files in memory, dialog answers) with
// the demo tester: dragging a marker on the membrane picture, and a whole series over a project
// file with its live CSV log and its export checked byte for byte.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { launchBrowser, openPage, snapshot, type Browser } from './browser';
import type { ShellSetup } from './fakeShell';
import { FIXTURE, ICON } from './fixtures';

const PICTURE = '/home/op/membrane.png';
const PROJECT = '/home/op/fixture.json';
const LIVE = '/home/op/out/live.csv';
const EXPORT = '/home/op/out/export.csv';
// Every date of the series reads this instant: the files are known to the byte.
const NOW = new Date('2025-03-04T08:15:00.000Z');

let browser: Browser;

beforeAll(async () => {
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
});

async function open(setup: ShellSetup, fixedTime?: Date): Promise<{ page: Page; errors: string[] }> {
  const opened = await openPage(browser, {
    timeout: 5000,
    fixedTime,
    shell: { ...setup, commands: { get_connection: { ok: null }, list_ports: { ok: [] }, ...setup.commands } },
  });
  await opened.page.getByRole('combobox').waitFor();
  return opened;
}

const button = (page: Page, name: string) => page.getByRole('button', { name, exact: true });

/** Opens the project file through the File menu. */
async function openProject(page: Page): Promise<void> {
  await button(page, 'File').click();
  await page.getByRole('menuitem', { name: 'Open project…' }).click();
}

async function centre(page: Page, selector: string): Promise<{ x: number; y: number }> {
  const box = await page.locator(selector).boundingBox();
  if (!box) throw new Error(`${selector} is not on screen`);
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

describe('the marker canvas', () => {
  it('a 2 px drag moves nothing, a 3 px drag moves the marker with the pointer', async () => {
    const { page, errors } = await open({
      files: { [PICTURE]: { base64: ICON.toString('base64') } },
      dialogs: { open: [PICTURE] },
    });
    await page.getByRole('button', { name: 'Load image…' }).first().click();
    await button(page, 'Replace image…').waitFor();
    await button(page, 'Add key').click();
    const canvas = page.locator('#work-tabpanel-project').getByTestId('marker-canvas');
    await canvas.scrollIntoViewIfNeeded();
    await canvas.click();
    const marker = '#work-tabpanel-project [data-marker]';
    await page.locator(marker).waitFor();
    await button(page, 'Select / move').click();

    const start = await centre(page, marker);
    await page.mouse.move(start.x, start.y);
    await page.mouse.down();
    await page.mouse.move(start.x + 2, start.y);
    await page.mouse.move(start.x + 1, start.y + 1.5);
    await page.mouse.up();
    expect(await centre(page, marker)).toEqual(start);
    await page.waitForFunction(() => document.querySelector('#work-tabpanel-project [data-marker]')?.getAttribute('data-selected') === 'true');

    await page.mouse.move(start.x, start.y);
    await page.mouse.down();
    await page.mouse.move(start.x + 3, start.y);
    const moved = await centre(page, marker);
    expect(moved.x).toBeCloseTo(start.x + 3, 0);
    expect(moved.y).toBeCloseTo(start.y, 0);
    // It follows the pointer from then on, also outside the marker (the pointer is captured).
    await page.mouse.move(start.x + 40, start.y + 20);
    const followed = await centre(page, marker);
    expect(followed.x).toBeCloseTo(start.x + 40, 0);
    expect(followed.y).toBeCloseTo(start.y + 20, 0);
    await page.mouse.up();
    await page.mouse.move(start.x + 80, start.y);
    expect(await centre(page, marker)).toEqual(followed);
    await snapshot(page, 'tabs-marker-dragged');
    expect(errors).toEqual([]);
    await page.close();
  });
});

const two = (n: number) => String(n).padStart(2, '0');
// The files use the PC's local time; the browser runs in the same time zone as this test.
const DAY = `${NOW.getFullYear()}-${two(NOW.getMonth() + 1)}-${two(NOW.getDate())}`;
const TIME = `${two(NOW.getHours())}:${two(NOW.getMinutes())}:${two(NOW.getSeconds())}`;
const SERIES_CSV =
  'Project;Fixture keypad\r\n' +
  'Client;ACME\r\n' +
  'Operator;Op\r\n' +
  'Lot;L-1\r\n' +
  `Started;${DAY} ${TIME}\r\n` +
  'Mode;DEMO\r\n' +
  '\r\n' +
  'Index;Date;Time;Serial;Status;Failures;Duration ms\r\n' +
  `1;${DAY};${TIME};"A;7";PASS;;0\r\n` +
  `2;${DAY};${TIME};;FAIL;key K2: not pressed;0\r\n`;

describe('a series on the demo tester', () => {
  it('one PASS and one FAIL, logged live and exported', async () => {
    const { page, errors } = await open(
      {
        files: { [PROJECT]: `${JSON.stringify(FIXTURE, null, 2)}\n` },
        dirs: ['/home/op/out'],
        dialogs: { open: [PROJECT], save: [LIVE, EXPORT] },
      },
      NOW,
    );
    await openProject(page);
    await page.getByText(`Opened ${PROJECT}`).waitFor();
    await page.getByRole('combobox').click();
    await page.getByRole('option', { name: 'Demo device (no hardware)' }).click();
    await button(page, 'Connect').click();
    await page.getByText('Connected to the demo device').waitFor();

    const panel = page.getByRole('complementary', { name: 'Demo keypad' });
    const status = page.getByTestId('series-status');
    const lastVerdict = page.getByTestId('last-verdict');
    const testTab = page.locator('#work-tabpanel-test');
    await page.getByRole('tab', { name: 'Test' }).click();
    await button(page, 'Start with live CSV…').click();
    await status.getByText('Insert the next keypad').waitFor();
    await page.getByLabel('Serial of this keypad (optional)').fill('A;7');

    // First keypad: both keys pressed.
    await panel.getByRole('button', { name: 'Insert keypad' }).click();
    await status.getByText('Press every key').waitFor();
    for (const key of ['K1', 'K2']) await panel.getByRole('button', { name: key, exact: true }).click();
    await lastVerdict.getByText('PASS', { exact: true }).waitFor();
    await status.getByText('Remove the keypad').waitFor();
    expect(await testTab.locator('[data-marker="k2"]').getAttribute('data-status')).toBe('ok');

    // Second keypad: K2 never pressed, the operator moves on.
    await panel.getByRole('button', { name: 'Remove' }).click();
    await status.getByText('Insert the next keypad').waitFor();
    await panel.getByRole('button', { name: 'Insert keypad' }).click();
    await status.getByText('Press every key').waitFor();
    await panel.getByRole('button', { name: 'K1', exact: true }).click();
    await page.getByTestId('key-count').getByText('1 / 2 keys').waitFor();
    await button(page, 'Next keypad').click();
    await lastVerdict.getByText('FAIL', { exact: true }).waitFor();
    expect(await lastVerdict.textContent()).toBe('FAIL' + 'key K2: not pressed' + '0 ms');
    expect(await testTab.locator('[data-marker="k2"]').getAttribute('data-status')).toBe('fail');
    expect(await page.locator('[data-figure="Yield"]').textContent()).toBe('50%');

    await button(page, 'End series').click();
    await page.getByText('STOPPED', { exact: true }).waitFor();
    const rows = page.getByRole('table', { name: 'Results' }).getByRole('row');
    expect(await rows.count()).toBe(3);
    await snapshot(page, 'tabs-series-ended');

    await button(page, 'Export CSV').click();
    await page.getByText(`Results exported to ${EXPORT}`).waitFor();
    const files = await page.evaluate(
      ([live, exported]) => [window.__fakeShell!.readText(live!), window.__fakeShell!.readText(exported!)],
      [LIVE, EXPORT],
    );
    expect(files).toEqual([SERIES_CSV, SERIES_CSV]);
    const saves = await page.evaluate(() => window.__fakeShell!.dialogCalls.filter((c) => c.kind === 'save'));
    expect(saves.map((c) => (c.options as { title: string }).title)).toEqual([
      'Live CSV log for this series',
      'Export session results',
    ]);
    expect(errors).toEqual([]);
    await page.close();
  });
});
