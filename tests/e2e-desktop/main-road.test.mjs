// The main road in the real program, as an operator walks it: open a project through the File
// menu and the native dialog, learn the static reference from a good keypad, test a series of
// three keypads with a live CSV, export the results, then close the window with unsaved edits.
// The tester is the simulator; native dialogs are answered with xdotool under Xvfb.
import { test as nodeTest, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  answerFileDialog,
  checkEnvironment,
  escapeRegExp,
  invoke,
  programEnvironment,
  projectDocument,
  recordEvents,
  requestWindowClose,
  startProgram,
  startSimulator,
  windowsNamed,
} from './desktop.mjs';
import { operator } from './page.mjs';
import { waitFor } from './webdriver.mjs';

// A zone with a half-hour offset, for the program and for this test, so that a UTC time written
// where local time belongs shows.
const ZONE = 'Asia/Kolkata';
process.env.TZ = ZONE;

checkEnvironment();
const WM_DELETE = process.env.KX40B_WM_DELETE;
assert.ok(WM_DELETE && existsSync(WM_DELETE), 'KX40B_WM_DELETE must name the window-close helper');

const WINDOW_TITLE = 'KX40B Factory';

// The keypad: three mechanical keys sharing pin 6, a power LED on pins 11-12, and a good
// keypad's permanent short on pins 21-22 (connector numbers; data uses indexes from 0).
const META = { name: 'Main road keypad', client: 'ACME; Works', operator: 'Rude', lot: 'L-12' };
const KEYS = [
  { id: 'k1', name: 'K1', pins: [0, 5] },
  { id: 'k2', name: 'K2', pins: [1, 5] },
  { id: 'k3', name: 'K3', pins: [2, 5] },
];
const GOOD = '10,LED_A,11,LED_C,45,-2 20,SHORT,21,SHORT,0,0';
// The same pairs as a good keypad reports them another time: other order, swapped pins, other drops.
const GOOD_AGAIN = '20,SHORT,21,SHORT,1,1 11,LED_C,10,LED_A,44,-1';
// The LED shorted, and a short that a good keypad does not have.
const BAD_STATIC = '10,SHORT,11,SHORT,0,0 20,SHORT,21,SHORT,0,0 22,COM,23,COM,0,0';

const FAILURES = [
  '',
  'LED PWR: expected 11-12 LED_A/LED_C, got SHORT/SHORT; unexpected 23-24 COM/COM',
  'unexpected key 4-10; key K2: not pressed; key K3: not pressed',
];

function fixtureProject() {
  return projectDocument({
    meta: META,
    markers: [
      ...KEYS.map((k, i) => ({
        id: k.id,
        kind: 'button',
        name: k.name,
        x: 0.2 + 0.2 * i,
        y: 0.5,
        contact: { kind: 'mech', pin_a: k.pins[0], pin_b: k.pins[1] },
      })),
      { id: 'pwr', kind: 'led', name: 'PWR', x: 0.9, y: 0.1, contact: { kind: 'led', pin_a: 10, pin_b: 11 } },
    ],
  });
}

let workDir;
let sim;
let program;
let session;
let projectPath;
let livePath;
let exportPath;
let byText, byTour, field, click, fileMenu, pageText, waitText, typeInto, resultRows, nextAck;
const testStart = Date.now();

before(async () => {
  workDir = mkdtempSync(join(tmpdir(), 'kx40b-main-road-'));
  projectPath = join(workDir, 'keypad.json');
  livePath = join(workDir, 'live.csv');
  exportPath = join(workDir, 'export.csv');
  writeFileSync(projectPath, `${JSON.stringify(fixtureProject(), null, 2)}\n`);
  sim = await startSimulator(['--static', ...GOOD.split(' ')]);
  program = await startProgram(workDir, { ...programEnvironment(workDir), TZ: ZONE });
  session = program.session;
  ({ byText, byTour, field, click, fileMenu, pageText, waitText, typeInto, resultRows, nextAck } = operator(session));
  await recordEvents(session, ['device-event']);
  // A first start greets the operator; one who has a tester skips the tour.
  await click(() => byText('I have an KX40B, skip'));
  await waitFor(async () => !(await byText('I have an KX40B, skip')), 'the welcome dialog to close');
});

after(async () => {
  await program?.stop();
  sim?.stop();
  // The program may still write its web data while it ends.
  if (program) await waitFor(() => program.exitStatus() !== null, 'the program to end', 10000).catch(() => {});
  if (workDir) rmSync(workDir, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
});

// --- times -------------------------------------------------------------------------------------

/** A local "YYYY-MM-DD" and "HH:MM:SS" as a time, checked to lie within [from, to] (whole seconds). */
function checkLocalTime(date, clock, from, to, what) {
  const [y, mo, d] = date.split('-').map(Number);
  const [h, mi, s] = clock.split(':').map(Number);
  const t = new Date(y, mo - 1, d, h, mi, s).getTime();
  assert.ok(
    t >= Math.floor(from / 1000) * 1000 && t <= to,
    `${what} ${date} ${clock} is not local time between ${new Date(from).toString()} and ${new Date(to).toString()}`,
  );
}

// --- the road ----------------------------------------------------------------------------------

// Each step depends on the ones before. A failed step leaves a picture of the page in the working
// directory.
function test(name, body) {
  nodeTest(name, async () => {
    try {
      await body();
    } catch (error) {
      const picture = join(process.cwd(), 'main-road-failure.png');
      await session
        .screenshot()
        .then((png) => writeFileSync(picture, png))
        .then(() => console.error(`the page at this failure: ${picture}`))
        .catch(() => {});
      throw error;
    }
  });
}

test('the program connects to the simulated tester through its bridge', async () => {
  // The port picker lists only real serial ports, so the pty is given to `connect` directly.
  const reply = await invoke(session, 'connect', { port: sim.path });
  assert.equal(reply.ok, true, JSON.stringify(reply.value));
  await waitText('KX40B V1.2.0');
  await waitText(sim.path);
});

test('File → Open project… loads the project chosen in the native dialog', async () => {
  await fileMenu('Open project…');
  await answerFileDialog('Open project', projectPath);
  await waitText(`Opened ${projectPath}`);
  await waitText(`${META.name} — ${projectPath}`);
  assert.equal(await session.title(), `${META.name} — KX40B Factory`);
  await waitText('Not scanned yet.');
  assert.equal(await session.execute('return arguments[0].value', [await field('Client')]), META.client);
});

test('the reference scan learns the good keypad’s static pairs', async () => {
  await click(() => byTour('static-ref'), 'Scan static reference');
  await waitText('Static reference updated: 2 pair(s)');
  await waitText('2 pair(s) — LEDs and shorts of a good keypad.');
  await waitFor(async () => (await session.title()) === `• ${META.name} — KX40B Factory`, 'the unsaved mark');
});

// What the operator saw: when the series started, and for each keypad when it went in, when its
// verdict showed, and its time and duration in the results table.
const series = { from: 0, to: 0 };
const keypads = [];

async function testKeypad({ staticPairs, serial = '', keys }) {
  if (serial) await typeInto('Serial of this keypad (optional)', serial);
  sim.send(`static ${staticPairs}`);
  await nextAck('DETECT_INSERT');
  const inserted = Date.now();
  sim.send('insert');
  if (keys) {
    await waitText('Press every key');
    await nextAck('MES_BUTTON_MECH');
    for (const [a, b] of keys) {
      sim.send(`press ${a} ${b}`);
      sim.send(`release ${a} ${b}`);
    }
  }
  const count = keypads.length + 1;
  await waitFor(async () => (await resultRows())?.length === count, `the verdict of keypad ${count}`);
  keypads.push({ inserted, decided: Date.now() });
  await waitText('Remove the keypad');
}

test('a series of three keypads with a live CSV: PASS, static FAIL, key FAIL', async () => {
  await click(() => byText('Test'), 'the Test tab');
  await click(() => byText('Start with live CSV…'), 'Start with live CSV…');
  const started = Date.now();
  await answerFileDialog('Live CSV log for this series', livePath);
  await waitText('Insert the next keypad');
  Object.assign(series, { from: started, to: Date.now() });

  // Every key pressed, one with its pins the other way round.
  await testKeypad({ staticPairs: GOOD_AGAIN, serial: 'A;7', keys: [[0, 5], [5, 1], [2, 5]] });
  await nextAck('DETECT_REMOVE');
  sim.send('remove');
  await testKeypad({ staticPairs: BAD_STATIC });
  await nextAck('DETECT_REMOVE');
  sim.send('remove');
  // K1, then a pair no key is mapped to.
  await testKeypad({ staticPairs: GOOD, keys: [[0, 5], [3, 9]] });
  await click(() => byText('End series'), 'End series');
  await waitText('No series running');

  const rows = await resultRows();
  assert.deepEqual(
    rows.map(([index, , serial, status, failures]) => [index, serial, status, failures]),
    [
      ['3', '—', 'FAIL', FAILURES[2]],
      ['2', '—', 'FAIL', FAILURES[1]],
      ['1', 'A;7', 'PASS', ''],
    ],
  );
  await waitText('33%');
  // The table's times and durations are what the files must hold.
  for (const [index, clock, , , , duration] of rows) {
    const k = keypads[Number(index) - 1];
    const ms = Number(duration.replace(/ ms$/, ''));
    assert.match(duration, /^\d+ ms$/);
    assert.ok(ms <= k.decided - k.inserted, `keypad ${index} took ${ms} ms, longer than it was in`);
    Object.assign(k, { clock, duration: ms });
  }
});

const DATE = '(\\d{4}-\\d{2}-\\d{2})';
const CLOCK = '(\\d{2}:\\d{2}:\\d{2})';

/**
 * Checks a session CSV byte for byte: every field is fixed by what the operator did and saw,
 * except the series' start and each keypad's date, which must be local times within the moments
 * they happened.
 */
function checkSessionCsv(text, what) {
  const quoted = (field) => (/[;"\r\n]/.test(field) ? `"${field.replaceAll('"', '""')}"` : field);
  const line = (...fields) => escapeRegExp(fields.map(quoted).join(';'));
  const lines = [
    line('Project', META.name),
    line('Client', META.client),
    line('Operator', META.operator),
    line('Lot', META.lot),
    `Started;${DATE} ${CLOCK}`,
    '',
    line('Index', 'Date', 'Time', 'Serial', 'Status', 'Failures', 'Duration ms'),
    ...keypads.map((k, i) => {
      const serial = i === 0 ? 'A;7' : '';
      const verdict = i === 0 ? 'PASS' : 'FAIL';
      return `${line(String(i + 1))};${DATE};${line(k.clock, serial, verdict, FAILURES[i], String(k.duration))}`;
    }),
  ];
  const pattern = new RegExp(`^${lines.map((l) => `${l}\\r\\n`).join('')}$`);
  const m = pattern.exec(text);
  assert.ok(m, `${what} differs from the expected text:\n${JSON.stringify(text)}\nexpected:\n${pattern.source}`);
  checkLocalTime(m[1], m[2], series.from, series.to, `${what}: Started`);
  keypads.forEach((k, i) => checkLocalTime(m[3 + i], k.clock, k.inserted, k.decided, `${what}: keypad ${i + 1}`));
}

test('the live CSV holds the header block and one row per keypad', async () => {
  // Rows are appended after the verdict shows; wait for the third.
  const text = await waitFor(() => {
    const t = readFileSync(livePath, 'utf8');
    return t.split('\r\n').length === 11 ? t : null;
  }, 'three rows in the live CSV');
  checkSessionCsv(text, 'the live CSV');
});

test('File → Export results as CSV… writes the whole series to the file chosen', async () => {
  await fileMenu('Export results as CSV…');
  await answerFileDialog('Export session results', exportPath);
  await waitText(`Results exported to ${exportPath}`);
  const exported = readFileSync(exportPath, 'utf8');
  checkSessionCsv(exported, 'the export');
  assert.equal(exported, readFileSync(livePath, 'utf8'), 'the export and the live CSV of one series are the same');
});

test('a close from the window manager with unsaved edits asks first and the program stays', async () => {
  await click(() => byText('Project'), 'the Project tab');
  await typeInto('Lot', '/B');
  await waitText(`• ${META.name}`);
  await requestWindowClose(WINDOW_TITLE, WM_DELETE);
  await waitText('The current project has unsaved changes. Save them first?');
  await waitText('Unsaved changes');
  await click(() => byText('Cancel'), 'Cancel');
  await waitFor(async () => !(await pageText()).includes('Save them first?'), 'the dialog to close');
  // Still running, window and tester link alike.
  assert.equal(program.exitStatus(), null);
  assert.equal((await windowsNamed(WINDOW_TITLE)).length, 1);
  const connection = await invoke(session, 'get_connection');
  assert.equal(connection.ok, true);
  assert.equal(connection.value?.port, sim.path);
});

function logLines() {
  const dir = join(workDir, 'data');
  const file = readdirSync(dir, { recursive: true }).find((p) => p.endsWith('/logs/KX40B Factory.log'));
  return file ? readFileSync(join(dir, file), 'utf8').split('\n') : [];
}

test('a script and a picture injected from outside are blocked and logged', async () => {
  await session.execute(`
    window.__injectedRan = false;
    const s = document.createElement('script');
    s.textContent = 'window.__injectedRan = true;';
    document.head.appendChild(s);
    const img = document.createElement('img');
    img.src = 'https://example.invalid/pixel.png';
    document.body.appendChild(img);
  `);
  const stamp = '\\[(\\d{4}-\\d{2}-\\d{2})\\]\\[(\\d{2}:\\d{2}:\\d{2})\\]\\[[^\\]]+\\]\\[ERROR\\] ';
  const expected = [
    new RegExp(`^${stamp}CSP violation: script-src(-elem)? blocked inline \\(\\S+:\\d+\\)$`),
    new RegExp(`^${stamp}CSP violation: img-src blocked https://example\\.invalid/pixel\\.png \\(\\S+:\\d+\\)$`),
  ];
  const found = await waitFor(() => {
    const lines = logLines();
    const hits = expected.map((re) => lines.map((l) => re.exec(l)).find(Boolean));
    return hits.every(Boolean) ? hits : null;
  }, 'the CSP violations in the log file');
  for (const m of found) {
    // The log's time stamps are UTC.
    const t = Date.parse(`${m[1]}T${m[2]}Z`);
    assert.ok(t >= Math.floor(testStart / 1000) * 1000 && t <= Date.now(), `log time ${m[1]} ${m[2]} is not UTC now`);
  }
  assert.equal(await session.execute('return window.__injectedRan'), false);
});

test('File → Quit with unsaved edits: Discard closes the program with status 0', async () => {
  await fileMenu('Quit');
  await waitText('The current project has unsaved changes. Save them first?');
  const discard = await waitFor(() => byText('Discard'), 'Discard');
  // The window may go while the click is still being answered.
  await session.click(discard).catch(() => {});
  const status = await waitFor(() => program.exitStatus(), 'the program to exit');
  assert.equal(status, '0');
  // Discarded: the project file is the fixture as it was.
  assert.equal(readFileSync(projectPath, 'utf8'), `${JSON.stringify(fixtureProject(), null, 2)}\n`);
});
