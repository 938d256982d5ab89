// Channel bridge. Loaded ahead of a page's own scripts (sport controllers,
// formation page, table overlay controller, media controller). Inside the
// application (window.__ZEMLOX__ present) every BroadcastChannel the page
// opens afterwards also hands each posted message to the back end's relay
// (`ws_broadcast`), so browser receivers on the network see it. A failed
// relay is ignored: the local post has already happened. In a browser this
// script changes nothing.
(function () {
  'use strict';
  const w = typeof window !== 'undefined' ? window : globalThis;
  const shell = w.__ZEMLOX__;
  const Native = w.BroadcastChannel;
  if (!shell || typeof Native !== 'function' || Native.__zemloxBridged) return;

  class BridgedBroadcastChannel extends Native {
    postMessage(message) {
      super.postMessage(message);
      let payload;
      try {
        payload = JSON.stringify(message);
      } catch (e) {
        return;
      }
      if (typeof payload !== 'string') return;
      try {
        Promise.resolve(shell.invoke('ws_broadcast', { channel: this.name, payload })).catch(() => {});
      } catch (e) {
        // the relay is best effort
      }
    }
  }
  Object.defineProperty(BridgedBroadcastChannel, '__zemloxBridged', { value: true });
  w.BroadcastChannel = BridgedBroadcastChannel;
})();
