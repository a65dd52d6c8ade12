import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { launchBrowser, openPage, snapshot, type Browser } from './browser';
import type { ShellSetup } from './fakeShell';

const DIR = '/home/op/projects';
const FILE = `${DIR}/Keypad_A.json`;

let browser: Browser;

beforeAll(async () => {
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
});

async function open(shell: ShellSetup | null): Promise<{ page: Page; errors: string[] }> {
  const opened = await openPage(browser, { shell });
  await opened.page.getByRole('combobox').waitFor();
  return opened;
}

const nameField = (page: Page) => page.getByLabel('Project name');
/** Chooses a menu item, as the operator does. */
async function menu(page: Page, name: 'File' | 'Help', item: string) {
  await page.getByRole('button', { name, exact: true }).click();
  await page.getByRole('menuitem', { name: item, exact: true }).click();
}
const projectLabel = (page: Page, text: string) => page.getByText(text, { exact: true });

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
    await projectLabel(page, '• Keypad A').waitFor();

    await menu(page, 'File', 'Save project');
    await page.getByText(`Project saved to ${FILE}`).waitFor();
    expect(await page.title()).toBe('Keypad A — KX40B Factory');
    await projectLabel(page, `Keypad A — ${FILE}`).waitFor();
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

    await menu(page, 'File', 'New project');
    await page.waitForFunction(() => document.title === 'Untitled — KX40B Factory');
    expect(await nameField(page).inputValue()).toBe('');
    await projectLabel(page, 'Untitled project').waitFor();

    await menu(page, 'File', 'Open project…');
    await page.getByText(`Opened ${FILE}`).waitFor();
    expect(await nameField(page).inputValue()).toBe('Keypad A');
    await projectLabel(page, `Keypad A — ${FILE}`).waitFor();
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
    await menu(page, 'File', 'Open project…');
    await page.getByText('Cannot open project: stream did not contain valid UTF-8').waitFor();
    expect(await page.title()).toBe('Untitled — KX40B Factory');
    await page.close();
  });

  it('in a plain browser saving is refused', async () => {
    const { page, errors } = await open(null);
    await nameField(page).fill('Keypad A');
    await menu(page, 'File', 'Save project');
    await page.getByText('Saving files is only available in the desktop app').waitFor();
    expect(await page.title()).toBe('• Keypad A — KX40B Factory');
    expect(errors).toEqual([]);
    await page.close();
  });
});
