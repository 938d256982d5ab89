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
// reader's own rules' business and always passes.
//
// After the browser bridge has blanked the graphics (the relay was gone),
// `forgetApplied(win)` lets the relay's replay of the last states be applied
// again; the order of states stays, so a replay never brings an older one
// back over a newer.
//
// Exports (stable):
//   Intake({ stateKey(channel, message) -> text or null, win, size })
//     admit(channel, message, identity) -> true when the message is to be applied
//     forget()              every post may be applied once more (orders of states kept)
//   forgetApplied(win)      forget() on every intake of the window
//   parseIdentity(identity) -> { sender, seq } or null
//   stateKeyByType(table)   a stateKey from a table of channel -> type -> key rule
//   byMember(name, member)  a rule: name + ":" + the message's (or its payload's) text `member`

const intakesOf = new WeakMap(); // window -> Set of Intake

function defaultWindow() {
  return typeof window !== 'undefined' ? window : globalThis;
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
// below it counts as applied), and the newest sequence applied per state.
class SenderMemory {
  constructor() {
    this.applied = new Set();
    this.floor = -1;
    this.newest = new Map(); // state key -> sequence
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
}

const MAX_SENDERS = 64;

export class Intake {
  constructor({ stateKey = () => null, win = defaultWindow(), size = 1024 } = {}) {
    this.stateKey = stateKey;
    this.size = size;
    this.senders = new Map(); // sender -> SenderMemory, oldest first
    this.opaque = new Set(); // identities of unknown shape
    let set = intakesOf.get(win);
    if (!set) intakesOf.set(win, (set = new Set()));
    set.add(this);
  }

  keyOf(channel, message) {
    try {
      const k = this.stateKey(channel, message);
      return typeof k === 'string' ? k : null;
    } catch {
      return null; // cannot be told: not ordered
    }
  }

  sender(name) {
    let s = this.senders.get(name);
    if (!s) {
      this.senders.set(name, (s = new SenderMemory()));
      if (this.senders.size > MAX_SENDERS) this.senders.delete(this.senders.keys().next().value);
    }
    return s;
  }

  admit(channel, message, identity) {
    if (typeof identity !== 'string' || !identity) return true;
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
      const newest = s.newest.get(`${channel}\n${key}`);
      if (newest !== undefined && id.seq < newest) return false;
      s.newest.set(`${channel}\n${key}`, id.seq);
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
}

export function forgetApplied(win = defaultWindow()) {
  for (const intake of intakesOf.get(win) ?? []) intake.forget();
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
