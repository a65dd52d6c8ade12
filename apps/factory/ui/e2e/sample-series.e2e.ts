// The first run without hardware: the demo device, the sample project it offers, and a series
// through the demo keypad panel, one good keypad and one with an LED missing.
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
  ({ page, errors } = await openPage(browser, { timeout: 5000 }));
});

const panel = () => page.getByRole('complementary', { name: 'Demo keypad' });
const lastVerdict = () => page.getByTestId('last-verdict');

async function pressEveryKey(labels: string[]) {
  const keys = panel().locator('[data-tour="demo-keys"]');
  for (const label of labels) {
    const key = keys.getByRole('button', { name: label, exact: true });
    await key.click();
    // Each tap is released 150 ms later; wait for that, so every key is pressed and let go.
    await key.and(page.locator('.MuiButton-outlined')).waitFor();
  }
}

describe('the sample project on the demo device', () => {
  it('passes a good keypad and fails one whose PWR LED is missing', async () => {
    await page.getByRole('button', { name: 'Connect', exact: true }).click();
    const offer = page.getByRole('dialog', { name: 'Load the sample project?' });
    await offer.waitFor();
    await offer.getByRole('button', { name: 'Load sample' }).click();
    await offer.waitFor({ state: 'detached' });

    // The panel is wired like the sample: twelve keys, K1 on connector pins 7 and 3.
    const labels = await panel().locator('[data-tour="demo-keys"] button').allTextContents();
    expect(labels).toEqual(['K1', 'K2', 'K3', 'K4', 'K5', 'K6', 'K7', 'K8', 'K9', 'K*', 'K0', 'K#']);
    // Not inserted yet, so the key is disabled: its tooltip comes from the span around it.
    await panel().getByRole('button', { name: 'K1', exact: true }).locator('..').hover();
    expect(await page.getByRole('tooltip').textContent()).toBe('7-3');

    await page.getByRole('tab', { name: 'Test' }).click();
    await page.getByRole('button', { name: 'Start series' }).click();
    await page.getByText('Insert the next keypad').waitFor();
    await panel().getByRole('button', { name: 'Insert keypad' }).click();
    await page.getByText('Press every key').waitFor();
    await pressEveryKey(labels);
    await lastVerdict().getByText('PASS', { exact: true }).waitFor();
    await panel().getByText('Beep: OK').waitFor();
    await snapshot(page, 'sample-series-pass');

    // The next keypad lacks its first LED: the static check fails it and names the LED.
    await panel().getByRole('button', { name: 'Remove' }).click();
    await page.getByText('Insert the next keypad').waitFor();
    await panel().getByRole('switch', { name: 'LED missing' }).check();
    await panel().getByRole('button', { name: 'Insert keypad' }).click();
    await lastVerdict().getByText('FAIL', { exact: true }).waitFor();
    expect(await lastVerdict().textContent()).toContain('LED PWR');
    expect(await lastVerdict().textContent()).not.toContain('ERR');
    await panel().getByText('Beep: ERROR').waitFor();
    await snapshot(page, 'sample-series-led-missing');
    expect(errors).toEqual([]);
  });
});
