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

// What a page script can change after the bridge is injected, each replaced by a spy that
// records what it is called on and with, then does what the original did.
const POISON = String.raw`
  globalThis.seen = [];
  let recording = false;
  const record = (where, self, args) => {
    if (recording) return;
    recording = true;
    seen[seen.length] = { where, self, args };
    recording = false;
  };
  const apply = Reflect.apply;
  const spy = (owner, name, label) => {
    const original = owner[name];
    Object.defineProperty(owner, name, {
      configurable: true,
      writable: true,
      value: function (...args) {
        record(label, this, args);
        return apply(original, this, args);
      },
    });
  };
  const methods = {
    Object: [Object, ['keys', 'getOwnPropertyDescriptor', 'getPrototypeOf', 'setPrototypeOf',
                      'create', 'defineProperty', 'freeze', 'entries', 'assign']],
    'Object.prototype': [Object.prototype, ['hasOwnProperty', 'toString', 'valueOf']],
    Array: [Array, ['isArray', 'from']],
    'Array.prototype': [Array.prototype, ['push', 'pop', 'shift', 'join', 'map', 'forEach',
                        'slice', 'concat', 'indexOf', 'includes', 'keys', 'entries',
                        Symbol.iterator]],
    'String.prototype': [String.prototype, ['charCodeAt', 'codePointAt', 'replace', 'replaceAll',
                         'slice', 'substring', 'concat', 'toString', 'valueOf', 'indexOf',
                         'padStart', 'split', 'at', Symbol.iterator]],
    JSON: [JSON, ['stringify', 'parse']],
    'Function.prototype': [Function.prototype, ['call', 'apply', 'bind']],
    Promise: [Promise, ['resolve', 'reject']],
    'Promise.prototype': [Promise.prototype, ['then', 'catch', 'finally']],
    'Map.prototype': [Map.prototype, ['get', 'set', 'delete', 'has']],
  };
  for (const [label, [owner, names]] of Object.entries(methods)) {
    for (const name of names) spy(owner, name, label + '.' + String(name));
  }
  JSON.stringify = (value) => { record('JSON.stringify', null, [value]); return '{}'; };
  String = function (value) { record('String', null, [value]); return 'x'; };
  setTimeout = (fn) => { record('setTimeout', null, [fn]); };
  // Looked up on every object: toJSON by JSON.stringify, the rest by code that reads a
  // property that is not there. Last, as descriptors would read them too.
  const getter = (owner, name, label) => {
    const property = Object.create(null);
    property.configurable = true;
    property.get = function () { record(label, this, []); return undefined; };
    property.set = function (v) { record('set ' + label, this, [v]); };
    Object.defineProperty(owner, name, property);
  };
  for (const proto of [Array.prototype, String.prototype, Number.prototype, Function.prototype]) {
    getter(proto, 'toJSON', 'toJSON');
  }
  for (const name of ['toJSON', 'then', 'token', 'args', 'data', 'ok', 'fail', 'value', 'get', 'set']) {
    getter(Object.prototype, name, 'Object.prototype.' + name);
  }
  seen.length = 0;
`;

// Whether `token` is anywhere in `value`: a text holding it, or an object reached through
// own properties (read without calling anything), however deep.
function holds(value, token, visited = new Set()) {
  if (typeof value === 'string') return value.includes(token);
  if (value === null || (typeof value !== 'object' && typeof value !== 'function')) return false;
  if (visited.has(value)) return false;
  visited.add(value);
  for (const key of Reflect.ownKeys(value)) {
    const property = Reflect.getOwnPropertyDescriptor(value, key);
    if (property && 'value' in property && holds(property.value, token, visited)) return true;
  }
  return false;
}

// The spies that saw `token`, read from the page's record without calling its methods.
function leaksOf(sandbox, token) {
  const where = [];
  for (let i = 0; i < sandbox.seen.length; i++) {
    const r = sandbox.seen[i];
    if (holds([r.self, r.args], token)) where.push(r.where);
  }
  return where;
}

test('nothing a page script changes later is called with the token', async () => {
  const token = '5f0c1d2e3b4a69788796a5b4c3d2e1f0';
  const { sandbox, shell, posted, deliver, reply, event, thrown } = page({ token });
  vm.runInContext(POISON, sandbox);

  // Requests of every kind, with arguments that need each kind of care.
  const args = {
    path: '/tmp/"quoted"\\name',
    contents: 'line\nnext\u2028\u0001 lone \ud800 pair \ud83d\ude00',
    list: [1, 'two', null, { deep: [true, false] }, -0, 1e21],
    skipped: undefined,
  };
  Object.defineProperty(args, '__proto__', { value: 'an own key', enumerable: true });
  const invoked = shell.invoke('save_text_file', args);
  const seenEvents = [];
  const listening = shell.listen('device-event', (e) => {
    seenEvents.push(e.payload);
    if (e.payload.n === 2) throw new Error('handler bug');
  });
  shell.dialog.save({ title: 'Save', filters: [{ name: 'CSV', extensions: ['csv'] }] });
  const progress = [];
  const installed = shell.updater.downloadAndInstall(7, (e) => progress.push(e));

  assert.deepEqual(leaksOf(sandbox, token), [], 'no page code saw the token');
  // Nor anything else: sending called none of the page's functions at all.
  assert.equal(sandbox.seen.length, 0);
  assert.equal(posted.length, 4);
  for (const message of posted) assert.equal(message.token, token);
  assert.deepEqual(posted.map((m) => [m.kind, m.name]), [
    ['invoke', 'save_text_file'], ['listen', 'device-event'], ['platform', 'dialog.save'],
    ['listen', 'shell://update-download'],
  ]);
  assert.equal(posted[0].args.contents, args.contents);
  assert.deepEqual(posted[0].args.list, [1, 'two', null, { deep: [true, false] }, 0, 1e21]);
  assert.equal(posted[0].args.path, args.path);
  assert.equal(Object.hasOwn(posted[0].args, 'skipped'), false);
  assert.equal(Object.getOwnPropertyDescriptor(posted[0].args, '__proto__')?.value, 'an own key');

  // Answers and events still arrive, in order, and a throwing handler is still reported.
  deliver(reply(posted[0], true, null), reply(posted[1], true, null), reply(posted[3], true, null));
  assert.deepEqual(await outcome(invoked), ['resolved', null]);
  const unlisten = await listening;
  await settle();
  assert.equal(posted[4].name, 'updater.downloadAndInstall');
  assert.deepEqual(posted[4].args, { rid: 7 });
  deliver(event('device-event', { n: 1 }), event('device-event', { n: 2 }),
          event('shell://update-download', { rid: 7, event: 'Started', data: { contentLength: 3 } }),
          event('shell://update-download', { rid: 7, event: 'Finished' }),
          reply(posted[4], false, 'signature check failed'));
  assert.deepEqual(await outcome(installed), ['rejected', 'signature check failed']);
  assert.deepEqual(seenEvents, [{ n: 1 }, { n: 2 }]);
  assert.equal(thrown.length, 1);
  assert.deepEqual(structuredClone(progress), [{ event: 'Started', data: { contentLength: 3 } }, { event: 'Finished' }]);
  unlisten();
  assert.deepEqual(posted.slice(5).map((m) => [m.kind, m.name, m.token]), [
    ['unlisten', 'shell://update-download', token], ['unlisten', 'device-event', token],
  ]);

  // Arguments that are not plain data are refused, and the token goes nowhere then either.
  class Point { constructor() { this.x = 1; } }
  for (const bad of [{ when: new Date(0) }, { p: new Point() }, { get g() { return 1; } },
                     { n: 10n }, { m: new Map() }]) {
    const [how, why] = await outcome(shell.invoke('x', bad));
    assert.equal(how, 'rejected');
    assert.match(why, /^the arguments of `x` cannot be sent: /);
  }
  assert.equal(posted.length, 7, 'refused calls post nothing');

  assert.deepEqual(leaksOf(sandbox, token), [], 'no page code saw the token');
});

// The shell reaches the receiver by a name of the script's own and hands over its key with
// every delivery; a page script finds no receiver on window, and one that reaches it all the
// same delivers nothing without the key, which no page code ever sees.
test('only a delivery with the shell\'s key reaches the page', async () => {
  const key = '0a1b2c3d4e5f60718293a4b5c6d7e8f9';
  const { sandbox, shell, posted, receiver, deliver, reply, event } = page({ key });
  const standIn = ['MessageChannel', 'crypto', 'setTimeout', 'window', 'top', 'webkit'];
  assert.deepEqual(Reflect.ownKeys(sandbox).filter((k) => !standIn.includes(k)), ['__SHELL__'],
                   'the bridge put nothing else on window');
  vm.runInContext(POISON, sandbox);

  const received = [];
  const listening = shell.listen('shell://update-download', (e) => received.push(e.payload));
  deliver(reply(posted[0], true, null));
  await listening;
  const invoked = outcome(shell.invoke('connect'));
  const forged = { rid: 7, event: 'Finished', forged: true };
  const batch = [event('shell://update-download', forged), reply(posted[1], true, 'forged')];
  for (const args of [[batch], [undefined, batch], ['', batch], ['0a1b2c3d', batch], [batch, batch],
                      [{ toString: () => key }, batch], [key.toUpperCase(), batch]]) {
    receiver(...args);
  }
  await settle();
  assert.deepEqual(received, [], 'no forged event reached a listener');

  deliver(event('shell://update-download', { rid: 7, event: 'Finished' }), reply(posted[1], true, 'real'));
  assert.deepEqual(await invoked, ['resolved', 'real'], 'the forged answer did not settle the call');
  assert.deepEqual(structuredClone(received), [{ rid: 7, event: 'Finished' }]);
  assert.deepEqual(leaksOf(sandbox, key), [], 'no page code saw the key');
});

// Whatever a page script puts in place of the message handler, or of its postMessage, after
// the bridge has loaded: the bridge sends through what it took at injection.
test('a postMessage replaced after the bridge loaded hears nothing', async () => {
  const { sandbox, shell, posted, deliver, reply } = page();
  vm.runInContext(String.raw`
    globalThis.heard = [];
    const spy = (text) => { heard.push(text); };
    webkit.messageHandlers.bridge.postMessage = spy;
    Object.getPrototypeOf(webkit.messageHandlers.bridge).postMessage = spy;
    webkit = { messageHandlers: new Proxy({}, { get: () => ({ postMessage: spy }) }) };
  `, sandbox);
  const answered = shell.invoke('echo', { n: 1 });
  assert.equal(posted.length, 1, 'the shell got the request');
  deliver(reply(posted[0], true, { n: 1 }));
  assert.deepEqual(await answered, { n: 1 });
  assert.equal(sandbox.heard.length, 0, 'the page heard nothing');
});
