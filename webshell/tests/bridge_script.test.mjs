// The page script (src/bridge.js) against a stand-in for the web view (bridge_page.mjs).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import vm from 'node:vm';

import { page, settle } from './bridge_page.mjs';

const outcome = (promise) => promise.then((v) => ['resolved', v], (e) => ['rejected', e]);

test('defines a frozen, fixed __SHELL__ in the top frame only', () => {
  const { sandbox, shell } = page();
  assert.equal(typeof shell, 'object');
  for (const part of [shell, shell.dialog, shell.opener, shell.window, shell.log, shell.process]) {
    assert.ok(Object.isFrozen(part));
  }
  assert.throws(() => { sandbox.__SHELL__ = {}; }, TypeError);
  assert.equal(sandbox.__SHELL__, shell);
  assert.equal(Object.keys(sandbox).includes('__recv'), false, 'the receiver stays hidden');

  assert.equal(page({ topFrame: false }).sandbox.__SHELL__, undefined);
  assert.equal(page({ withHandler: false }).sandbox.__SHELL__, undefined);
});

test('invoke posts one request and settles with the answer unchanged', async () => {
  const { shell, posted, deliver, reply } = page();
  const ok = outcome(shell.invoke('connect', { port: null }));
  const text = outcome(shell.invoke('ping'));
  const object = outcome(shell.invoke('connect', { port: '/dev/ttyACM0' }));
  assert.equal(posted.length, 3);
  assert.deepEqual(
    { ...posted[0], page: typeof posted[0].page },
    { token: 'tok', page: 'string', id: 1, kind: 'invoke', name: 'connect', args: { port: null } });
  assert.deepEqual(posted[1].args, {}, 'missing args are sent as {}');
  assert.notEqual(posted[0].id, posted[1].id);

  const connectError = { can_fix: true, kind: 'permission', message: 'm', path: '/dev/ttyACM0' };
  deliver(reply(posted[2], false, connectError), reply(posted[1], false, 'device is not connected'),
          reply(posted[0], true, { port: '/dev/ttyACM1' }));
  await settle();
  assert.deepEqual(await ok, ['resolved', { port: '/dev/ttyACM1' }]);
  assert.deepEqual(await text, ['rejected', 'device is not connected']);
  assert.deepEqual(await object, ['rejected', connectError]);
});

test('bad calls are refused in the page without posting', async () => {
  const { shell, posted } = page();
  const cyclic = {};
  cyclic.self = cyclic;
  for (const call of [
    () => shell.invoke(''),
    () => shell.invoke(42),
    () => shell.invoke('x', [1]),
    () => shell.invoke('x', 'text'),
    () => shell.invoke('x', cyclic),
    () => shell.listen('', () => {}),
    () => shell.listen('e', 'not a function'),
  ]) {
    const [how, value] = await outcome(call());
    assert.equal(how, 'rejected');
    assert.equal(typeof value, 'string');
  }
  assert.equal(posted.length, 0);
});

test('answers for another page, an unknown call or a settled call are ignored', async () => {
  const { shell, posted, deliver, reply } = page();
  let settled = 0;
  const call = shell.invoke('x').then((v) => { settled++; return v; });
  deliver({ ...reply(posted[0], true, 'stale'), p: 'an earlier page' }, reply({ ...posted[0], id: 99 }, true, 'stray'));
  await settle();
  assert.equal(settled, 0);
  deliver(reply(posted[0], true, 'first'), reply(posted[0], true, 'second'));
  assert.equal(await call, 'first');
  await settle();
  assert.equal(settled, 1);
});

test('an event delivered before an answer is handled before the answer', async () => {
  const { shell, posted, deliver, reply, event } = page();
  const seen = [];
  const listening = shell.listen('connection-state', (e) => seen.push(['event', e.payload.state]));
  deliver(reply(posted[0], true, null));
  await listening;
  const connect = shell.invoke('connect').then(() => seen.push(['reply']));
  deliver(event('connection-state', { state: 'connecting' }), reply(posted[1], true, {}),
          event('connection-state', { state: 'connected' }));
  await connect;
  await settle();
  assert.deepEqual(seen, [['event', 'connecting'], ['reply'], ['event', 'connected']]);
});

test('an answer delivered before an event reaches awaiting code first, however deep', async () => {
  const { shell, posted, deliver, reply, event } = page();
  const seen = [];
  const listening = shell.listen('device-event', () => seen.push('event'));
  deliver(reply(posted[0], true, null));
  await listening;
  // Wrappers that await in layers, as the UI's command API does.
  const wrapped = async () => { const v = await (async () => await shell.invoke('mes_static'))(); return v; };
  const done = (async () => { await wrapped(); seen.push('after reply'); })();
  deliver(reply(posted[1], true, null), event('device-event', { kind: 'static_measure' }));
  await done;
  await settle();
  assert.deepEqual(seen, ['after reply', 'event']);
});

test('a batch of events reaches the listeners in order within the one delivery', async () => {
  const { shell, posted, deliver, reply, event } = page();
  const seen = [];
  const first = shell.listen('device-event', (e) => seen.push(['first', e.payload.n]));
  const second = shell.listen('device-event', (e) => seen.push(['second', e.payload.n]));
  deliver(reply(posted[0], true, null), reply(posted[1], true, null));
  await first;
  await second;
  deliver(...Array.from({ length: 500 }, (_, n) => event('device-event', { n })));
  // Handled before the delivery returns: the shell's next delivery waits for exactly that.
  assert.equal(seen.length, 1000);
  assert.deepEqual(seen.slice(0, 4), [['first', 0], ['second', 0], ['first', 1], ['second', 1]]);
  assert.deepEqual(seen.filter(([who]) => who === 'first').map(([, n]) => n),
                   Array.from({ length: 500 }, (_, n) => n));
});

test('a delivery that comes while an earlier one waits behind an answer queues after it', async () => {
  const { shell, posted, deliver, reply, event } = page();
  const seen = [];
  const listening = shell.listen('e', (e) => seen.push(e.payload));
  deliver(reply(posted[0], true, null));
  await listening;
  const answered = shell.invoke('connect').then(() => seen.push('answer'));
  deliver(event('e', 1), reply(posted[1], true, null), event('e', 2));
  deliver(event('e', 3), event('e', 4));
  assert.deepEqual(seen, [1]);
  await answered;
  await settle();
  assert.deepEqual(seen, [1, 'answer', 2, 3, 4]);
});

test('listen hands out envelopes, and unlisten stops them and tells the shell once', async () => {
  const { shell, posted, deliver, reply, event, thrown } = page();
  const a = [];
  const b = [];
  const pa = shell.listen('fw-update', (e) => a.push(e));
  const pb = shell.listen('fw-update', (e) => { b.push(e.payload); throw new Error('handler bug'); });
  assert.deepEqual(posted.map((m) => [m.kind, m.name]), [['listen', 'fw-update'], ['listen', 'fw-update']]);
  deliver(reply(posted[0], true, null), reply(posted[1], true, null));
  const unlistenA = await pa;
  await pb;

  deliver(event('fw-update', { stage: 'erase' }), event('other', 1));
  assert.equal(a.length, 1);
  assert.deepEqual(Object.keys(a[0]).sort(), ['event', 'id', 'payload']);
  assert.equal(a[0].event, 'fw-update');
  assert.deepEqual(a[0].payload, { stage: 'erase' });
  assert.deepEqual(b, [{ stage: 'erase' }], 'a throwing handler still got its event');
  assert.equal(thrown.length, 1, 'the handler error is reported, not swallowed');

  unlistenA();
  unlistenA();
  assert.deepEqual(posted.slice(2).map((m) => [m.kind, m.name]), [['unlisten', 'fw-update']]);
  deliver(event('fw-update', { stage: 'write' }));
  assert.equal(a.length, 1);
  assert.equal(b.length, 2);
});

test('a refused listen leaves no handler behind', async () => {
  const { shell, posted, deliver, reply, event } = page();
  const seen = [];
  const listening = outcome(shell.listen('e', () => seen.push(1)));
  deliver(reply(posted[0], false, 'invalid event name'));
  assert.deepEqual(await listening, ['rejected', 'invalid event name']);
  deliver(event('e', 1));
  assert.equal(seen.length, 0);
});

test('platform calls name their operation and pass their arguments', () => {
  const { shell, posted } = page();
  shell.dialog.open();
  shell.dialog.save({ title: 'Save', filters: [{ name: 'CSV', extensions: ['csv'] }] });
  shell.dialog.message('Saved', { kind: 'info' });
  shell.dialog.ask('Quit?');
  shell.opener.openUrl('https://example.com');
  shell.window.close();
  shell.log.write('error', 'csp violation');
  shell.process.exit();
  shell.process.exit(3);
  shell.process.relaunch();
  assert.deepEqual(posted.map((m) => [m.kind, m.name, m.args]), [
    ['platform', 'dialog.open', {}],
    ['platform', 'dialog.save', { title: 'Save', filters: [{ name: 'CSV', extensions: ['csv'] }] }],
    ['platform', 'dialog.message', { text: 'Saved', options: { kind: 'info' } }],
    ['platform', 'dialog.ask', { text: 'Quit?', options: {} }],
    ['platform', 'opener.openUrl', { url: 'https://example.com' }],
    ['platform', 'window.close', {}],
    ['platform', 'log.write', { level: 'error', message: 'csp violation' }],
    ['platform', 'process.exit', { code: 0 }],
    ['platform', 'process.exit', { code: 3 }],
    ['platform', 'process.relaunch', {}],
  ]);
});

test('page scripts that replace JSON.stringify later cannot see or change requests', () => {
  const { sandbox, shell, posted } = page();
  vm.runInContext("globalThis.seen = null; JSON.stringify = (v) => { seen = v; return '{}'; };", sandbox);
  shell.invoke('x', { a: 1 });
  assert.equal(sandbox.seen, null);
  assert.equal(posted[0].token, 'tok');
});
