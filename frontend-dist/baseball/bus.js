// Page channels of the controller pages. A post goes, in this order, to the
// in-page broadcast channel, to the local server's relay (`ws_broadcast`) and,
// for mirrored channels, as the shell event of the channel's name. Messages
// from other pages are relayed once between the broadcast channel and the
// shell events, marked with `_relayed` so that no loop forms.

import { hasShell, invoke, listen, emit } from '../shared/api.js';

// The bridge script, when a page loads it, replaces BroadcastChannel with a
// subclass that relays every post itself; then we must not relay again.
function bridgeLoaded() {
  try {
    return typeof BroadcastChannel === 'function' && !/\[native code\]/.test(Function.prototype.toString.call(BroadcastChannel));
  } catch {
    return false;
  }
}

const parse = (p) => {
  if (typeof p !== 'string') return p;
  try {
    return JSON.parse(p);
  } catch {
    return p;
  }
};

// Our own emits come back to us as shell events; remember them briefly so we
// do not post them a second time. They are compared in a canonical form
// (keys sorted), since the back end may hand the payload back reordered.
const OWN_ECHO_MS = 3000;

function canonical(v) {
  if (Array.isArray(v)) return `[${v.map(canonical).join(',')}]`;
  if (v && typeof v === 'object') {
    return `{${Object.keys(v).sort().map((k) => `${JSON.stringify(k)}:${canonical(v[k])}`).join(',')}}`;
  }
  return JSON.stringify(v) ?? 'null';
}

export function openChannel(name, { mirror = false, onMessage = null, handleEvents = false } = {}) {
  let ch = null;
  try {
    ch = new BroadcastChannel(name);
  } catch {
    ch = null;
  }
  const shell = hasShell();
  const relayThroughServer = shell && !bridgeLoaded();
  const own = new Map(); // JSON text -> time emitted

  const noteOwn = (text) => {
    const now = Date.now();
    own.set(text, now);
    if (own.size > 64) {
      for (const [k, t] of own) if (now - t > OWN_ECHO_MS) own.delete(k);
    }
  };

  function toServer(msg) {
    if (!relayThroughServer) return;
    let text;
    try {
      text = JSON.stringify(msg);
    } catch {
      return;
    }
    invoke('ws_broadcast', { channel: name, payload: text }).catch(() => {});
  }

  function toEvent(msg) {
    if (!shell || !mirror) return;
    try {
      noteOwn(canonical(msg));
    } catch {
      return;
    }
    emit(name, msg).catch(() => {});
  }

  function post(msg) {
    try {
      ch?.postMessage(msg);
    } catch {
      // a message the channel cannot clone still goes the other ways
    }
    toServer(msg);
    toEvent(msg);
  }

  if (ch) {
    ch.onmessage = (ev) => {
      const m = ev.data;
      if (mirror && shell && m && typeof m === 'object' && !Array.isArray(m) && !m._relayed) {
        const marked = { ...m, _relayed: true };
        try {
          noteOwn(canonical(marked));
        } catch {
          // ignore
        }
        emit(name, marked).catch(() => {});
      }
      if (onMessage) onMessage(m, 'channel');
    };
  }

  if (mirror && shell) {
    listen(name, (e) => {
      const m = parse(e.payload);
      if (!m || typeof m !== 'object' || Array.isArray(m)) return;
      let text = null;
      try {
        text = canonical(m);
      } catch {
        return;
      }
      const t = own.get(text);
      if (t !== undefined && Date.now() - t < OWN_ECHO_MS) return;
      if (m._relayed) return;
      const marked = { ...m, _relayed: true };
      try {
        ch?.postMessage(marked);
      } catch {
        // ignore
      }
      toServer(marked);
      if (handleEvents && onMessage) onMessage(marked, 'event');
    }).catch(() => {});
  }

  return {
    name,
    post,
    close() {
      try {
        ch?.close();
      } catch {
        // ignore
      }
    },
  };
}
