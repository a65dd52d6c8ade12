// The page script (src/bridge.js, named by $WEBSHELL_BRIDGE_JS) in a bare script context standing
// in for the web view: the message handler records what the page posts, and answers and events
// are delivered the way the shell delivers them, through the hidden receiver and its key.
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const template = readFileSync(process.env.WEBSHELL_BRIDGE_JS, 'utf8');

export function page({ topFrame = true, withHandler = true, token = 'tok', key = 'key' } = {}) {
  const source = template
    .replaceAll('@TOKEN@', token)
    .replaceAll('@HANDLER@', 'bridge')
    .replaceAll('@RECEIVER@', '__recv')
    .replaceAll('@DELIVERY_KEY@', key);
  const posted = [];
  const thrown = [];
  const sandbox = {
    // A message to a channel port is a new task; setImmediate is Node's equivalent (a real
    // listening port would keep Node from ending).
    MessageChannel: class {
      constructor() {
        const port1 = { onmessage: null };
        this.port1 = port1;
        this.port2 = { postMessage: () => setImmediate(() => port1.onmessage && port1.onmessage({ data: null })) };
      }
    },
    crypto: globalThis.crypto,
    // Errors a page handler throws are re-thrown on a timer; collect them instead.
    setTimeout: (fn) => { try { fn(); } catch (err) { thrown.push(err); } },
  };
  sandbox.window = sandbox;
  sandbox.top = topFrame ? sandbox : {};
  if (withHandler) {
    sandbox.webkit = { messageHandlers: { bridge: { postMessage: (text) => posted.push(JSON.parse(text)) } } };
  }
  vm.createContext(sandbox);
  vm.runInContext(source, sandbox);
  const shell = sandbox.__SHELL__;
  // As the shell's script reaches it: by the name the script declared, with the key.
  const receiver = vm.runInContext('__recv', sandbox);
  const deliver = (...messages) => receiver(key, messages);
  const reply = (request, ok, v) => ({ t: 'r', p: request.page, i: request.id, ok, v });
  const event = (e, p) => ({ t: 'e', e, p });
  return { sandbox, shell, posted, thrown, receiver, deliver, reply, event };
}

// Lets the tasks queued so far run.
export const settle = () => new Promise((resolve) => setImmediate(resolve));
