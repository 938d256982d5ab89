// Page channels: the one table of channel names, the one call that opens a
// channel with every transport it travels by, and the one de-duplicator.
//
// A channel message may travel four ways at once, and a window may receive
// the same message up to three times; this module is the only place that
// knows the ways. A post leaves by the doors its page chose when it opened
// the channel (or names for one post):
//   local      the page channel (BroadcastChannel) of that name: every window
//              of the application, or every page of the browser's origin
//   browsers   `ws_broadcast`: the local server's relay to browser receivers
//   event      the mirror shell event named like the channel; true sends the
//              message object through the page interface, 'text' sends its
//              JSON text through `emit_event`
//   receivers  `send_to_receiver`: an `app-relay` window message in the
//              receiver windows
// Only `local` exists without the page interface (a browser): there a post
// never tries a command. A page inside a frame opens no page channel and
// listens to no shell event; it takes `app-relay` window messages only.
// Messages from other windows reach `onMessage(message, from)` from the
// sources the page chose: 'channel' (the page channel), 'event' (the mirror
// shell event, its text parsed), 'window' (an `app-relay` window message, from
// `send_to_receiver` or a parent frame) and 'output' (the output manager's
// re-post on "_zemlox_output_relay"). In a browser, receiver pages get the
// local server's relay ("/ws") through `startBrowserRelay`, which re-posts each
// relayed message on the page channel of its name.
//
// The relay mark: a page that relays others' messages between its page
// channel and the mirror event (`relay: true`) sets `_relayed` on what it
// re-sends and never re-sends a marked message, so no loop forms.
//
// Copies: inside the application every post on a channel that leaves the
// page by more than one way (relayed to browsers or mirrored) carries its
// identity in `_from`, "<sending window's id>:<the window's sequence number>",
// on every door: the page channel, the mirror event, the local server's
// relay (so the browser relay re-posts it), `send_to_receiver`, the output
// manager's re-post and a frame relay. Every copy of one post carries the same
// identity, and two posts never do, so a copy is told from a second press by
// identity alone, however late it comes or however alike the two presses are;
// a receiver's `Intake` (shared/intake.js, the `intake` option) applies each
// post once and never an older state over a newer one from the same sender.
// The relay cache keys never read `_from` (a copy replaces its own entry).
// `onMessage` never sees it (the identity comes as its third argument). A
// page's own emits come back to it from the shell and are dropped by their
// identity.
//
// Exports (stable):
//   CHANNELS            name -> { browsers, events, clients } (the table below)
//   BROWSER_CHANNELS    names relayed to browsers (`ws_broadcast`, opened by the browser relay)
//   EVENT_CHANNELS      names mirrored as shell events (also the output manager's relay list)
//   CLIENT_CHANNELS     names a /ws client may write (the server holds the same list)
//   GLOBAL_CONTROL, OUTPUT_RELAY_CHANNEL, SHORTCUTS_CHANNEL, OUTPUT_SETTINGS_CHANNEL, INTAKE_CHANNEL
//   openChannel(name, options) -> { name, post(message, doors), close() }
//     options: onMessage(message, from, identity) (identity: the post's `_from`, or null)
//              intake   an Intake (shared/intake.js): only what it admits reaches onMessage
//              send     default doors of post(): { browsers, event, receivers } (local is on)
//              local    open the page channel (default: in the top-level window only)
//              events   also take the mirror shell event
//              window   also take `app-relay` window messages of this channel
//              output   also take the output manager's re-posts of this channel
//              relay    relay others' messages between the page channel and the
//                       mirror event, with the mark (events are handed to
//                       onMessage only when `events` is set too)
//              win      the window (default: this page's)
//     post(message, doors) -> Promise that settles when every door has been
//              tried; it never rejects. A door the table forbids throws.
//   startBrowserRelay(options) -> { socket, shutDown, post(name, message), close() }
//   Deduper({ windowMs, key, same, maxKeys, pruneOlderThanMs, maxKeyLength, now })
//     accept(channel, message) -> false for a repeat (receivers' own rules)
//   CopyMemory({ size }): first(identity) -> true once per identity; has(identity)
//   IDENTITY ('_from'), identityOf(m), withoutIdentity(m), withIdentity(m, identity)
//   parsePayload(p), isRelayed(m), markRelayed(m),
//   appRelay(channel, payload), readAppRelay(data), postToFrame(frameWindow, channel, payload, identity)

import { openSocket } from './socket.js';

// ---------------------------------------------------------------- the table

export const GLOBAL_CONTROL = 'zemlox_global_control';
export const OUTPUT_RELAY_CHANNEL = '_zemlox_output_relay';
export const SHORTCUTS_CHANNEL = 'zemlox_shortcuts';
export const OUTPUT_SETTINGS_CHANNEL = 'zemlox_output_settings';
// The receivers' intakes tell each other to forget what they applied (shared/intake.js).
export const INTAKE_CHANNEL = '_zemlox_intake';

const R = (browsers, events, clients) => Object.freeze({ browsers, events, clients });

// browsers: posts may go to the local server's relay and browser receivers
//           open the channel; events: the channel has a mirror shell event,
//           and the output manager re-posts it to the receiver windows;
// clients:  a /ws client may send on it (the server checks the same list).
export const CHANNELS = Object.freeze({
  score_channel_34: R(true, true, true),
  baseball_pro_channel: R(true, true, true),
  overlay_channel_8: R(true, true, true),
  video_channel_1: R(true, true, true),
  [GLOBAL_CONTROL]: R(true, true, true),
  window_mgr_channel: R(true, true, true),
  intro_data_channel: R(true, true, true),
  inning_score_channel: R(true, true, true),
  baseball_basic_channel: R(true, true, true),
  baseball_score_channel: R(true, true, true),
  sponsor_channel: R(true, true, true),
  media_channel: R(true, true, true),
  table_telop_channel: R(true, false, true),
  baseball_layout_channel: R(true, true, false),
  football_layout_channel: R(true, true, false),
  // Inside the application only.
  [SHORTCUTS_CHANNEL]: R(false, false, false),
  [OUTPUT_SETTINGS_CHANNEL]: R(false, false, false), // carries the stream key
  [OUTPUT_RELAY_CHANNEL]: R(false, false, false),
  [INTAKE_CHANNEL]: R(false, false, false),
});

const names = (col) => Object.freeze(Object.keys(CHANNELS).filter((n) => CHANNELS[n][col]));
export const BROWSER_CHANNELS = names('browsers');
export const EVENT_CHANNELS = names('events');
export const CLIENT_CHANNELS = names('clients');

// ---------------------------------------------------------------- messages

// A payload that is JSON text is parsed; text that does not parse stays text.
export function parsePayload(payload) {
  if (typeof payload !== 'string') return payload;
  try {
    return JSON.parse(payload);
  } catch {
    return payload;
  }
}

const isPlain = (m) => !!m && typeof m === 'object' && !Array.isArray(m);

export const isRelayed = (m) => isPlain(m) && !!m._relayed;
export const markRelayed = (m) => ({ ...m, _relayed: true });

export function appRelay(channel, payload) {
  return { type: 'app-relay', channel, payload };
}

// The channel and parsed payload of an `app-relay` wrapper, or null.
export function readAppRelay(data) {
  if (!isPlain(data) || data.type !== 'app-relay' || typeof data.channel !== 'string') return null;
  return { channel: data.channel, payload: parsePayload(data.payload) };
}

// Frame relay: a page that embeds a receiver hands it channel messages this
// way, each with the identity it came with, so that the frame tells copies apart.
export function postToFrame(frameWindow, channel, payload, identity = null) {
  try {
    frameWindow?.postMessage(appRelay(channel, withIdentity(payload, identity)), '*');
  } catch (err) {
    console.warn('[channels] frame relay failed:', err);
  }
}

// ---------------------------------------------------------------- copies

export const IDENTITY = '_from';

// The identity a message carries, or null.
export function identityOf(m) {
  return isPlain(m) && typeof m[IDENTITY] === 'string' && m[IDENTITY] ? m[IDENTITY] : null;
}

// The message as its page wrote it: without the identity.
export function withoutIdentity(m) {
  if (!isPlain(m) || !(IDENTITY in m)) return m;
  const { [IDENTITY]: _identity, ...rest } = m;
  return rest;
}

// The message with `identity` (when there is one and the message can carry it).
export function withIdentity(m, identity) {
  if (!identity || !isPlain(m)) return m;
  return { ...m, [IDENTITY]: identity };
}

// The identities seen last, the oldest forgotten first once `size` are
// held. Copies of a post arrive within moments of each other, long before
// a thousand other posts have passed.
export class CopyMemory {
  constructor({ size = 1024 } = {}) {
    this.size = size;
    this.seen = new Set();
  }

  has(identity) {
    return this.seen.has(identity);
  }

  // true the first time an identity is offered, false for each copy after it
  first(identity) {
    if (this.seen.has(identity)) return false;
    this.seen.add(identity);
    if (this.seen.size > this.size) this.seen.delete(this.seen.values().next().value);
    return true;
  }
}

// Each window of the application is one sender: an id of its own for the
// life of the page and one sequence over all its posts; and one memory of
// what it emitted as mirror events, so that the shell's echo is dropped.
const senders = new WeakMap(); // window -> { id, seq, emitted }

function senderOf(win) {
  let s = senders.get(win);
  if (!s) {
    const id = `${Date.now().toString(36)}${Math.random().toString(36).slice(2, 8)}`;
    senders.set(win, (s = { id, seq: 0, emitted: new CopyMemory() }));
  }
  return s;
}

// The message with an identity: its own when it has one (a relayed copy),
// else the next of this window.
function stamped(sender, m) {
  if (!isPlain(m) || identityOf(m)) return m;
  sender.seq += 1;
  return { ...m, [IDENTITY]: `${sender.id}:${sender.seq}` };
}

// ---------------------------------------------------------------- the de-duplicator

// The receivers' rule for messages that arrive by several paths: drops a
// message whose key was seen less than `windowMs` ago (and, with `same`,
// whose identity matches the one seen then). `accept` records what it lets
// through. Above `maxKeys` entries the map drops those older than
// `pruneOlderThanMs`, or everything when that is null. A key longer than
// `maxKeyLength` is no message of this system's: never a repeat, never kept.
export class Deduper {
  constructor({ windowMs, key, same = null, maxKeys = 100, pruneOlderThanMs = null, maxKeyLength = 1024, now = () => Date.now() }) {
    this.windowMs = windowMs;
    this.key = key;
    this.maxKeyLength = maxKeyLength;
    this.same = same;
    this.maxKeys = maxKeys;
    this.pruneOlderThanMs = pruneOlderThanMs;
    this.now = now;
    this.seen = new Map(); // key -> { at, id }
  }

  keyOf(channel, message) {
    try {
      const k = this.key(channel, message);
      return typeof k === 'string' && k.length <= this.maxKeyLength ? k : null;
    } catch {
      return null; // cannot be compared: never a repeat
    }
  }

  identity(message) {
    if (!this.same) return null;
    try {
      return this.same(message);
    } catch {
      return undefined; // cannot be compared: never the same
    }
  }

  isRepeat(entry, id, t) {
    if (!entry || t - entry.at >= this.windowMs) return false;
    return !this.same || (id !== undefined && id !== null && entry.id === id);
  }

  accept(channel, message) {
    const k = this.keyOf(channel, message);
    if (k === null) return true;
    const t = this.now();
    const id = this.identity(message);
    const entry = this.seen.get(k);
    if (this.isRepeat(entry, id, t)) return false;
    this.record(k, t, id);
    return true;
  }

  record(k, t, id) {
    this.seen.delete(k); // re-inserted last, so iteration stays oldest first
    this.seen.set(k, { at: t, id });
    if (this.seen.size <= this.maxKeys) return;
    if (this.pruneOlderThanMs === null) {
      this.seen.clear();
      return;
    }
    for (const [key, v] of this.seen) if (t - v.at > this.pruneOlderThanMs) this.seen.delete(key);
  }
}

// ---------------------------------------------------------------- opening a channel

function defaultWindow() {
  return typeof window !== 'undefined' ? window : globalThis;
}

function isTopLevel(win) {
  try {
    return win.top === undefined || win.top === win;
  } catch {
    return false; // a cross-origin parent
  }
}

function checkDoors(name, row, doors) {
  if (doors.browsers && !row.browsers) throw new TypeError(`channel ${name} is not relayed to browsers`);
  if (doors.event && !row.events) throw new TypeError(`channel ${name} has no mirror event`);
}

export function openChannel(name, options = {}) {
  const row = CHANNELS[name];
  if (!row) throw new TypeError(`unknown channel: ${name}`);
  const { onMessage = null, intake = null, events = false, window: fromWindow = false, output = false, relay = false } = options;
  const send = { browsers: false, event: false, receivers: false, ...(options.send || {}) };
  checkDoors(name, row, send);
  if ((events || relay) && !row.events) throw new TypeError(`channel ${name} has no mirror event`);
  const win = options.win || defaultWindow();
  const shell = win.__ZEMLOX__ || null;
  const top = isTopLevel(win);
  const sender = senderOf(win);
  const cleanups = [];
  let closed = false;

  const deliver = (message, from) => {
    if (closed || !onMessage) return;
    const identity = identityOf(message);
    const m = withoutIdentity(message);
    if (intake && !intake.admit(name, m, identity)) return;
    onMessage(m, from, identity);
  };

  // Each door is best effort: a failure is logged and the others go on.
  const attempt = (door, fn) => {
    try {
      return Promise.resolve(fn()).then(
        () => {},
        (err) => console.warn(`[channels] ${door} of ${name} failed:`, err),
      );
    } catch (err) {
      console.warn(`[channels] ${door} of ${name} failed:`, err);
      return Promise.resolve();
    }
  };

  let bc = null;
  if (options.local ?? top) {
    try {
      bc = new win.BroadcastChannel(name);
    } catch (err) {
      console.warn(`[channels] ${name} not opened:`, err);
    }
  }

  function emitEvent(message, form) {
    let text;
    try {
      text = JSON.stringify(message);
    } catch {
      return Promise.resolve(); // cannot be written as an event
    }
    const id = identityOf(message);
    if (id) sender.emitted.first(id);
    if (form === 'text') return attempt('emit_event', () => shell.invoke('emit_event', { event: name, payload: text }));
    return attempt('event', () => shell.emit(name, message));
  }

  function post(message, doors = {}) {
    const d = { local: true, ...send, ...doors };
    checkDoors(name, row, d);
    if (closed) return Promise.resolve();
    // A post that may reach a reader by more than one way carries its identity.
    const m = shell && (row.events || row.browsers) ? stamped(sender, message) : message;
    if (d.local && bc) {
      try {
        bc.postMessage(m);
      } catch (err) {
        console.warn(`[channels] post on ${name} failed:`, err); // the other doors still go
      }
    }
    if (!shell) return Promise.resolve();
    let text;
    try {
      text = JSON.stringify(m);
    } catch {
      return Promise.resolve();
    }
    if (typeof text !== 'string') return Promise.resolve();
    const pending = [];
    if (d.browsers) pending.push(attempt('ws_broadcast', () => shell.invoke('ws_broadcast', { channel: name, payload: text })));
    if (d.event) pending.push(emitEvent(m, d.event));
    if (d.receivers) pending.push(attempt('send_to_receiver', () => shell.invoke('send_to_receiver', { channel: name, payload: text })));
    return Promise.all(pending).then(() => {});
  }

  if (bc) {
    bc.onmessage = (ev) => {
      const m = ev.data;
      if (relay && shell && isPlain(m) && !m._relayed) emitEvent(markRelayed(m), true);
      deliver(m, 'channel');
    };
    cleanups.push(() => bc.close());
  }

  if (shell && top && (events || relay)) {
    const onEvent = (e) => {
      const m = parsePayload(e?.payload);
      const id = identityOf(m);
      if (id && sender.emitted.has(id)) return; // our own emit, back from the shell
      if (relay) {
        if (!isPlain(m) || m._relayed) return;
        const marked = markRelayed(m);
        post(marked, { event: false, receivers: false });
        if (events) deliver(marked, 'event');
        return;
      }
      deliver(m, 'event');
    };
    let unlisten = null;
    Promise.resolve(shell.listen(name, onEvent)).then(
      (un) => {
        if (closed) un?.();
        else unlisten = un;
      },
      (err) => console.warn(`[channels] event ${name} not listened:`, err),
    );
    cleanups.push(() => unlisten?.());
  }

  if (fromWindow && typeof win.addEventListener === 'function') {
    const onWindowMessage = (ev) => {
      const r = readAppRelay(ev.data);
      if (r && r.channel === name) deliver(r.payload, 'window');
    };
    win.addEventListener('message', onWindowMessage);
    cleanups.push(() => win.removeEventListener('message', onWindowMessage));
  }

  if (output && top) {
    try {
      const relayed = new win.BroadcastChannel(OUTPUT_RELAY_CHANNEL);
      relayed.onmessage = (ev) => {
        const r = readAppRelay(ev.data);
        if (r && r.channel === name) deliver(r.payload, 'output');
      };
      cleanups.push(() => relayed.close());
    } catch (err) {
      console.warn('[channels] output relay not opened:', err);
    }
  }

  return {
    name,
    post,
    close() {
      if (closed) return;
      closed = true;
      for (const fn of cleanups.splice(0)) {
        try {
          fn();
        } catch {
          /* closing anyway */
        }
      }
    },
  };
}

// ---------------------------------------------------------------- the local server's relay in a browser

// Connects a browser page (no page interface) to the local server's relay
// and re-posts every relayed message of a browser channel on the page channel
// of its name. The application's shut-down message (payload type "shutdown")
// ends reconnecting for good.
//   url          the relay address (text or function)
//   retry        the socket's reconnect policy (shared/socket.js)
//   transform(channel, payload) -> payload to post (default: unchanged)
//   onOpen(), onDrop() (a connection closed; a retry follows), onShutdown()
//   label        prefix of the log lines
//   connect      false: connect later with `socket.connect()`
export function startBrowserRelay({
  url, retry, transform = (_c, p) => p, onOpen = () => {}, onDrop = () => {}, onShutdown = () => {},
  label = '[channels]', connect = true, win = defaultWindow(),
}) {
  const handles = new Map();
  for (const name of BROWSER_CHANNELS) handles.set(name, openChannel(name, { win, local: true }));
  const relay = {
    shutDown: false,
    socket: null,
    post(name, message) {
      try {
        handles.get(name)?.post(message);
      } catch (err) {
        console.warn(label, 'post failed', name, err);
      }
    },
    close() {
      relay.socket.close();
      for (const h of handles.values()) h.close();
    },
  };

  function onText(text) {
    let msg;
    try {
      msg = JSON.parse(text);
    } catch (err) {
      console.warn(label, 'message not parsed', err);
      return;
    }
    if (!isPlain(msg)) return;
    const payload = msg.payload;
    if (isPlain(payload) && payload.type === 'shutdown') {
      relay.shutDown = true;
      relay.socket.finish();
      onShutdown();
      return;
    }
    if (typeof msg.channel !== 'string' || !handles.has(msg.channel)) return;
    relay.post(msg.channel, transform(msg.channel, payload));
  }

  relay.socket = openSocket(url, {
    retry,
    connect,
    onOpen: () => onOpen(),
    onMessage: (data) => {
      if (typeof data === 'string') onText(data);
    },
    onClose: () => {
      if (!relay.shutDown) onDrop();
    },
  });
  return relay;
}
