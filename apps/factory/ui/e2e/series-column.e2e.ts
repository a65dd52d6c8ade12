// The Test tab through whole series with the demo tester, at the window sizes the program allows
// (1100 × 700 the smallest, 1400 × 900 the default) with the demo keypad panel beside the tabs:
// what each moment asks of the operator is in view without scrolling by hand, the verdict reads
// in both colour modes, and the results table fits its card. Boxes and colours are measured.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Locator, Page } from 'playwright-core';
import { launchBrowser, openPage, snapshot, WINDOW_SIZES, type Browser } from './browser';
import { FIXTURE } from './fixtures';
import { inView, onTop, rectOf, textLines, wholly, type Rect } from './measure';

const PROJECT = '/home/op/fixture.json';


type Mode = 'light' | 'dark';

let browser: Browser;

beforeAll(async () => {
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
});

const tab = (page: Page) => page.locator('#work-tabpanel-test');
const button = (page: Page, name: string) => tab(page).getByRole('button', { name, exact: true });
const demoPanel = (page: Page) => page.getByRole('complementary', { name: 'Demo keypad' });
const demoButton = (page: Page, name: string) => demoPanel(page).getByRole('button', { name, exact: true });
const serialField = (page: Page) => page.getByLabel('Serial of this keypad (optional)');
const verdict = (page: Page) => page.getByTestId('last-verdict');

/** The fixture project opened in the desktop shell, connected to the demo tester, the Test tab shown. */
async function openOnDemo(size: { width: number; height: number }, mode: Mode): Promise<Page> {
  const { page } = await openPage(browser, {
    timeout: 10_000,
    shell: {
      files: { [PROJECT]: JSON.stringify(FIXTURE) },
      dialogs: { open: [PROJECT] },
      commands: { get_connection: { ok: null }, list_ports: { ok: [] } },
    },
  });
  await page.setViewportSize(size);
  await page.getByRole('combobox').waitFor();
  // The mode is kept across pages: switch only when the page opened in the other one.
  const other = page.getByRole('button', { name: `Switch to ${mode} mode` });
  await page.getByRole('button', { name: /^Switch to (light|dark) mode$/ }).waitFor();
  if ((await other.count()) > 0) await other.click();
  await page.getByRole('button', { name: 'File', exact: true }).click();
  await page.getByRole('menuitem', { name: 'Open project…' }).click();
  await page.getByText(`Opened ${PROJECT}`).waitFor();
  await page.getByRole('combobox').click();
  await page.getByRole('option', { name: 'Demo device (no hardware)' }).click();
  await page.getByRole('button', { name: 'Connect', exact: true }).click();
  await demoPanel(page).waitFor();
  await page.getByRole('tab', { name: 'Test' }).click();
  return page;
}

/**
 * How each element is seen: "in view" when it lies wholly inside the window and every box that
 * clips it (the scrolling column among them) and, for a button, a press at its centre reaches it;
 * else what is wrong, with its box.
 */
async function seen(entries: Record<string, Locator>): Promise<Record<string, string>> {
  const out: Record<string, string> = {};
  for (const [name, locator] of Object.entries(entries)) {
    const view = await inView(locator);
    const isButton = (await locator.evaluate((e) => e.tagName)) === 'BUTTON';
    const where = `top ${Math.round(view.box.top)}, height ${Math.round(view.box.height)}, shown ${Math.round(view.shown.height)}`;
    if (!wholly(view)) out[name] = `cut (${where})`;
    else if (isButton && !(await onTop(locator))) out[name] = `covered (${where})`;
    else out[name] = 'in view';
  }
  return out;
}

const allInView = (names: string[]) => Object.fromEntries(names.map((n) => [n, 'in view']));

/**
 * The status bar with the phase text and the keypad number (and countdown) and the phase's
 * enabled buttons, each wholly in view; with `withVerdict`, the verdict box too.
 */
async function expectPhaseInView(page: Page, phaseText: string, clock: RegExp, enabled: string[], withVerdict = false) {
  const status = page.getByTestId('series-status');
  await status.getByText(phaseText, { exact: true }).waitFor();
  expect(await page.getByTestId('keypad-clock').textContent()).toMatch(clock);
  for (const name of enabled) expect(await button(page, name).isEnabled()).toBe(true);
  const entries: Record<string, Locator> = { status };
  for (const name of enabled) entries[name] = button(page, name);
  if (withVerdict) entries.verdict = verdict(page);
  expect(await seen(entries)).toEqual(allInView(Object.keys(entries)));
}

/** Both starts wholly in view, each label on one line. */
async function expectStartsInView(page: Page) {
  const starts = ['Start series', 'Start with live CSV…'];
  expect(await seen(Object.fromEntries(starts.map((n) => [n, button(page, n)])))).toEqual(allInView(starts));
  for (const name of starts) expect(await textLines(button(page, name))).toBe(1);
}

const isFocused = (locator: Locator) => locator.evaluate((e) => e === document.activeElement);

describe('the series column through a whole series', () => {
  for (const size of WINDOW_SIZES) {
    for (const mode of ['light', 'dark'] as const) {
      it(`shows what each moment asks without scrolling at ${size.width} × ${size.height}, ${mode}`, async () => {
        const page = await openOnDemo(size, mode);
        const name = `series-column-${size.width}x${size.height}-${mode}`;
        await expectStartsInView(page);

        // From the keyboard: the focus goes on to the serial field, where a keypad's serial is typed.
        await button(page, 'Start series').press('Enter');
        await expectPhaseInView(page, 'Insert the next keypad', /^keypad #1$/, ['Skip detection', 'End series']);
        expect(await isFocused(serialField(page))).toBe(true);

        // Keypad #1 passes.
        await demoButton(page, 'Insert keypad').click();
        await expectPhaseInView(page, 'Press every key', /^keypad #1 · \d+s$/, ['Next keypad', 'End series']);
        for (const key of ['K1', 'K2']) {
          const demoKey = demoPanel(page).locator('[data-tour="demo-keys"]').getByRole('button', { name: key, exact: true });
          await demoKey.click();
          await demoKey.and(page.locator('.MuiButton-outlined')).waitFor();
        }
        await verdict(page).getByText('PASS', { exact: true }).waitFor();
        await expectPhaseInView(page, 'Remove the keypad', /^keypad #2$/, ['Skip detection', 'End series'], true);
        const endSeries: Rect[] = [await rectOf(button(page, 'End series'))];
        await snapshot(page, `${name}-pass`);

        // Keypad #2: the operator ends it with "Next keypad" from the keyboard.
        await demoButton(page, 'Remove').click();
        await expectPhaseInView(page, 'Insert the next keypad', /^keypad #2$/, ['Skip detection', 'End series']);
        await demoButton(page, 'Insert keypad').click();
        await expectPhaseInView(page, 'Press every key', /^keypad #2 · \d+s$/, ['Next keypad', 'End series']);
        await button(page, 'Next keypad').press('Enter');
        await page.locator('[data-tour="last-result"]').getByText('#2', { exact: true }).waitFor();
        expect(await verdict(page).textContent()).toContain('key K1: not pressed; key K2: not pressed');
        await expectPhaseInView(page, 'Remove the keypad', /^keypad #3$/, ['Skip detection', 'End series'], true);
        expect(await isFocused(serialField(page))).toBe(true);
        endSeries.push(await rectOf(button(page, 'End series')));

        // Keypad #3 fails on three faults: a longer verdict.
        await demoButton(page, 'Remove').click();
        await expectPhaseInView(page, 'Insert the next keypad', /^keypad #3$/, ['Skip detection', 'End series']);
        for (const fault of ['LED missing', 'Extra short', 'Stuck key']) await demoPanel(page).getByRole('switch', { name: fault }).check();
        await demoButton(page, 'Insert keypad').click();
        await page.locator('[data-tour="last-result"]').getByText('#3', { exact: true }).waitFor();
        await expectPhaseInView(page, 'Remove the keypad', /^keypad #4$/, ['Skip detection', 'End series'], true);
        endSeries.push(await rectOf(button(page, 'End series')));
        await snapshot(page, `${name}-fail`);
        // "End series" stays under the pointer whatever the verdict.
        expect(endSeries.map((r) => Math.round(r.top))).toEqual(endSeries.map(() => Math.round(endSeries[0]!.top)));

        await button(page, 'End series').click();
        await page.getByTestId('series-status').getByText('No series running', { exact: true }).waitFor();
        await expectStartsInView(page);
        await page.close();
      });
    }
  }
});

/** Keypad #1 passes on the demo tester; the series goes on. */
async function passFirstKeypad(page: Page) {
  await button(page, 'Start series').click();
  await demoButton(page, 'Insert keypad').click();
  await page.getByTestId('series-status').getByText('Press every key', { exact: true }).waitFor();
  for (const key of ['K1', 'K2']) {
    const demoKey = demoPanel(page).locator('[data-tour="demo-keys"]').getByRole('button', { name: key, exact: true });
    await demoKey.click();
    await demoKey.and(page.locator('.MuiButton-outlined')).waitFor();
  }
  await verdict(page).getByText('PASS', { exact: true }).waitFor();
}

/** The next keypad fails on the demo's three faults; `serial` is typed for it first. */
async function failNextKeypad(page: Page, serial = '') {
  const next = (await page.locator('[data-result]').count()) + 1;
  await demoButton(page, 'Remove').click();
  await page.getByTestId('series-status').getByText('Insert the next keypad', { exact: true }).waitFor();
  if (serial !== '') await serialField(page).fill(serial);
  for (const fault of ['LED missing', 'Extra short', 'Stuck key']) await demoPanel(page).getByRole('switch', { name: fault }).check();
  await demoButton(page, 'Insert keypad').click();
  await page.locator(`[data-result="${next}"]`).waitFor();
}

/**
 * The contrast of each text of the verdict box on the box's colour, as the page renders them
 * (WCAG 2 ratio; a text colour with alpha is laid over the box's colour first).
 */
function verdictContrasts(page: Page): Promise<Record<string, number>> {
  return verdict(page).evaluate((box) => {
    const channels = (colour: string) => {
      const [r = 0, g = 0, b = 0, a = 1] = (colour.match(/[\d.]+/g) ?? []).map(Number);
      return [r, g, b, a] as const;
    };
    const luminance = (c: readonly number[]) => {
      const [r = 0, g = 0, b = 0] = c.map((v) => {
        const s = v / 255;
        return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const ground = channels(getComputedStyle(box).backgroundColor);
    if (ground[3] !== 1) throw new Error(`the verdict box is not opaque: ${getComputedStyle(box).backgroundColor}`);
    const out: Record<string, number> = {};
    for (const text of box.children) {
      const [r, g, b, a] = channels(getComputedStyle(text).color);
      const seen = [r, g, b].map((v, i) => v * a + ground[i]! * (1 - a));
      const [hi = 0, lo = 0] = [luminance(seen), luminance(ground)].sort((x, y) => y - x);
      out[text.textContent ?? ''] = Math.round(((hi + 0.05) / (lo + 0.05)) * 100) / 100;
    }
    return out;
  });
}

describe('the verdict box', () => {
  it('reads at 4.5:1 or better, PASS and FAIL, in both colour modes', async () => {
    const page = await openOnDemo({ width: 1280, height: 800 }, 'light');
    const measured: Record<string, Record<string, number>> = {};
    const measureBoth = async (name: string, modes: [Mode, Mode]) => {
      for (const mode of modes) {
        const toggle = page.getByRole('button', { name: `Switch to ${mode} mode` });
        if ((await toggle.count()) > 0) await toggle.click();
        await page.getByRole('button', { name: `Switch to ${mode === 'light' ? 'dark' : 'light'} mode` }).waitFor();
        measured[`${name} ${mode}`] = await verdictContrasts(page);
      }
    };
    await passFirstKeypad(page);
    await measureBoth('PASS', ['light', 'dark']);
    await failNextKeypad(page);
    await measureBoth('FAIL', ['dark', 'light']);
    // Every text of the box: the verdict, the failures (on a FAIL) and the duration.
    expect(Object.values(measured).map((texts) => Object.keys(texts).length)).toEqual([2, 2, 3, 3]);
    const low = Object.entries(measured).flatMap(([box, texts]) =>
      Object.entries(texts)
        .filter(([, ratio]) => ratio < 4.5)
        .map(([text, ratio]) => `${box}: "${text}" ${ratio}:1`),
    );
    expect(low).toEqual([]);
    console.log('verdict contrast', JSON.stringify(measured));
    await page.close();
  });
});

describe('the results table', () => {
  it('fits its card at every window size, long failures cut on one line with the whole text as tooltip', async () => {
    const page = await openOnDemo({ width: 1100, height: 700 }, 'light');
    await passFirstKeypad(page);
    await failNextKeypad(page, 'SN-2025-000123');
    await failNextKeypad(page);
    const failures = await page.locator('[data-result="3"] [title]').getAttribute('title');
    expect(failures).toBe('LED PWR: missing 1-2 LED_A/LED_C; unexpected 24-25 SHORT/SHORT; unexpected 3-7 SHORT/SHORT');
    const table = page.getByRole('table', { name: 'Results' });

    for (const size of [...WINDOW_SIZES].reverse()) {
      await page.setViewportSize(size);
      const fit = await table.evaluate((t) => {
        const scroller = t.parentElement!;
        const card = t.closest('[data-tour="results"]')!;
        const widths = (row: Element) => [...row.children].map((c) => Math.round(c.getBoundingClientRect().width));
        return {
          overTheCard: Math.max(0, Math.round(t.getBoundingClientRect().right - card.getBoundingClientRect().right)),
          sideScroll: scroller.scrollWidth - scroller.clientWidth,
          widths: [...t.querySelectorAll('tr')].map(widths),
        };
      });
      const where = `${size.width} × ${size.height}: ${JSON.stringify(fit.widths)}`;
      expect({ overTheCard: fit.overTheCard, sideScroll: fit.sideScroll }, where).toEqual({ overTheCard: 0, sideScroll: 0 });
      for (const widths of fit.widths) expect(widths[4], where).toBeLessThanOrEqual(480);
      expect(wholly(await inView(table.getByRole('columnheader', { name: 'Duration' }))), where).toBe(true);
      for (const row of await table.getByRole('row').all()) {
        for (const cell of await row.getByRole('cell').all()) expect(await textLines(cell), where).toBeLessThanOrEqual(1);
      }
      // The long failures are cut, the whole text is their tooltip.
      const cut = page.locator('[data-result="3"] [title]');
      expect(await cut.evaluate((e) => e.scrollWidth > e.clientWidth), where).toBe(true);
      expect(wholly(await inView(page.locator('[data-result="3"]').getByRole('cell').nth(5))), where).toBe(true);
      await snapshot(page, `results-table-${size.width}x${size.height}`);
    }
    await page.close();
  });
});
