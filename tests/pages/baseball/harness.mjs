// Minimal page-test rig for the baseball pages: a static server over
// frontend-dist (with the page libraries where the embedded tree has them),
// Debian's chromium through playwright-core, and a fake page interface
// injected before any page script runs.
import http from 'node:http';
import { readFile, stat } from 'node:fs/promises';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, normalize, extname, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const ROOT = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
const DIST = join(ROOT, 'frontend-dist');
const MOUNTS = [
  ['/gsap.min.js', join(ROOT, 'node_modules', 'gsap', 'dist', 'gsap.min.js')],
  ['/vendor/xlsx-0.18.5/', join(ROOT, 'node_modules', 'xlsx', 'dist')],
  ['/', DIST],
];
const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8', '.json': 'application/json', '.png': 'image/png', '.svg': 'image/svg+xml',
};

export async function startStaticServer() {
  const server = http.createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    for (const [prefix, dir] of MOUNTS) {
      if (!path.startsWith(prefix)) continue;
      const file = prefix.endsWith('/') ? normalize(join(dir, path.slice(prefix.length))) : dir;
      if (prefix.endsWith('/') ? !file.startsWith(dir) : path !== prefix) continue;
      try {
        if ((await stat(file)).isFile()) {
          res.writeHead(200, { 'content-type': TYPES[extname(file)] || 'application/octet-stream' });
          res.end(await readFile(file));
          return;
        }
      } catch {
        // next mount
      }
    }
    res.writeHead(404, { 'content-type': 'text/plain' });
    res.end('File not found');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) };
}

export async function launchBrowser() {
  const userDataDir = mkdtempSync(join(tmpdir(), 'zemlox-pw-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1920, height: 1080 },
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

// Installed before page scripts. `fixtures` maps a command name (or
// "command:sport" for the state commands) to its result; a value
// { error: "text" } rejects. Every call is recorded in
// window.__shell.calls; window.__shell.fire(event, payload) runs listeners.
function fakeShell(fixtures) {
  const listeners = new Map();
  const shell = {
    calls: [],
    emitted: [],
    dialogs: [],
    answers: { ask: [], confirm: [] },
    fixtures,
    fire(event, payload) {
      for (const h of listeners.get(event) || []) h({ event, payload });
    },
    listenerCount(event) {
      return (listeners.get(event) || []).length;
    },
  };
  const answer = (kind) => {
    if (window.__pwRecord) window.__pwRecord({ kind, message: shell.dialogs[shell.dialogs.length - 1].message });
    return Promise.resolve(shell.answers[kind].length ? shell.answers[kind].shift() : true);
  };
  window.__shell = shell;
  window.__ZEMLOX__ = {
    invoke(command, args = {}) {
      const call = { command, args: JSON.parse(JSON.stringify(args)) };
      shell.calls.push(call);
      if (window.__pwRecord) window.__pwRecord({ kind: 'invoke', ...call });
      const keyed = args && typeof args.sport === 'string' ? shell.fixtures[`${command}:${args.sport}`] : undefined;
      const f = keyed !== undefined ? keyed : shell.fixtures[command];
      if (f && typeof f === 'object' && 'error' in f) return Promise.reject(f.error);
      return Promise.resolve(f === undefined ? null : f);
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(handler);
      return Promise.resolve(() => {
        const l = listeners.get(event);
        l.splice(l.indexOf(handler), 1);
      });
    },
    emit(event, payload) {
      shell.emitted.push({ event, payload });
      if (window.__pwRecord) window.__pwRecord({ kind: 'emit', event, payload });
      return Promise.resolve();
    },
    dialog: {
      ask(message, opts) { shell.dialogs.push({ kind: 'ask', message, opts }); return answer('ask'); },
      confirm(message, opts) { shell.dialogs.push({ kind: 'confirm', message, opts }); return answer('confirm'); },
      message(message, opts) {
        shell.dialogs.push({ kind: 'message', message, opts });
        if (window.__pwRecord) window.__pwRecord({ kind: 'message', message, opts });
        return Promise.resolve();
      },
    },
    convertFileSrc: (p) => `asset://localhost${p}`,
    currentWindow: () => ({
      label: 'test',
      setDecorations: (v) => { shell.calls.push({ command: 'window.setDecorations', args: v }); return Promise.resolve(); },
      setFullscreen: (v) => { shell.calls.push({ command: 'window.setFullscreen', args: v }); return Promise.resolve(); },
      setSize: () => Promise.resolve(),
    }),
    path: { videoDir: () => Promise.resolve('/tmp') },
    app: { getVersion: () => Promise.resolve('1.0.1') },
    opener: { openUrl: () => Promise.resolve() },
  };
}

// Opens a page. `shell`: fixtures object for a fake page interface, or null
// for a browser page. `clock`: install the fake clock, paused, before load.
export async function openPage(browser, url, { shell = null, clock = true } = {}) {
  const page = await browser.context.newPage();
  page.setDefaultTimeout(10000);
  page.on('pageerror', (e) => { page.__errors = (page.__errors || []).concat(String(e)); });
  if (clock) {
    // time stands still until a test moves it (runFor)
    await page.clock.install({ time: new Date('2025-05-01T12:00:00Z') });
    await page.clock.pauseAt(new Date('2025-05-01T12:00:01Z'));
  }
  // Everything the page does through the fake interface, kept on the test's
  // side so that it survives page reloads.
  page.record = [];
  await page.exposeFunction('__pwRecord', (entry) => { page.record.push(entry); });
  if (shell) await page.addInitScript(fakeShell, shell);
  // A browser page's relay connection (/ws) is answered by the test and stays
  // open and silent, so the browser bridge never blanks the graphics.
  else await page.routeWebSocket(/\/ws$/, () => {});
  await page.goto(url);
  return page;
}

// Polls a page function from the test's side until it returns a truthy
// value (the page's own timers are fake and may stand still).
export async function waitFor(page, fn, arg, { timeout = 10000 } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const v = await page.evaluate(fn, arg);
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`waitFor timed out: ${fn}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}
