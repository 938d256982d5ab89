// The fake page interface: a stand-in for the `window.__ZEMLOX__` object the
// desktop shell injects, installed into a page (or every page of a browser
// context) before any page script runs. It records every call and answers
// commands from fixtures.
//
// Fixture config (plain JSON, handed to the page):
//   label        window label reported by currentWindow() (default "main")
//   version      app.getVersion() answer (default "1.0.1"; { $error: text } rejects)
//   videoDir     path.videoDir() answer (default "/home/user/Movies")
//   serverPort   the local server's port the shell reports (default: none, the pages take 8080)
//   appState     { key: text } initial content of the emulated state files
//                (load_app_state / save_app_state work on it unless a
//                fixture for those commands is given)
//   commands     { name: answer }; an answer is one of
//                  any JSON value               resolve with it
//                  { $error: "text" }           reject with the text
//                  { $sequence: [a, b, ...] }   one answer per call, the last repeats
//                  { $byArg: "key", cases: { value: answer }, default: answer }
//                  { $hold: true }              stay pending until shell.release(name, answer)
//                commands without a fixture resolve with null
//   dialogs      { ask, confirm, message }: the answer of each dialog kind
//                (a boolean, or a list of booleans used one per call); default true
//
// All pages of one browser context that carry the fake shell form one
// "application": an emitted event reaches the listeners of every such page
// (as the real shell sends events to every window), and `send_to_receiver`
// posts an `app-relay` window message into pages labelled "receiver" or
// "receiver2" (answers a non-text payload with an error, as the real command).

/* The in-page part. Serialised by Playwright: must not use outer variables. */
function fakeShellInPage(config) {
  if (window.__ZEMLOX__) return;
  const cfg = config || {};
  const label = cfg.label || 'main';
  const calls = [];
  const emits = [];
  const dialogs = [];
  const opened = [];
  const windowOps = [];
  const listeners = new Map();
  const held = new Map();
  const answers = Object.assign({}, cfg.commands || {});
  const sequenceAt = new Map();
  const dialogAt = new Map();
  const appState = Object.assign({}, cfg.appState || {});
  let hub = null;
  try {
    hub = new BroadcastChannel('__fake_shell_hub__');
  } catch {}

  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));

  function deliver(event, payload) {
    const set = listeners.get(event);
    if (!set) return;
    for (const handler of [...set]) {
      try {
        handler({ event, payload: clone(payload) });
      } catch (err) {
        setTimeout(() => {
          throw err;
        });
      }
    }
  }

  function relayIntoReceiver(channel, payloadText) {
    if (label !== 'receiver' && label !== 'receiver2') return;
    let payload;
    try {
      payload = JSON.parse(payloadText);
    } catch {
      return; // the real injected script fails on text that is not JSON
    }
    window.dispatchEvent(new MessageEvent('message', { data: { type: 'app-relay', channel, payload } }));
  }

  if (hub) {
    hub.onmessage = (e) => {
      const m = e.data || {};
      if (m.kind === 'event') deliver(m.event, m.payload);
      else if (m.kind === 'receiver') relayIntoReceiver(m.channel, m.payload);
    };
  }

  function resolveAnswer(command, args, def) {
    if (def === undefined) {
      if (command === 'load_app_state') {
        const v = appState[args.sport];
        return { value: v === undefined ? null : v };
      }
      if (command === 'save_app_state') {
        if (args.data === undefined || args.data === null) delete appState[args.sport];
        else appState[args.sport] = String(args.data);
        return { value: null };
      }
      if (command === 'send_to_receiver') {
        if (typeof args.payload !== 'string') return { error: 'invalid args `payload` for command `send_to_receiver`: expected a string' };
        relayIntoReceiver(args.channel, args.payload);
        if (hub) hub.postMessage({ kind: 'receiver', channel: args.channel, payload: args.payload });
        return { value: null };
      }
      return { value: null };
    }
    if (def && typeof def === 'object' && !Array.isArray(def)) {
      if ('$error' in def) return { error: def.$error };
      if ('$sequence' in def) {
        const list = def.$sequence;
        const i = sequenceAt.get(command) || 0;
        sequenceAt.set(command, i + 1);
        return resolveAnswer(command, args, list[Math.min(i, list.length - 1)]);
      }
      if ('$byArg' in def) {
        const key = String(args ? args[def.$byArg] : undefined);
        const cases = def.cases || {};
        return resolveAnswer(command, args, key in cases ? cases[key] : def.default);
      }
      if ('$hold' in def) return { hold: true };
    }
    return { value: clone(def) };
  }

  function answer(command, args) {
    const r = resolveAnswer(command, args, answers[command]);
    if (r.hold) {
      return new Promise((ok, fail) => {
        if (!held.has(command)) held.set(command, []);
        held.get(command).push({ ok, fail });
      });
    }
    if ('error' in r) return Promise.reject(r.error);
    return Promise.resolve(r.value);
  }

  function dialogAnswer(kind) {
    const def = (cfg.dialogs || {})[kind];
    if (def === undefined) return true;
    if (Array.isArray(def)) {
      const i = dialogAt.get(kind) || 0;
      dialogAt.set(kind, i + 1);
      return def[Math.min(i, def.length - 1)];
    }
    return def;
  }

  function recordDialog(kind, message, options) {
    dialogs.push({ kind, message, options: clone(options) || {} });
    return kind === 'message' ? Promise.resolve() : Promise.resolve(dialogAnswer(kind));
  }

  window.__ZEMLOX__ = Object.freeze({
    serverPort: cfg.serverPort,
    invoke(command, args) {
      const a = args === undefined ? {} : args;
      calls.push({ command, args: clone(a), at: calls.length });
      return answer(command, a);
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return Promise.resolve(() => listeners.get(event)?.delete(handler));
    },
    emit(event, payload) {
      emits.push({ event, payload: clone(payload) });
      deliver(event, payload);
      if (hub) hub.postMessage({ kind: 'event', event, payload: clone(payload) });
      return Promise.resolve();
    },
    dialog: Object.freeze({
      ask: (message, options) => recordDialog('ask', message, options),
      confirm: (message, options) => recordDialog('confirm', message, options),
      message: (message, options) => recordDialog('message', message, options),
    }),
    convertFileSrc(path) {
      return 'zemlox://asset/' + encodeURIComponent(path);
    },
    currentWindow() {
      return {
        label,
        setDecorations: (v) => (windowOps.push({ op: 'setDecorations', value: v }), Promise.resolve()),
        setFullscreen: (v) => (windowOps.push({ op: 'setFullscreen', value: v }), Promise.resolve()),
      };
    },
    path: Object.freeze({ videoDir: () => Promise.resolve(cfg.videoDir ?? '/home/user/Movies') }),
    app: Object.freeze({
      getVersion: () =>
        cfg.version && typeof cfg.version === 'object' && '$error' in cfg.version ? Promise.reject(cfg.version.$error) : Promise.resolve(cfg.version ?? '1.0.1'),
    }),
    opener: Object.freeze({
      openUrl: (url) => (opened.push(url), Promise.resolve()),
    }),
  });

  // Test-side controls (reached through page.evaluate).
  window.__fakeShell = {
    calls,
    emits,
    dialogs,
    opened,
    windowOps,
    appState,
    setAnswer(command, def) {
      answers[command] = def;
      sequenceAt.delete(command);
    },
    setDialog(kind, def) {
      cfg.dialogs = Object.assign({}, cfg.dialogs, { [kind]: def });
      dialogAt.delete(kind);
    },
    fire(event, payload) {
      deliver(event, payload);
      if (hub) hub.postMessage({ kind: 'event', event, payload: clone(payload) });
    },
    fireLocal(event, payload) {
      deliver(event, payload);
    },
    listenerCount(event) {
      return listeners.get(event)?.size || 0;
    },
    release(command, def) {
      const waiting = held.get(command) || [];
      const first = waiting.shift();
      if (!first) return false;
      const r = resolveAnswer(command, {}, def);
      if ('error' in r) first.fail(r.error);
      else first.ok(r.value);
      return true;
    },
    heldCount(command) {
      return (held.get(command) || []).length;
    },
  };
}

/** Installs the fake shell into a Playwright page or browser context (before any navigation). */
export async function installFakeShell(target, config = {}) {
  await target.addInitScript(fakeShellInPage, config);
}

// A channel message from a page of the application carries the identity of
// its post ("_from", shared/channels.js) on every door; the handle shows every
// message as its page wrote it, so that one message is the same on every
// door. The identity itself is checked where copies are.
function asWritten(payload) {
  if (payload && typeof payload === 'object' && !Array.isArray(payload) && '_from' in payload) {
    const { _from, ...rest } = payload;
    return rest;
  }
  return payload;
}

// The commands that carry a channel message as JSON text.
const CHANNEL_COMMANDS = new Set(['emit_event', 'ws_broadcast', 'send_to_receiver']);

function asWrittenText(text) {
  if (typeof text !== 'string' || !text.includes('"_from"')) return text;
  try {
    const m = JSON.parse(text);
    return m && typeof m === 'object' && !Array.isArray(m) && '_from' in m ? JSON.stringify(asWritten(m)) : text;
  } catch {
    return text;
  }
}

/** Node-side handle on the fake shell of one page. */
export class ShellHandle {
  constructor(page) {
    this.page = page;
  }

  /** Every recorded invoke, or those of one command: [{ command, args }]. */
  async calls(command) {
    const all = (await this.page.evaluate(() => window.__fakeShell.calls)).map((c) =>
      CHANNEL_COMMANDS.has(c.command) && c.args ? { ...c, args: { ...c.args, payload: asWrittenText(c.args.payload) } } : c);
    return command ? all.filter((c) => c.command === command) : all;
  }

  /** The argument objects of the calls of one command. */
  async argsOf(command) {
    return (await this.calls(command)).map((c) => c.args);
  }

  /** Waits until a call of `command` (matching `pred(args)` when given) is recorded; returns its args. */
  async waitForCall(command, pred = () => true, { timeout = 5000 } = {}) {
    const deadline = Date.now() + timeout;
    for (;;) {
      const hit = (await this.argsOf(command)).find((a) => pred(a));
      if (hit !== undefined) return hit;
      if (Date.now() > deadline) {
        const seen = (await this.calls()).map((c) => c.command).join(', ');
        throw new Error(`no call of ${command} matched within ${timeout} ms (calls: ${seen || 'none'})`);
      }
      await new Promise((r) => setTimeout(r, 20));
    }
  }

  /** The emitted events (of one name), as the pages wrote them; `identity` keeps each post's identity. */
  async emits(event, { identity = false } = {}) {
    const all = (await this.page.evaluate(() => window.__fakeShell.emits)).map((e) => (identity ? e : { ...e, payload: asWritten(e.payload) }));
    return event ? all.filter((e) => e.event === event) : all;
  }

  async dialogs(kind) {
    const all = await this.page.evaluate(() => window.__fakeShell.dialogs);
    return kind ? all.filter((d) => d.kind === kind) : all;
  }

  async opened() {
    return this.page.evaluate(() => window.__fakeShell.opened);
  }

  async appState(key) {
    const all = await this.page.evaluate(() => ({ ...window.__fakeShell.appState }));
    return key === undefined ? all : all[key];
  }

  /** Delivers a shell event to the listeners of every page of the context. */
  async fire(event, payload) {
    await this.page.evaluate(([e, p]) => window.__fakeShell.fire(e, p), [event, payload]);
  }

  async setAnswer(command, def) {
    await this.page.evaluate(([c, s]) => window.__fakeShell.setAnswer(c, s), [command, def]);
  }

  async setDialog(kind, def) {
    await this.page.evaluate(([k, s]) => window.__fakeShell.setDialog(k, s), [kind, def]);
  }

  /** Resolves the oldest held call of `command` with an answer def. */
  async release(command, def) {
    return this.page.evaluate(([c, s]) => window.__fakeShell.release(c, s), [command, def]);
  }

  async heldCount(command) {
    return this.page.evaluate((c) => window.__fakeShell.heldCount(c), command);
  }

  async clearCalls() {
    await this.page.evaluate(() => {
      window.__fakeShell.calls.length = 0;
      window.__fakeShell.emits.length = 0;
      window.__fakeShell.dialogs.length = 0;
      window.__fakeShell.opened.length = 0;
    });
  }
}
