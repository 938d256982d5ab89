// The master preview client: JPEG pictures from the back end's preview socket
// drawn onto a 1920x1080 canvas, never falling behind, reconnecting by itself.

export const PREVIEW_QUEUE_MAX = 5;
export const PREVIEW_RETRY_MS = 2000;
export const PREVIEW_WATCHDOG_MS = 2000;
export const PREVIEW_SILENCE_MS = 6000;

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
    this.url = url;
    this.canvas = canvas;
    this.ctx = canvas?.getContext('2d') ?? null;
    this.onFirstFrame = onFirstFrame;
    this.decode = decode;
    this.ws = null;
    this.queue = [];
    this.lastMessageAt = 0;
    this.wanted = false;
    this.firstFrameSeen = false; // once for the life of the page
    this.retryTimer = null;
    this.watchdog = null;
    this.raf = null;
    this.connections = 0;
  }

  start() {
    if (this.wanted) return;
    this.wanted = true;
    this.connect();
    this.watchdog = setInterval(() => this.checkAlive(), PREVIEW_WATCHDOG_MS);
    const loop = () => {
      if (!this.wanted) return;
      this.drawNewest();
      this.raf = requestAnimationFrame(loop);
    };
    this.raf = requestAnimationFrame(loop);
  }

  stop() {
    this.wanted = false;
    clearInterval(this.watchdog);
    clearTimeout(this.retryTimer);
    if (this.raf != null) cancelAnimationFrame(this.raf);
    this.raf = null;
    this.dropSocket();
    this.clearQueue();
  }

  connect() {
    if (this.ws && (this.ws.readyState === WebSocket.CONNECTING || this.ws.readyState === WebSocket.OPEN)) return;
    let ws;
    try {
      ws = new WebSocket(this.url);
    } catch {
      this.scheduleRetry();
      return;
    }
    this.connections += 1;
    ws.binaryType = 'arraybuffer';
    this.ws = ws;
    this.lastMessageAt = Date.now();
    ws.onmessage = (ev) => {
      if (this.ws !== ws) return;
      this.lastMessageAt = Date.now();
      if (!(ev.data instanceof ArrayBuffer)) return;
      this.decode(ev.data).then(
        (bitmap) => this.enqueue(ws, bitmap),
        () => {} // a picture that does not decode is skipped
      );
    };
    ws.onerror = () => {};
    ws.onclose = () => {
      if (this.ws !== ws) return;
      this.ws = null;
      this.clearQueue();
      this.scheduleRetry();
    };
  }

  scheduleRetry() {
    if (!this.wanted) return;
    clearTimeout(this.retryTimer);
    this.retryTimer = setTimeout(() => {
      if (this.wanted) this.connect();
    }, PREVIEW_RETRY_MS);
  }

  enqueue(ws, bitmap) {
    if (!this.wanted || this.ws !== ws) {
      closeBitmap(bitmap);
      return;
    }
    this.queue.push(bitmap);
    while (this.queue.length > PREVIEW_QUEUE_MAX) closeBitmap(this.queue.shift());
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
    this.clearQueue();
    try {
      this.ctx?.drawImage(newest, 0, 0, 1920, 1080);
    } finally {
      closeBitmap(newest);
    }
  }

  clearQueue() {
    for (const b of this.queue.splice(0)) closeBitmap(b);
  }

  // Closes the socket without running its close handler.
  dropSocket() {
    const ws = this.ws;
    this.ws = null;
    if (!ws) return;
    ws.onclose = null;
    ws.onmessage = null;
    try {
      ws.close();
    } catch {
      /* ignore */
    }
  }

  checkAlive() {
    if (!this.wanted) return;
    const ws = this.ws;
    const stale =
      !ws ||
      ws.readyState === WebSocket.CLOSING ||
      ws.readyState === WebSocket.CLOSED ||
      (ws.readyState === WebSocket.OPEN && Date.now() - this.lastMessageAt > PREVIEW_SILENCE_MS);
    if (stale) this.reconnect();
  }

  reconnect() {
    clearTimeout(this.retryTimer);
    this.dropSocket();
    this.clearQueue();
    if (this.wanted) this.connect();
  }
}
