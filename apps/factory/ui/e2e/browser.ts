// Launches Debian's chromium through playwright-core with a fresh profile.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { inject } from 'vitest';
import { installFakeShell, type ShellSetup } from './fakeShell';

export const CHROMIUM = process.env.KX40B_CHROMIUM ?? '/usr/bin/chromium';
export const ARTIFACTS = join(dirname(fileURLToPath(import.meta.url)), 'artifacts');

/** The window sizes the program allows that the layout tests measure at: the smallest first. */
export const WINDOW_SIZES = [
  { width: 1100, height: 700 },
  { width: 1280, height: 800 },
  { width: 1400, height: 900 },
] as const;

export interface Browser {
  context: BrowserContext;
  close(): Promise<void>;
}

export interface LaunchOptions {
  /**
   * The operator has been welcomed already (default): the welcome dialog does not cover the page
   * at start. The tour's tests start without it.
   */
  welcomed?: boolean;
}

export async function launchBrowser({ welcomed = true }: LaunchOptions = {}): Promise<Browser> {
  const profile = mkdtempSync(join(tmpdir(), 'kx40b-ui-e2e-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  if (welcomed) await context.addInitScript(() => localStorage.setItem('factory-onboarding', 'done'));
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** Keeps a picture of the page as a test artefact. */
export async function snapshot(page: Page, name: string): Promise<void> {
  // Let dialogs and notifications finish fading in, so the picture shows the settled state.
  // Endless ones (a spinner) never finish and are left out.
  await page.waitForFunction(() =>
    document
      .getAnimations()
      .every((a) => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity),
  );
  await page.screenshot({ path: join(ARTIFACTS, `${name}.png`), fullPage: true });
}

/** Collects the page's uncaught errors, so a test can require that there were none. */
export function pageErrors(page: Page): string[] {
  const errors: string[] = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  return errors;
}

/**
 * A new page of the built UI with its uncaught errors collected. `shell`: the scripted desktop
 * shell, installed before the page's own scripts (none: a plain browser). `timeout`: the limit of
 * each step, so that a step that hangs fails on its own line well inside the test's time.
 */
export async function openPage(
  browser: Browser,
  { shell = null, timeout, fixedTime }: { shell?: ShellSetup | null; timeout?: number; fixedTime?: Date } = {},
): Promise<{ page: Page; errors: string[] }> {
  const page = await browser.context.newPage();
  const errors = pageErrors(page);
  if (timeout !== undefined) page.setDefaultTimeout(timeout);
  if (fixedTime) await page.clock.setFixedTime(fixedTime);
  if (shell) await page.addInitScript(installFakeShell, shell);
  await page.goto(`${inject('baseURL')}/index.html`);
  return { page, errors };
}
