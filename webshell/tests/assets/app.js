// Runs inside the shell under test and reports each check to the test through invoke('report').
const shell = window.__SHELL__;
const results = {};

async function check(name, body) {
  try {
    const detail = await body();
    results[name] = detail === undefined ? 'ok' : detail;
  } catch (err) {
    results[name] = 'threw: ' + (typeof err === 'string' ? err : JSON.stringify(err) + ' ' + String(err));
  }
}

const rejection = (promise) => promise.then(
  (value) => ({ resolved: value }),
  (error) => ({ rejected: error }));

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A request the shell never answers leaves its promise pending for ever; this one says so
// instead, long after any answer would have come.
const answered = (promise) => Promise.race([rejection(promise), sleep(5000).then(() => 'unanswered')]);

await check('frozen', () =>
  Object.isFrozen(shell) && Object.isFrozen(shell.dialog) && Object.isFrozen(shell.process) &&
  Object.getOwnPropertyDescriptor(window, '__SHELL__').writable === false);

await check('inline_script_ran', () => window.inlineRan === true);

await check('injected_inline_blocked', async () => {
  let violation = '';
  document.addEventListener('securitypolicyviolation', (e) => { violation = e.violatedDirective; });
  const s = document.createElement('script');
  s.textContent = 'window.injected = true;';
  document.head.appendChild(s);
  await sleep(50);
  return { injected: window.injected === true, violation };
});

await check('echo', () => shell.invoke('echo', { a: 1, b: [true, null, 'x'], u: 'é\u2028' }));
await check('echo_no_args', () => shell.invoke('echo'));
// Text read from a file may hold half of a surrogate pair; the call is still answered.
await check('echo_lone_surrogates', () => shell.invoke('echo', { ['k\udc00']: 'a\ud83db\ud83d' }));
await check('reject_text', () => rejection(shell.invoke('fail_text')));
await check('reject_object', () => rejection(shell.invoke('fail_object')));
await check('bad_args', () => rejection(shell.invoke('echo', [1, 2])));
// Requests the page script sends as they are, which the shell cannot take: still answered.
await check('unreadable_name', () => answered(shell.invoke('x'.repeat(257))));
await check('unreadable_event', () => answered(shell.listen('tick\u0001', () => {})));
await check('answer_once', () => shell.invoke('twice'));
await check('from_thread', () => shell.invoke('later'));
await check('dropped', () => rejection(shell.invoke('drop')));

await check('event_before_reply', async () => {
  const seen = [];
  const unlisten = await shell.listen('tick', (e) => seen.push(['event', e.event, e.payload]));
  const reply = await shell.invoke('emit_then_reply');
  seen.push(['reply', reply]);
  unlisten();
  // After unlisten the shell stops sending the event.
  await shell.invoke('emit_then_reply');
  return seen;
});

// While the page is busy the host's events queue up and come in one delivery, in order, with
// a reply among them keeping its place: awaiting code runs before the events behind it.
await check('burst_while_busy', async () => {
  const seen = [];
  let tasks = 0;
  let inTask = false;
  const unlisten = await shell.listen('burst', (e) => {
    if (!inTask) {
      inTask = true;
      tasks += 1;
      queueMicrotask(() => { inTask = false; });
    }
    seen.push(e.payload.n);
    if (e.payload.n === 0) {
      const until = Date.now() + 400;
      while (Date.now() < until) { /* busy, as a page rendering */ }
    }
  });
  await shell.invoke('burst').then((reply) => seen.push(reply));
  while (seen.length < 202) await sleep(10);
  unlisten();
  return { seen, tasks };
});

await check('fetch', async () => {
  const missing = await fetch('/missing.js');
  const data = await fetch('/nested/data.bin');
  const page = await fetch('/index.html');
  return {
    missing: missing.status,
    data: [data.status, (await data.arrayBuffer()).byteLength, data.headers.get('content-type')],
    csp: page.headers.get('content-security-policy'),
  };
});

await check('style', () => getComputedStyle(document.getElementById('probe')).color);

await check('image', () => new Promise((resolve) => {
  const img = new Image();
  img.onload = () => resolve(img.naturalWidth);
  img.onerror = () => resolve('error');
  img.src = '/icon.png';
}));

await check('new_window', () => window.open('https://example.invalid/') === null);

await check('navigation_blocked', async () => {
  location.assign('https://example.invalid/');
  await sleep(200);
  return location.href;
});

await check('permission_denied', () => rejection(shell.dialog.open()));
await check('opener_file', () => rejection(shell.opener.openUrl('file:///etc/passwd')));
await check('opener_javascript', () => rejection(shell.opener.openUrl('javascript:alert(1)')));
await check('log', () => shell.log.write('info', 'hello from the page'));
await check('log_bad_level', () => rejection(shell.log.write('loud', 'x')));
await check('exit_bad_code', () => rejection(shell.process.exit(300)));

await shell.invoke('report', results);

// The window manager's close request comes to the page while it listens; the first close is
// refused by the host's guard, the second goes through.
await shell.listen('shell://close-requested', async () => {
  const first = await rejection(shell.window.close());
  await shell.invoke('close_refused', first);
  await shell.window.close();
});
await shell.invoke('ready_to_close');
