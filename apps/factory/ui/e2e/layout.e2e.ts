// The layout at the window sizes the program allows (1100 × 700 the smallest, 1400 × 900 the
// default), with and without the demo keypad panel beside the tabs: boxes are measured, in view
// or not, clipped or not, their widths; nothing is compared by pixels.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { launchBrowser, openPage, snapshot, WINDOW_SIZES, type Browser } from './browser';
import { DEMO_STATIC, FIXTURE, pair } from './fixtures';
import { inView, overlap, rectOf, textLines, wholly } from './measure';

const PROJECT = '/home/op/fixture.json';
const PORT = '/dev/ttyACM0';
const INFO = { port: PORT, firmware: { major: 1, minor: 2, patch: 0 }, serial_number: 'KX0042' };
const FIRMWARE = { bundled: INFO.firmware, current: INFO.firmware, update_available: false, can_self_update: true };

/**
 * What a keypad with the demo's three faults reports: the PWR LED missing, an extra short on
 * 24-25 and K1 stuck down; its verdict lists three failures, one line of about 660 px.
 */
const FAULTY = [DEMO_STATIC[1], DEMO_STATIC[2], pair(23, 24, 'SHORT'), pair(2, 6, 'SHORT')];
const FAILURES = 'LED PWR: missing 1-2 LED_A/LED_C; unexpected 24-25 SHORT/SHORT; unexpected 3-7 SHORT/SHORT';

const SIZES = [...WINDOW_SIZES].reverse();

let browser: Browser;

beforeAll(async () => {
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
});

const button = (page: Page, name: string) => page.getByRole('button', { name, exact: true });
const demoPanel = (page: Page) => page.getByRole('complementary', { name: 'Demo keypad' });

/**
 * The fixture project opened in the desktop shell, at the given window size, connected to a
 * scripted tester or to the demo tester. The scripted tester answers a static scan with the
 * faulty keypad's pairs; its insertion is held until the test releases it.
 */
async function openFixture(size: { width: number; height: number }, demo: boolean, measured: unknown[] = FAULTY): Promise<Page> {
  const { page } = await openPage(browser, {
    timeout: 10_000,
    shell: {
      files: { [PROJECT]: JSON.stringify(FIXTURE) },
      dialogs: { open: [PROJECT] },
      commands: {
        get_connection: { ok: null },
        list_ports: { ok: [] },
        firmware_info: { ok: FIRMWARE },
        connect: {
          ok: INFO,
          events: [
            ['connection-state', { state: 'connecting' }],
            ['connection-state', { state: 'connected', info: INFO }],
          ],
        },
        detect_insert: { hold: true },
        mes_static: { ok: null, events: [['device-event', { kind: 'static_measure', payload: { pairs: measured } }]] },
      },
    },
  });
  await page.setViewportSize(size);
  await page.getByRole('combobox').waitFor();
  await button(page, 'File').click();
  await page.getByRole('menuitem', { name: 'Open project…' }).click();
  await page.getByText(`Opened ${PROJECT}`).waitFor();
  if (demo) {
    await page.getByRole('combobox').click();
    await page.getByRole('option', { name: 'Demo device (no hardware)' }).click();
  }
  await button(page, 'Connect').click();
  await button(page, 'Disconnect').waitFor();
  expect(await demoPanel(page).count()).toBe(demo ? 1 : 0);
  return page;
}

describe('the verdict of the last keypad', () => {
  for (const size of SIZES) {
    for (const demo of [false, true]) {
      it(`is wholly in view the moment it arrives at ${size.width} × ${size.height}, ${demo ? 'with' : 'without'} the demo panel`, async () => {
        const page = await openFixture(size, demo);
        await page.getByRole('tab', { name: 'Test' }).click();
        await button(page, 'Start series').click();
        await page.getByTestId('series-status').getByText('Insert the next keypad').waitFor();
        const serial = page.getByLabel('Serial of this keypad (optional)');
        if (demo) {
          const panel = demoPanel(page);
          for (const fault of ['LED missing', 'Extra short', 'Stuck key']) await panel.getByRole('switch', { name: fault }).check();
          await panel.getByRole('button', { name: 'Insert keypad' }).click();
        } else {
          // The operator is typing the serial when the keypad goes in: the verdict takes no focus.
          await serial.fill('S-1');
          await page.evaluate(() => window.__fakeShell!.release('detect_insert', { ok: null, events: [['device-event', { kind: 'insert' }]] }));
        }
        const verdict = page.getByTestId('last-verdict');
        await verdict.getByText('FAIL', { exact: true }).waitFor();
        expect(await verdict.textContent()).toContain(FAILURES);
        const seen = await inView(verdict);
        // The box holds the verdict, at least one whole line of its failures and the duration.
        const failuresText = verdict.getByTitle(FAILURES);
        for (const part of [verdict.getByText('FAIL', { exact: true }), failuresText, verdict.getByText(/ ms$/)]) {
          expect(wholly(await inView(part))).toBe(true);
        }
        expect((await rectOf(failuresText)).height).toBeGreaterThanOrEqual(19.5);
        expect(seen.shown.height).toBeCloseTo(seen.box.height, 0);
        expect(seen.shown.width).toBeCloseTo(seen.box.width, 0);
        if (!demo) expect(await serial.evaluate((input) => input === document.activeElement)).toBe(true);

        // The results table: the failures on one line of at most 480 px, cut, the whole text as
        // tooltip; the card stays inside the tab.
        const cell = page.getByRole('table', { name: 'Results' }).getByRole('row').nth(1).getByRole('cell').nth(4);
        const text = await cell.evaluate((c) => {
          const titled = c.hasAttribute('title') ? c : c.querySelector('[title]');
          return {
            width: c.getBoundingClientRect().width,
            title: titled?.getAttribute('title'),
            cut: titled !== null && titled.scrollWidth > titled.clientWidth,
          };
        });
        expect(text).toEqual({ width: expect.any(Number), title: FAILURES, cut: true });
        expect(text.width).toBeLessThanOrEqual(480);
        expect(await textLines(cell)).toBe(1);
        expect(wholly(await inView(button(page, 'Export CSV')))).toBe(true);
        const tab = await rectOf(page.locator('#work-tabpanel-test'));
        const results = await rectOf(page.locator('[data-tour="results"]'));
        expect(results.left + results.width).toBeLessThanOrEqual(tab.left + tab.width);
        await snapshot(page, `layout-verdict-${size.width}x${size.height}${demo ? '-demo' : ''}`);
        await page.close();
      });
    }
  }
});

describe('a verdict with a long list of failures', () => {
  it('is wholly in view at the smallest window, the whole list as its tooltip', async () => {
    // Eighteen unexpected shorts besides the faults: twenty-one failures, far more than the
    // column has room for.
    const shorts = [18, 19].flatMap((to) => Array.from({ length: 9 }, (_, i) => pair(9 + i, to, 'SHORT')));
    const page = await openFixture({ width: 1100, height: 700 }, false, [...FAULTY, ...shorts]);
    await page.getByRole('tab', { name: 'Test' }).click();
    await button(page, 'Start series').click();
    await page.getByTestId('series-status').getByText('Insert the next keypad').waitFor();
    await page.evaluate(() => window.__fakeShell!.release('detect_insert', { ok: null, events: [['device-event', { kind: 'insert' }]] }));
    const verdict = page.getByTestId('last-verdict');
    await verdict.getByText('FAIL', { exact: true }).waitFor();
    const seen = await inView(verdict);
    expect(seen.shown.height).toBeCloseTo(seen.box.height, 0);
    const listed = `${FAILURES}; ${shorts.map((p) => `unexpected ${p.pin_a + 1}-${p.pin_b + 1} SHORT/SHORT`).join('; ')}`;
    expect(await verdict.getByTitle(listed).count()).toBe(1);
    await verdict.getByText(/ ms$/).waitFor();
    await snapshot(page, 'layout-verdict-long');
    await page.close();
  });
});

describe('a verdict that arrives while another tab is shown', () => {
  it('is wholly in view when the Test tab is shown again', async () => {
    const page = await openFixture({ width: 1100, height: 700 }, false);
    await page.getByRole('tab', { name: 'Test' }).click();
    await button(page, 'Start series').click();
    await page.getByTestId('series-status').getByText('Insert the next keypad').waitFor();
    await page.getByRole('tab', { name: 'Project' }).click();
    await page.evaluate(() => window.__fakeShell!.release('detect_insert', { ok: null, events: [['device-event', { kind: 'insert' }]] }));
    const verdict = page.getByTestId('last-verdict');
    await verdict.waitFor({ state: 'attached' });
    await page.getByRole('tab', { name: 'Test' }).click();
    await verdict.waitFor();
    const seen = await inView(verdict);
    expect(seen.shown.height).toBeCloseTo(seen.box.height, 0);
    await page.close();
  });
});

/** The sample project in a plain browser with the demo tester, at the smallest window. */
async function openSample(): Promise<Page> {
  const { page } = await openPage(browser, { timeout: 10_000 });
  await page.setViewportSize({ width: 1100, height: 700 });
  await button(page, 'Connect').click();
  const offer = page.getByRole('dialog', { name: 'Load the sample project?' });
  await offer.getByRole('button', { name: 'Load sample' }).click();
  await offer.waitFor({ state: 'detached' });
  return page;
}

describe('the Project tab', () => {
  it('gives the side columns up to their minimum before the picture column, no tool label breaks', async () => {
    const page = await openSample();
    await page.getByRole('tab', { name: 'Project' }).click();
    const tab = page.locator('#work-tabpanel-project');
    const columns = async (): Promise<number[]> =>
      Promise.all(
        [tab.locator('h2', { hasText: 'Project' }), tab.locator('[data-tour="canvas"]'), tab.locator('[data-tour="markers"]')].map(
          async (l) => Math.round((await rectOf(l.locator('xpath=ancestor-or-self::*[contains(@class, "MuiPaper-root")][1]'))).width),
        ),
      );
    const tools = ['Select / move', 'Add key', 'Add LED', 'Replace image…'].map((name) => button(page, name));

    /** The columns' widths; no tool label broken, no tool cut, no marker over another. */
    const measure = async (name: string) => {
      const widths = await columns();
      for (const tool of tools) {
        expect(await textLines(tool)).toBe(1);
        expect(wholly(await inView(tool))).toBe(true);
      }
      const markers = await tab.locator('[data-marker]').all();
      const boxes = await Promise.all(markers.map(rectOf));
      expect(boxes).toHaveLength(14);
      for (let i = 0; i < boxes.length; i++) {
        for (let j = i + 1; j < boxes.length; j++) expect(overlap(boxes[i]!, boxes[j]!)).toBe(false);
      }
      await snapshot(page, name);
      return widths;
    };
    const toolRows = async () =>
      new Set(await Promise.all(tools.map(async (t) => Math.round((({ top, height }) => top + height / 2)(await rectOf(t)))))).size;

    // 1100 - 280 (panel) - 2 × 12 (padding) - 2 × 12 (gaps) = 772 px for the three columns: the
    // sides at their minimum, the picture gets the rest (its image button under the tools).
    expect(await measure('layout-project-1100x700-demo')).toEqual([240, 772 - 240 - 280, 280]);
    // At 1280 × 800 the sides give some width, not the picture: its tool bar stays on one line.
    await page.setViewportSize({ width: 1280, height: 800 });
    const [left = 0, centre = 0, right = 0] = await measure('layout-project-1280x800-demo');
    expect(await toolRows()).toBe(1);
    expect(left).toBeGreaterThan(240);
    expect(left).toBeLessThan(280);
    expect(right).toBeGreaterThan(280);
    expect(right).toBeLessThan(340);
    // (Widths rounded to whole pixels.)
    expect(Math.abs(left + centre + right - (1280 - 280 - 48))).toBeLessThanOrEqual(1);
    // Without the panel there is room for both sides at their widest.
    await page.setViewportSize({ width: 1100, height: 700 });
    await button(page, 'Disconnect').click();
    await demoPanel(page).waitFor({ state: 'detached' });
    expect(await measure('layout-project-1100x700')).toEqual([280, 1100 - 48 - 280 - 340, 340]);
    await page.close();
  });
});

describe('the demo keypad panel', () => {
  it('keeps the keys where they are when the key scan starts', async () => {
    const page = await openSample();
    await page.getByRole('tab', { name: 'Test' }).click();
    const panel = demoPanel(page);
    const keys = panel.locator('[data-tour="demo-keys"]');
    const heading = panel.getByTestId('demo-keys-heading');
    const before = await rectOf(keys);
    await button(page, 'Start series').click();
    await panel.getByRole('button', { name: 'Insert keypad' }).click();
    await panel.getByRole('heading', { name: 'Keys · scanning (mech)' }).waitFor();
    expect(await rectOf(keys)).toEqual(before);
    // On one line, and not cut.
    expect(await textLines(heading)).toBe(1);
    expect(await heading.evaluate((e) => e.scrollWidth <= e.clientWidth)).toBe(true);
    await snapshot(page, 'layout-demo-scanning');
    await page.close();
  });
});
