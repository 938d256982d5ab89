// The output manager on the shared page rig (tests/pages/support): one
// handle per opened page with the few helpers these tests use. Fixture
// answers: { result }, { error }, { pending: true } (settled later with
// `settle`), { sequence: [...] }.
import { pageRig, waitFor } from '../support/index.mjs';

export const waitUntil = (probe, { timeout = 10000, message } = {}) => waitFor(probe, { timeout, message });

// Call at the top level of a test file (it registers the file's hooks).
export function outputRig() {
  return pageRig();
}

function toShellAnswer(def) {
  if (!def || typeof def !== 'object') return def;
  if ('error' in def) return { $error: def.error };
  if (def.pending) return { $hold: true };
  if (def.sequence) return { $sequence: def.sequence.map(toShellAnswer) };
  if ('result' in def) return def.result;
  return def;
}

// In the page before its scripts: alerts and the page's own channel posts,
// recorded as they happen, each as the page wrote it (without the identity
// that tells copies of one post from a second post).
function recordInPage() {
  window.__alerts = [];
  window.alert = (m) => window.__alerts.push(String(m));
  window.__posted = {};
  const Native = window.BroadcastChannel;
  window.BroadcastChannel = class extends Native {
    postMessage(msg) {
      const copy = JSON.parse(JSON.stringify(msg));
      if (copy && typeof copy === 'object' && !Array.isArray(copy)) delete copy._from;
      (window.__posted[this.name] ??= []).push(copy);
      return super.postMessage(msg);
    }
  };
}

/**
 * Opens output.html with the fake page interface.
 *   query      the page's query (default "?sport=baseball")
 *   answers    command fixtures
 *   settings   the stored io_settings object; appState other stored keys
 *   time       installs the fake clock, paused at that time: page timers run
 *              only inside page.clock.runFor()
 *   askAnswer  what the shell's ask and confirm dialogs answer
 *   websockets called with each WebSocket route the page opens (all are mocked)
 *   init       extra init scripts (functions run before the page's scripts)
 */
export async function openOutputPage(rig, {
  query = '?sport=baseball', answers = {}, settings, appState = {}, time, videoDir, askAnswer = true, websockets,
  init = [],
} = {}) {
  const commands = Object.fromEntries(Object.entries(answers).map(([k, v]) => [k, toShellAnswer(v)]));
  const state = { ...appState };
  if (settings !== undefined) state.io_settings = JSON.stringify(settings);
  const sockets = [];
  // Local time in a zone other than UTC, so file names show they use it.
  const context = await rig.browser.newContext({ timezoneId: 'Asia/Tokyo', viewport: { width: 420, height: 1000 } });
  const { page, shell, errors } = await rig.open('/output.html' + query, {
    context,
    shell: {
      label: 'output',
      commands,
      appState: state,
      dialogs: { ask: askAnswer, confirm: askAnswer },
      ...(videoDir ? { videoDir } : { videoDir: '/home/op/Videos' }),
    },
    init: [recordInPage, ...init],
    before: async (p) => {
      if (time !== undefined) {
        await p.clock.install({ time: new Date(time).getTime() - 1000 });
        await p.clock.pauseAt(new Date(time));
      }
      await p.routeWebSocket(/.*/, (ws) => {
        sockets.push(ws);
        websockets?.(ws);
      });
    },
  });
  await waitUntil(() => page.evaluate(() => document.body.dataset.ready === '1'), { message: 'page start' });

  const h = {
    context,
    page,
    shell,
    sockets,
    errors,
    calls: (cmd) => shell.argsOf(cmd),
    alerts: () => page.evaluate(() => window.__alerts.slice()),
    posted: (ch) => page.evaluate((c) => window.__posted[c] ?? [], ch),
    emitted: async (ev) => (await shell.emits(ev)).map((e) => e.payload),
    asks: async () => (await shell.dialogs('ask')).map((d) => ({ message: d.message, ...d.options })),
    setAsk: (answer) => shell.setDialog('ask', answer),
    answer: (cmd, def) => shell.setAnswer(cmd, toShellAnswer(def)),
    settle: (cmd, def) => shell.release(cmd, toShellAnswer(def)),
    fire: (event, payload) => shell.fire(event, payload),
    listeners: (event) => page.evaluate((e) => window.__fakeShell.listenerCount(e), event),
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
    close: () => context.close().catch(() => {}),
  };
  return h;
}

// In the page: a page interface whose commands go to `window.__zxBackend`
// (exposed by the test), for runs against the real application.
function bridgeInPage() {
  const listeners = {};
  window.__bridgeFire = (event, payload) => (listeners[event] ?? []).forEach((h) => h({ event, payload }));
  const call = (cmd, args) =>
    window.__zxBackend(cmd, args ?? {}).then((r) => ('error' in r ? Promise.reject(r.error) : r.result));
  window.__ZEMLOX__ = {
    invoke: call,
    listen(event, handler) {
      (listeners[event] ??= []).push(handler);
      return Promise.resolve(() => {});
    },
    emit: (event, payload) => call('emit_event', { event, payload: JSON.stringify(payload) }),
    dialog: {
      ask: () => Promise.resolve(true),
      confirm: () => Promise.resolve(true),
      message: () => Promise.resolve(),
    },
    convertFileSrc: (p) => p,
    currentWindow: () => ({ label: 'output', setDecorations: async () => {}, setFullscreen: async () => {} }),
    path: { videoDir: () => Promise.resolve('') },
    app: { getVersion: () => Promise.resolve('') },
    opener: { openUrl: () => Promise.resolve() },
  };
}

/**
 * Opens output.html with every command sent to `backend(cmd, args)`, which
 * answers { result } or { error } (a real application behind the test).
 * Shell events are handed in with `fire`; WebSockets of the page are mocked.
 */
export async function openBridgedOutputPage(rig, backend, { query = '?sport=baseball' } = {}) {
  const { page, context } = await rig.open('/output.html' + query, {
    init: [recordInPage, bridgeInPage],
    before: async (p) => {
      await p.exposeFunction('__zxBackend', backend);
      await p.routeWebSocket(/.*/, () => {});
    },
  });
  await waitUntil(() => page.evaluate(() => document.body.dataset.ready === '1'), { message: 'page start' });
  const h = {
    context,
    page,
    fire: (event, payload) => page.evaluate(([e, p]) => window.__bridgeFire(e, p), [event, payload]),
    text: (id) => page.evaluate((i) => document.getElementById(i).textContent, id),
    click: (id) => page.evaluate((i) => document.getElementById(i).click(), id),
    alerts: () => page.evaluate(() => window.__alerts.slice()),
    async waitText(id, want) {
      return waitUntil(async () => ((await h.text(id)) === want ? true : null), {
        message: `#${id} to read ${JSON.stringify(want)}`,
      });
    },
  };
  return h;
}
