// A first-time operator: the welcome dialog, then the guided tour over the live UI with the demo
// device, through a passing keypad to the end. A picture of each step is kept.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { launchBrowser, openPage, snapshot, type Browser } from './browser';

let browser: Browser;

beforeAll(async () => {
  browser = await launchBrowser({ welcomed: false });
});

afterAll(async () => {
  await browser?.close();
});

const card = (page: Page) => page.getByRole('dialog').filter({ hasText: /^Step \d+ \/ 10/ });
const stepTitle = async (page: Page) => (await card(page).locator('.MuiTypography-overline').textContent()) ?? '';

async function atStep(page: Page, n: number, title: string) {
  await card(page).getByText(`Step ${n} / 10`, { exact: true }).waitFor();
  await card(page).getByText(title, { exact: true }).waitFor();
  await snapshot(page, `tour-step-${String(n).padStart(2, '0')}`);
}

describe('welcome and tour', () => {
  it('walks from the welcome dialog through a demo series to the end', async () => {
    const { page, errors } = await openPage(browser, { timeout: 8000 });

    const welcome = page.getByRole('dialog').filter({ hasText: 'Welcome to KX40B Factory' });
    await welcome.waitFor();
    await snapshot(page, 'tour-welcome');
    await welcome.getByRole('button', { name: 'Take the tour with the demo keypad' }).click();
    await welcome.waitFor({ state: 'detached' });

    await atStep(page, 1, 'The tester');
    expect(await card(page).textContent()).toContain('You are connected to the demo device');
    // The sample offer counts as made: it never covers the tour.
    expect(await page.getByText('Load the sample project?').count()).toBe(0);
    const next = () => card(page).getByRole('button', { name: 'Next', exact: true }).click();
    await next();
    await atStep(page, 2, 'The membrane');
    expect(await page.getByRole('tab', { name: 'Project' }).getAttribute('aria-selected')).toBe('true');
    await next();
    await atStep(page, 3, 'Names and contacts');
    await next();
    await atStep(page, 4, 'Discovery');
    expect(await page.getByRole('tab', { name: 'Discovery' }).getAttribute('aria-selected')).toBe('true');
    await next();

    // The series steps wait for the operator and move on by themselves.
    await atStep(page, 5, 'Testing a series');
    await card(page).getByText('Click “Start series”').waitFor();
    await page.locator('[data-tour="start-series"]').click();
    await atStep(page, 6, 'Insert a keypad');
    await page.locator('[data-tour="demo-insert"]').click();
    await atStep(page, 7, 'Press every key');
    const keys = page.locator('[data-tour="demo-keys"] button');
    for (const key of await keys.all()) {
      await key.click();
      await key.and(page.locator('.MuiButton-outlined')).waitFor();
    }
    await atStep(page, 8, 'The verdict');
    expect(await card(page).textContent()).toContain('PASS — the tester beeped OK.');
    await next();
    await atStep(page, 9, 'Seeing a FAIL');
    await next();
    await atStep(page, 10, 'That’s it');
    expect(await stepTitle(page)).toBe('Step 10 / 10');
    await card(page).getByRole('button', { name: 'Finish' }).click();
    await card(page).waitFor({ state: 'detached' });

    expect(await page.evaluate(() => localStorage.getItem('factory-onboarding'))).toBe('done');
    // Onboarding is done: a reload opens no welcome.
    await page.reload();
    await page.getByRole('tab', { name: 'Project' }).waitFor();
    expect(await page.getByText('Welcome to KX40B Factory').count()).toBe(0);
    expect(errors).toEqual([]);
    await page.close();
  });
});
