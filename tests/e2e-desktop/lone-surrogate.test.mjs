// Text from a file that holds half of a UTF-16 surrogate pair (a JSON escape such as "\ud83d" on
// its own, which JSON allows) reaching the command bridge. A project whose name, client and LED
// carry such halves runs a series with a live CSV, whose header and rows are all appended with
// U+FFFD in place of each half, as the page's own text conversion gives it; and file commands
// built from such text are answered.
import { test as nodeTest, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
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
  startProgram,
  startSimulator,
} from './desktop.mjs';
import { operator } from './page.mjs';
import { sleep, waitFor } from './webdriver.mjs';

checkEnvironment();

const HIGH = '\ud83d';
const LOW = '\udc00';
const FFFD = '\ufffd';

const META = { name: `Keypad ${HIGH} one`, client: `Client ${LOW}`, operator: `Op${HIGH}${HIGH}`, lot: 'L-1' };
// A good keypad: the power LED on pins 11-12 and a permanent short on pins 21-22 (connector
// numbers; data uses indexes from 0). A bad one has its LED shorted.
const GOOD = '10,LED_A,11,LED_C,45,-2 20,SHORT,21,SHORT,0,0';
const BAD = '10,SHORT,11,SHORT,0,0 20,SHORT,21,SHORT,0,0';
const LED_FAILURE = `LED PWR${LOW}: expected 11-12 LED_A/LED_C, got SHORT/SHORT`;

function fixtureProject() {
  return projectDocument({
    meta: META,
    markers: [{ id: 'pwr', kind: 'led', name: `PWR${LOW}`, x: 0.5, y: 0.5, contact: { kind: 'led', pin_a: 10, pin_b: 11 } }],
    reference: GOOD,
  });
}

let workDir;
let sim;
let program;
let session;
let page;

before(async () => {
  workDir = mkdtempSync(join(tmpdir(), 'kx40b-surrogate-'));
  sim = await startSimulator(['--static', ...GOOD.split(' ')]);
  program = await startProgram(workDir, programEnvironment(workDir));
  session = program.session;
  page = operator(session);
  await recordEvents(session, ['device-event']);
  await page.click(() => page.byText('I have an KX40B, skip'));
  await waitFor(async () => !(await page.byText('I have an KX40B, skip')), 'the welcome dialog to close');
});

after(async () => {
  await program?.stop();
  sim?.stop();
  if (program) await waitFor(() => program.exitStatus() !== null, 'the program to end', 10000).catch(() => {});
  if (workDir) rmSync(workDir, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
});

// Each step depends on the ones before. A failed step leaves a picture of the page.
function test(name, body) {
  nodeTest(name, async () => {
    try {
      await body();
    } catch (error) {
      const picture = join(process.cwd(), 'lone-surrogate-failure.png');
      // A picture the view does not give within a few seconds is left out.
      await Promise.race([session.screenshot(), sleep(5000).then(() => Promise.reject(new Error('no picture')))])
        .then((png) => writeFileSync(picture, png))
        .then(() => console.error(`the page at this failure: ${picture}`))
        .catch(() => {});
      throw error;
    }
  });
}

/** The file's text, checked to be well-formed UTF-8. */
function utf8Text(path) {
  const bytes = readFileSync(path);
  const text = bytes.toString('utf8');
  assert.ok(Buffer.from(text, 'utf8').equals(bytes), `${path} is not well-formed UTF-8`);
  return text;
}

test('a project named with lone surrogates runs a series whose live CSV gets every line', async () => {
  const projectPath = join(workDir, 'keypad.json');
  const livePath = join(workDir, 'live.csv');
  // JSON.stringify writes each lone half as its escape, as any JSON writer may.
  const fileText = `${JSON.stringify(fixtureProject(), null, 2)}\n`;
  assert.ok(fileText.includes('\\ud83d') && fileText.includes('\\udc00'));
  writeFileSync(projectPath, fileText);

  const reply = await invoke(session, 'connect', { port: sim.path });
  assert.equal(reply.ok, true, JSON.stringify(reply.value));
  await page.fileMenu('Open project…');
  await answerFileDialog('Open project', projectPath);
  await page.waitText(`Opened ${projectPath}`);

  await page.click(() => page.byText('Test'), 'the Test tab');
  await page.click(() => page.byText('Start with live CSV…'), 'Start with live CSV…');
  await answerFileDialog('Live CSV log for this series', livePath);
  await page.waitText('Insert the next keypad');
  for (const [n, staticPairs] of [[1, GOOD], [2, BAD]]) {
    sim.send(`static ${staticPairs}`);
    await page.nextAck('DETECT_INSERT');
    sim.send('insert');
    await waitFor(async () => (await page.resultRows())?.length === n, `the verdict of keypad ${n}`);
    await page.waitText('Remove the keypad');
    await page.nextAck('DETECT_REMOVE');
    sim.send('remove');
  }
  await page.click(() => page.byText('End series'), 'End series');
  await page.waitText('No series running');

  const text = await waitFor(() => {
    const t = existsSync(livePath) ? utf8Text(livePath) : '';
    return t.split('\r\n').length === 10 ? t : null;
  }, 'both rows in the live CSV');
  const lone = (s) => s.replaceAll(HIGH, FFFD).replaceAll(LOW, FFFD);
  const lines = [
    `Project;${lone(META.name)}`,
    `Client;${lone(META.client)}`,
    `Operator;${lone(META.operator)}`,
    `Lot;${META.lot}`,
    'Started;\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}',
    '',
    'Index;Date;Time;Serial;Status;Failures;Duration ms',
    '1;\\d{4}-\\d{2}-\\d{2};\\d{2}:\\d{2}:\\d{2};;PASS;;\\d+',
    `2;\\d{4}-\\d{2}-\\d{2};\\d{2}:\\d{2}:\\d{2};;FAIL;${escapeRegExp(lone(LED_FAILURE))};\\d+`,
  ].map((l, i) => (i === 4 || i >= 7 ? l : escapeRegExp(l)));
  assert.match(text, new RegExp(`^${lines.map((l) => `${l}\\r\\n`).join('')}$`));
  assert.ok(!(await page.pageText()).includes('CSV log:'), 'no CSV error was shown');
});

test('file commands built from text with lone surrogates are answered', async () => {
  const appended = join(workDir, 'appended.txt');
  const cases = [
    // [command, arguments, expected reply]
    ['append_text_file', { path: appended, contents: `a${HIGH}\n` }, { ok: true, value: null }],
    ['append_text_file', { path: appended, contents: `b${LOW}${HIGH}\n` }, { ok: true, value: null }],
    ['save_text_file', { path: join(workDir, `saved-${LOW}.txt`), contents: `x${HIGH}` }, { ok: true, value: null }],
    ['read_text_file', { path: join(workDir, `saved-${HIGH}.txt`) }, { ok: true, value: `x${FFFD}` }],
  ];
  for (const [command, args, expected] of cases) {
    const reply = await invoke(session, command, args);
    assert.deepEqual(reply, expected, `${command} ${JSON.stringify(args)}`);
  }
  assert.equal(utf8Text(appended), `a${FFFD}\nb${FFFD}${FFFD}\n`);
  assert.equal(utf8Text(join(workDir, `saved-${FFFD}.txt`)), `x${FFFD}`);
});
