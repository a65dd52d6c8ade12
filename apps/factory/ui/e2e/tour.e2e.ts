// A first-time operator: the welcome dialog, then the guided tour over the live UI with the demo
// device, through a passing keypad to the end. A picture of each step is kept.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { launchBrowser, openPage, snapshot, type Browser } from './browser';
import { dimmedAt, inView, onTop, overlap, rectOf } from './measure';

let browser: Browser;

// A fresh profile for each run: the welcome dialog shows only before onboarding is done.
beforeEach(async () => {
  browser = await launchBrowser({ welcomed: false });
});

afterEach(async () => {
  await browser?.close();
});

const card = (page: Page) => page.getByRole('dialog').filter({ hasText: /^Step \d+ \/ 10/ });
const stepTitle = async (page: Page) => (await card(page).locator('.MuiTypography-overline').textContent()) ?? '';

/**
 * The window is dimmed all round the spotlight, in the corners beside its rounded ring too, and
 * not inside it.
 */
async function spotlightDimsAllRound(page: Page) {
  const ring = await rectOf(page.getByTestId('tour-spotlight'));
  const right = ring.left + ring.width;
  const bottom = ring.top + ring.height;
  const corners = [
    { x: ring.left + 1, y: ring.top + 1 },
    { x: right - 1, y: ring.top + 1 },
    { x: ring.left + 1, y: bottom - 1 },
    { x: right - 1, y: bottom - 1 },
  ];
  const inside = [
    { x: ring.left + ring.width / 2, y: ring.top + ring.height / 2 },
    { x: ring.left + ring.width / 2, y: ring.top + 1 },
    { x: ring.left + 1, y: ring.top + ring.height / 2 },
  ];
  expect(await dimmedAt(page, corners)).toEqual([true, true, true, true]);
  expect(await dimmedAt(page, inside)).toEqual([false, false, false]);
}

async function atStepNamed(page: Page, n: number, title: string, name: string) {
  await card(page).getByText(`Step ${n} / 10`, { exact: true }).waitFor();
  await card(page).getByText(title, { exact: true }).waitFor();
  await snapshot(page, `${name}-step-${String(n).padStart(2, '0')}`);
}

describe('welcome and tour', () => {
  // The default window, and the smallest the program allows.
  it.each([
    [1280, 800, 'tour'],
    [1100, 700, 'tour-1100x700'],
  ])('walks from the welcome dialog through a demo series to the end at %i × %i', { timeout: 90_000 }, async (width, height, name) => {
    const { page, errors } = await openPage(browser, { timeout: 8000 });
    await page.setViewportSize({ width, height });
    const atStep = (n: number, title: string) => atStepNamed(page, n, title, name);

    const welcome = page.getByRole('dialog').filter({ hasText: 'Welcome to KX40B Factory' });
    await welcome.waitFor();
    await snapshot(page, `${name}-welcome`);
    await welcome.getByRole('button', { name: 'Take the tour with the demo keypad' }).click();
    await welcome.waitFor({ state: 'detached' });

    await atStep(1, 'The tester');
    expect(await card(page).textContent()).toContain('You are connected to the demo device');
    // The sample offer counts as made: it never covers the tour.
    expect(await page.getByText('Load the sample project?').count()).toBe(0);
    const next = () => card(page).getByRole('button', { name: 'Next', exact: true }).click();
    await next();
    await atStep(2, 'The membrane');
    await spotlightDimsAllRound(page);
    expect(await page.getByRole('tab', { name: 'Project' }).getAttribute('aria-selected')).toBe('true');
    await next();
    await atStep(3, 'Names and contacts');
    await next();
    await atStep(4, 'Discovery');
    expect(await page.getByRole('tab', { name: 'Discovery' }).getAttribute('aria-selected')).toBe('true');
    await next();

    // The series steps wait for the operator and move on by themselves.
    await atStep(5, 'Testing a series');
    await card(page).getByText('Click “Start series”').waitFor();
    await page.locator('[data-tour="start-series"]').click();
    await atStep(6, 'Insert a keypad');
    await page.locator('[data-tour="demo-insert"]').click();
    await atStep(7, 'Press every key');
    const keys = page.locator('[data-tour="demo-keys"] button');
    for (const key of await keys.all()) {
      await key.click();
      await key.and(page.locator('.MuiButton-outlined')).waitFor();
    }
    await atStep(8, 'The verdict');
    expect(await card(page).textContent()).toContain('PASS — the tester beeped OK.');
    // The step speaks of the verdict: it is wholly in view, lit, and not under the card.
    await spotlightDimsAllRound(page);
    const verdict = page.getByTestId('last-verdict');
    const seen = await inView(verdict);
    expect(seen.shown.height).toBeCloseTo(seen.box.height, 0);
    expect(overlap(seen.box, await rectOf(card(page)))).toBe(false);
    const middle = { x: seen.box.left + seen.box.width / 2, y: seen.box.top + seen.box.height / 2 };
    expect(await dimmedAt(page, [middle])).toEqual([false]);
    await next();
    await atStep(9, 'Seeing a FAIL');
    await next();
    await atStep(10, 'That’s it');
    expect(await stepTitle(page)).toBe('Step 10 / 10');
    // The card stays above the page, but the menus it speaks of open above it and can be used.
    expect(await onTop(card(page))).toBe(true);
    await page.getByRole('button', { name: 'File', exact: true }).click();
    for (const item of await page.getByRole('menuitem').all()) expect(await onTop(item)).toBe(true);
    await page.getByRole('menuitem', { name: 'Export results as CSV…' }).click();
    await page.getByText('Exporting files is only available in the desktop app').waitFor();
    await page.getByRole('button', { name: 'Help', exact: true }).click();
    const tourItem = page.getByRole('menuitem', { name: 'Welcome tour…' });
    await tourItem.waitFor();
    for (const item of await page.getByRole('menuitem').all()) expect(await onTop(item)).toBe(true);
    await snapshot(page, `${name}-help-menu-over-card`);
    // Escape closes the menu, not the tour.
    await page.keyboard.press('Escape');
    await tourItem.waitFor({ state: 'detached' });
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
