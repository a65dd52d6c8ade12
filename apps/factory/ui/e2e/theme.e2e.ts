// The colour mode survives a reload; a picture of every tab in both modes is kept.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchBrowser, openPage, snapshot, type Browser } from './browser';

let browser: Browser;

beforeAll(async () => {
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
});

const TABS = ['Project', 'Discovery', 'Test', 'Settings'] as const;

describe('colour mode', () => {
  it('the theme toggle survives a reload', async () => {
    const { page, errors } = await openPage(browser, { timeout: 8000 });
    const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);

    await page.getByRole('button', { name: 'Switch to dark mode' }).waitFor();
    expect(await background()).toBe('rgb(244, 245, 247)');
    for (const tab of TABS) {
      await page.getByRole('tab', { name: tab }).click();
      await snapshot(page, `tab-${tab.toLowerCase()}-light`);
    }

    await page.getByRole('button', { name: 'Switch to dark mode' }).click();
    await page.getByRole('button', { name: 'Switch to light mode' }).waitFor();
    expect(await background()).toBe('rgb(20, 24, 28)');
    await page.reload();
    await page.getByRole('button', { name: 'Switch to light mode' }).waitFor();
    expect(await background()).toBe('rgb(20, 24, 28)');
    expect(await page.evaluate(() => localStorage.getItem('theme-mode'))).toBe('dark');
    for (const tab of TABS) {
      await page.getByRole('tab', { name: tab }).click();
      await snapshot(page, `tab-${tab.toLowerCase()}-dark`);
    }
    expect(errors).toEqual([]);
    await page.close();
  });
});
