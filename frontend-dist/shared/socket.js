// One reconnecting WebSocket for every page socket (the browser relay, the
// camera picture and audio, the master preview, the camera-audio upload and
// the media browser page's signalling). It owns the socket object, the
// reconnect timer and the delay policy, and hands the page only the events of
// the socket that is current: a socket that was replaced or dropped is silent.
//
// Exports (stable):
//   openSocket(url, options) -> Socket
//     url       text, or a function giving it at each connection
//     options   binaryType   'arraybuffer' | 'blob' (default: the browser's)
//               retry        how to reconnect after a close:
//                              null / false            never (the socket stays closed)
//                              ms (a number)           after the same delay every time
//                              { first, max, factor }  first delay, multiplied by factor
//                                                      (default 2) after each close up to
//                                                      max; back to first once open
//               connect      false: create without connecting (call connect())
//               onConnect(ws)        a new socket object was made (each attempt)
//               onOpen(ws)           it opened
//               onMessage(data, ws)  a message of the current socket
//               onClose(ws)          the current socket closed (before a retry is scheduled)
//   Socket
//     ws              the current WebSocket, or null
//     readyState      its state (WebSocket.CLOSED when there is none)
//     isOpen          true while it is open
//     delay           the delay the next retry will wait (ms)
//     reconnectTimer  the pending retry's timer, or null
//     stopped         true after close() until the next connect()
//     connect()       connects unless a socket is connecting or open (cancels a pending retry)
//     reconnect()     drops the current socket without its close handler and connects now
//     send(data)      sends when open; returns whether it did
//     close()         closes for good: no retry until connect() is called again
//     finish()        keeps the current socket but retries no more once it closes
//
// Errors are never thrown at the page: a socket that cannot be created counts
// as a failed attempt and is retried by the policy; an error event closes the
// socket, which then follows the close rule.

const CONNECTING = 0;
const OPEN = 1;
const CLOSED = 3;

function retryPolicy(retry) {
  if (retry === null || retry === undefined || retry === false) return null;
  if (typeof retry === 'number') return { first: retry, max: retry, factor: 1 };
  const first = Number(retry.first);
  const factor = retry.factor === undefined ? 2 : Number(retry.factor);
  const max = retry.max === undefined ? Infinity : Number(retry.max);
  return { first, max, factor };
}

export class Socket {
  constructor(url, options = {}) {
    this.url = url;
    this.options = options;
    this.policy = retryPolicy(options.retry);
    this.ws = null;
    this.delay = this.policy ? this.policy.first : 0;
    this.reconnectTimer = null;
    this.stopped = false;
  }

  get readyState() {
    return this.ws ? this.ws.readyState : CLOSED;
  }

  get isOpen() {
    return !!this.ws && this.ws.readyState === OPEN;
  }

  connect() {
    this.stopped = false;
    this.cancelRetry();
    const state = this.readyState;
    if (this.ws && (state === CONNECTING || state === OPEN)) return;
    this.open();
  }

  reconnect() {
    this.stopped = false;
    this.cancelRetry();
    this.drop();
    this.open();
  }

  send(data) {
    if (!this.isOpen) return false;
    try {
      this.ws.send(data);
      return true;
    } catch {
      return false;
    }
  }

  close() {
    this.stopped = true;
    this.cancelRetry();
    this.drop();
  }

  finish() {
    this.stopped = true;
    this.cancelRetry();
  }

  // ---- inside

  call(name, ...args) {
    const fn = this.options[name];
    if (typeof fn !== 'function') return;
    try {
      fn(...args);
    } catch (err) {
      console.warn('[socket] handler failed:', name, err);
    }
  }

  open() {
    const url = typeof this.url === 'function' ? this.url() : this.url;
    let ws;
    try {
      ws = new globalThis.WebSocket(url);
    } catch (err) {
      console.warn('[socket] connect failed:', err);
      this.scheduleRetry();
      return;
    }
    if (this.options.binaryType) ws.binaryType = this.options.binaryType;
    this.ws = ws;
    ws.onopen = () => {
      if (this.ws !== ws) return;
      if (this.policy) this.delay = this.policy.first;
      this.call('onOpen', ws);
    };
    ws.onmessage = (ev) => {
      if (this.ws !== ws) return;
      this.call('onMessage', ev.data, ws);
    };
    ws.onerror = () => {
      try {
        ws.close();
      } catch {
        /* closing already */
      }
    };
    ws.onclose = () => {
      if (this.ws !== ws) return;
      this.ws = null;
      this.call('onClose', ws);
      this.scheduleRetry();
    };
    this.call('onConnect', ws);
  }

  // Closes the current socket without its handlers.
  drop() {
    const ws = this.ws;
    this.ws = null;
    if (!ws) return;
    ws.onopen = null;
    ws.onmessage = null;
    ws.onclose = null;
    ws.onerror = null;
    try {
      ws.close();
    } catch {
      /* already closed */
    }
  }

  scheduleRetry() {
    if (!this.policy || this.stopped || this.reconnectTimer) return;
    const wait = this.delay;
    this.reconnectTimer = globalThis.setTimeout(() => {
      this.reconnectTimer = null;
      if (!this.stopped) this.connect();
    }, wait);
    this.delay = Math.min(this.delay * this.policy.factor, this.policy.max);
  }

  cancelRetry() {
    if (this.reconnectTimer) globalThis.clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
  }
}

export function openSocket(url, options = {}) {
  const socket = new Socket(url, options);
  if (options.connect !== false) socket.connect();
  return socket;
}
