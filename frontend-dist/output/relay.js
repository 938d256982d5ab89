// The output relay: controllers' channel messages re-posted to the receiver
// windows on one in-application channel, with repeats dropped and inline data
// addresses left out where a file path says where the data lives.

export const RELAY_CHANNELS = [
  'baseball_pro_channel',
  'score_channel_34',
  'intro_data_channel',
  'window_mgr_channel',
  'zemlox_global_control',
  'video_channel_1',
  'overlay_channel_8',
  'inning_score_channel',
  'baseball_basic_channel',
  'baseball_score_channel',
  'sponsor_channel',
  'media_channel',
  'baseball_layout_channel',
  'football_layout_channel',
];

export const RELAY_OUT_CHANNEL = '_zemlox_output_relay';
export const GLOBAL_CONTROL = 'zemlox_global_control';

export const DEDUP_WINDOW_MS = 300;
export const PRUNE_ABOVE_KEYS = 100;
export const PRUNE_OLDER_THAN_MS = 2000;
const STRIP_DEPTH = 5;

// A payload that is JSON text is parsed; text that does not parse stays text.
export function parsePayload(payload) {
  if (typeof payload !== 'string') return payload;
  try {
    return JSON.parse(payload);
  } catch {
    return payload;
  }
}

function field(msg, name) {
  if (!msg || typeof msg !== 'object') return '';
  if (msg[name] != null) return String(msg[name]);
  const inner = msg.payload;
  if (inner && typeof inner === 'object' && inner[name] != null) return String(inner[name]);
  return '';
}

export function dedupKey(channel, msg) {
  const type = msg && typeof msg === 'object' && msg.type != null ? String(msg.type) : '';
  return channel + '|' + type + '|' + field(msg, 'side') + '|' + field(msg, 'group');
}

function identity(msg) {
  if (typeof msg === 'string') return 's' + msg;
  try {
    return 'j' + JSON.stringify(msg);
  } catch {
    return null; // cannot be compared: never a duplicate
  }
}

// Drops a message only when the same key carried an identical payload less
// than 300 ms ago; a later, different message of the same key always passes.
export class RelayDeduper {
  constructor(now = () => Date.now()) {
    this.now = now;
    this.seen = new Map(); // key -> { at, id }
  }

  accept(channel, msg) {
    const key = dedupKey(channel, msg);
    const t = this.now();
    const id = identity(msg);
    const last = this.seen.get(key);
    if (last && id !== null && last.id === id && t - last.at < DEDUP_WINDOW_MS) return false;
    this.seen.set(key, { at: t, id });
    if (this.seen.size > PRUNE_ABOVE_KEYS) {
      for (const [k, v] of this.seen) if (t - v.at > PRUNE_OLDER_THAN_MS) this.seen.delete(k);
    }
    return true;
  }
}

// A copy of the message without "data:" texts in objects that also carry a
// non-empty `filePath`, down to five levels of nesting; deeper levels are kept.
export function stripDataUrls(value, depth = 1) {
  if (depth > STRIP_DEPTH || value === null || typeof value !== 'object') return value;
  if (Array.isArray(value)) return value.map((v) => stripDataUrls(v, depth + 1));
  const hasFile = typeof value.filePath === 'string' && value.filePath !== '';
  const out = {};
  for (const [k, v] of Object.entries(value)) {
    if (hasFile && typeof v === 'string' && v.startsWith('data:')) continue;
    out[k] = stripDataUrls(v, depth + 1);
  }
  return out;
}

// The relay step for one incoming message: the `app-relay` wrapper to post,
// or null when the message is dropped as a repeat.
export function relayMessage(deduper, channel, payload) {
  const msg = parsePayload(payload);
  if (!deduper.accept(channel, msg)) return null;
  return { type: 'app-relay', channel, payload: stripDataUrls(msg) };
}
