// What the desktop tests share: the simulated tester driven by its line commands, the real
// program under WebKitWebDriver with its data in a temporary directory, the page's command
// bridge, and the operator's hands on native windows (xdotool under Xvfb, no window manager).
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { Session, startDriver, waitFor } from './webdriver.mjs';

export const PROGRAM = process.env.KX40B_PROGRAM;
export const SIM = process.env.KX40B_SIM;

export function checkEnvironment({ simulator = true } = {}) {
  assert.ok(PROGRAM && existsSync(PROGRAM), 'KX40B_PROGRAM must name the built program');
  if (simulator) assert.ok(SIM && existsSync(SIM), 'KX40B_SIM must name the simulator program');
}

/** The simulated tester; `send` writes one of its stdin commands. */
export function startSimulator(args = []) {
  return new Promise((resolve, reject) => {
    const proc = spawn(SIM, args, { stdio: ['pipe', 'pipe', 'pipe'] });
    let errors = '';
    proc.stderr.on('data', (d) => {
      errors += d;
      process.stderr.write(d);
    });
    const lines = createInterface({ input: proc.stdout });
    lines.once('line', (line) =>
      resolve({
        proc,
        path: line.trim(),
        send: (command) => proc.stdin.write(`${command}\n`),
        stderr: () => errors,
        stop() {
          if (proc.exitCode === null) {
            proc.stdin.end('quit\n');
            proc.kill();
          }
        },
      }),
    );
    proc.once('error', reject);
    proc.once('exit', (code) => reject(new Error(`simulator exited with ${code}: ${errors}`)));
  });
}

const shellQuote = (text) => `'${String(text).replaceAll("'", `'\\''`)}'`;

/**
 * WebKitWebDriver running `binary --automation`, once its page has loaded. A page that never
 * comes ends the browser and the driver before the error goes on, so nothing is left running.
 */
export async function openPage(binary) {
  const driver = await startDriver();
  let session;
  try {
    session = await Session.create(driver.base, binary, ['--automation']);
    await waitFor(
      () => session.execute('return !!window.__SHELL__ && document.readyState === "complete"'),
      'the page',
    );
  } catch (error) {
    await session?.delete();
    driver.proc.kill();
    throw error;
  }
  return { driver, session };
}

/**
 * Starts the program with `--automation` under WebKitWebDriver, through a wrapper that sets its
 * environment and records its exit status, and waits for the page.
 */
export async function startProgram(workDir, env = {}) {
  const statusFile = join(workDir, 'status');
  const wrapper = join(workDir, 'run-program.sh');
  const exports = Object.entries(env).map(([k, v]) => `export ${k}=${shellQuote(v)}\n`).join('');
  writeFileSync(wrapper, `#!/bin/sh\n${exports}${shellQuote(PROGRAM)} "$@"\necho $? > ${shellQuote(statusFile)}\n`);
  chmodSync(wrapper, 0o755);
  const { driver, session } = await openPage(wrapper);
  return {
    driver,
    session,
    /** The program's exit status once it has ended, else null. */
    exitStatus: () => (existsSync(statusFile) ? readFileSync(statusFile, 'utf8').trim() : null),
    async stop() {
      await session.delete();
      driver.proc.kill();
    },
  };
}

/** A directory for the program's data and the GTK settings of a user who never ran it. */
export function programEnvironment(workDir) {
  const dir = (name) => {
    const path = join(workDir, name);
    mkdirSync(path, { recursive: true });
    return path;
  };
  return {
    HOME: dir('home'),
    XDG_DATA_HOME: dir('data'),
    XDG_CONFIG_HOME: dir('config'),
    XDG_CACHE_HOME: dir('cache'),
  };
}

/** Calls a command through the page's bridge; resolves with {ok, value}. */
export function invoke(session, command, args = {}) {
  return session.executeAsync(
    `const [command, args, done] = arguments;
     window.__SHELL__.invoke(command, args).then(
       (value) => done({ ok: true, value }),
       (value) => done({ ok: false, value }));`,
    [command, args],
  );
}

/** Collects the named events in the page's `window.__seen` as {event, payload}. */
export function recordEvents(session, names) {
  return session.executeAsync(
    `const [names, done] = arguments;
     window.__seen = window.__seen || [];
     Promise.all(names.map((name) =>
       window.__SHELL__.listen(name, (e) => window.__seen.push({ event: e.event, payload: e.payload }))))
       .then(() => done(true));`,
    [names],
  );
}

// --- native windows -------------------------------------------------------------------------

function run(file, args) {
  return new Promise((resolve) => {
    execFile(file, args, { timeout: 10000 }, (error, stdout, stderr) =>
      resolve({ code: error ? (error.code ?? 1) : 0, stdout, stderr }),
    );
  });
}

async function xdotool(...args) {
  const r = await run('xdotool', args);
  if (r.code !== 0) throw new Error(`xdotool ${args.join(' ')}: ${r.code} ${r.stderr}`);
  return r.stdout;
}

/** `text` as a regular expression that matches it literally (JavaScript's or POSIX ERE). */
export const escapeRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// xdotool matches window names with an extended regular expression.
const exactName = (title) => `^${escapeRegExp(title)}$`;

/** The ids of the mapped windows named exactly `title`. */
export async function windowsNamed(title) {
  const r = await run('xdotool', ['search', '--onlyvisible', '--name', exactName(title)]);
  return r.code === 0 ? r.stdout.split('\n').filter(Boolean) : [];
}

export async function waitForWindow(title, timeoutMs = 10000) {
  const ids = await waitFor(async () => {
    const found = await windowsNamed(title);
    return found.length ? found : null;
  }, `a window named "${title}"`, timeoutMs);
  return ids[0];
}

/**
 * Answers the native file dialog named `title` with `path`, as an operator types it: the dialog
 * is focused (no window manager, so no activation), then keys go to the focused window; GTK
 * ignores events sent to a window directly.
 */
export async function answerFileDialog(title, path) {
  const id = await waitForWindow(title);
  await xdotool('windowfocus', '--sync', id);
  await xdotool('key', '--clearmodifiers', 'ctrl+l');
  await xdotool('key', '--clearmodifiers', 'ctrl+a');
  await xdotool('type', '--delay', '2', '--', path);
  // A Return typed while the dialog still looks up the typed location is lost; an operator then
  // presses it again. The dialog is refocused first: once it has gone, nothing more is typed.
  const gone = async () => (await windowsNamed(title)).length === 0;
  for (let attempt = 1; attempt <= 8; attempt += 1) {
    try {
      await xdotool('windowfocus', '--sync', id);
    } catch (error) {
      if (await gone()) return;
      throw error;
    }
    await xdotool('key', 'Return');
    try {
      await waitFor(gone, `the dialog "${title}" to close`, 1000);
      return;
    } catch {
      // still open: press again
    }
  }
  throw new Error(`the dialog "${title}" did not take ${path}`);
}

/** Asks the window named `title` to close as a window manager does (WM_DELETE_WINDOW). */
export async function requestWindowClose(title, helper) {
  const id = await waitForWindow(title);
  const r = await run(helper, [id]);
  if (r.code !== 0) throw new Error(`${helper} ${id}: ${r.code} ${r.stderr}`);
}

/**
 * A project file's document for the simulator's keypads: `meta` and `markers` as given, no
 * picture, and the static reference written in the simulator's pair notation
 * ("pin,STATE,pin,STATE,drop,drop" separated by blanks).
 */
export function projectDocument({ meta, markers, reference = '' }) {
  const at = '2025-03-04T08:00:00.000Z';
  return {
    schemaVersion: 1,
    meta: { ...meta, notes: '', createdAt: at, updatedAt: at },
    config: { sensitivity: 64, buzzer: 100, capacitive: false, dutTimeoutS: 30, detectAutoSkipMs: 2000 },
    image: null,
    markers,
    reference: { static: reference ? reference.split(' ').map(pairOf) : [] },
  };
}

function pairOf(text) {
  const [pin_a, state_a, pin_b, state_b, vdrop_ab, vdrop_ba] = text.split(',');
  return { pin_a: +pin_a, state_a, pin_b: +pin_b, state_b, vdrop_ab: +vdrop_ab, vdrop_ba: +vdrop_ba };
}
