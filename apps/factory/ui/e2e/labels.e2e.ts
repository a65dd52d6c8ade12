// The Project tab's tool row at every window size the program allows, with and without the demo
// keypad panel beside the tabs: the three tools and the image button on one row, each label on
// one line and wholly in view.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { launchBrowser, openPage, snapshot, type Browser } from './browser';
import { inView, rectOf, textLines, wholly } from './measure';

const SIZES = [
  { width: 1100, height: 700 },
  { width: 1280, height: 800 },
  { width: 1400, height: 900 },
] as const;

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
  for (const size of SIZES) {
    it(`share one row, each label on one line and in view, at ${size.width} × ${size.height}`, async () => {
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
        expect.soft(new Set(centres).size, `rows ${panel} the panel`).toBe(1);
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
