// A receiver's intake: which of the channel messages that reach a reader it
// applies. Inside the application one post reaches a receiver window up to
// four times (page channel, mirror shell event, `app-relay` window message,
// the output manager's re-post), and in a browser once more for every other
// receiver tab of the origin; each copy comes when its way lets it, in no
// order between ways, however late. Every copy carries its post's identity
// (`_from`, "<sender>:<sequence>", shared/channels.js), so:
//   - a post is applied once: a copy of one already applied is refused,
//     however late it comes (a post older than the last 1,024 applied from
//     its sender counts as applied);
//   - a state message (one that replaces the whole of some state, named by
//     the reader's `stateKey`) is refused when a later post of the same
//     state from the same sender has been applied, so a late copy of an old
//     score never overwrites a newer one. Senders are windows: a page that
//     reloads is a new sender, never "older" than its previous life.
// A message without identity (from a browser page or the back end) is the
// reader's own rules' business and always passes. Identities that reach a
// browser through the local server's relay are the application's own or the
// server's (it gives every /ws client's post an identity of that connection),
// so no client speaks for another sender.
//
// The memory is bounded, whatever reaches it: an identity longer than
// MAX_IDENTITY_LENGTH is no post of this system and is refused; a state key
// longer than MAX_STATE_KEY_LENGTH is not remembered (its message is applied
// unordered); each sender keeps the order of at most MAX_STATES_PER_SENDER
// states (the one updated longest ago is forgotten first); at most
// MAX_SENDERS senders are remembered (the one heard from longest ago is
// forgotten first); identities of unknown shape are remembered up to `size`.
//
// After the browser bridge has blanked the graphics (the relay was gone),
// `forgetApplied(win)` lets the relay's replay of the last states be applied
// again, in that window and in every other top-level window of the origin
// (the blank reached their receivers too, through the page channels, while
// only the bridge that lost its connection is replayed); the order of states
// stays, so a replay never brings an older one back over a newer.
//
// Exports (stable):
//   Intake({ stateKey(channel, message) -> text or null, win, size })
//     admit(channel, message, identity) -> true when the message is to be applied
//     forget()              every post may be applied once more (orders of states kept)
//     footprint()           { entries, chars }: what the memory holds
//   forgetApplied(win)      forget() on every intake of the window and of the origin's other windows
//   parseIdentity(identity) -> { sender, seq } or null
//   stateKeyByType(table)   a stateKey from a table of channel -> type -> key rule
//   byMember(name, member)  a rule: name + ":" + the message's (or its payload's) text `member`
//   MAX_IDENTITY_LENGTH, MAX_STATE_KEY_LENGTH, MAX_STATES_PER_SENDER, MAX_SENDERS

import { INTAKE_CHANNEL } from './channels.js';

export const MAX_IDENTITY_LENGTH = 96;
export const MAX_STATE_KEY_LENGTH = 256;
export const MAX_STATES_PER_SENDER = 128;
export const MAX_SENDERS = 64;

const windows = new WeakMap(); // window -> { intakes: Set of Intake, channel: BroadcastChannel or null }

function defaultWindow() {
  return typeof window !== 'undefined' ? window : globalThis;
}

function isTopLevel(win) {
  try {
    return win.top === undefined || win.top === win;
  } catch {
    return false;
  }
}

// The window's intakes and its end of the origin-wide "forget" channel
// (opened with the window's first intake, in a top-level window).
function windowOf(win) {
  let w = windows.get(win);
  if (w) return w;
  w = { intakes: new Set(), channel: null };
  windows.set(win, w);
  if (typeof win.BroadcastChannel === 'function' && isTopLevel(win)) {
    try {
      w.channel = new win.BroadcastChannel(INTAKE_CHANNEL);
      w.channel.onmessage = (ev) => {
        if (ev.data && ev.data.type === 'forget') forgetHere(w);
      };
      w.channel.unref?.(); // node's channels (the module under test) must not hold the process
    } catch {
      w.channel = null; // this window's intakes forget only when it blanks itself
    }
  }
  return w;
}

function forgetHere(w) {
  for (const intake of w.intakes) intake.forget();
}

// "<sender>:<sequence>" with a whole, non-negative sequence; anything else is
// an identity of unknown shape, compared as a whole.
export function parseIdentity(identity) {
  if (typeof identity !== 'string') return null;
  const at = identity.lastIndexOf(':');
  if (at <= 0) return null;
  const seq = identity.slice(at + 1);
  if (!/^\d{1,15}$/.test(seq)) return null;
  return { sender: identity.slice(0, at), seq: Number(seq) };
}

// What one sender's posts have done here: the sequences applied (at most
// `size`), the highest sequence forgotten from that list (anything at or
// below it counts as applied), and the newest sequence applied per state
// (least recently updated first).
class SenderMemory {
  constructor() {
    this.applied = new Set();
    this.floor = -1;
    this.newest = new Map(); // channel + "\n" + state key -> sequence
    this.keyChars = 0;
  }

  has(seq) {
    return seq <= this.floor || this.applied.has(seq);
  }

  add(seq, size) {
    this.applied.add(seq);
    if (this.applied.size <= size) return;
    let least = Infinity;
    for (const s of this.applied) if (s < least) least = s;
    this.applied.delete(least);
    this.floor = Math.max(this.floor, least);
  }

  setNewest(key, seq) {
    if (this.newest.delete(key)) this.keyChars -= key.length;
    this.newest.set(key, seq);
    this.keyChars += key.length;
    while (this.newest.size > MAX_STATES_PER_SENDER) {
      const oldest = this.newest.keys().next().value;
      this.newest.delete(oldest);
      this.keyChars -= oldest.length;
    }
  }
}

export class Intake {
  constructor({ stateKey = () => null, win = defaultWindow(), size = 1024 } = {}) {
    this.stateKey = stateKey;
    this.size = size;
    this.senders = new Map(); // sender -> SenderMemory, heard from longest ago first
    this.opaque = new Set(); // identities of unknown shape
    windowOf(win).intakes.add(this);
  }

  keyOf(channel, message) {
    let k;
    try {
      k = this.stateKey(channel, message);
    } catch {
      return null; // cannot be told: not ordered
    }
    if (typeof k !== 'string') return null;
    const key = `${channel}\n${k}`;
    return key.length <= MAX_STATE_KEY_LENGTH ? key : null; // no state of this system: not ordered
  }

  sender(name) {
    let s = this.senders.get(name);
    if (s) {
      this.senders.delete(name); // heard from now: last to be forgotten
    } else {
      s = new SenderMemory();
      if (this.senders.size >= MAX_SENDERS) this.senders.delete(this.senders.keys().next().value);
    }
    this.senders.set(name, s);
    return s;
  }

  admit(channel, message, identity) {
    if (typeof identity !== 'string' || !identity) return true;
    if (identity.length > MAX_IDENTITY_LENGTH) return false;
    const id = parseIdentity(identity);
    if (!id) {
      if (this.opaque.has(identity)) return false;
      this.opaque.add(identity);
      if (this.opaque.size > this.size) this.opaque.delete(this.opaque.values().next().value);
      return true;
    }
    const s = this.sender(id.sender);
    if (s.has(id.seq)) return false;
    const key = this.keyOf(channel, message);
    if (key !== null) {
      const newest = s.newest.get(key);
      if (newest !== undefined && id.seq < newest) return false;
      s.setNewest(key, id.seq);
    }
    s.add(id.seq, this.size);
    return true;
  }

  forget() {
    for (const s of this.senders.values()) {
      s.applied.clear();
      s.floor = -1;
    }
    this.opaque.clear();
  }

  // What the memory holds: entries (senders, sequences, states, identities)
  // and the characters of the texts among them.
  footprint() {
    let entries = this.opaque.size;
    let chars = 0;
    for (const id of this.opaque) chars += id.length;
    for (const [name, s] of this.senders) {
      entries += 1 + s.applied.size + s.newest.size;
      chars += name.length + s.keyChars;
    }
    return { entries, chars };
  }
}

// Every intake of the window forgets at once; those of the origin's other
// top-level windows when the notice reaches them (before anything the
// window posts after it).
export function forgetApplied(win = defaultWindow()) {
  const w = windowOf(win);
  forgetHere(w);
  try {
    w.channel?.postMessage({ type: 'forget' });
  } catch {
    /* the other windows keep their memory */
  }
}

// A stateKey from a table: channel -> { type -> rule }, where the type ''
// stands for a message without a string `type`. A rule is a key text, or a
// function (message) -> key text or null; a type the table does not name is
// no state (an event such as a goal animation, applied as it comes).
export function stateKeyByType(table) {
  return (channel, message) => {
    const rules = table[channel];
    if (!rules || !message || typeof message !== 'object' || Array.isArray(message)) return null;
    const type = typeof message.type === 'string' ? message.type : '';
    if (!Object.prototype.hasOwnProperty.call(rules, type)) return null;
    const rule = rules[type];
    return typeof rule === 'function' ? rule(message) : rule;
  };
}

// A rule for stateKeyByType: one state per value of a text member (the side
// of a team record, the group of a sponsor graphic), read from the message
// or else from its `payload`; no state without one.
export function byMember(name, member) {
  return (m) => {
    const p = m.payload && typeof m.payload === 'object' ? m.payload : null;
    const v = typeof m[member] === 'string' ? m[member] : p && typeof p[member] === 'string' ? p[member] : null;
    return v === null ? null : `${name}:${v}`;
  };
}
