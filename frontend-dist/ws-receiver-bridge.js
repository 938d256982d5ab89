// Browser receiver bridge. A receiver page opened in a browser (no shell
// interface, top-level window) has no application window sharing its
// broadcast channels: this module connects it to the local server's relay
// ("/ws") and re-posts every relayed message on the page's own local channel
// of that name, so the receiver code runs unchanged. It rewrites file
// references only the application can load, blanks the graphics when the
// connection is gone for 1 s (and lets the receivers take the replayed
// states again), stops for good on the application's shut-down
// message, and measures the clock offset to the application ("/time").
//
// Loaded by every receiver page as a module; it does nothing inside the
// application or inside a frame. The connection, the re-posting and the
// shut-down rule are the browser relay of shared/channels.js; this module
// adds what receivers need on top of it.
//
// Exports (stable, DOM-free helpers for tests and other pages):
//   RELAY_CHANNELS, CLEAR_AFTER_MS
//   relayAddress(location)        "ws://host:port/ws" ("wss:" for https pages)
//   rewriteFileRefs(value, host, port)  a copy with file references rewritten to the server at
//                                 host:port (default: the page's server); strings unchanged at top level
//   clockOffset(t0, serverMs, now) the offset in ms (NaN for a non-numeric body)
//   nextDelay(delay)               the reconnect delay after one more closed connection
//   clearMessages()                [channel, message] posts that blank the graphics
//   startReceiverBridge(win)       starts the bridge (done automatically at load)
// Global: __clockOffset (ms to add to the local clock to get the application's).

import { serverPort } from './shared/api.js';
import { BROWSER_CHANNELS, startBrowserRelay } from './shared/channels.js';
import { forgetApplied } from './shared/intake.js';

export const CLEAR_AFTER_MS = 1000;
export const FIRST_DELAY_MS = 100;
export const MAX_DELAY_MS = 500;

// The channels a browser receiver takes from the relay (shared/channels.js).
export const RELAY_CHANNELS = BROWSER_CHANNELS;

// URL schemes of the application's own pages and files; they only work inside it.
const APP_ONLY_PREFIXES = ['zemlox://', 'asset://'];

export function relayAddress(loc) {
  return `${loc.protocol === 'https:' ? 'wss:' : 'ws:'}//${loc.host}/ws`;
}

function rewriteString(s, host, port) {
  if (s.startsWith('file://')) {
    const raw = s.slice('file://'.length);
    let path;
    try {
      path = decodeURIComponent(raw);
    } catch {
      path = raw;
    }
    return `http://${host}:${port}/media?path=${encodeURIComponent(path)}`;
  }
  for (const p of APP_ONLY_PREFIXES) if (s.startsWith(p)) return '';
  const m = /^http:\/\/(?:localhost|127\.0\.0\.1)(:\d+)?\//.exec(s);
  if (m) return `http://${host}${m[1] || ''}/${s.slice(m[0].length)}`;
  return s;
}

function rewriteValue(v, host, port) {
  if (typeof v === 'string') return rewriteString(v, host, port);
  if (Array.isArray(v)) return v.map((x) => rewriteValue(x, host, port));
  if (v && typeof v === 'object') {
    const out = {};
    for (const [k, x] of Object.entries(v)) out[k] = rewriteValue(x, host, port);
    return out;
  }
  return v;
}

export function rewriteFileRefs(value, host, port = serverPort()) {
  if (typeof value === 'string') return value;
  return rewriteValue(value, host, port);
}

export function clockOffset(t0, serverMs, now) {
  const rtt = now - t0;
  return Math.round(serverMs - (t0 + rtt / 2));
}

export function nextDelay(delay) {
  return Math.min(delay * 2, MAX_DELAY_MS);
}

export function clearMessages() {
  return [
    ...RELAY_CHANNELS.map((c) => [c, { type: 'hideAll' }]),
    ['score_channel_34', { visibilityMode: 'hidden' }],
    ['score_channel_34', { type: 'sponsor', action: 'hide', grpId: 'a' }],
    ['score_channel_34', { type: 'sponsor', action: 'hide', grpId: 'b' }],
    ['video_channel_1', { type: 'updateVideo', active: false }],
    ['overlay_channel_8', { type: 'hide' }],
    ['zemlox_global_control', { type: 'native-camera', active: false }],
  ];
}

function parseServerMs(text) {
  const t = String(text).trim();
  return /^-?\d+$/.test(t) ? Number(t) : NaN;
}

export function startReceiverBridge(win = window) {
  if (win.__zemloxReceiverBridge) return win.__zemloxReceiverBridge;
  if (win.__ZEMLOX__ || win.top !== win) return null;
  const doc = win.document;
  const host = win.location.hostname;
  const port = serverPort();
  win.__clockOffset = 0;

  let clearTimer = null;
  const cancelClear = () => {
    if (clearTimer) win.clearTimeout(clearTimer);
    clearTimer = null;
  };
  const relay = startBrowserRelay({
    win,
    url: () => relayAddress(win.location),
    retry: { first: FIRST_DELAY_MS, factor: 2, max: MAX_DELAY_MS },
    transform: (_channel, payload) => rewriteFileRefs(payload, host, port),
    label: '[WS-Receiver]',
    connect: false,
    onOpen: cancelClear,
    onDrop: () => {
      if (clearTimer) return;
      clearTimer = win.setTimeout(() => {
        clearTimer = null;
        clearGraphics();
      }, CLEAR_AFTER_MS);
    },
    onShutdown: () => {
      cancelClear();
      clearGraphics();
    },
  });

  // The receivers' intakes forget what they applied, so that the relay's
  // replay on the next connection puts the last states back on air (it
  // repeats posts already applied once; it never brings an older state back).
  // The blank reached the origin's other receiver tabs too (page channels),
  // so their intakes forget as well: they take this bridge's replay.
  function clearGraphics() {
    for (const [name, message] of clearMessages()) relay.post(name, message);
    forgetApplied(win);
  }

  async function measureClock() {
    const t0 = Date.now();
    try {
      const res = await win.fetch(`http://${host}:${port}/time`, { cache: 'no-store' });
      const body = await res.text();
      win.__clockOffset = clockOffset(t0, parseServerMs(body), Date.now());
    } catch {
      win.__clockOffset = 0;
    }
  }

  function hideBrokenImages() {
    for (const img of doc.querySelectorAll('img')) {
      img.addEventListener(
        'error',
        () => {
          img.style.visibility = 'hidden';
        },
        { once: true },
      );
    }
  }

  async function start() {
    hideBrokenImages();
    await measureClock();
    if (!relay.shutDown) relay.socket.connect();
  }

  win.addEventListener('pagehide', () => relay.close());

  if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', start, { once: true });
  else start();

  // The bridge's state, read by tests.
  const state = {
    get ws() {
      return relay.socket.ws;
    },
    get delay() {
      return relay.socket.delay;
    },
    get reconnectTimer() {
      return relay.socket.reconnectTimer;
    },
    get shutDown() {
      return relay.shutDown;
    },
    get clearTimer() {
      return clearTimer;
    },
  };
  win.__zemloxReceiverBridge = state;
  return state;
}

if (typeof window !== 'undefined' && typeof document !== 'undefined') startReceiverBridge(window);
