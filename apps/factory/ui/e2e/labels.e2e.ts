// The Project tab's tool bar at every window size the program allows, with and without the demo
// keypad panel beside the tabs: each label on one line and wholly in view; the three tools on one
// row, and the image button beside them whenever the picture panel's row has room for all four.
// (At the smallest window with the demo panel the side columns are at their minimum widths and
// the picture column is narrower than the four labels: there the image button takes a row of
// its own rather than break a label.)
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { launchBrowser, openPage, snapshot, WINDOW_SIZES, type Browser } from './browser';
import { inView, rectOf, textLines, wholly } from './measure';


let browser: Browser;

beforeAll(async () => {
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
});

const button = (page: Page, name: string) => page.getByRole('button', { name, exact: true });

/** The sample project in a plain browser with the demo tester (its panel shown). */
async function openSample(size: { width: number; height: number }): Promise<Page> {
  const { page } = await openPage(browser, { timeout: 8000 });
  await page.setViewportSize(size);
  await button(page, 'Connect').click();
  const offer = page.getByRole('dialog', { name: 'Load the sample project?' });
  await offer.getByRole('button', { name: 'Load sample' }).click();
  await offer.waitFor({ state: 'detached' });
  return page;
}

describe("the Project tab's tools", () => {
  for (const size of WINDOW_SIZES) {
    it(`keep each label on one line and in view, on one row where it fits, at ${size.width} × ${size.height}`, async () => {
      const page = await openSample(size);
      await page.getByRole('tab', { name: 'Project' }).click();
      const tools = ['Select / move', 'Add key', 'Add LED', 'Replace image…'].map((name) => button(page, name));
      for (const panel of ['with', 'without'] as const) {
        const boxes = await Promise.all(tools.map(rectOf));
        console.log(
          `Project tools at ${size.width}x${size.height} ${panel} the demo panel: ` +
            boxes.map((b) => `${b.width.toFixed(0)}x${b.height.toFixed(0)}@${b.left.toFixed(0)},${b.top.toFixed(0)}`).join(' '),
        );
        const centres = boxes.map((b) => Math.round(b.top + b.height / 2));
        expect.soft(new Set(centres.slice(0, 3)).size, `rows of the tools ${panel} the panel`).toBe(1);
        // The row the bar has: its content box, against the four labels and the gap between.
        const row = await tools[3]!.evaluate((el) => {
          const bar = el.parentElement!;
          const style = getComputedStyle(bar);
          return { width: bar.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight), gap: parseFloat(style.columnGap) || 0 };
        });
        const group = await tools[0]!.evaluate((el) => el.parentElement!.getBoundingClientRect().width);
        const needed = group + row.gap + boxes[3]!.width;
        console.log(`  the bar's row ${row.width.toFixed(1)} px, the four labels need ${needed.toFixed(1)} px`);
        // A second row only where one could not hold them all, and only at the smallest size.
        if (new Set(centres).size !== 1) {
          expect.soft(needed, `the image button wrapped ${panel} the panel though it had room`).toBeGreaterThan(row.width);
          expect.soft(panel === 'with' && size.width === 1100, `only the smallest window with the panel lacks room`).toBe(true);
        }
        for (const [i, tool] of tools.entries()) {
          expect.soft(await textLines(tool), `lines of tool ${i} ${panel} the panel`).toBe(1);
          expect.soft(wholly(await inView(tool)), `tool ${i} in view ${panel} the panel`).toBe(true);
        }
        await snapshot(page, `labels-project-tools-${size.width}x${size.height}-${panel}-demo`);
        if (panel === 'with') {
          await button(page, 'Disconnect').click();
          await page.getByRole('complementary', { name: 'Demo keypad' }).waitFor({ state: 'detached' });
        }
      }
      await page.close();
    });
  }
});
