// The real program under Xvfb, driven through WebKitWebDriver, against the simulated tester.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync, chmodSync, existsSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { startDriver, Session, waitFor, sleep } from './webdriver.mjs';

const PROGRAM = process.env.KX40B_PROGRAM;
const SIM = process.env.KX40B_SIM;
assert.ok(PROGRAM && existsSync(PROGRAM), 'KX40B_PROGRAM must name the built program');
assert.ok(SIM && existsSync(SIM), 'KX40B_SIM must name the simulator program');

let driver;
let session;
let sim;
let simPath;
let workDir;
let statusFile;

function startSimulator() {
  return new Promise((resolve, reject) => {
    const proc = spawn(SIM, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    const lines = createInterface({ input: proc.stdout });
    lines.once('line', (line) => resolve({ proc, path: line.trim() }));
    proc.once('error', reject);
    proc.once('exit', (code) => reject(new Error(`simulator exited with ${code}`)));
  });
}

before(async () => {
  workDir = mkdtempSync(join(tmpdir(), 'kx40b-e2e-'));
  statusFile = join(workDir, 'status');
  // The program runs through a wrapper that records its exit status, and with its data
  // (logs, web storage) in the temporary directory.
  const wrapper = join(workDir, 'run-program.sh');
  writeFileSync(
    wrapper,
    `#!/bin/sh\nexport XDG_DATA_HOME='${workDir}/data'\n'${PROGRAM}' "$@"\necho $? > '${statusFile}'\n`,
  );
  chmodSync(wrapper, 0o755);
  ({ proc: sim, path: simPath } = await startSimulator());
  driver = await startDriver();
  session = await Session.create(driver.base, wrapper, ['--automation']);
  await waitFor(() => session.execute('return !!window.__SHELL__ && document.readyState === "complete"'), 'the page');
  // Collect the events the test looks at.
  await session.executeAsync(`
    const done = arguments[arguments.length - 1];
    window.__seen = [];
    Promise.all(['connection-state', 'device-event'].map((name) =>
      window.__SHELL__.listen(name, (e) => window.__seen.push({ event: e.event, payload: e.payload }))))
      .then(() => done(true));
  `);
});

after(async () => {
  await session?.delete();
  driver?.proc.kill();
  if (sim) {
    sim.stdin.end('quit\n');
    sim.kill();
  }
  if (workDir) rmSync(workDir, { recursive: true, force: true });
});

// Calls a command through the page's bridge; resolves with {ok, value}.
function invoke(command, args = {}) {
  return session.executeAsync(
    `const [command, args, done] = arguments;
     window.__SHELL__.invoke(command, args).then(
       (value) => done({ ok: true, value }),
       (value) => done({ ok: false, value }));`,
    [command, args],
  );
}

test('the page loads from the embedded assets', async () => {
  assert.equal(await session.title(), 'Untitled — KX40B Factory');
  const url = await session.currentUrl();
  assert.match(url, /^kx40b:\/\/app\/index\.html/);
  const scripts = await session.execute(
    'return Array.from(document.scripts).map((s) => s.src)');
  assert.equal(scripts.length, 1);
  assert.match(scripts[0], /^kx40b:\/\/app\/assets\/index-[\w-]+\.js$/);
});

test('get_connection is null before connecting', async () => {
  assert.deepEqual(await invoke('get_connection'), { ok: true, value: null });
});

test('connect to the simulated tester, then measure', async () => {
  const reply = await invoke('connect', { port: simPath });
  assert.equal(reply.ok, true, JSON.stringify(reply.value));
  assert.deepEqual(reply.value, {
    port: simPath,
    firmware: { major: 1, minor: 2, patch: 0 },
    serial_number: null,
  });
  const states = await session.execute(
    'return window.__seen.filter((e) => e.event === "connection-state").map((e) => e.payload)');
  assert.deepEqual(states, [
    { state: 'connecting', port: simPath },
    { state: 'connected', info: reply.value },
  ]);

  assert.deepEqual(await invoke('mes_static'), { ok: true, value: null });
  const event = await waitFor(
    () => session.execute(
      'return window.__seen.find((e) => e.event === "device-event" && e.payload.kind === "static_measure") || null'),
    'the static measurement event');
  assert.ok(Array.isArray(event.payload.payload.pairs));
});

test('an inline script is blocked by the content security policy', async () => {
  await session.execute(`
    window.__inlineRan = false;
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true;';
    document.head.appendChild(s);
  `);
  await sleep(200);
  assert.equal(await session.execute('return window.__inlineRan'), false);
});

test('closing the window ends the program with status 0', async () => {
  await session.executeAsync(
    `const done = arguments[arguments.length - 1];
     window.__SHELL__.window.close().then(() => done(true), (e) => done(String(e)));
     setTimeout(() => done('still open'), 5000);`,
  ).catch(() => true);  // the session may go away with the window
  const status = await waitFor(
    () => (existsSync(statusFile) ? readFileSync(statusFile, 'utf8').trim() : null),
    'the program to exit',
  );
  assert.equal(status, '0');
});
