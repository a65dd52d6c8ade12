// The real program under Xvfb, driven through WebKitWebDriver, against the simulated tester.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { checkEnvironment, invoke as invokeIn, recordEvents, startProgram, startSimulator } from './desktop.mjs';
import { waitFor } from './webdriver.mjs';

checkEnvironment();

let program;
let session;
let sim;
let simPath;
let workDir;

before(async () => {
  workDir = mkdtempSync(join(tmpdir(), 'kx40b-e2e-'));
  sim = await startSimulator();
  simPath = sim.path;
  // Logs and web storage in the temporary directory.
  program = await startProgram(workDir, { XDG_DATA_HOME: join(workDir, 'data') });
  session = program.session;
  // Collect the events the test looks at.
  await recordEvents(session, ['connection-state', 'device-event']);
});

after(async () => {
  await program?.stop();
  sim?.stop();
  if (workDir) rmSync(workDir, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
});

const invoke = (command, args) => invokeIn(session, command, args);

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

test('closing the window ends the program with status 0', async () => {
  await session.executeAsync(
    `const done = arguments[arguments.length - 1];
     window.__SHELL__.window.close().then(() => done(true), (e) => done(String(e)));
     setTimeout(() => done('still open'), 5000);`,
  ).catch(() => true);  // the session may go away with the window
  const status = await waitFor(() => program.exitStatus(), 'the program to exit');
  assert.equal(status, '0');
});
