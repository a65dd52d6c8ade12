// A small WebDriver client for WebKitWebDriver, over the W3C HTTP protocol.
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';

export async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function startDriver() {
  const port = await freePort();
  const proc = spawn('WebKitWebDriver', [`--port=${port}`], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  proc.stdout.on('data', (d) => (output += d));
  proc.stderr.on('data', (d) => (output += d));
  const base = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 10000;
  while (Date.now() < deadline) {
    try {
      const r = await fetch(`${base}/status`);
      if (r.ok) return { base, proc, output: () => output };
    } catch {
      // not listening yet
    }
    await sleep(50);
  }
  proc.kill();
  throw new Error(`WebKitWebDriver did not start: ${output}`);
}

async function request(method, url, body, timeoutMs) {
  const r = await fetch(url, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: timeoutMs === undefined ? undefined : AbortSignal.timeout(timeoutMs),
  });
  const json = await r.json();
  if (!r.ok) {
    const v = json.value ?? {};
    throw new Error(`${method} ${url}: ${v.error ?? r.status}: ${v.message ?? JSON.stringify(json)}`);
  }
  return json.value;
}

const ELEMENT_KEY = 'element-6066-11e4-a52e-4f735466cecf';

function elementId(element) {
  const id = element?.[ELEMENT_KEY];
  if (!id) throw new Error(`not an element reference: ${JSON.stringify(element)}`);
  return id;
}

export class Session {
  constructor(base, id, capabilities = {}) {
    this.base = base;
    this.id = id;
    /** What the browser reported when the session began (browserName, browserVersion, ...). */
    this.capabilities = capabilities;
  }

  static async create(base, binary, args) {
    // WebKitWebDriver waits without end for a browser that never connects (a program that
    // ends at start).
    const value = await request(
      'POST',
      `${base}/session`,
      {
        capabilities: {
          alwaysMatch: {
            'webkitgtk:browserOptions': { binary, args },
            timeouts: { script: 20000 },
          },
        },
      },
      30000,
    );
    return new Session(base, value.sessionId, value.capabilities);
  }

  url(path) {
    return `${this.base}/session/${this.id}${path}`;
  }

  execute(script, args = []) {
    return request('POST', this.url('/execute/sync'), { script, args });
  }

  // Runs an async function body; it gets `done` as its last argument.
  executeAsync(script, args = []) {
    return request('POST', this.url('/execute/async'), { script, args });
  }

  title() {
    return request('GET', this.url('/title'));
  }

  // `element` is a reference as a script returns a DOM element.
  click(element) {
    return request('POST', this.url(`/element/${elementId(element)}/click`), {});
  }

  sendKeys(element, text) {
    return request('POST', this.url(`/element/${elementId(element)}/value`), { text });
  }

  /** The page as a PNG picture. */
  async screenshot() {
    return Buffer.from(await request('GET', this.url('/screenshot')), 'base64');
  }

  currentUrl() {
    return request('GET', this.url('/url'));
  }

  async delete() {
    try {
      await request('DELETE', this.url(''));
    } catch {
      // the browser may already be gone
    }
  }
}

// Waits until `fn` resolves to a truthy value.
export async function waitFor(fn, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(50);
  }
  throw new Error(`timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
}
