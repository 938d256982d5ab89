// A small page rig for the output manager: the pages folder over a local
// static server, Debian's chromium through playwright-core, a fake page
// interface that records every command and answers from fixtures, and the
// browser's fake clock.
import http from 'node:http';
import { readFile } from 'node:fs/promises';
import { join, extname, normalize, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const PAGES_ROOT = normalize(join(here, '..', '..', '..', 'frontend-dist'));

const MIME = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
};

// `extra` maps a path to { type, body } served instead of the file (stand-ins).
export async function startStaticServer(root = PAGES_ROOT) {
  const extra = {};
  const server = http.createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (extra[path]) {
      res.writeHead(200, { 'content-type': extra[path].type });
      res.end(extra[path].body);
      return;
    }
    const file = normalize(join(root, path));
    if (!file.startsWith(root)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'content-type': MIME[extname(file)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404).end('File not found');
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    server,
    extra,
    origin: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((r) => server.close(r)),
  };
}

export async function launchBrowser() {
  // A launched (not persistent) browser runs on a fresh temporary profile;
  // every page below gets its own context, so storage never leaks between tests.
  const browser = await chromium.launch({
    executablePath: process.env.ZEMLOX_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
      '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', '--autoplay-policy=no-user-gesture-required',
    ],
  });
  return {
    browser,
    newContext: () => browser.newContext({ timezoneId: 'Asia/Tokyo' }),
    close: () => browser.close(),
  };
}

// Runs in the page before any page script: the fake page interface.
function installFake(fixtures) {
  const fake = {
    calls: [],
    answers: { ...fixtures.answers },
    pending: {},
    listeners: {},
    emitted: [],
    alerts: [],
    asks: [],
    askAnswer: fixtures.askAnswer ?? true,
    confirms: [],
    opened: [],
    videoDir: fixtures.videoDir ?? '/home/op/Videos',
    posted: {},
    answer(cmd, spec) {
      this.answers[cmd] = spec;
    },
    settle(cmd, spec) {
      const p = (this.pending[cmd] ?? []).shift();
      if (!p) throw new Error('no pending ' + cmd);
      if ('error' in spec) p.reject(spec.error);
      else p.resolve(spec.result);
    },
    fire(event, payload) {
      for (const h of this.listeners[event] ?? []) h({ event, payload });
    },
    callsOf(cmd) {
      return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
    },
  };
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  window.__fake = fake;
  window.__ZEMLOX__ = {
    invoke(cmd, args = {}) {
      fake.calls.push({ cmd, args: clone(args) });
      if (fixtures.bridged) {
        // A real back end behind the test (see `backend` in openOutputPage).
        return window.__zxBackend(cmd, clone(args)).then((r) => ('error' in r ? Promise.reject(r.error) : r.result));
      }
      const a = fake.answers[cmd];
      if (!a) return Promise.reject(cmd + ': not available in this build');
      if (a.pending) {
        return new Promise((resolve, reject) => {
          (fake.pending[cmd] ??= []).push({ resolve, reject });
        });
      }
      if (a.sequence) {
        const next = a.sequence.length > 1 ? a.sequence.shift() : a.sequence[0];
        return 'error' in next ? Promise.reject(next.error) : Promise.resolve(clone(next.result));
      }
      if ('error' in a) return Promise.reject(a.error);
      return Promise.resolve(clone(a.result));
    },
    listen(event, handler) {
      (fake.listeners[event] ??= []).push(handler);
      return Promise.resolve(() => {
        fake.listeners[event] = fake.listeners[event].filter((h) => h !== handler);
      });
    },
    emit(event, payload) {
      fake.emitted.push({ event, payload: clone(payload) });
      if (fixtures.bridged) return window.__zxBackend('emit_event', { event, payload: JSON.stringify(payload) });
      return Promise.resolve();
    },
    dialog: {
      ask(message, opts) {
        fake.asks.push({ message, ...opts });
        return Promise.resolve(fake.askAnswer);
      },
      message(message, opts) {
        fake.alerts.push(message);
        return Promise.resolve();
      },
      confirm(message, opts) {
        fake.confirms.push({ message, ...opts });
        return Promise.resolve(fake.askAnswer);
      },
    },
    convertFileSrc: (p) => 'asset://localhost' + p,
    currentWindow: () => ({ label: 'output', setDecorations: async () => {}, setFullscreen: async () => {} }),
    path: { videoDir: () => Promise.resolve(fake.videoDir) },
    app: { getVersion: () => Promise.resolve('1.0.1') },
    opener: {
      openUrl(url) {
        fake.opened.push(url);
        return Promise.resolve();
      },
    },
  };
  window.alert = (m) => fake.alerts.push(String(m));
  window.confirm = (m) => {
    fake.confirms.push({ message: m });
    return fake.askAnswer;
  };
  // Record what the page posts on its channels.
  const Native = window.BroadcastChannel;
  window.BroadcastChannel = class extends Native {
    postMessage(msg) {
      (fake.posted[this.name] ??= []).push(JSON.parse(JSON.stringify(msg)));
      return super.postMessage(msg);
    }
  };
}

// Commands the page calls at start-up, answered as a quiet application would.
export const BASE_ANSWERS = {
  load_app_state: { result: null },
  get_pipeline_active: { result: false },
  get_recording_active: { result: false },
  fill_key_output_status: { result: { active: false, deviceName: null, formatLabel: null, outputs: [] } },
  emit_event: { result: null },
  send_to_receiver: { result: null },
  ws_broadcast: { result: null },
  set_mic_enabled: { result: null },
  set_zxlink_enabled: { result: null },
  get_all_local_ips: { result: [] },
  start_master_preview: { result: null },
  stop_master_preview: { result: null },
};

export async function waitUntil(fn, { timeout = 10000, message = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + message);
    await new Promise((r) => setTimeout(r, 15));
  }
}

// Opens output.html with the fake interface in a fresh context. `time`
// installs the fake clock, paused at that time. `backend(cmd, args)` sends
// every command to a real application instead of the fixtures; it answers
// { result } or { error }.
export async function openOutputPage(rig, {
  query = '?sport=baseball', answers = {}, settings, time, videoDir, askAnswer, websockets, backend,
} = {}) {
  const context = await rig.browser.newContext();
  const page = await context.newPage();
  const all = { ...BASE_ANSWERS, ...answers };
  if (settings !== undefined && !answers.load_app_state) {
    all.load_app_state = { result: JSON.stringify(settings) };
  }
  if (backend) await page.exposeFunction('__zxBackend', backend);
  await page.addInitScript(installFake, { answers: all, videoDir, askAnswer, bridged: !!backend });
  if (time !== undefined) {
    // Paused from the start: page time moves only when a test runs the clock.
    await page.clock.install({ time: new Date(time).getTime() - 1000 });
    await page.clock.pauseAt(new Date(time));
  }
  const sockets = [];
  await page.routeWebSocket(/.*/, (ws) => {
    sockets.push(ws);
    websockets?.(ws);
  });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.goto(rig.server.origin + '/output.html' + query);
  await waitUntil(() => page.evaluate(() => document.body.dataset.ready === '1'), { message: 'page start' });

  const h = {
    context,
    page,
    sockets,
    errors,
    calls: (cmd) => page.evaluate((c) => window.__fake.callsOf(c), cmd),
    alerts: () => page.evaluate(() => window.__fake.alerts.slice()),
    posted: (ch) => page.evaluate((c) => window.__fake.posted[c] ?? [], ch),
    emitted: (ev) => page.evaluate((e) => window.__fake.emitted.filter((x) => x.event === e).map((x) => x.payload), ev),
    asks: () => page.evaluate(() => window.__fake.asks.slice()),
    answer: (cmd, spec) => page.evaluate(([c, s]) => window.__fake.answer(c, s), [cmd, spec]),
    settle: (cmd, spec) => page.evaluate(([c, s]) => window.__fake.settle(c, s), [cmd, spec]),
    fire: (event, payload) => page.evaluate(([e, p]) => window.__fake.fire(e, p), [event, payload]),
    text: (id) => page.evaluate((i) => document.getElementById(i).textContent, id),
    click: (id) => page.evaluate((i) => document.getElementById(i).click(), id),
    async waitCalls(cmd, n = 1) {
      return waitUntil(async () => {
        const c = await h.calls(cmd);
        return c.length >= n ? c : null;
      }, { message: `${n} call(s) of ${cmd}` });
    },
    async waitAlerts(n = 1) {
      return waitUntil(async () => {
        const a = await h.alerts();
        return a.length >= n ? a : null;
      }, { message: `${n} alert(s)` });
    },
    async waitText(id, want) {
      return waitUntil(async () => ((await h.text(id)) === want ? true : null), {
        message: `#${id} to read ${JSON.stringify(want)}`,
      });
    },
    close: () => context.close(),
  };
  return h;
}

export async function startRig() {
  const server = await startStaticServer();
  const browser = await launchBrowser();
  return {
    server,
    browser,
    close: async () => {
      await browser.close();
      await server.close();
    },
  };
}
