import { afterAll, beforeAll, describe, expect, inject, it } from 'vitest';
import type { Page } from 'playwright-core';
import { launchBrowser, pageErrors, snapshot, type Browser } from './browser';
import { installFakeShell, type ShellSetup } from './fakeShell';

const DIR = '/home/op/projects';
const FILE = `${DIR}/Keypad_A.json`;

let browser: Browser;

beforeAll(async () => {
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
});

async function open(setup: ShellSetup | null): Promise<{ page: Page; errors: string[] }> {
  const page = await browser.context.newPage();
  const errors = pageErrors(page);
  if (setup) await page.addInitScript(installFakeShell, setup);
  await page.goto(`${inject('baseURL')}/index.html`);
  await page.getByRole('combobox').waitFor();
  return { page, errors };
}

// The interim page's project row and the Project tab both edit the name: the row comes first.
const nameField = (page: Page) => page.getByLabel('Project name').first();
const button = (page: Page, name: string) => page.getByRole('button', { name, exact: true });

describe('project files', () => {
  it('saves a project through the save dialog and opens it again', async () => {
    const { page, errors } = await open({
      commands: { get_connection: { ok: null }, list_ports: { ok: [] } },
      dirs: [DIR],
      dialogs: { save: [FILE], open: [FILE] },
    });
    expect(await page.title()).toBe('Untitled — KX40B Factory');
    await nameField(page).fill('Keypad A');
    await page.waitForFunction(() => document.title === '• Keypad A — KX40B Factory');
    expect(await page.getByLabel('Unsaved changes').count()).toBe(1);

    await button(page, 'Save').click();
    await page.getByText(`Project saved to ${FILE}`).waitFor();
    expect(await page.title()).toBe('Keypad A — KX40B Factory');
    expect(await page.getByLabel('Unsaved changes').count()).toBe(0);
    const saved = await page.evaluate(() => ({
      dialogs: window.__fakeShell!.dialogCalls,
      text: window.__fakeShell!.readText('/home/op/projects/Keypad_A.json'),
    }));
    expect(saved.dialogs).toEqual([
      {
        kind: 'save',
        options: { title: 'Save project', defaultPath: 'Keypad_A.json', filters: [{ name: 'KX40B Factory project', extensions: ['json'] }] },
      },
    ]);
    expect(saved.text).toMatch(/^\{\n {2}"schemaVersion": 1,\n {2}"meta": \{\n {4}"name": "Keypad A",[\s\S]*\n\}\n$/);
    await snapshot(page, 'project-saved');

    await button(page, 'New').click();
    await page.waitForFunction(() => document.title === 'Untitled — KX40B Factory');
    expect(await nameField(page).inputValue()).toBe('');

    await button(page, 'Open').click();
    await page.getByText(`Opened ${FILE}`).waitFor();
    expect(await nameField(page).inputValue()).toBe('Keypad A');
    expect(await page.getByTestId('project-path').textContent()).toBe(FILE);
    expect(await page.title()).toBe('Keypad A — KX40B Factory');
    expect(errors).toEqual([]);
    await page.close();
  });

  it('a file that is not UTF-8 is named in the error', async () => {
    const { page } = await open({
      commands: { get_connection: { ok: null }, list_ports: { ok: [] } },
      files: { [`${DIR}/latin1.json`]: { base64: btoa('{"schemaVersion": 1, "markers": [], "meta": {"name": "Caf\xe9"}}') } },
      dialogs: { open: [`${DIR}/latin1.json`] },
    });
    await button(page, 'Open').click();
    await page.getByText('Cannot open project: stream did not contain valid UTF-8').waitFor();
    expect(await page.title()).toBe('Untitled — KX40B Factory');
    await page.close();
  });

  it('in a plain browser saving is refused', async () => {
    const { page, errors } = await open(null);
    await nameField(page).fill('Keypad A');
    await button(page, 'Save').click();
    await page.getByText('Saving files is only available in the desktop app').waitFor();
    expect(await page.title()).toBe('• Keypad A — KX40B Factory');
    expect(errors).toEqual([]);
    await page.close();
  });
});
