// A tiny static server for page tests: serves frontend-dist on 127.0.0.1 at
// a free port, with the same lookup order as the embedded page table (the
// path, the path + ".html", the path + "/index.html", then "index.html").
// Extra routes (for example "/time") can be added per test; test-only
// pages from tests/pages/fixtures are served under "/__fixtures/".
import { createServer } from 'node:http';
import { readFile, stat } from 'node:fs/promises';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { attachRelay } from './ws-relay.mjs';

export const FRONTEND_DIST = resolve(fileURLToPath(new URL('../../../frontend-dist', import.meta.url)));
// Test-only pages (tests/pages/fixtures) are served under this prefix.
export const FIXTURES_DIR = resolve(fileURLToPath(new URL('../fixtures', import.meta.url)));
export const FIXTURES_PREFIX = '/__fixtures/';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.htm': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.txt': 'text/plain; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.jpeg': 'image/jpeg',
  '.woff': 'font/woff',
  '.woff2': 'font/woff2',
  '.wasm': 'application/wasm',
};

export function contentType(path) {
  return TYPES[extname(path).toLowerCase()] ?? 'application/octet-stream';
}

async function isFile(path) {
  try {
    return (await stat(path)).isFile();
  } catch {
    return false;
  }
}

// Resolves a request path to a file under `root` in the embedded lookup order.
export async function lookupPage(root, pathname) {
  let p = pathname;
  if (p.endsWith('/')) p = p.slice(0, -1);
  try {
    p = decodeURIComponent(p);
  } catch {
    return null;
  }
  p = p.replace(/^\/+/, '');
  if (p === '') p = 'index.html';
  for (const candidate of [p, `${p}.html`, `${p}/index.html`, 'index.html']) {
    const file = normalize(join(root, candidate));
    if (file !== root && !file.startsWith(root + sep)) continue;
    if (await isFile(file)) return file;
  }
  return null;
}

// Starts the server. `routes` maps a path name to a handler (req, res, url).
// Returns { port, origin, url(path), wsUrl(path), relay (ws-relay.mjs, at "/ws"),
// route(path, handler), close() }.
export async function startPageServer({ root = FRONTEND_DIST, routes = {} } = {}) {
  const extra = new Map(Object.entries(routes));
  const server = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    try {
      const handler = extra.get(url.pathname);
      if (handler) return await handler(req, res, url);
      const file = url.pathname.startsWith(FIXTURES_PREFIX)
        ? await lookupPage(FIXTURES_DIR, url.pathname.slice(FIXTURES_PREFIX.length - 1))
        : await lookupPage(root, url.pathname);
      if (!file) {
        res.writeHead(404, { 'content-type': 'text/plain' });
        return res.end('File not found');
      }
      const body = await readFile(file);
      res.writeHead(200, { 'content-type': contentType(file), 'cache-control': 'no-store' });
      res.end(body);
    } catch (err) {
      res.writeHead(500, { 'content-type': 'text/plain' });
      res.end(String(err?.message ?? err));
    }
  });
  const relay = attachRelay(server, '/ws');
  await new Promise((ok, fail) => {
    server.once('error', fail);
    server.listen(0, '127.0.0.1', ok);
  });
  const { port } = server.address();
  const origin = `http://127.0.0.1:${port}`;
  return {
    port,
    origin,
    url: (path = '/') => origin + (path.startsWith('/') ? path : `/${path}`),
    wsUrl: (path = '/ws') => `ws://127.0.0.1:${port}${path}`,
    relay,
    route: (path, handler) => extra.set(path, handler),
    close: () =>
      new Promise((ok) => {
        relay.dropAll();
        server.closeAllConnections?.();
        server.close(() => ok());
      }),
  };
}
