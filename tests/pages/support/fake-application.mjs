// A fake application for DOM-free tests of the page channel module: its
// windows share broadcast channels (delivered asynchronously, never to the
// posting object, in the order posted) and shell events (delivered to every
// window, the sender included, as a fresh copy). Deliveries queue until
// `flush()` runs them.
//   application() -> { win(label, { shell, top, answer }), fire(event, payload), flush(), spy(name) }
//   a window: { label, calls: [[command, args]], dispatchMessage(data), __ZEMLOX__ (with shell) }

export function application() {
  const channels = new Map(); // name -> Set of channel objects
  const windows = [];
  let queue = [];
  const later = (fn) => queue.push(fn);

  class FakeBroadcastChannel {
    constructor(name) {
      this.name = name;
      this.onmessage = null;
      this.closed = false;
      if (!channels.has(name)) channels.set(name, new Set());
      channels.get(name).add(this);
    }
    postMessage(m) {
      if (this.closed) throw new Error('closed');
      const data = structuredClone(m);
      for (const o of channels.get(this.name)) if (o !== this) later(() => !o.closed && o.onmessage?.({ data }));
    }
    close() {
      this.closed = true;
      channels.get(this.name).delete(this);
    }
  }

  function win(label, { shell = true, top = true, answer = () => Promise.resolve(null) } = {}) {
    const w = { label, BroadcastChannel: FakeBroadcastChannel, calls: [], listeners: new Map(), messageHandlers: new Set() };
    w.top = top ? w : {};
    w.addEventListener = (type, fn) => type === 'message' && w.messageHandlers.add(fn);
    w.removeEventListener = (type, fn) => type === 'message' && w.messageHandlers.delete(fn);
    w.dispatchMessage = (data) => w.messageHandlers.forEach((fn) => fn({ data }));
    if (shell) {
      w.__ZEMLOX__ = {
        invoke(command, args) {
          w.calls.push([command, args]);
          if (command === 'emit_event') app.fire(args.event, args.payload); // the payload as text
          return answer(command, args);
        },
        listen(event, fn) {
          if (!w.listeners.has(event)) w.listeners.set(event, new Set());
          w.listeners.get(event).add(fn);
          return Promise.resolve(() => w.listeners.get(event).delete(fn));
        },
        emit(event, payload) {
          w.calls.push(['emit', { event, payload }]);
          app.fire(event, payload);
          return Promise.resolve();
        },
      };
    }
    windows.push(w);
    return w;
  }

  const app = {
    win,
    // A shell event into every window (as the shell sends it: a fresh copy).
    fire(event, payload) {
      for (const w of windows) for (const fn of w.listeners.get(event) ?? []) later(() => fn({ event, payload: structuredClone(payload) }));
    },
    // Runs queued deliveries (and what they queue) and lets promises settle.
    async flush() {
      for (let i = 0; i < 20; i++) {
        await new Promise((r) => setImmediate(r));
        const q = queue;
        queue = [];
        q.forEach((fn) => fn());
        if (!queue.length) await new Promise((r) => setImmediate(r));
        if (!queue.length) return;
      }
    },
    // A plain reader on a channel, as another window's page would open one.
    spy(name) {
      const got = [];
      new FakeBroadcastChannel(name).onmessage = (e) => got.push(e.data);
      return got;
    },
  };
  return app;
}
