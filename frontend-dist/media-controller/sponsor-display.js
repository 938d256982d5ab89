// Sponsor display page: two sponsor groups (A, B) of up to five images or
// short clips, put on air in every receiver as a carousel or a banner, by
// hand or linked to the baseball scoreboards' visibility. The rules live in
// sponsor-rules.js; the receivers draw the graphic.
import { hasShell, invoke, listen, convertFileSrc } from '../shared/api.js';
import { openChannel } from '../shared/channels.js';
import { Intake } from '../shared/intake.js';
import { startKeyActions } from '../shared/shortcut-actor.js';
import { followHighlights } from '../shared/highlight-ring.js';
import * as R from './sponsor-rules.js';

const SCORE = 'score_channel_34';
const DRAG_SEND_MS = 80;

const $ = (id) => document.getElementById(id);

const page = {
  groups: { a: R.defaultGroup(), b: R.defaultGroup() },
  tab: 'a',
  output: 1,
  status: R.createLinkStatus(),
  pos: { a: 0, b: 0 },
  timers: { a: null, b: null },
  linkTimers: { a: null, b: null },
  channel: null,
  lastDragSend: 0,
};

// ---------------------------------------------------------------- sending

// Inside the application the receivers take sponsor messages from the shell
// event and browsers from the relay; a browser page posts on its channel.
function send(msg) {
  page.channel?.post(msg, hasShell() ? { local: false, event: true, browsers: true } : {});
}

function sendShow(id) {
  const msg = R.showMessage(page.groups[id], id, page.pos[id]);
  if (msg) send(msg);
  return !!msg;
}

// ---------------------------------------------------------------- on air

function stopTimer(id) {
  clearInterval(page.timers[id]);
  page.timers[id] = null;
}

function goLive(id) {
  const g = page.groups[id];
  if (g.isLive) return;
  g.isLive = true;
  page.pos[id] = 0;
  renderLive();
  startCarousel(id);
}

function startCarousel(id) {
  stopTimer(id);
  const g = page.groups[id];
  if (!sendShow(id)) return;
  const count = R.setImages(g).length;
  if (g.mode !== 'carousel' || count < 2) return;
  page.timers[id] = setInterval(() => {
    page.pos[id] = R.nextPosition(page.pos[id], R.setImages(page.groups[id]).length);
    sendShow(id);
  }, R.carouselPeriodMs(g));
}

function goOff(id) {
  const g = page.groups[id];
  g.isLive = false;
  stopTimer(id);
  clearTimeout(page.linkTimers[id]);
  page.linkTimers[id] = null;
  renderLive();
  send(R.hideMessage(id));
}

function toggle(id) {
  if (page.groups[id].isLive) goOff(id);
  else goLive(id);
}

function hideAll() {
  goOff('a');
  goOff('b');
}

function renderLive() {
  for (const id of R.GROUP_IDS) {
    const b = $(`btn-live-${id}`);
    const live = page.groups[id].isLive;
    b.textContent = live ? 'ON AIR' : 'SHOW';
    b.classList.toggle('live', live);
  }
}

// ---------------------------------------------------------------- links

function checkLinks() {
  for (const id of R.GROUP_IDS) {
    const g = page.groups[id];
    const want = R.linkWants(g.mode === 'banner' ? 'manual' : g.anchor, page.status);
    if (want === null) continue;
    if (want && !g.isLive) {
      if (page.linkTimers[id]) continue;
      page.linkTimers[id] = setTimeout(() => {
        page.linkTimers[id] = null;
        const again = page.groups[id];
        if (R.linkWants(again.mode === 'banner' ? 'manual' : again.anchor, page.status) && !again.isLive) goLive(id);
      }, R.linkDelayMs(g.anchor));
    } else if (!want && g.isLive) {
      goOff(id);
    }
  }
}

function onScore(raw) {
  let m = raw;
  if (typeof m === 'string') {
    try {
      m = JSON.parse(m);
    } catch {
      return;
    }
  }
  const r = R.linkStep(page.status, m);
  page.status = r.status;
  if (r.changed) checkLinks();
}

// ---------------------------------------------------------------- settings

function fillEffects(mode, value) {
  const sel = $('cfg-effect');
  sel.replaceChildren();
  for (const [label, v] of mode === 'banner' ? R.BANNER_EFFECTS : R.CAROUSEL_EFFECTS) {
    const o = document.createElement('option');
    o.value = v;
    o.textContent = label;
    sel.append(o);
  }
  sel.value = value;
  if (sel.value !== value) sel.selectedIndex = 0;
}

function renderSettings() {
  const g = page.groups[page.tab];
  for (const id of R.GROUP_IDS) $(`tab-${id}`).classList.toggle('on', id === page.tab);
  $('cfg-mode').value = g.mode;
  fillEffects(g.mode, g.anim || g.effect);
  $('cfg-interval').value = String(g.interval);
  $('cfg-anchor').value = g.mode === 'banner' ? 'manual' : g.anchor;
  $('cfg-anchor').disabled = g.mode === 'banner';
  $('manual-fields').classList.toggle('hidden', ($('cfg-anchor').value || 'manual') !== 'manual');
  const place = R.placeFor(g, page.output);
  $('cfg-x').value = String(place.x);
  $('cfg-y').value = String(place.y);
  $('cfg-scale').value = String(place.scale);
  renderImages();
  renderPreview();
}

function storeSettings(fields) {
  const id = page.tab;
  const was = page.groups[id];
  const g = R.applySettings(was, fields, page.output);
  g.isLive = was.isLive;
  page.groups[id] = g;
  if (fields.mode !== undefined) renderSettings();
  else {
    $('manual-fields').classList.toggle('hidden', ($('cfg-anchor').value || 'manual') !== 'manual');
    renderPreview();
  }
  checkLinks();
  if (page.groups[id].isLive) {
    page.pos[id] = Math.min(page.pos[id], Math.max(0, R.setImages(page.groups[id]).length - 1));
    startCarousel(id);
  }
  save();
}

function save() {
  if (!hasShell()) return;
  invoke('save_app_state', { sport: 'sponsor', data: R.serializeSponsorState(page.groups) }).catch((err) => console.error('[Sponsor] save failed:', err));
}

// ---------------------------------------------------------------- images

const lastComponent = (p) => String(p).split(/[\\/]/).filter(Boolean).pop() || String(p);
const isClip = (p) => /\.(mp4|webm)$/i.test(p);

function mediaElement(path, cls) {
  const src = convertFileSrc(path);
  if (isClip(path)) {
    const v = document.createElement('video');
    v.className = cls;
    v.muted = true;
    v.loop = true;
    v.autoplay = true;
    v.playsInline = true;
    v.src = src;
    return v;
  }
  const img = document.createElement('img');
  img.className = cls;
  img.alt = '';
  img.src = src;
  return img;
}

function renderImages() {
  const g = page.groups[page.tab];
  const host = $('sp-images');
  host.replaceChildren();
  g.images.forEach((path, k) => {
    const row = document.createElement('div');
    row.className = 'row';
    const num = document.createElement('span');
    num.textContent = String(k + 1);
    const name = document.createElement('span');
    name.className = 'name';
    name.textContent = path ? lastComponent(path) : '(No Image)';
    row.append(num, name);
    if (path) row.append(mediaElement(path, 'mini'));
    const set = document.createElement('button');
    set.textContent = 'Set';
    set.addEventListener('click', () => pickImage(k));
    const clear = document.createElement('button');
    clear.textContent = 'x';
    clear.addEventListener('click', () => setImage(k, null));
    row.append(set, clear);
    host.append(row);
  });
}

async function pickImage(k) {
  let path;
  try {
    path = await invoke('select_media_file');
  } catch (err) {
    console.error('[Sponsor] picker failed:', err);
    return;
  }
  if (typeof path === 'string' && path) setImage(k, path);
}

function setImage(k, path) {
  const g = page.groups[page.tab];
  g.images = g.images.map((p, i) => (i === k ? path : p));
  renderImages();
  renderPreview();
  save();
}

// ---------------------------------------------------------------- preview

function renderPreview() {
  const g = page.groups[page.tab];
  const box = $('sp-preview');
  box.querySelector('.sp-pic')?.remove();
  const first = R.setImages(g)[0];
  $('sp-preview-empty').style.display = first ? 'none' : '';
  if (!first) return;
  const place = R.placeFor(g, page.output);
  const pic = mediaElement(first, 'sp-pic');
  const h = g.mode === 'banner' ? 7.41 : 9.26;
  Object.assign(pic.style, { left: `${place.x}%`, top: `${place.y}%`, height: `${h}%`, transform: `translate(-50%, -50%) scale(${place.scale})` });
  box.append(pic);
}

function wirePreview() {
  const box = $('sp-preview');
  let dragging = false;
  const moveTo = (e, final) => {
    const r = box.getBoundingClientRect();
    const p = R.dragPoint(((e.clientX - r.left) / r.width) * 100, ((e.clientY - r.top) / r.height) * 100);
    const g = page.groups[page.tab];
    if (final) {
      storeSettings({ x: p.x, y: p.y });
      renderSettings();
      return;
    }
    page.groups[page.tab] = R.applySettings(g, { x: p.x, y: p.y }, page.output);
    page.groups[page.tab].isLive = g.isLive;
    renderPreview();
    const now = Date.now();
    if (g.isLive && now - page.lastDragSend >= DRAG_SEND_MS) {
      page.lastDragSend = now;
      sendShow(page.tab);
    }
  };
  box.addEventListener('pointerdown', (e) => {
    dragging = true;
    box.setPointerCapture(e.pointerId);
    moveTo(e, false);
  });
  box.addEventListener('pointermove', (e) => dragging && moveTo(e, false));
  box.addEventListener('pointerup', (e) => {
    if (!dragging) return;
    dragging = false;
    moveTo(e, true);
  });
}

// ---------------------------------------------------------------- start-up

function wire() {
  for (const id of R.GROUP_IDS) {
    $(`btn-live-${id}`).addEventListener('click', () => toggle(id));
    $(`tab-${id}`).addEventListener('click', () => {
      page.tab = id;
      renderSettings();
    });
  }
  $('btn-hide-all-sponsors').addEventListener('click', hideAll);
  for (const n of [1, 2]) {
    $(`sp-out-${n}`).addEventListener('click', () => {
      page.output = n;
      $('sp-out-1').classList.toggle('on', n === 1);
      $('sp-out-2').classList.toggle('on', n === 2);
      renderSettings();
    });
  }
  const anchor = $('cfg-anchor');
  for (const [label, v] of R.ANCHORS) {
    const o = document.createElement('option');
    o.value = v;
    o.textContent = label;
    anchor.append(o);
  }
  $('cfg-mode').addEventListener('change', () => storeSettings({ mode: $('cfg-mode').value }));
  $('cfg-effect').addEventListener('change', () => storeSettings({ effect: $('cfg-effect').value }));
  $('cfg-interval').addEventListener('change', () => storeSettings({ interval: $('cfg-interval').value }));
  anchor.addEventListener('change', () => storeSettings({ anchor: anchor.value }));
  for (const k of ['x', 'y', 'scale']) $(`cfg-${k}`).addEventListener('change', () => storeSettings({ [k]: $(`cfg-${k}`).value }));
  for (const b of document.querySelectorAll('[data-preset]')) {
    b.addEventListener('click', () => {
      const [x, y] = R.PRESETS[b.dataset.preset];
      storeSettings({ x, y });
      renderSettings();
    });
  }
  wirePreview();
  window.addEventListener('keydown', (e) => {
    if ((e.metaKey || e.ctrlKey) && !e.altKey && !e.shiftKey && (e.key === 'w' || e.key === 'W')) {
      e.preventDefault();
      closeWindow();
    }
  });
  const buttons = { show_a: 'btn-live-a', show_b: 'btn-live-b', hide_all: 'btn-hide-all-sponsors' };
  startKeyActions({ category: 'sponsor', actions: { show_a: () => toggle('a'), show_b: () => toggle('b'), hide_all: hideAll } });
  followHighlights('sponsor', (action) => (buttons[action] ? $(buttons[action]) : null));
  // A score message comes by the page channel and as the shell event: each once.
  const intake = new Intake({ stateKey: R.scoreStateKey });
  page.channel = openChannel(SCORE, { events: true, intake, onMessage: (m) => onScore(m) });
  if (hasShell()) listen('zvx-loaded', () => location.reload()).catch(() => {});
  window.addEventListener('pagehide', () => page.channel?.close());
}

async function closeWindow() {
  if (hasShell()) {
    try {
      await invoke('save_app_state', { sport: 'sponsor', data: R.serializeSponsorState(page.groups) });
    } catch (err) {
      console.error('[Sponsor] save failed:', err);
    }
  }
  try {
    await invoke('close_window', { label: 'sponsor' });
  } catch {
    window.close();
  }
}

async function loadState() {
  if (!hasShell()) return;
  try {
    const text = await invoke('load_app_state', { sport: 'sponsor' });
    if (typeof text === 'string' && text) page.groups = R.parseSponsorState(text);
  } catch (err) {
    console.error('[Sponsor] load failed:', err);
  }
}

async function start() {
  wire();
  renderSettings();
  renderLive();
  await loadState();
  renderSettings();
  document.body.dataset.ready = '1';
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
else start();

window.__sponsorDisplay = page;
