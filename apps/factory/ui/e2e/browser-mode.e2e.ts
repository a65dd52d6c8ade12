import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { launchBrowser, openPage, snapshot, type Browser } from './browser';

let browser: Browser;
let page: Page;
let errors: string[];

beforeAll(async () => {
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
});

beforeEach(async () => {
  ({ page, errors } = await openPage(browser));
});

const chip = (text: string) => page.locator('.MuiChip-label').getByText(text, { exact: true });
// The live connector of the Test tab.
const preview = () => page.locator('[role="tabpanel"]:not([hidden])').getByRole('img', { name: 'DB25 connector' });
const pinState = (i: number) => preview().locator(`[data-pin="${i}"]`).getAttribute('data-state');

describe('in a plain browser', () => {
  it('offers the demo device only', async () => {
    await chip('Browser').waitFor();
    expect(await page.getByRole('combobox').textContent()).toBe('Demo device (no hardware)');
    expect(await chip('Disconnected').count()).toBe(1);
    expect(await page.evaluate(() => 'isDesktop' in window || window.__SHELL__ !== undefined)).toBe(false);
    await chip('Browser').hover();
    await page.getByRole('tooltip').getByText('Running in a browser: only the demo device is available').waitFor();
    await snapshot(page, 'browser-start');
    expect(errors).toEqual([]);
  });

  it('connects the demo device; the live connector shows the reference scan', async () => {
    await page.getByRole('button', { name: 'Connect', exact: true }).click();
    await page.getByText('Connected to the demo device').waitFor();
    // An empty project on the demo brings the sample-project offer; this test stays empty.
    await page.getByRole('button', { name: 'Start empty' }).click();
    await chip('KX40B V1.1.0').waitFor();
    const statusChip = (text: string) => page.locator('[data-tour="status-bar"] .MuiChip-label').getByText(text, { exact: true });
    expect(await statusChip('DEMO').count()).toBe(2); // the demo chip and the port
    expect(await chip('DEMO0001').count()).toBe(1);
    await snapshot(page, 'browser-demo-connected');

    // The reference scan of the Project tab; the Test tab's live connector shows what it read.
    await page.getByRole('button', { name: 'Insert keypad' }).click();
    await page.getByRole('button', { name: 'Scan static reference' }).click();
    await page.getByText(/^Static reference updated: \d+ pair\(s\)$/).waitFor();
    await page.getByRole('tab', { name: 'Test' }).click();
    await preview().locator('[data-pin="0"][data-state="LED_A"]').waitFor();
    expect(await Promise.all([0, 1, 20, 21, 22, 23, 5].map(pinState))).toEqual([
      'LED_A',
      'LED_C',
      'SHORT',
      'SHORT',
      'LED_A',
      'LED_C',
      'NOT_CONNECTED',
    ]);
    await snapshot(page, 'browser-static-scan');

    await page.getByRole('button', { name: 'Disconnect' }).click();
    await chip('Disconnected').waitFor();
    expect(errors).toEqual([]);
  });
});
