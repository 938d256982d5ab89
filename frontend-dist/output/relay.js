// The output relay: controllers' channel messages re-posted to the receiver
// windows on one in-application channel, with repeats dropped and inline data
// addresses left out where a file path says where the data lives.

import { Deduper, EVENT_CHANNELS, GLOBAL_CONTROL, OUTPUT_RELAY_CHANNEL, appRelay, parsePayload } from '../shared/channels.js';

// The channels relayed: every channel with a mirror event (shared/channels.js).
export const RELAY_CHANNELS = EVENT_CHANNELS;
export { OUTPUT_RELAY_CHANNEL as RELAY_OUT_CHANNEL, GLOBAL_CONTROL, parsePayload };

export const DEDUP_WINDOW_MS = 300;
export const PRUNE_ABOVE_KEYS = 100;
export const PRUNE_OLDER_THAN_MS = 2000;
const STRIP_DEPTH = 5;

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

// What counts as the same payload. The relay mark that pages set when they
// mirror a message on another path is not part of it.
function identity(msg) {
  if (typeof msg === 'string') return 's' + msg;
  try {
    if (msg && typeof msg === 'object' && !Array.isArray(msg) && '_relayed' in msg) {
      const { _relayed, ...rest } = msg;
      return 'j' + JSON.stringify(rest);
    }
    return 'j' + JSON.stringify(msg);
  } catch {
    return null; // cannot be compared: never a duplicate
  }
}

// Drops a message only when the same key carried an identical payload less
// than 300 ms ago; a later, different message of the same key always passes.
export class RelayDeduper extends Deduper {
  constructor(now = () => Date.now()) {
    super({
      windowMs: DEDUP_WINDOW_MS, key: dedupKey, same: identity, maxKeys: PRUNE_ABOVE_KEYS,
      pruneOlderThanMs: PRUNE_OLDER_THAN_MS, now,
    });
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
  return appRelay(channel, stripDataUrls(msg));
}
