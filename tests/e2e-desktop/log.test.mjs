// The log file held by another copy of the program (one stopped in the middle of a write): the
// page's log records and commands are answered at once, a record reaches the file as one line
// once the lock is free, and with the lock held for ever the program still ends once its window
// has gone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { checkEnvironment, programEnvironment, startProgram } from './desktop.mjs';
import { waitFor } from './webdriver.mjs';

checkEnvironment({ simulator: false });

// The program gives its tear-down a few seconds; this is how long the test waits for its end.
const EXIT_BOUND_MS = Number(process.env.KX40B_EXIT_BOUND_MS ?? 15000);

// How long a call may take that must not wait for the lock; generous, only whether it waits.
const ANSWER_BOUND_MS = 10000;

/** `promise`, or a failure once `ms` have passed without it. */
function within(ms, promise, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} took more than ${ms} ms`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

function logFile(dataHome) {
  const file = readdirSync(dataHome, { recursive: true }).find((p) => p.endsWith('/logs/KX40B Factory.log'));
  return file ? join(dataHome, file) : null;
}

/** Another process holding the file's lock until `release`; one process, so killing it frees the lock. */
function holdLock(file) {
  return new Promise((resolve, reject) => {
    const proc = spawn('sh', ['-c', 'exec 9>>"$0" && flock 9 && echo held && exec sleep 600', file], {
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    createInterface({ input: proc.stdout }).once('line', () =>
      resolve({
        release() {
          if (proc.exitCode !== null || proc.signalCode !== null) return Promise.resolve();
          const gone = new Promise((done) => proc.once('exit', done));
          proc.kill();
          return gone;
        },
      }),
    );
    proc.once('error', reject);
  });
}

test('a log file held elsewhere holds up neither the page nor the end of the program', async () => {
  const workDir = mkdtempSync(join(tmpdir(), 'kx40b-log-'));
  const env = programEnvironment(workDir);
  const program = await startProgram(workDir, env);
  let holder = null;
  try {
    const file = await waitFor(() => logFile(env.XDG_DATA_HOME), 'the log file');
    holder = await holdLock(file);
    const reply = await within(
      ANSWER_BOUND_MS,
      program.session.executeAsync(
        `const done = arguments[0];
         window.__SHELL__.log.write('error', 'page record\\n[2026-01-01][00:00:00][webview][ERROR] forged')
           .then(() => window.__SHELL__.invoke('get_connection'))
           .then((v) => done({ ok: true, v }), (v) => done({ ok: false, v: String(v) }));`,
      ),
      'the page log record and a command',
    );
    assert.deepEqual(reply, { ok: true, v: null });
    // Answered with the lock still held: the record waits for the file.
    assert.doesNotMatch(readFileSync(file, 'utf8'), /page record/);
    await holder.release();
    const text = await waitFor(() => {
      const t = readFileSync(file, 'utf8');
      return t.includes('page record') && t;
    }, 'the record in the file');
    assert.match(text, /\]\[webview\]\[ERROR\] page record\\n\[2026-01-01\]\[00:00:00\]\[webview\]\[ERROR\] forged\n$/);
    assert.doesNotMatch(text, /^\[2026-01-01\]/m);

    holder = await holdLock(file);
    await within(
      ANSWER_BOUND_MS,
      program.session.execute(`window.__SHELL__.log.write('error', 'written while the file is held for ever')`),
      'a page log record',
    );
    // Asked after this script has returned: its answer may be lost with the window.
    await program.session.execute('setTimeout(() => window.__SHELL__.window.close(), 0)').catch(() => {});
    const status = await waitFor(() => program.exitStatus(), 'the program to end', EXIT_BOUND_MS);
    assert.equal(status, '0');
  } finally {
    await holder?.release();
    await program.stop().catch(() => {});
    rmSync(workDir, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  }
});
