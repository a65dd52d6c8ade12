// A release server for the updater's tests: HTTPS on the loopback address with the test
// certificate of make_test_pki.sh, addressed as https://localhost:<port>/.
//
// As a module: startUpdateServer({cert, key}) serves the routes the test sets and records the
// paths asked for. As a program: `node update_server.mjs <pki-dir> <site-dir>` serves the files
// of <site-dir> (a file "<name>.redirect" holding an address answers /<name> with a redirect
// there; "<name>.stall" sends its bytes as the start of a longer body and then hangs;
// "<name>.drip" announces its whole length and sends its bytes one at a time, 200 ms apart),
// prints its port on a line of its own, and ends when its standard input closes.
import { createServer } from 'node:https';
import { existsSync, readFileSync, statSync } from 'node:fs';
import { join, normalize } from 'node:path';
import { pathToFileURL } from 'node:url';

function send(res, route) {
  if (route.stall) {
    // Part of the body, then nothing more: a download that hangs.
    res.writeHead(200, { 'Content-Length': route.stall.length * 4 });
    res.write(route.stall);
    return;
  }
  if (route.drip) {
    // Always a little data, never much: a download that crawls on without end.
    res.writeHead(200, { 'Content-Length': route.drip.length });
    let sent = 0;
    const timer = setInterval(() => {
      if (sent === route.drip.length) {
        clearInterval(timer);
        res.end();
        return;
      }
      res.write(route.drip.subarray(sent, sent + 1));
      sent += 1;
    }, route.dripMs ?? 200);
    res.on('close', () => clearInterval(timer));
    return;
  }
  if (route.redirect) {
    res.writeHead(302, { Location: route.redirect, 'Content-Length': 0 });
    res.end();
    return;
  }
  const body = Buffer.from(route.body ?? '');
  const headers = { 'Content-Type': route.contentType ?? 'application/octet-stream' };
  // A route may announce its own length; without one the body goes out chunked.
  if (route.contentLength !== undefined) headers['Content-Length'] = route.contentLength;
  res.writeHead(route.status ?? 200, headers);
  res.end(body);
}

export function startUpdateServer({ cert, key, lookup }) {
  const routes = new Map();
  const requests = [];
  const server = createServer({ cert, key }, (req, res) => {
    const path = new URL(req.url, 'https://localhost').pathname;
    requests.push(path);
    const route = routes.get(path) ?? lookup?.(path);
    if (!route) {
      res.writeHead(404, { 'Content-Length': 0 });
      res.end();
      return;
    }
    send(res, route);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({
        port,
        url: (path) => `https://localhost:${port}${path}`,
        route(path, spec) {
          if (spec === null) routes.delete(path);
          else routes.set(path, spec);
        },
        requests,
        close: () =>
          new Promise((done) => {
            server.closeAllConnections?.();
            server.close(() => done());
          }),
      });
    });
  });
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  const [pki, site] = process.argv.slice(2);
  const fromSite = (path) => {
    const file = normalize(join(site, path));
    if (!file.startsWith(normalize(site + '/'))) return undefined;
    if (existsSync(`${file}.redirect`)) {
      return { redirect: readFileSync(`${file}.redirect`, 'utf8').trim() };
    }
    if (existsSync(`${file}.stall`)) return { stall: readFileSync(`${file}.stall`) };
    if (existsSync(`${file}.drip`)) return { drip: readFileSync(`${file}.drip`) };
    return existsSync(file) && statSync(file).isFile() ? { body: readFileSync(file) } : undefined;
  };
  const server = await startUpdateServer({
    cert: readFileSync(join(pki, 'cert.pem')),
    key: readFileSync(join(pki, 'key.pem')),
    lookup: fromSite,
  });
  process.stdout.write(`${server.port}\n`);
  process.stdin.resume();
  process.stdin.on('end', () => server.close().then(() => process.exit(0)));
}
