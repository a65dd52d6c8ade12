// The page script's updater member (src/bridge.js), against a stand-in for the web view
// (bridge_page.mjs).
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { page as bridgePage, settle } from '../bridge_page.mjs';

function page() {
  const { shell, posted, deliver, reply, event } = bridgePage();
  return { shell, posted, deliver, reply, event: (p) => event('shell://update-download', p) };
}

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
