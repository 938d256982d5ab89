// The page interface: injected by the shell at document start into every page
// of the application's own origin, as `window.__ZEMLOX__`. The contract is
// frontend-dist/shared/api.js. Every call travels as JSON text to the shell
// and comes back as {ok, value} or {ok: false, error}; a failed call rejects
// with the error text itself.
(function (LABEL, VERSION, SERVER_PORT) {
  'use strict';
  if (window.__ZEMLOX__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.zemlox;
  if (!channel) return;

  function call(message) {
    let text;
    try {
      text = JSON.stringify(message);
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return channel.postMessage(text).then((answer) => {
      const r = typeof answer === 'string' ? JSON.parse(answer) : answer;
      if (r && r.ok) return r.value;
      throw r && typeof r.error === 'string' ? r.error : 'no answer';
    });
  }

  // event name -> Map(id -> handler)
  const listeners = new Map();
  let nextId = 1;

  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('handler must be a function');
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    const unlisten = () => {
      const m = listeners.get(event);
      if (m) {
        m.delete(id);
        if (m.size === 0) listeners.delete(event);
      }
    };
    return Promise.resolve(unlisten);
  }

  // Called by the shell for every event the back end emits.
  function dispatch(event, payload) {
    const m = listeners.get(event);
    if (!m) return;
    for (const [id, handler] of Array.from(m)) {
      try {
        handler({ event, id, payload, windowLabel: LABEL });
      } catch (e) {
        console.error('[zemlox] listener of ' + event + ' failed:', e);
      }
    }
  }

  function dialog(type, message, options, okDefault, cancelDefault) {
    const o = options || {};
    return call({
      kind: 'dialog',
      type,
      message: String(message),
      title: o.title == null ? '' : String(o.title),
      level: o.kind == null ? 'info' : String(o.kind),
      okLabel: o.okLabel == null ? okDefault : String(o.okLabel),
      cancelLabel: o.cancelLabel == null ? cancelDefault : String(o.cancelLabel),
    });
  }

  const api = {
    invoke(command, args) {
      return call({ kind: 'invoke', command: String(command), args: args == null ? {} : args });
    },
    listen,
    emit(event, payload) {
      return call({ kind: 'emit', event: String(event), payload: payload === undefined ? null : payload });
    },
    dialog: Object.freeze({
      ask: (message, options) => dialog('ask', message, options, 'Yes', 'No'),
      confirm: (message, options) => dialog('confirm', message, options, 'OK', 'Cancel'),
      message: (message, options) => dialog('message', message, options, 'OK', null).then(() => undefined),
    }),
    convertFileSrc(path) {
      return 'zemlox://app/__file/' + encodeURIComponent(String(path));
    },
    currentWindow() {
      return Object.freeze({
        label: LABEL,
        setDecorations: (on) => call({ kind: 'window', op: 'setDecorations', value: !!on }),
        setFullscreen: (on) => call({ kind: 'window', op: 'setFullscreen', value: !!on }),
      });
    },
    path: Object.freeze({ videoDir: () => call({ kind: 'videoDir' }) }),
    app: Object.freeze({ getVersion: () => Promise.resolve(VERSION) }),
    serverPort: SERVER_PORT,
    opener: Object.freeze({ openUrl: (url) => call({ kind: 'openUrl', url: String(url) }).then(() => undefined) }),
  };
  Object.defineProperty(api, '__dispatch', { value: dispatch });

  // The top-level page only: closing and dragging act on this page's window.
  if (window.top === window) {
    // Windows are built once at start and reused: window.close() asks the
    // shell to close the window, whose close handlers hide a tool window
    // instead of destroying it.
    Object.defineProperty(window, 'close', {
      configurable: true,
      writable: true,
      value: () => {
        call({ kind: 'window', op: 'close' }).catch((e) => console.error('[zemlox] close failed:', e));
      },
    });
    // Elements marked data-drag-region move the window when dragged with the
    // primary button; controls inside such a region keep their clicks.
    const NO_DRAG = 'button, a, input, select, textarea, label, [contenteditable], [data-no-drag]';
    document.addEventListener('mousedown', (e) => {
      if (e.button !== 0 || !(e.target instanceof Element)) return;
      const region = e.target.closest('[data-drag-region]');
      if (!region) return;
      const control = e.target.closest(NO_DRAG);
      if (control && region.contains(control) && control !== region) return;
      e.preventDefault();
      call({ kind: 'window', op: 'startDrag', x: Math.round(e.screenX), y: Math.round(e.screenY) })
        .catch((err) => console.error('[zemlox] drag failed:', err));
    }, true);
  }
  // A key typed while a text field had the focus belongs to that field. Should
  // the page take it only after a click or key typed later has moved the
  // focus away, it acts on nothing else: no shortcut of the element focused
  // now, no relay to another window, no button pressed. Input events carry
  // the time they were made (the display server's clock, not the page's):
  // the key's is compared with that of the input that moved the focus.
  const TEXT_INPUT = /^(text|search|url|tel|email|password|number|date|datetime-local|month|time|week)$/;
  function isTextEntry(el) {
    if (!el || !el.tagName) return false;
    const tag = el.tagName.toLowerCase();
    if (tag === 'textarea' || tag === 'select') return true;
    if (tag === 'input') return TEXT_INPUT.test((el.type || 'text').toLowerCase());
    return !!el.isContentEditable;
  }
  // The input being handled (its default action, a focus move, runs before
  // the page's next task), and the time of the one that last took the focus
  // out of a text field.
  let inputAt = null;
  let leftTextAt = -Infinity;
  for (const type of ['keydown', 'mousedown', 'pointerdown']) {
    window.addEventListener(type, (e) => {
      inputAt = e.timeStamp;
      setTimeout(() => { inputAt = null; }, 0);
    }, true);
  }
  window.addEventListener('focusout', (e) => {
    if (inputAt !== null && isTextEntry(e.target)) leftTextAt = inputAt;
  }, true);
  function typedIntoText(e) {
    if (isTextEntry(e.target)) return false;
    const t = e.timeStamp;
    return t < leftTextAt && leftTextAt - t < 30000;
  }
  for (const type of ['keydown', 'keypress', 'keyup']) {
    window.addEventListener(type, (e) => {
      if (!typedIntoText(e)) return;
      e.preventDefault();
      e.stopImmediatePropagation();
    }, true);
  }
  Object.defineProperty(window, '__ZEMLOX__', { value: Object.freeze(api), enumerable: false });
})
