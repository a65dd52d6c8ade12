// The program's own update, end to end: the real program started from a stand-in AppImage,
// releases served over HTTPS on the loopback address (a throwaway authority and certificate made
// by openssl), packages signed by Debian's minisign. Tampered releases are refused and leave the
// AppImage as it was; a package that cannot start, or starts and dies or never says that it runs,
// is reported, the old AppImage is put back and the old program goes on; a good one replaces the
// AppImage, and the old program ends once the new one runs. Run without an AppImage of its own,
// the program leaves alone the AppImage an inherited APPIMAGE names.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, realpathSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { checkEnvironment, invoke, openPage, PROGRAM, recordEvents, startProgram, startSimulator } from './desktop.mjs';
import { waitFor } from './webdriver.mjs';
import { startUpdateServer } from '../../webshell/tests/update/update_server.mjs';

checkEnvironment();
const UPDATE_TESTS = join(dirname(fileURLToPath(import.meta.url)), '../../webshell/tests/update');
const PLATFORM = process.arch === 'arm64' ? 'linux-aarch64' : 'linux-x86_64';
const PACKAGE = process.env.KX40B_UPDATE_PACKAGE;
assert.ok(PACKAGE && existsSync(PACKAGE), 'KX40B_UPDATE_PACKAGE must name the released program');

let work;
let appDir;
let appImage;
let marker;
let server;
let untrusted;
let driver;
let session;
let keyPub;

// A release package: a program of this computer that leaves a marker when it runs.
const replacement = () => readFileSync(PACKAGE);
// The same program told what to do once it has run (update_package.c).
const packageThat = (behaviour) => Buffer.concat([replacement(), Buffer.from(`\nkx40b-e2e-package:${behaviour}\n`)]);

// What the packages recorded as they ran: {behaviour, pid, args}.
function packageRuns() {
  if (!existsSync(marker)) return [];
  return readFileSync(marker, 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((line) => {
      const [behaviour, pid, ...args] = line.split(' ');
      return { behaviour, pid: Number(pid), args };
    });
}

// The program's processes started for this test (a zombie has no executable and is not counted).
function programProcesses() {
  const program = realpathSync(PROGRAM);
  const ours = `KX40B_E2E_RESTART_MARKER=${marker}`;
  const found = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readlinkSync(`/proc/${name}/exe`) !== program) continue;
      if (!readFileSync(`/proc/${name}/environ`, 'utf8').split('\0').includes(ours)) continue;
      found.push(Number(name));
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

// Whether the process runs; one that ended and waits to be reaped does not.
function running(pid) {
  try {
    return !/^\d+ \(.*\) Z/s.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
}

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
function publish({ version, served, signature, size = served.length, url }) {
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

// The program's environment in these tests, beside where it comes from.
const settings = () => ({
  XDG_DATA_HOME: `${work}/data`,
  KX40B_UPDATE_CHECK: 'off',
  KX40B_TEST_UPDATE_ENDPOINT: server.url('/latest.json'),
  KX40B_TEST_UPDATE_PUBKEY: keyPub.toString('base64'),
  KX40B_TEST_UPDATE_CA_FILE: `${work}/pki/ca.pem`,
  KX40B_TEST_UPDATE_TIMEOUT_MS: '5000',
  // How long a restarted program has to say that it runs.
  KX40B_TEST_RESTART_TIMEOUT_MS: '2000',
  KX40B_E2E_RESTART_MARKER: marker,
});

// Stands in for the AppImage runtime: names itself in APPIMAGE, and the folder that holds the
// program as its mount in APPDIR, and starts the program. The test settings only count because
// the program runs with --automation.
function writeStandIn(env = settings()) {
  const exports = Object.entries({ APPIMAGE: appImage, APPDIR: dirname(PROGRAM), ...env });
  writeFileSync(
    appImage,
    ['#!/bin/sh', ...exports.map(([k, v]) => `export ${k}='${v}'`), `exec '${PROGRAM}' "$@"`, ''].join('\n'),
  );
  chmodSync(appImage, 0o755);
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

  writeStandIn();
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
  assert.ok(readFileSync(appImage).equals(original), 'the AppImage is as it was');
  assert.deepEqual(readdirSync(appDir), ['KX40B_Factory-x86_64.AppImage'], 'no temporary file is left');
}

async function installOffered(name, title) {
  await waitFor(async () => (await dialogTitle()) === title, `${name}: the offer`);
  assert.ok(await click('Install now', true));
  return waitFor(dialogAlert, `${name}: the failure`);
}

async function later(name) {
  assert.ok(await click('Later', true));
  await waitFor(async () => (await dialogTitle()) === null, `${name}: the dialog to close`);
}

// The first start greets the operator; these tests have no use for the tour.
async function skipWelcome() {
  await waitFor(() => session.execute('return [...document.querySelectorAll("button")].some((b) => b.textContent === "Help")'), 'the page to render');
  await waitFor(() => click('I have an KX40B, skip', true), 'the welcome dialog');
  await waitFor(async () => !(await session.execute('return !!document.querySelector("[role=dialog]")')), 'the welcome dialog to close');
}

test('KX40B_UPDATE_CHECK=off: no check at start; Check for updates… still checks and reports', async () => {
  await skipWelcome();
  // The page asked for the policy first thing as it started, and the check at start would
  // follow its answer at once. Answers reach the page in order, each after what the page
  // chained on the one before: once this later question is answered, the page has decided, and
  // a check at start would be on its way ahead of the one asked for below.
  assert.deepEqual(await invoke(session, 'update_check_policy'), { ok: true, value: 'none' });
  await checkForUpdates();
  await waitFor(async () => (await notification()) === 'You are running the latest version.', 'the report');
  assert.equal(manifestRequests(), 1, 'only the check asked for reached the server');
  await dismissNotification();
});

test('tampered or misdelivered releases are refused and leave the AppImage as it was', async () => {
  const original = readFileSync(appImage);
  const good = replacement();
  const goodSig = () => sign(good, comment('0.1.6'));
  const flipped = Buffer.from(good);
  flipped[flipped.length >> 1] ^= 0x20;
  const text = Buffer.from('#!/bin/sh\necho "restarted"\n');
  const cases = [
    ['a flipped byte in the package', 'install', () => publish({ version: '0.1.6', served: flipped, signature: goodSig() }), "the package's signature does not match its contents"],
    // What the signature says of itself is known before the download: no offer.
    ['a signature by a key with another id', 'check', () => publish({ version: '0.1.6', served: good, signature: sign(good, comment('0.1.6'), 'other') }), 'release 0.1.6 cannot be trusted: the package is signed with another key'],
    ['an edited trusted comment', 'check', () => publish({ version: '0.1.6', served: good, signature: goodSig().replace('version:0.1.6', 'version:0.1.7') }), "the signature's trusted comment has been altered"],
    ['the signed package of another version', 'check', () => publish({ version: '0.1.7', served: good, signature: goodSig() }), 'the package is signed as version 0.1.6, not 0.1.7'],
    ['a signed text file', 'install', () => publish({ version: '0.1.6', served: text, signature: sign(text, comment('0.1.6')) }), 'the package is not a program for this computer: it is not an ELF executable'],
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
    ['a package larger than announced', 'install', () => publish({ version: '0.1.6', served: good, signature: goodSig(), size: good.length - 1 }), 'the package is larger than announced'],
  ];
  for (const [name, stage, setUp, expected] of cases) {
    setUp();
    const asked = server.requests.length;
    await checkForUpdates();
    if (stage === 'check') {
      const shown = await waitFor(async () => {
        const text = await notification();
        return text?.startsWith('Could not check for updates: ') ? text : null;
      }, `${name}: the check's warning`);
      assert.ok(shown.includes(expected), `${name}: ${shown}`);
      assert.equal(await dialogTitle(), null, `${name}: nothing is offered`);
      assert.deepEqual(server.requests.slice(asked), ['/latest.json'], `${name}: no package was fetched`);
      await dismissNotification();
    } else {
      const shown = await installOffered(name, 'KX40B Factory 0.1.6 is available');
      assert.ok(shown.startsWith('Update failed: ') && shown.includes(expected), `${name}: ${shown}`);
      // The offer stays, ready to be tried again or put off.
      assert.equal(await dialogTitle(), 'KX40B Factory 0.1.6 is available', name);
      await later(name);
    }
    expectAppImageUntouched(original);
  }
});

test('a package that passes its checks but cannot start: the old AppImage is put back and the program goes on', async () => {
  const original = readFileSync(appImage);
  // The ELF header of a program of this computer, and nothing after it: the kernel refuses it.
  const header = replacement().subarray(0, 64);
  publish({ version: '0.1.6', served: header, signature: sign(header, comment('0.1.6')) });
  await checkForUpdates();
  const shown = await installOffered('an unstartable package', 'KX40B Factory 0.1.6 is available');
  assert.ok(shown.startsWith(`Update failed: cannot start ${appImage}: `), shown);
  assert.equal(await dialogTitle(), 'KX40B Factory 0.1.6 is available', 'the offer stays');
  expectAppImageUntouched(original);
  assert.deepEqual(packageRuns(), []);
  // The program goes on: the dialog closes and the menu still checks.
  await later('an unstartable package');
  publish({ version: '0.1.5', served: header, signature: sign(header, comment('0.1.5')) });
  await checkForUpdates();
  await waitFor(async () => (await notification()) === 'You are running the latest version.', 'the report');
  await dismissNotification();
});

test('a new version that starts but does not run: the old AppImage is put back and the old program goes on', async () => {
  const original = readFileSync(appImage);
  // The old program holds a tester: it lets go of it for the new version, and takes it back.
  const sim = await startSimulator();
  const connected = await invoke(session, 'connect', { port: sim.path });
  assert.equal(connected.ok, true, JSON.stringify(connected.value));
  await recordEvents(session, ['connection-state']);
  const states = () => session.execute('return window.__seen.map((e) => e.payload.state)');
  const cases = [
    // What the dynamic loader does when a library is missing or the C library is too old.
    ['a package that exits at once', 'exit:127', 'it exited with status 127'],
    ['a package that crashes', 'crash', 'it was killed by signal 11 (SIGSEGV)'],
    // Stopped after KX40B_TEST_RESTART_TIMEOUT_MS.
    ['a package that runs and never reports', 'silent', 'it did not report within 2 s'],
  ];
  for (const [name, behaviour, reason] of cases) {
    rmSync(marker, { force: true });
    await session.execute('window.__seen = []');
    const served = packageThat(behaviour);
    publish({ version: '0.1.6', served, signature: sign(served, comment('0.1.6')) });
    await checkForUpdates();
    const shown = await installOffered(name, 'KX40B Factory 0.1.6 is available');
    assert.equal(shown, `Update failed: the new version did not start (${reason})`, name);
    // The new version did run, from the AppImage, and is gone again.
    const runs = packageRuns();
    assert.deepEqual(runs.map((r) => [r.behaviour, r.args]), [[behaviour, ['--automation']]], name);
    assert.equal(existsSync(`/proc/${runs[0].pid}`), false, `${name}: the new program is stopped and reaped`);
    expectAppImageUntouched(original);
    // The old program answers and keeps the offer.
    assert.deepEqual(await invoke(session, 'update_check_policy'), { ok: true, value: 'none' }, name);
    assert.equal(await dialogTitle(), 'KX40B Factory 0.1.6 is available', `${name}: the offer stays`);
    // Let go before the new version started, taken back on the same port after it failed.
    await waitFor(async () => (await states()).length === 3, `${name}: the tester to come back`);
    assert.deepEqual(await states(), ['disconnected', 'connecting', 'connected'], name);
    assert.equal((await invoke(session, 'get_connection')).value?.port, sim.path, name);
    await later(name);
  }
  await invoke(session, 'disconnect');
  sim.stop();
});

test('a good release installs, and the old program ends once the new one runs', async () => {
  // A program of its own, given the full time to start the new version.
  await session.delete();
  driver.proc.kill();
  const { KX40B_TEST_RESTART_TIMEOUT_MS: _, ...env } = settings();
  writeStandIn({ ...env, XDG_DATA_HOME: join(work, 'data-restart') });
  ({ driver, session } = await openPage(appImage));
  await skipWelcome();
  const [old] = programProcesses();
  assert.ok(old, 'the old program runs');
  rmSync(marker, { force: true });

  const good = packageThat(`launch:${PROGRAM}`);
  publish({ version: '0.1.6', served: good, signature: sign(good, comment('0.1.6')) });
  // What a download that was killed left beside the AppImage goes with the next download.
  writeFileSync(join(appDir, '.KX40B_Factory-x86_64.AppImage.update-Zq81xT'), 'the start of a package');
  await checkForUpdates();
  await waitFor(async () => (await dialogTitle()) === 'KX40B Factory 0.1.6 is available', 'the offer');
  assert.ok(await click('Install now', true));
  const [run] = await waitFor(() => (packageRuns().length ? packageRuns() : null), 'the new version to start');
  assert.deepEqual([run.behaviour, run.args], [`launch:${PROGRAM}`, ['--automation']]);
  try {
    await waitFor(() => !running(old), 'the old program to end');
    assert.deepEqual(programProcesses(), [run.pid], 'the new program runs on');
    assert.ok(readFileSync(appImage).equals(good));
    assert.equal(statSync(appImage).mode & 0o777, 0o755);
    // The new program, once it runs and the old one has let go, removes the old AppImage that
    // was kept for it.
    const kept = join(appDir, '.KX40B_Factory-x86_64.AppImage.backup');
    const log = () => {
      const file = readdirSync(join(work, 'data-restart'), { recursive: true }).find((p) => p.endsWith('/logs/KX40B Factory.log'));
      return file ? readFileSync(join(work, 'data-restart', file), 'utf8') : '';
    };
    await waitFor(() => log().includes(`removed ${kept}, the AppImage kept from before the update`), 'the kept AppImage to go');
    assert.deepEqual(readdirSync(appDir), ['KX40B_Factory-x86_64.AppImage']);
  } finally {
    if (running(run.pid)) process.kill(run.pid, 'SIGTERM');
  }
  await waitFor(() => !running(run.pid), 'the new program to end');
});

test('run without an AppImage of its own, the program leaves alone the one APPIMAGE names', async () => {
  // Every program an AppImage starts inherits APPIMAGE and APPDIR; this one runs natively.
  const otherDir = join(work, 'other-tool');
  mkdirSync(join(otherDir, 'mount'), { recursive: true });
  const otherTool = join(otherDir, 'OtherTool-x86_64.AppImage');
  writeFileSync(otherTool, '#!/bin/sh\necho another tool\n');
  chmodSync(otherTool, 0o755);
  const good = replacement();
  publish({ version: '0.1.6', served: good, signature: sign(good, comment('0.1.6')) });
  const program = await startProgram(work, {
    ...settings(),
    XDG_DATA_HOME: join(work, 'data-native'),
    APPIMAGE: otherTool,
    APPDIR: join(otherDir, 'mount'),
  });
  const previous = session;
  session = program.session;
  try {
    await skipWelcome();
    await checkForUpdates();
    const shown = await installOffered('an inherited APPIMAGE', 'KX40B Factory 0.1.6 is available');
    assert.equal(shown, 'Update failed: the program is not running from an AppImage, so it cannot update itself');
    assert.equal(readFileSync(otherTool, 'utf8'), '#!/bin/sh\necho another tool\n');
    assert.deepEqual(readdirSync(otherDir).sort(), ['OtherTool-x86_64.AppImage', 'mount']);
  } finally {
    await program.stop();
    session = previous;
  }
});
