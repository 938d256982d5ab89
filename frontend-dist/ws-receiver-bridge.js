// Browser receiver bridge. A receiver page opened in a browser (no shell
// interface, top-level window) has no application window sharing its
// broadcast channels: this module connects it to the local server's relay
// ("/ws") and re-posts every relayed message on the page's own local channel
// of that name, so the receiver code runs unchanged. It rewrites file
// references only the application can load, blanks the graphics when the
// connection is gone for 1 s, stops for good on the application's shut-down
// message, and measures the clock offset to the application ("/time").
//
// Loaded by every receiver page as a module; it does nothing inside the
// application or inside a frame.
//
// Exports (stable, DOM-free helpers for tests and other pages):
//   SERVER_PORT, RELAY_CHANNELS, CLEAR_AFTER_MS
//   relayAddress(location)        "ws://host:port/ws" ("wss:" for https pages)
//   rewriteFileRefs(value, host)  a copy with file references rewritten (strings unchanged at top level)
//   clockOffset(t0, serverMs, now) the offset in ms (NaN for a non-numeric body)
//   nextDelay(delay)               the reconnect delay after one more closed connection
//   clearMessages()                [channel, message] posts that blank the graphics
//   startReceiverBridge(win)       starts the bridge (done automatically at load)
// Global: __clockOffset (ms to add to the local clock to get the application's).

export const SERVER_PORT = 8080;
export const CLEAR_AFTER_MS = 1000;
export const FIRST_DELAY_MS = 100;
export const MAX_DELAY_MS = 500;

export const RELAY_CHANNELS = Object.freeze([
  'score_channel_34',
  'baseball_pro_channel',
  'overlay_channel_8',
  'video_channel_1',
  'zemlox_global_control',
  'window_mgr_channel',
  'intro_data_channel',
  'inning_score_channel',
  'baseball_basic_channel',
  'baseball_score_channel',
  'sponsor_channel',
  'media_channel',
  'table_telop_channel',
  'baseball_layout_channel',
  'football_layout_channel',
]);

// URL schemes of the application's own pages and files; they only work inside it.
const APP_ONLY_PREFIXES = ['zemlox://', 'asset://'];

export function relayAddress(loc) {
  return `${loc.protocol === 'https:' ? 'wss:' : 'ws:'}//${loc.host}/ws`;
}

function rewriteString(s, host) {
  if (s.startsWith('file://')) {
    const raw = s.slice('file://'.length);
    let path;
    try {
      path = decodeURIComponent(raw);
    } catch {
      path = raw;
    }
    return `http://${host}:${SERVER_PORT}/media?path=${encodeURIComponent(path)}`;
  }
  for (const p of APP_ONLY_PREFIXES) if (s.startsWith(p)) return '';
  const m = /^http:\/\/(?:localhost|127\.0\.0\.1)(:\d+)?\//.exec(s);
  if (m) return `http://${host}${m[1] || ''}/${s.slice(m[0].length)}`;
  return s;
}

function rewriteValue(v, host) {
  if (typeof v === 'string') return rewriteString(v, host);
  if (Array.isArray(v)) return v.map((x) => rewriteValue(x, host));
  if (v && typeof v === 'object') {
    const out = {};
    for (const [k, x] of Object.entries(v)) out[k] = rewriteValue(x, host);
    return out;
  }
  return v;
}

export function rewriteFileRefs(value, host) {
  if (typeof value === 'string') return value;
  return rewriteValue(value, host);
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
  const channels = new Map();
  for (const name of RELAY_CHANNELS) {
    try {
      channels.set(name, new win.BroadcastChannel(name));
    } catch (err) {
      console.warn('[WS-Receiver] channel not opened', name, err);
    }
  }
  win.__clockOffset = 0;

  const state = { ws: null, delay: FIRST_DELAY_MS, clearTimer: null, shutDown: false, reconnectTimer: null };

  function post(name, message) {
    try {
      channels.get(name)?.postMessage(message);
    } catch (err) {
      console.warn('[WS-Receiver] post failed', name, err);
    }
  }

  function clearGraphics() {
    for (const [name, message] of clearMessages()) post(name, message);
  }

  function onText(text) {
    let msg;
    try {
      msg = JSON.parse(text);
    } catch (err) {
      console.warn('[WS-Receiver] message not parsed', err);
      return;
    }
    if (!msg || typeof msg !== 'object') return;
    const payload = msg.payload;
    if (payload && typeof payload === 'object' && payload.type === 'shutdown') {
      state.shutDown = true;
      if (state.clearTimer) win.clearTimeout(state.clearTimer);
      state.clearTimer = null;
      clearGraphics();
      return;
    }
    if (typeof msg.channel !== 'string' || !channels.has(msg.channel)) return;
    post(msg.channel, rewriteFileRefs(payload, host));
  }

  function connect() {
    state.reconnectTimer = null;
    if (state.shutDown) return;
    let ws;
    try {
      ws = new win.WebSocket(relayAddress(win.location));
    } catch (err) {
      console.warn('[WS-Receiver] connect failed', err);
      scheduleReconnect();
      return;
    }
    state.ws = ws;
    ws.onopen = () => {
      state.delay = FIRST_DELAY_MS;
      if (state.clearTimer) win.clearTimeout(state.clearTimer);
      state.clearTimer = null;
    };
    ws.onmessage = (e) => {
      if (typeof e.data === 'string') onText(e.data);
    };
    ws.onerror = () => {
      try {
        ws.close();
      } catch {}
    };
    ws.onclose = () => {
      if (state.ws === ws) state.ws = null;
      if (state.shutDown) return;
      if (!state.clearTimer) {
        state.clearTimer = win.setTimeout(() => {
          state.clearTimer = null;
          clearGraphics();
        }, CLEAR_AFTER_MS);
      }
      scheduleReconnect();
    };
  }

  function scheduleReconnect() {
    if (state.shutDown || state.reconnectTimer) return;
    state.reconnectTimer = win.setTimeout(connect, state.delay);
    state.delay = nextDelay(state.delay);
  }

  async function measureClock() {
    const t0 = Date.now();
    try {
      const res = await win.fetch(`http://${host}:${SERVER_PORT}/time`, { cache: 'no-store' });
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
    connect();
  }

  win.addEventListener('pagehide', () => {
    for (const ch of channels.values()) ch.close();
  });

  if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', start, { once: true });
  else start();

  win.__zemloxReceiverBridge = state;
  return state;
}

if (typeof window !== 'undefined' && typeof document !== 'undefined') startReceiverBridge(window);
