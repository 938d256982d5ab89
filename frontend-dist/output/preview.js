// The master preview client: JPEG pictures from the back end's preview socket
// drawn onto the 1920x1080 preview canvas, never falling behind, reconnecting by
// itself.

import { openSocket } from '../shared/socket.js';

export const PREVIEW_QUEUE_MAX = 5;
export const PREVIEW_RETRY_MS = 2000;
export const PREVIEW_WATCHDOG_MS = 2000;
export const PREVIEW_SILENCE_MS = 6000;

function sameBytes(a, b) {
  if (a.byteLength !== b.byteLength) return false;
  const x = new Uint8Array(a);
  const y = new Uint8Array(b);
  for (let i = 0; i < x.length; i++) if (x[i] !== y[i]) return false;
  return true;
}

function closeBitmap(b) {
  try {
    b?.close?.();
  } catch {
    /* already closed */
  }
}

async function decodeJpeg(data) {
  return createImageBitmap(new Blob([data], { type: 'image/jpeg' }));
}

export class PreviewClient {
  constructor({ url, canvas, onFirstFrame = () => {}, decode = decodeJpeg }) {
    this.canvas = canvas;
    this.ctx = canvas?.getContext('2d') ?? null;
    this.onFirstFrame = onFirstFrame;
    this.decode = decode;
    this.queue = [];
    this.lastMessageAt = 0;
    this.wanted = false;
    this.paused = false; // stopped while the page is hidden, to resume when shown
    this.firstFrameSeen = false; // once for the life of the page
    this.watchdog = null;
    this.raf = null;
    this.lastBytes = null; // the newest picture taken for drawing
    this.connections = 0;
    // A closed socket is retried after 2 s; the watchdog replaces a silent one.
    this.socket = openSocket(url, {
      binaryType: 'arraybuffer',
      retry: PREVIEW_RETRY_MS,
      connect: false,
      onConnect: () => {
        this.connections += 1;
        this.lastMessageAt = Date.now();
      },
      onMessage: (data, ws) => {
        this.lastMessageAt = Date.now();
        if (!(data instanceof ArrayBuffer)) return;
        // The back end repeats an unchanged picture every second to keep the
        // socket alive: the same bytes are already drawn (or on their way).
        if (this.lastBytes && sameBytes(this.lastBytes, data)) return;
        this.lastBytes = data;
        this.decode(data).then(
          (bitmap) => this.enqueue(ws, bitmap),
          () => {
            // a picture that does not decode is skipped
            if (this.lastBytes === data) this.lastBytes = null;
          },
        );
      },
      onClose: () => this.clearQueue(),
    });
  }

  get ws() {
    return this.socket.ws;
  }

  start() {
    if (this.wanted) return;
    this.wanted = true;
    this.socket.connect();
    this.watchdog = setInterval(() => this.checkAlive(), PREVIEW_WATCHDOG_MS);
  }

  // The newest picture is drawn on the next animation frame after one
  // arrives; with no new picture no frame is asked for, so an unchanging
  // preview costs the page nothing.
  drawSoon() {
    if (this.raf != null) return;
    this.raf = requestAnimationFrame(() => {
      this.raf = null;
      if (this.wanted) this.drawNewest();
    });
  }

  stop() {
    this.paused = false;
    this.wanted = false;
    clearInterval(this.watchdog);
    if (this.raf != null) cancelAnimationFrame(this.raf);
    this.raf = null;
    this.socket.close();
    this.clearQueue();
  }

  // While nobody can see the page the socket is closed: the back end then
  // encodes nothing and the page decodes nothing. Shown again, it reopens
  // (the first picture then is drawn; output_ready is not announced again).
  pause() {
    if (!this.wanted) return;
    this.stop();
    this.paused = true;
  }

  // Wipes the picture on the canvas (and what was queued): a picture kept
  // while nobody looked is stale when the page is seen again, and after the
  // sport windows closed it is the previous mode's. The next picture
  // (the back end sends one at once to a new viewer) is drawn whatever it is.
  blank() {
    this.clearQueue();
    const c = this.canvas;
    this.ctx?.clearRect(0, 0, c?.width ?? 0, c?.height ?? 0);
  }

  resume() {
    if (!this.paused) return;
    this.paused = false;
    this.start();
  }

  enqueue(ws, bitmap) {
    if (!this.wanted || this.socket.ws !== ws) {
      closeBitmap(bitmap);
      return;
    }
    this.queue.push(bitmap);
    while (this.queue.length > PREVIEW_QUEUE_MAX) closeBitmap(this.queue.shift());
    this.drawSoon();
    if (!this.firstFrameSeen) {
      this.firstFrameSeen = true;
      try {
        this.onFirstFrame();
      } catch {
        /* best effort */
      }
    }
  }

  drawNewest() {
    if (this.queue.length === 0) return;
    const newest = this.queue.pop();
    for (const b of this.queue.splice(0)) closeBitmap(b);
    try {
      // The canvas keeps its 1920x1080 place in the page (its style size);
      // its pixels are those of the picture, so each picture is copied as it
      // is instead of being enlarged to 1920x1080 and shrunk again to the
      // preview's width on screen.
      const c = this.canvas;
      if (c && (c.width !== newest.width || c.height !== newest.height)) {
        c.width = newest.width;
        c.height = newest.height;
      }
      this.ctx?.drawImage(newest, 0, 0);
    } finally {
      closeBitmap(newest);
    }
  }

  // Drops the pictures not drawn yet; the next picture is drawn whatever it is.
  clearQueue() {
    for (const b of this.queue.splice(0)) closeBitmap(b);
    this.lastBytes = null;
  }

  checkAlive() {
    if (!this.wanted) return;
    const ws = this.socket.ws;
    const stale =
      !ws ||
      ws.readyState === WebSocket.CLOSING ||
      ws.readyState === WebSocket.CLOSED ||
      (ws.readyState === WebSocket.OPEN && Date.now() - this.lastMessageAt > PREVIEW_SILENCE_MS);
    if (stale) this.reconnect();
  }

  // The old socket is closed without its close handler and a new one opened.
  reconnect() {
    this.clearQueue();
    if (this.wanted) this.socket.reconnect();
    else this.socket.close();
  }
}
