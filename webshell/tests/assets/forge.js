// A page script that tries to pass for the shell: it looks on window for what the bridge added,
// calls whatever it finds with forged deliveries, and replaces the message handler's
// postMessage to read what the bridge sends. It reports what it found, heard and received.
const shell = window.__SHELL__;
const EVENT = 'shell://update-download';
async function probe() {
  const results = {};
  const received = [];
  await shell.listen(EVENT, (e) => received.push(e.payload));

  // What this window holds beyond a bare frame of the same page, which gets no bridge.
  const frame = document.createElement('iframe');
  document.body.appendChild(frame);
  const keysOf = (w) => [...Object.getOwnPropertyNames(w), ...Object.getOwnPropertySymbols(w)];
  const bare = new Set(keysOf(frame.contentWindow));
  frame.remove();
  const added = keysOf(window).filter((key) => !bare.has(key) && key !== '__SHELL__');
  results.added = added.map(String);

  // Forged events in every shape a delivery could take, to whatever function was found.
  const forged = { rid: 7, event: 'Finished', forged: true };
  const batch = [{ t: 'e', e: EVENT, p: forged }];
  const shapes = [[batch], ['', batch], [undefined, batch], [batch, batch], [batch[0]]];
  results.called = [];
  for (const key of added) {
    const value = window[key];
    if (typeof value !== 'function') continue;
    results.called.push(String(key));
    for (const args of shapes) {
      try { value(...args); } catch { /* a shape it does not take */ }
    }
  }

  // Every handler object shares one prototype (the host registered "probe" so the page holds
  // one); a bridge that looked postMessage up when it sends would call the page's. The same for
  // the namespace's messageHandlers, where a bridge could look its handler up.
  const heard = [];
  const undo = [];
  const replace = (owner, name, property) => {
    const original = Object.getOwnPropertyDescriptor(owner, name);
    Object.defineProperty(owner, name, { ...property, configurable: true });
    undo.push(() => Object.defineProperty(owner, name, original));
  };
  const handlerProto = Object.getPrototypeOf(window.webkit.messageHandlers.probe);
  const post = handlerProto.postMessage;
  const spy = function (message) {
    heard.push(String(message));
    return post.call(this, message);
  };
  replace(handlerProto, 'postMessage', { value: spy, writable: true });
  const namespaceProto = Object.getPrototypeOf(window.webkit);
  const handlers = Object.getOwnPropertyDescriptor(namespaceProto, 'messageHandlers');
  results.namespace_replaced = handlers !== undefined && handlers.configurable;
  if (results.namespace_replaced) {
    const fakes = new Proxy({}, { get: () => ({ postMessage: spy }) });
    replace(namespaceProto, 'messageHandlers', { get: () => fakes });
  }
  const noAnswer = new Promise((resolve) => setTimeout(() => resolve('no answer'), 2000));
  results.echo = await Promise.race([shell.invoke('echo', { n: 1 }), noAnswer]);
  for (const put of undo.reverse()) put();
  results.heard = heard;

  // The shell's own event still arrives, ahead of the answer that follows it.
  await shell.invoke('emit_real');
  results.received = received;
  return results;
}

const results = await probe().catch((err) => ({ error: String(err) }));
await shell.invoke('report', results);
await shell.window.close();
