// Browser side of the page test rig: Debian's chromium driven by
// playwright-core (never a downloaded browser), one browser per test file,
// one fresh browser context per opened page (its own local storage and
// broadcast channels) unless a test opens several pages in one context.
import { after, afterEach, before } from 'node:test';
import { chromium } from 'playwright-core';
import { installFakeShell, ShellHandle } from './fake-shell.mjs';
import { startPageServer } from './server.mjs';

export const CHROMIUM = process.env.ZEMLOX_CHROMIUM || '/usr/bin/chromium';
export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--autoplay-policy=no-user-gesture-required',
];

/** Launches headless chromium (Playwright gives it a fresh temporary profile). */
export async function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
}

/**
 * Opens `url` in a new page.
 * options:
 *   context   an existing browser context to open the page in (default: a new one)
 *   shell     fake page interface config (see fake-shell.mjs); false or absent = no
 *             shell, as in a browser receiver
 *   clock     true or { time, running }: install Playwright's fake clock before load,
 *             paused at `time` (default 2025-01-01T12:00:00Z) unless `running`
 *   viewport  { width, height } (default 1280 × 720)
 *   init      extra init scripts: functions or { fn, arg }, run before page scripts
 *   before    async (page) => {}: called before navigation (routes, websocket routes)
 *   server    a page server (startPageServer): when given, http/ws to 127.0.0.1:8080 are
 *             routed to it (routeAppPort) and the result carries `sockets`
 *   wait      load state to wait for (default "load")
 * Returns { page, context, shell (ShellHandle or null), errors (uncaught page errors), console }.
 */
export async function openPage(browser, url, options = {}) {
  const context =
    options.context ?? (await browser.newContext({ viewport: options.viewport ?? { width: 1280, height: 720 } }));
  const page = await context.newPage();
  if (options.context && options.viewport) await page.setViewportSize(options.viewport);
  const errors = [];
  const consoleLines = [];
  page.on('pageerror', (err) => errors.push(err));
  page.on('console', (msg) => consoleLines.push(`${msg.type()}: ${msg.text()}`));
  if (options.clock) {
    const c = options.clock === true ? {} : options.clock;
    const time = c.time ?? Date.UTC(2025, 0, 1, 12, 0, 0);
    if (c.running) await page.clock.install({ time });
    else {
      // The installed clock runs until paused; start it a minute early so
      // pausing at `time` never lies in its past.
      await page.clock.install({ time: time - 60_000 });
      await page.clock.pauseAt(time);
    }
  }
  if (options.shell) await installFakeShell(page, options.shell === true ? {} : options.shell);
  for (const s of options.init ?? []) {
    if (typeof s === 'function') await page.addInitScript(s);
    else await page.addInitScript(s.fn, s.arg);
  }
  const sockets = options.server ? await routeAppPort(page, options.server) : [];
  if (options.before) await options.before(page);
  await page.goto(url, { waitUntil: options.wait ?? 'load' });
  return { page, context, shell: options.shell ? new ShellHandle(page) : null, errors, console: consoleLines, sockets };
}

/**
 * Makes the page see the application's server at http://127.0.0.1:8080
 * without anything listening there (and without ever reaching a real
 * server on that port): HTTP requests to that origin are answered by the
 * rig's static server (its routes included, e.g. "/time"); the WebSocket
 * "/ws" becomes a client of the rig's relay (relay.adopt; a routed socket,
 * not a TCP connection: use the rig's own origin where real sockets matter,
 * e.g. reconnects and refusals); any other WebSocket on that port
 * (camera pictures, camera audio, ...) is a mock that opens and stays silent,
 * recorded in the returned `sockets` list as { path, ws } (a Playwright
 * WebSocketRoute: `ws.send(text or Buffer)`, `ws.close()`, `ws.onMessage(fn)`).
 * Call before navigation.
 */
export async function routeAppPort(page, server, { host = '127.0.0.1', port = 8080 } = {}) {
  const sockets = [];
  await page.route(`http://${host}:${port}/**`, async (route) => {
    const u = new URL(route.request().url());
    try {
      const response = await route.fetch({ url: server.origin + u.pathname + u.search });
      await route.fulfill({ response });
    } catch {
      await route.abort().catch(() => {});
    }
  });
  await page.routeWebSocket(
    (url) => url.host === `${host}:${port}`,
    (ws) => {
      const path = new URL(ws.url()).pathname;
      if (path === '/ws') server.relay.adopt(ws);
      else sockets.push({ path, ws });
    },
  );
  return sockets;
}

/**
 * Sets up a test file: one static server over frontend-dist and one browser
 * for all its tests; contexts opened through `rig.open` are closed after each
 * test, and a test fails when one of its pages threw an uncaught error
 * (pass `allowErrors: true` to `open` to accept them).
 *
 *   const rig = pageRig();
 *   test('…', async () => { const { page, shell } = await rig.open('/about.html', { shell: {} }); … });
 */
export function pageRig({ routes } = {}) {
  const rig = { server: null, browser: null, opened: [] };
  before(async () => {
    rig.server = await startPageServer({ routes });
    rig.browser = await launchBrowser();
  });
  after(async () => {
    await rig.browser?.close();
    await rig.server?.close();
  });
  afterEach(async () => {
    const opened = rig.opened.splice(0);
    const failures = [];
    for (const o of opened) {
      if (!o.allowErrors && o.errors.length) failures.push(...o.errors.map((e) => `${o.url}: ${e.stack || e}`));
    }
    const contexts = new Set(opened.filter((o) => !o.sharedContext).map((o) => o.context));
    for (const c of contexts) await c.close().catch(() => {});
    // after the pages are gone, so none of them reconnects into the next test
    rig.server?.relay.reset();
    if (failures.length) throw new Error(`uncaught page errors:\n${failures.join('\n')}`);
  });
  /**
   * Opens a path of frontend-dist (or a full URL); options as for openPage plus
   * allowErrors. Port 8080 is always routed to the rig (see routeAppPort), so a
   * page can be opened "from the application's server" with rig.appUrl(path).
   */
  rig.open = async (path, options = {}) => {
    const url = /^[a-z]+:/.test(path) ? path : rig.server.url(path);
    const opened = await openPage(rig.browser, url, { server: rig.server, ...options });
    rig.opened.push({ ...opened, url, allowErrors: !!options.allowErrors, sharedContext: !!options.context });
    return opened;
  };
  /** The URL of a path as served by the application's server on port 8080 (routed, see above). */
  rig.appUrl = (path) => `http://127.0.0.1:8080${path.startsWith('/') ? path : `/${path}`}`;
  /** A new browser context for several pages (closed after the test). */
  rig.newContext = async (options = {}) => {
    const context = await rig.browser.newContext({ viewport: options.viewport ?? { width: 1280, height: 720 } });
    rig.opened.push({ context, errors: [], url: '(context)', sharedContext: false });
    return context;
  };
  return rig;
}
