// The program's own update, end to end: the real program started from a stand-in AppImage,
// releases served over HTTPS on the loopback address (a throwaway authority and certificate made
// by openssl), packages signed by Debian's minisign. Tampered releases are refused and leave the
// AppImage as it was; a good one replaces it and the restart runs the new file.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { checkEnvironment, openPage, PROGRAM } from './desktop.mjs';
import { waitFor, sleep } from './webdriver.mjs';
import { startUpdateServer } from '../../webshell/tests/update/update_server.mjs';

checkEnvironment({ simulator: false });
const UPDATE_TESTS = join(dirname(fileURLToPath(import.meta.url)), '../../webshell/tests/update');
const PLATFORM = process.arch === 'arm64' ? 'linux-aarch64' : 'linux-x86_64';

let work;
let appDir;
let appImage;
let marker;
let server;
let untrusted;
let driver;
let session;
let keyPub;

// A release package: a tiny program that leaves a marker when it runs.
const replacement = () => `#!/bin/sh\necho "restarted $*" > '${marker}'\n`;

function minisign(...args) {
  execFileSync('minisign', args, { stdio: ['ignore', 'ignore', 'inherit'] });
}

function sign(bytes, comment, key = 'release') {
  const file = join(work, 'signing', 'package');
  writeFileSync(file, bytes);
  minisign('-S', '-s', join(work, `${key}.key`), '-m', file, '-t', comment, '-x', `${file}.minisig`);
  return readFileSync(`${file}.minisig`, 'utf8');
}

const comment = (version) => `product:kx40b-factory version:${version} platform:${PLATFORM}`;

// Serves a release whose manifest names `version` and whose package is `served`.
function publish({ version, served, signature, size = Buffer.byteLength(served), url }) {
  const name = `/pkg-${version}.AppImage`;
  server.route(name, { body: served });
  server.route('/latest.json', {
    contentType: 'application/json',
    body: JSON.stringify({
      version,
      date: '2025-03-01T08:00:00Z',
      notes: '## Changes\n- fix: self-update test release',
      platforms: { [PLATFORM]: { url: url ?? server.url(name), size, signature } },
    }),
  });
}

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'kx40b-update-'));
  appDir = join(work, 'app');
  appImage = join(appDir, 'KX40B_Factory-x86_64.AppImage');
  marker = join(work, 'restarted');
  mkdirSync(appDir);
  mkdirSync(join(work, 'signing'));
  execFileSync('sh', [join(UPDATE_TESTS, 'make_test_pki.sh'), join(work, 'pki')], { stdio: 'inherit' });
  for (const key of ['release', 'other']) {
    minisign('-G', '-W', '-f', '-p', join(work, `${key}.pub`), '-s', join(work, `${key}.key`));
  }
  keyPub = readFileSync(join(work, 'release.pub'));
  const pki = (name) => readFileSync(join(work, 'pki', name));
  server = await startUpdateServer({ cert: pki('cert.pem'), key: pki('key.pem') });
  // A server whose certificate no trusted authority signed.
  untrusted = await startUpdateServer({ cert: pki('other-ca.pem'), key: pki('other-ca.key') });

  // Stands in for the AppImage runtime: names itself in APPIMAGE and starts the program. The
  // test settings only count because the program runs with --automation.
  writeFileSync(
    appImage,
    [
      '#!/bin/sh',
      `export APPIMAGE='${appImage}'`,
      `export XDG_DATA_HOME='${work}/data'`,
      'export KX40B_UPDATE_CHECK=off',
      `export KX40B_TEST_UPDATE_ENDPOINT='${server.url('/latest.json')}'`,
      `export KX40B_TEST_UPDATE_PUBKEY='${keyPub.toString('base64')}'`,
      `export KX40B_TEST_UPDATE_CA_FILE='${work}/pki/ca.pem'`,
      'export KX40B_TEST_UPDATE_TIMEOUT_MS=5000',
      `exec '${PROGRAM}' "$@"`,
      '',
    ].join('\n'),
  );
  chmodSync(appImage, 0o755);

  publish({ version: '0.1.5', served: replacement(), signature: sign(replacement(), comment('0.1.5')) });
  ({ driver, session } = await openPage(appImage));
});

after(async () => {
  await session?.delete();
  driver?.proc.kill();
  await server?.close();
  await untrusted?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

const click = (label, inDialog = false) =>
  session.execute(
    `const [label, inDialog] = arguments;
     const root = inDialog ? document.querySelector('[role=dialog]') : document;
     const button = root && [...root.querySelectorAll('button')].find((b) => b.textContent.trim() === label);
     if (button) button.click();
     return !!button;`,
    [label, inDialog],
  );
const notification = () => session.execute('return document.querySelector(".MuiSnackbar-root")?.textContent ?? null');
const dismissNotification = async () => {
  await session.execute('document.querySelector(".MuiSnackbar-root button")?.click()');
  await waitFor(async () => (await notification()) === null, 'the notification to close');
};
const dialogTitle = () => session.execute('return document.querySelector("[role=dialog] h2")?.textContent ?? null');
const dialogAlert = () => session.execute('return document.querySelector("[role=dialog] [role=alert]")?.textContent ?? null');
const manifestRequests = () => server.requests.filter((p) => p === '/latest.json').length;

async function checkForUpdates() {
  assert.ok(await click('Help'), 'the page has a Help menu');
  await waitFor(
    () =>
      session.execute(`const item = [...document.querySelectorAll('[role=menuitem]')].find((i) => i.textContent === 'Check for updates…');
        if (item) item.click();
        return !!item;`),
    'Help → Check for updates…',
  );
}

function expectAppImageUntouched(original) {
  assert.equal(readFileSync(appImage, 'utf8'), original);
  assert.deepEqual(readdirSync(appDir), ['KX40B_Factory-x86_64.AppImage'], 'no temporary file is left');
}

test('KX40B_UPDATE_CHECK=off: no check at start; Check for updates… still checks and reports', async () => {
  // The page asks the policy once it has rendered, and it is answered at once: a check that
  // should not come would reach the server within moments of the button appearing.
  await waitFor(() => session.execute('return [...document.querySelectorAll("button")].some((b) => b.textContent === "Help")'), 'the page to render');
  // A first start greets the operator; this test has no use for the tour.
  await waitFor(() => click('I have an KX40B, skip', true), 'the welcome dialog');
  await waitFor(async () => (await dialogTitle()) === null && !(await session.execute('return !!document.querySelector("[role=dialog]")')), 'the welcome dialog to close');
  await sleep(500);
  assert.equal(manifestRequests(), 0);
  await checkForUpdates();
  await waitFor(async () => (await notification()) === 'You are running the latest version.', 'the report');
  assert.equal(manifestRequests(), 1);
  await dismissNotification();
});

test('tampered or misdelivered releases are refused and leave the AppImage as it was', async () => {
  const original = readFileSync(appImage, 'utf8');
  const good = replacement();
  const goodSig = () => sign(good, comment('0.1.6'));
  const cases = [
    ['a flipped byte in the package', 'install', () => publish({ version: '0.1.6', served: good.replace('restarted', 'restartEd'), signature: goodSig() }), "the package's signature does not match its contents"],
    ['a signature by a key with another id', 'install', () => publish({ version: '0.1.6', served: good, signature: sign(good, comment('0.1.6'), 'other') }), 'the package is signed with another key'],
    ['an edited trusted comment', 'install', () => publish({ version: '0.1.6', served: good, signature: goodSig().replace('version:0.1.6', 'version:0.1.7') }), "the signature's trusted comment has been altered"],
    ['the signed package of another version', 'install', () => publish({ version: '0.1.7', served: good, signature: goodSig() }), 'the package is signed as version 0.1.6, not 0.1.7'],
    ['an http:// package address', 'check', () => publish({ version: '0.1.6', served: good, signature: goodSig(), url: `http://localhost:${server.port}/pkg-0.1.6.AppImage` }), 'the package address is not HTTPS'],
    ['a redirect to http://', 'install', () => {
      server.route('/moved.AppImage', { redirect: `http://localhost:${server.port}/pkg-0.1.6.AppImage` });
      publish({ version: '0.1.6', served: good, signature: goodSig(), url: server.url('/moved.AppImage') });
    }, 'the server redirected to an address that is not HTTPS'],
    ['an untrusted certificate', 'install', () => {
      untrusted.route('/pkg.AppImage', { body: good });
      publish({ version: '0.1.6', served: good, signature: goodSig(), url: untrusted.url('/pkg.AppImage') });
    }, 'SSL certificate problem'],
    ['a manifest that is not JSON', 'check', () => server.route('/latest.json', { body: '<html>Maintenance</html>' }), 'the release manifest is not valid JSON'],
    ['a package larger than announced', 'install', () => publish({ version: '0.1.6', served: good, signature: goodSig(), size: Buffer.byteLength(good) - 1 }), 'the package is larger than announced'],
  ];
  for (const [name, stage, setUp, expected] of cases) {
    setUp();
    await checkForUpdates();
    if (stage === 'check') {
      const text = await waitFor(async () => {
        const shown = await notification();
        return shown?.startsWith('Could not check for updates: ') ? shown : null;
      }, `${name}: the check's warning`);
      assert.ok(text.includes(expected), `${name}: ${text}`);
      assert.equal(await dialogTitle(), null, `${name}: nothing is offered`);
      await dismissNotification();
    } else {
      await waitFor(async () => (await dialogTitle())?.endsWith('is available'), `${name}: the offer`);
      assert.ok(await click('Install now', true));
      const text = await waitFor(dialogAlert, `${name}: the failure`);
      assert.ok(text.startsWith('Update failed: ') && text.includes(expected), `${name}: ${text}`);
      // The offer stays, ready to be tried again or put off.
      assert.match(await dialogTitle(), /^KX40B Factory 0\.1\.[67] is available$/, name);
      assert.ok(await click('Later', true));
      await waitFor(async () => (await dialogTitle()) === null, `${name}: the dialog to close`);
    }
    expectAppImageUntouched(original);
  }
});

test('a good release installs, and the restart runs the new AppImage', async () => {
  const good = replacement();
  publish({ version: '0.1.6', served: good, signature: sign(good, comment('0.1.6')) });
  await checkForUpdates();
  await waitFor(async () => (await dialogTitle()) === 'KX40B Factory 0.1.6 is available', 'the offer');
  assert.ok(await click('Install now', true));
  const restarted = await waitFor(() => (existsSync(marker) ? readFileSync(marker, 'utf8').trim() : null), 'the new program to run');
  assert.equal(restarted, 'restarted --automation');
  assert.equal(readFileSync(appImage, 'utf8'), good);
  assert.equal(statSync(appImage).mode & 0o777, 0o755);
  assert.deepEqual(readdirSync(appDir), ['KX40B_Factory-x86_64.AppImage']);
});
