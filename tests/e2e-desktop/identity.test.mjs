// The program names the version of its build everywhere it shows one: the shell's configuration
// (which WebKitWebDriver reports as the browser's version), the About dialog of the UI it embeds,
// and the desktop entry it writes when it runs from an AppImage.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { checkEnvironment, programEnvironment, startProgram } from './desktop.mjs';
import { waitFor } from './webdriver.mjs';

checkEnvironment({ simulator: false });
const VERSION = process.env.KX40B_PROJECT_VERSION;
assert.match(VERSION ?? '', /^\d+\.\d+\.\d+$/, 'KX40B_PROJECT_VERSION must name the version of the build');

let program;
let session;
let workDir;
let env;

before(async () => {
  workDir = mkdtempSync(join(tmpdir(), 'kx40b-identity-'));
  env = programEnvironment(workDir);
  // What the AppImage runtime gives the program: the image's path and its unpacked folder, which
  // holds the icon.
  const appDir = join(workDir, 'appdir');
  mkdirSync(appDir);
  writeFileSync(join(appDir, 'kx40b-factory.png'), 'icon');
  const appImage = join(workDir, 'KX40B_Factory-x86_64.AppImage');
  writeFileSync(appImage, '');
  program = await startProgram(workDir, { ...env, APPIMAGE: appImage, APPDIR: appDir });
  session = program.session;
});

after(async () => {
  await program?.stop();
  if (workDir) rmSync(workDir, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
});

test('the shell configuration carries the version of the build', () => {
  assert.equal(session.capabilities.browserVersion, VERSION);
});

test('the desktop entry carries the version of the build', async () => {
  const entry = join(env.XDG_DATA_HOME, 'applications', 'kx40b-factory.desktop');
  const text = await waitFor(() => {
    try {
      return readFileSync(entry, 'utf8');
    } catch {
      return null;
    }
  }, 'the desktop entry');
  assert.match(text, /^Name=KX40B Factory$/m);
  assert.equal(text.match(/^X-AppImage-Version=(.*)$/m)?.[1], VERSION);
});

test('About shows the version of the build', async () => {
  const clickButton = (label) =>
    session.execute(
      `const button = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === arguments[0]);
       if (button) button.click();
       return !!button;`,
      [label],
    );
  // A first start greets the operator: out of the way first.
  await waitFor(() => clickButton('I have an KX40B, skip'), 'the welcome dialog');
  await waitFor(async () => !(await session.execute('return !!document.querySelector("[role=dialog]")')), 'the welcome dialog to close');
  assert.ok(await clickButton('Help'), 'the page has a Help menu');
  await waitFor(
    () =>
      session.execute(`const item = [...document.querySelectorAll('[role=menuitem]')].find((i) => i.textContent === 'About');
        if (item) item.click();
        return !!item;`),
    'Help → About',
  );
  const lines = await waitFor(
    () =>
      session.execute(`const dialog = document.querySelector('[role=dialog]');
        return dialog && [...dialog.querySelectorAll('h2, h5, p')].map((e) => e.textContent);`),
    'the About dialog',
  );
  assert.equal(lines[0], 'About KX40B Factory');
  assert.deepEqual(lines.filter((line) => line.startsWith('Version ')), [`Version ${VERSION}`]);
});
