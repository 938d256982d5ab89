// The output relay: controllers' channel messages re-posted to the receiver
// windows on one in-application channel, each post once, with inline data
// addresses left out where a file path says where the data lives.

import {
  CopyMemory, EVENT_CHANNELS, GLOBAL_CONTROL, OUTPUT_RELAY_CHANNEL, appRelay, parsePayload, withIdentity,
} from '../shared/channels.js';

// The channels relayed: every channel with a mirror event (shared/channels.js).
export const RELAY_CHANNELS = EVENT_CHANNELS;
export { OUTPUT_RELAY_CHANNEL as RELAY_OUT_CHANNEL, GLOBAL_CONTROL, parsePayload };

const STRIP_DEPTH = 5;

// The posts relayed so far, by identity (shared/channels.js): a post reaches
// this page on its page channel and again as its mirror event, or relayed by
// another page; it is relayed once, whichever copy comes first and however
// late the others come. A second press is a post of its own and is relayed
// too, however soon and however alike. A message without an identity (not
// posted through the page channel module) is relayed as often as it comes.
export class RelayCopies extends CopyMemory {
  accept(identity) {
    return !identity || this.first(identity);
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

// The relay step for one incoming message (with its identity, or null): the
// `app-relay` wrapper to post, its payload carrying the identity on (the
// receivers meet this copy beside the others), or null when it is a copy
// already relayed.
export function relayMessage(copies, channel, payload, identity = null) {
  if (!copies.accept(identity)) return null;
  return appRelay(channel, withIdentity(stripDataUrls(parsePayload(payload)), identity));
}
