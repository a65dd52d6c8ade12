// Discovery on the demo device: a project whose keys are placed but not mapped learns its static
// reference and its key contacts from the demo keypad, then a series passes with them. The live
// connector beside the key list keeps its shape at every window size.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { launchBrowser, openPage, snapshot, WINDOW_SIZES, type Browser } from './browser';
import { inView, wholly } from './measure';

const FILE = '/home/op/projects/three-keys.json';

// Three keys of the demo's 4 × 3 matrix, placed but unmapped, and its power LED on pins 1-2.
const FIXTURE = {
  schemaVersion: 1,
  meta: {
    name: 'Three keys',
    client: 'ACME',
    operator: 'Op',
    lot: 'L-7',
    notes: '',
    createdAt: '2026-01-01T00:00:00.000Z',
    updatedAt: '2026-01-01T00:00:00.000Z',
  },
  config: { sensitivity: 64, buzzer: 100, capacitive: false, dutTimeoutS: 30, detectAutoSkipMs: 2000 },
  image: null,
  markers: [
    { id: 'k1', kind: 'button', name: '1', x: 0.2, y: 0.3, contact: null },
    { id: 'k2', kind: 'button', name: '2', x: 0.5, y: 0.3, contact: null },
    { id: 'k3', kind: 'button', name: '3', x: 0.8, y: 0.3, contact: null },
    { id: 'pwr', kind: 'led', name: 'PWR', x: 0.5, y: 0.8, contact: { kind: 'led', pin_a: 0, pin_b: 1 } },
  ],
  reference: { static: [] },
};

let browser: Browser;

beforeAll(async () => {
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
});

async function open(): Promise<{ page: Page; errors: string[] }> {
  const opened = await openPage(browser, {
    timeout: 8000,
    shell: {
      commands: { get_connection: { ok: null }, list_ports: { ok: [] } },
      files: { [FILE]: JSON.stringify(FIXTURE, null, 2) },
      dialogs: { open: [FILE] },
    },
  });
  await opened.page.getByRole('combobox').waitFor();
  return opened;
}

/** Opens the project file through the File menu. */
async function openProject(page: Page): Promise<void> {
  await page.getByRole('button', { name: 'File', exact: true }).click();
  await page.getByRole('menuitem', { name: 'Open project…' }).click();
  await page.getByText(`Opened ${FILE}`).waitFor();
}

async function connectDemo(page: Page): Promise<void> {
  await page.getByRole('combobox').click();
  await page.getByRole('option', { name: 'Demo device (no hardware)' }).click();
  await page.getByRole('button', { name: 'Connect', exact: true }).click();
  await page.getByText('Connected to the demo device').waitFor();
}

describe('discovery on the demo device', () => {
  it('learns the keys of a project, then a series passes with them', async () => {
    const { page, errors } = await open();
    await openProject(page);
    await connectDemo(page);

    const panel = page.getByRole('complementary', { name: 'Demo keypad' });
    const demoKey = (label: string) => panel.locator('[data-tour="demo-keys"]').getByRole('button', { name: label, exact: true });
    const press = async (label: string) => {
      await demoKey(label).click();
      // Released 150 ms later; wait for it so that every press is a press and a release.
      await demoKey(label).and(page.locator('.MuiButton-outlined')).waitFor();
    };
    const status = page.getByTestId('discovery-status');
    const keyChip = (markerId: string) => page.locator(`[data-key-row="${markerId}"] .MuiChip-label`);

    await panel.getByRole('button', { name: 'Insert keypad' }).click();
    await page.getByRole('tab', { name: 'Discovery' }).click();
    expect(await keyChip('k1').textContent()).toBe('unmapped');
    await page.getByRole('button', { name: 'Start discovery' }).click();
    await status.getByText('Press key “1” on the keypad').waitFor();
    expect(await page.getByText('1 / 3', { exact: true }).count()).toBe(1);
    await press('1');
    await status.getByText('Press key “2” on the keypad').waitFor();
    expect(await keyChip('k1').textContent()).toBe('3-7');
    await snapshot(page, 'discovery-second-key');

    // Key 1 again while 2 is asked for: the operator keeps it where it is and presses 2.
    // The dialog is modal: the panel behind it is hidden from the accessibility tree until it closes.
    await demoKey('1').click();
    const conflict = page.getByRole('dialog', { name: 'Key already mapped' });
    await conflict.getByText('Contact 3-7 is already assigned to “1”. Move it to “2”?').waitFor();
    await snapshot(page, 'discovery-conflict');
    await conflict.getByRole('button', { name: 'Keep, press another key' }).click();
    await conflict.waitFor({ state: 'detached' });
    await press('2');
    await status.getByText('Press key “3” on the keypad').waitFor();
    await press('3');
    await status.getByText('Discovery finished. Check the mapping in the list, then save the project.').waitFor();
    expect(await Promise.all(['k1', 'k2', 'k3'].map((id) => keyChip(id).textContent()))).toEqual(['3-7', '3-8', '3-9']);
    await snapshot(page, 'discovery-done');

    // The learnt reference and contacts are what the series tests against.
    await page.getByRole('tab', { name: 'Test' }).click();
    await page.getByRole('button', { name: 'Start series' }).click();
    await page.getByText('Press every key').waitFor();
    for (const label of ['3', '1', '2']) await press(label);
    const verdict = page.getByTestId('last-verdict');
    await verdict.getByText('PASS', { exact: true }).waitFor();
    await panel.getByText('Beep: OK').waitFor();
    await snapshot(page, 'discovery-series-pass');
    expect(errors).toEqual([]);
    await page.close();
  });
});

/** The connector's box, the width its card gives it, and whether it shows whole once scrolled to. */
async function measureConnector(page: Page) {
  const connector = page.locator('#work-tabpanel-discovery').getByRole('img', { name: 'DB25 connector' });
  await connector.scrollIntoViewIfNeeded();
  const { box } = await inView(connector);
  const available = await connector.evaluate((svg) => {
    const parent = svg.parentElement!;
    const style = getComputedStyle(parent);
    return parent.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
  });
  return { width: box.width, height: box.height, available, whole: wholly(await inView(connector)) };
}

describe('the live connector of the Discovery tab', () => {
  for (const size of WINDOW_SIZES) {
    it(`keeps the ratio 560:128 at the width of its card at ${size.width} × ${size.height}, before and during a run`, async () => {
      // The sample project: twelve keys, a list longer than the column at the smaller sizes.
      const { page, errors } = await openPage(browser, { timeout: 8000 });
      await page.setViewportSize(size);
      await page.getByRole('button', { name: 'Connect', exact: true }).click();
      const offer = page.getByRole('dialog', { name: 'Load the sample project?' });
      await offer.getByRole('button', { name: 'Load sample' }).click();
      await offer.waitFor({ state: 'detached' });
      await page.getByRole('complementary', { name: 'Demo keypad' }).getByRole('button', { name: 'Insert keypad' }).click();
      await page.getByRole('tab', { name: 'Discovery' }).click();

      const check = async (moment: string) => {
        const seen = await measureConnector(page);
        console.log(
          `DB25 connector at ${size.width}x${size.height}, ${moment}: ${seen.width.toFixed(1)} x ${seen.height.toFixed(1)} px, ${seen.available} px available`,
        );
        expect.soft(seen.width, moment).toBeCloseTo(seen.available, 0);
        expect.soft(seen.width / seen.height, moment).toBeCloseTo(560 / 128, 1);
        expect.soft(seen.whole, moment).toBe(true);
        return seen;
      };
      const before = await check('before the run');
      await page.getByRole('button', { name: 'Start discovery' }).click();
      await page.getByTestId('discovery-status').getByText('Press key “K1” on the keypad').waitFor();
      const during = await check('during the run');
      expect(during.width).toBeCloseTo(before.width, 0);
      await snapshot(page, `discovery-connector-${size.width}x${size.height}`);
      expect(errors).toEqual([]);
      await page.close();
    });
  }
});
