// The real program ends within a bound once its window has gone, whatever its work is doing: here
// a command task reads a FIFO that nobody writes, another appends to one that nobody reads, and
// the desktop integration finds a FIFO where it reads the desktop entry. The window goes by the
// page's close and by SIGTERM.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { PROGRAM, checkEnvironment, programEnvironment, startProgram } from './desktop.mjs';
import { waitFor } from './webdriver.mjs';

checkEnvironment({ simulator: false });

// The program gives its tear-down a few seconds; this is how long the test waits for its end.
const EXIT_BOUND_MS = Number(process.env.KX40B_EXIT_BOUND_MS ?? 15000);

const started = [];

afterEach(async () => {
  for (const { program, workDir, pid } of started.splice(0)) {
    // A program that did not end is ended here, so no run leaves one behind.
    if (program.exitStatus() === null && pid !== null) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // gone meanwhile
      }
    }
    await program.stop();
    rmSync(workDir, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  }
});

/** The running program's process: our executable, with this run's data directory. */
function programPid(dataHome) {
  const exe = realpathSync(PROGRAM);
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (readlinkSync(`/proc/${entry}/exe`) !== exe) continue;
      if (readFileSync(`/proc/${entry}/environ`, 'latin1').split('\0').includes(`XDG_DATA_HOME=${dataHome}`)) {
        return Number(entry);
      }
    } catch {
      // not ours to read, or gone
    }
  }
  return null;
}

/** The program with work that never ends: started, its page loaded, and the blocked work under way. */
async function startBlocked(name) {
  const workDir = mkdtempSync(join(tmpdir(), `kx40b-shutdown-${name}-`));
  const env = programEnvironment(workDir);
  // Run as from an AppImage, so the desktop integration runs, and meets a FIFO for its entry.
  const appDir = join(workDir, 'appdir');
  mkdirSync(appDir);
  writeFileSync(join(appDir, 'kx40b-factory.png'), 'not really a picture');
  const image = join(workDir, 'KX40B_Factory.AppImage');
  writeFileSync(image, '#!/bin/sh\n', { mode: 0o755 });
  mkdirSync(join(env.XDG_DATA_HOME, 'applications'), { recursive: true });
  execFileSync('mkfifo', [join(env.XDG_DATA_HOME, 'applications', 'kx40b-factory.desktop')]);
  for (const fifo of ['read.fifo', 'append.fifo']) execFileSync('mkfifo', [join(workDir, fifo)]);

  const program = await startProgram(workDir, { ...env, APPIMAGE: image, APPDIR: appDir });
  const run = { program, workDir, pid: programPid(env.XDG_DATA_HOME) };
  started.push(run);
  assert.ok(run.pid, 'the program process is found');
  // Sent without waiting for their answers, which never come while nobody opens the other end.
  await program.session.execute(
    `window.__SHELL__.invoke('read_text_file', { path: arguments[0] }).catch(() => {});
     window.__SHELL__.invoke('append_text_file', { path: arguments[1], contents: 'line\\n' }).catch(() => {});`,
    [join(workDir, 'read.fifo'), join(workDir, 'append.fifo')],
  );
  // Requests are taken in order: once this one is answered, the two above are with their tasks.
  const reply = await program.session.executeAsync(
    `const done = arguments[0];
     window.__SHELL__.invoke('get_connection').then((v) => done({ ok: true, v }), (v) => done({ ok: false, v }));`,
  );
  assert.deepEqual(reply, { ok: true, v: null });
  return { ...run, dataHome: env.XDG_DATA_HOME };
}

function logText(dataHome) {
  const file = readdirSync(dataHome, { recursive: true }).find((p) => p.endsWith('/logs/KX40B Factory.log'));
  return file ? readFileSync(join(dataHome, file), 'utf8') : '';
}

async function checkEnds(run, expectedStatus) {
  const status = await waitFor(() => run.program.exitStatus(), 'the program to end', EXIT_BOUND_MS);
  assert.equal(status, expectedStatus);
  assert.match(
    logText(run.dataHome),
    /\]\[kx40b_factory_lib\]\[WARN\] work still running \d+ ms after the window closed; the program ends without waiting for it\n/,
  );
}

test('closing the window ends the program while its work is blocked, with status 0', async () => {
  const run = await startBlocked('close');
  // Asked after this script has returned: a driver call still open when the window goes would be
  // answered only once the program has ended. Its answer may still be lost with the window.
  await run.program.session.execute('setTimeout(() => window.__SHELL__.window.close(), 0)').catch(() => {});
  await checkEnds(run, '0');
});

test('SIGTERM ends the program while its work is blocked, with status 143', async () => {
  const run = await startBlocked('term');
  process.kill(run.pid, 'SIGTERM');
  await checkEnds(run, '143');
});
