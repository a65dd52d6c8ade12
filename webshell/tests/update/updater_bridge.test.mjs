// The page script's updater member (src/bridge.js), in a bare script context standing in for
// the web view, with answers and events delivered the way the shell delivers them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const source = readFileSync(process.env.WEBSHELL_BRIDGE_JS, 'utf8')
  .replaceAll('@TOKEN@', 'tok')
  .replaceAll('@HANDLER@', 'bridge')
  .replaceAll('@RECEIVER@', '__recv');

function page() {
  const posted = [];
  const sandbox = {
    MessageChannel: class {
      constructor() {
        const port1 = { onmessage: null };
        this.port1 = port1;
        this.port2 = { postMessage: () => setImmediate(() => port1.onmessage && port1.onmessage({ data: null })) };
      }
    },
    crypto: globalThis.crypto,
    setTimeout: (fn) => fn(),
  };
  sandbox.window = sandbox;
  sandbox.top = sandbox;
  sandbox.webkit = { messageHandlers: { bridge: { postMessage: (text) => posted.push(JSON.parse(text)) } } };
  vm.createContext(sandbox);
  vm.runInContext(source, sandbox);
  const deliver = (...messages) => sandbox.__recv(messages);
  const reply = (request, ok, v) => ({ t: 'r', p: request.page, i: request.id, ok, v });
  const event = (p) => ({ t: 'e', e: 'shell://update-download', p });
  return { shell: sandbox.__SHELL__, posted, deliver, reply, event };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));
const strip = ({ kind, name, args }) => ({ kind, name, args });

test('check and close are the platform operations of the same names', async () => {
  const { shell, posted, deliver, reply } = page();
  assert.ok(Object.isFrozen(shell.updater));
  const checked = shell.updater.check();
  const closed = shell.updater.close(3);
  assert.deepEqual(posted.map(strip), [
    { kind: 'platform', name: 'updater.check', args: {} },
    { kind: 'platform', name: 'updater.close', args: { rid: 3 } },
  ]);
  const offer = { rid: 3, currentVersion: '0.1.5', version: '0.1.6' };
  deliver(reply(posted[0], true, offer), reply(posted[1], true, null));
  assert.deepEqual(await checked, offer);
  assert.equal(await closed, null);
});

test('an install reports its own events, all before it settles, then stops listening', async () => {
  const { shell, posted, deliver, reply, event } = page();
  const seen = [];
  let settled = false;
  const done = shell.updater.downloadAndInstall(7, (e) => seen.push(e)).then(() => {
    settled = true;
    return seen.length;
  });
  assert.deepEqual(posted.map(strip), [{ kind: 'listen', name: 'shell://update-download', args: {} }]);
  deliver(reply(posted[0], true, null));
  await settle();
  assert.deepEqual(strip(posted[1]), { kind: 'platform', name: 'updater.downloadAndInstall', args: { rid: 7 } });

  deliver(
    event({ rid: 7, event: 'Started', data: { contentLength: 1000 } }),
    event({ rid: 8, event: 'Progress', data: { chunkLength: 5 } }), // another offer's download
    event({ rid: 7, event: 'Progress', data: { chunkLength: 333 } }),
    event({ rid: 7, event: 'Finished' }),
    reply(posted[1], true, null),
  );
  assert.equal(await done, 3, 'every event came before the answer');
  assert.ok(settled);
  assert.deepEqual(JSON.parse(JSON.stringify(seen)), [
    { event: 'Started', data: { contentLength: 1000 } },
    { event: 'Progress', data: { chunkLength: 333 } },
    { event: 'Finished' },
  ]);
  assert.deepEqual(strip(posted[2]), { kind: 'unlisten', name: 'shell://update-download', args: {} });
});

test('a failed install rejects with the shell\'s text and stops listening too', async () => {
  const { shell, posted, deliver, reply } = page();
  const done = shell.updater.downloadAndInstall(2).then(
    () => 'resolved',
    (e) => e,
  );
  deliver(reply(posted[0], true, null));
  await settle();
  deliver(reply(posted[1], false, 'the package is larger than announced (10 bytes)'));
  assert.equal(await done, 'the package is larger than announced (10 bytes)');
  assert.equal(posted[2].kind, 'unlisten');
});
