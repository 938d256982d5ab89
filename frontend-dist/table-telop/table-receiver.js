// The table overlay layer of the receiver pages (baseball, football,
// studio): listens to "table_telop_channel" and draws the tables the table
// overlay controller puts on air, one absolutely placed layer per sheet
// shown, with entry animations, page changes, automatic paging and live
// style updates. Drawing itself is table-render.js, shared with the
// controller's preview.
//
// A receiver page adds one call after load:
//   import { initTableReceiver } from '../table-telop/table-receiver.js';
//   initTableReceiver();
// It links the style sheet, uses (or makes) the element "table-telop-layer"
// and opens the channel: in the top-level window the page channel (in
// browsers the browser relay re-posts the local server's messages there),
// and in every case `app-relay` window messages of the channel (frames).
//
// Exports (stable):
//   initTableReceiver({ output?, container? }) -> TableReceiver (once per page)
//   TableReceiver: handle(message), layers (Map sheetIdx -> layer), primary()
//   CHANNEL
import { hasShell, convertFileSrc, serverPort } from '../shared/api.js';
import { openChannel } from '../shared/channels.js';
import { Intake, stateKeyByType } from '../shared/intake.js';
import { drawLayer, placeLayer, styleSheetUrl } from './table-render.js';
import { autoPageSeconds, belongsToShow, layerBox, mediaUrl, messageSettings, showEntries, wrapPage } from './table-model.js';

export const CHANNEL = 'table_telop_channel';
const DEFAULTS = { theme: 'metro-1', animation: 'fade', autoPageInterval: 0, psd: null, o2: null };

export class TableReceiver {
  constructor(container, { output = 1, env = {} } = {}) {
    this.container = container;
    this.output = output;
    this.env = env;
    this.layers = new Map();
    this.primaryIdx = null;
    this.showId = null;
  }

  primary() {
    return this.primaryIdx === null ? null : this.layers.get(this.primaryIdx) ?? null;
  }

  handle(message) {
    let m = message;
    if (typeof m === 'string') {
      try {
        m = JSON.parse(m);
      } catch {
        return;
      }
    }
    if (!m || typeof m !== 'object' || typeof m.type !== 'string') return;
    switch (m.type) {
      case 'tt-show':
        this.show(m);
        break;
      // "hideAll" is what the browser bridge sends when the application is
      // gone: the tables go off air with everything else.
      case 'tt-hide':
      case 'hideAll':
        this.clear();
        this.container.classList.add('tt-hidden');
        break;
      case 'tt-update-style':
        if (belongsToShow(m, this.showId)) this.updateStyle(m);
        break;
      case 'tt-next-page':
        if (belongsToShow(m, this.showId)) this.step(1);
        break;
      case 'tt-prev-page':
        if (belongsToShow(m, this.showId)) this.step(-1);
        break;
      default:
        break;
    }
  }

  clear() {
    for (const layer of this.layers.values()) {
      this.stopAuto(layer);
      layer.el.remove();
    }
    this.layers.clear();
    this.primaryIdx = null;
    this.showId = null;
  }

  show(m) {
    this.clear();
    this.container.classList.remove('tt-hidden');
    const sheets = Array.isArray(m.sheets) ? m.sheets : [];
    const entries = showEntries(m);
    this.primaryIdx = entries[0].sheetIdx;
    this.showId = typeof m.showId === 'string' ? m.showId : null;
    for (const e of entries) {
      const el = this.container.ownerDocument.createElement('div');
      el.className = 'tt-layer';
      el.dataset.sheet = String(e.sheetIdx);
      this.container.append(el);
      const old = this.layers.get(e.sheetIdx);
      if (old) {
        this.stopAuto(old);
        old.el.remove();
      }
      const layer = { el, sheets, sheetIdx: e.sheetIdx, pageIdx: e.pageIdx, settings: { ...DEFAULTS, ...e.settings }, timer: 0 };
      this.layers.set(e.sheetIdx, layer);
      this.draw(layer, true, layer.settings.animation);
      this.startAuto(layer);
    }
  }

  updateStyle(m) {
    const layer = this.primary();
    if (!layer) return;
    layer.settings = { ...layer.settings, ...messageSettings(m) };
    this.draw(layer, false);
    this.startAuto(layer);
  }

  step(dir) {
    const layer = this.primary();
    if (!layer || layer.settings.psd) return;
    this.turn(layer, dir);
  }

  turn(layer, dir) {
    const sheet = layer.sheets[layer.sheetIdx];
    const count = Array.isArray(sheet?.pages) ? sheet.pages.length : 0;
    if (!count) return;
    layer.pageIdx = wrapPage(layer.pageIdx, count, dir);
    this.draw(layer, true, 'stagger');
  }

  draw(layer, entry, animation) {
    const box = layerBox(layer.settings, this.output);
    placeLayer(layer.el, box);
    drawLayer(layer.el, {
      width: box.w,
      sheet: layer.sheets[layer.sheetIdx],
      pageIdx: layer.pageIdx,
      settings: layer.settings,
      entry,
      animation,
      env: this.env,
    });
  }

  stopAuto(layer) {
    if (layer.timer) clearInterval(layer.timer);
    layer.timer = 0;
  }

  startAuto(layer) {
    this.stopAuto(layer);
    const seconds = autoPageSeconds(layer.settings);
    if (seconds) layer.timer = setInterval(() => this.turn(layer, 1), seconds * 1000);
  }
}

// Where pictures come from: inside the application the local server on
// 127.0.0.1; in a browser the server that served the page.
export function receiverEnv() {
  const inApp = hasShell();
  const served = /^https?:$/.test(location.protocol) && location.host;
  const mediaOrigin = inApp || !served ? `http://127.0.0.1:${serverPort()}` : `${location.protocol}//${location.host}`;
  return {
    mediaOrigin,
    fileUrl: (path) => (inApp ? convertFileSrc(path) : mediaUrl(mediaOrigin, path)),
  };
}

function ensureStyleSheet(doc) {
  if ([...doc.querySelectorAll('link[rel="stylesheet"]')].some((l) => l.href === styleSheetUrl)) return;
  const link = doc.createElement('link');
  link.rel = 'stylesheet';
  link.href = styleSheetUrl;
  doc.head.append(link);
}

let instance = null;

export function initTableReceiver({ output, container } = {}) {
  if (instance) return instance;
  const doc = document;
  ensureStyleSheet(doc);
  let el = container || doc.getElementById('table-telop-layer');
  if (!el) {
    el = doc.createElement('div');
    el.id = 'table-telop-layer';
    doc.body.append(el);
  }
  el.classList.add('tt-hidden');
  const out = output ?? (new URLSearchParams(location.search).get('output') === '2' ? 2 : 1);
  const receiver = new TableReceiver(el, { output: out, env: receiverEnv() });
  instance = receiver;

  // Each post once, however many ways it comes; a show or hide never
  // overtaken by an older one (styles and pages follow their show's id).
  const intake = new Intake({ stateKey: stateKeyByType({ [CHANNEL]: { 'tt-show': 'table', 'tt-hide': 'table' } }) });
  const channel = openChannel(CHANNEL, { window: true, intake, onMessage: (m) => receiver.handle(m) });
  window.addEventListener('pagehide', () => channel.close());
  window.__tableReceiver = receiver;
  return receiver;
}
