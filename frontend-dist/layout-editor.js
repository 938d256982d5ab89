// Layout editor page: moves and scales each graphic of the current sport's
// receiver per output. It shows a live copy of the receiver (a frame fed
// with the controllers' messages as `app-relay` window messages), asks the
// sport controller to put the chosen graphic on screen, and sends every
// change as a layout message that the receivers apply at once. Overrides are
// stored per sport and output. Geometry and tables: layout-rules.js.
import { hasShell, invoke, emit, dialog } from './shared/api.js';
import { GLOBAL_CONTROL, openChannel, postToFrame } from './shared/channels.js';
import * as L from './layout-rules.js';

const SAVE_MS = 300;
const REMEASURE_MS = 150;
const REMEASURE_LATE_MS = 1000;
const REFRESH_MS = 300;

const $ = (id) => document.getElementById(id);

const ed = {
  setup: L.SPORTS.baseball,
  output: 1,
  overrides: {},
  selected: null,
  members: new Set(),
  requested: null, // the graphic put on screen by our request
  box: null,
  saveTimer: null,
  drag: null,
  channels: [],
  layout: null,
  control: null,
};

const graphic = (key) => ed.setup.graphics.find((g) => g.key === key);

// ---------------------------------------------------------------- messages

// To the receiver windows as the shell event, to browsers through the relay.
function sendLayout(msg) {
  ed.layout?.post({ ...msg, output: ed.output });
}

function request(kind, key) {
  emit(`layout-editor-${kind}-request`, key).catch(() => {});
}

function refreshControllers() {
  emit('output_ready', {}).catch(() => {});
  ed.control?.post({ type: 'output_ready' }, { local: false, receivers: true });
}

// ---------------------------------------------------------------- preview

function frameDoc() {
  try {
    return $('le-preview').contentDocument;
  } catch {
    return null;
  }
}

function relayToPreview(channel, payload, identity) {
  postToFrame($('le-preview').contentWindow, channel, payload, identity);
  setTimeout(measureAndDraw, REMEASURE_MS);
  // a graphic that enters with an animation is measurable only once it is in
  setTimeout(measureAndDraw, REMEASURE_LATE_MS);
}

function startMirroring() {
  for (const name of ed.setup.mirrored) ed.channels.push(openChannel(name, { events: true, onMessage: (m, _from, identity) => relayToPreview(name, m, identity) }));
}

function loadPreview() {
  const frame = $('le-preview');
  frame.onload = () => {
    applyAllPreview();
    setTimeout(() => {
      refreshControllers();
      measureAndDraw();
    }, REFRESH_MS);
  };
  frame.src = `/${ed.setup.page}${ed.output === 2 ? '?output=2' : ''}`;
}

function applyPreview(key) {
  const doc = frameDoc();
  const g = graphic(key);
  if (!doc || !g) return;
  const el = doc.querySelector(g.moved);
  if (!el) return;
  const t = L.previewTransform(ed.overrides[g.storeAs]);
  el.style.transformOrigin = t ? 'center center' : '';
  el.style.transform = t;
}

function applyAllPreview() {
  for (const g of ed.setup.graphics) applyPreview(g.key);
}

function shown(el, root) {
  for (let e = el; e && e !== root; e = e.parentElement) {
    const cs = e.ownerDocument.defaultView.getComputedStyle(e);
    if (cs.display === 'none' || cs.visibility === 'hidden' || Number(cs.opacity) < 0.01) return false;
  }
  return true;
}

// The graphic's rectangle without its override, in stage pixels; null when
// it is not on screen.
function measure(key) {
  const doc = frameDoc();
  const g = graphic(key);
  if (!doc || !g || !doc.body) return null;
  const found = g.measured.map((s) => doc.querySelector(s)).filter(Boolean);
  const els = L.BOX_AROUND.has(key) ? found : found.slice(0, 1);
  const moved = doc.querySelector(g.moved);
  const saved = moved ? moved.style.transform : '';
  if (moved) moved.style.transform = '';
  let rect = null;
  try {
    for (const el of els) {
      if (!shown(el, doc.documentElement)) continue;
      const r = el.getBoundingClientRect();
      if (r.width <= 0 || r.height <= 0) continue;
      rect = rect
        ? { left: Math.min(rect.left, r.left), top: Math.min(rect.top, r.top), right: Math.max(rect.right, r.right), bottom: Math.max(rect.bottom, r.bottom) }
        : { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    }
  } finally {
    if (moved) moved.style.transform = saved;
  }
  if (!rect) return null;
  const k = L.STAGE_RATIO;
  return { left: rect.left / k, top: rect.top / k, width: (rect.right - rect.left) / k, height: (rect.bottom - rect.top) / k };
}

function placeBox(el, rect, override) {
  const b = L.mapBox(rect, override);
  Object.assign(el.style, { left: `${b.left}px`, top: `${b.top}px`, width: `${b.width}px`, height: `${b.height}px` });
}

function measureAndDraw() {
  const key = ed.selected;
  if (!key) return;
  const g = graphic(key);
  const rect = measure(key);
  ed.box = rect;
  const handle = $('le-handle');
  if (!rect) {
    handle.classList.add('hidden');
    $('le-hint').textContent = `${g.label} (not showing on Controller — show it to edit its position)`;
  } else {
    handle.classList.remove('hidden');
    placeBox(handle, rect, ed.overrides[g.storeAs]);
    $('le-hint').textContent = `${g.label} (currently showing)`;
  }
  const outlines = $('le-outlines');
  outlines.replaceChildren();
  for (const other of ed.members) {
    if (other === key) continue;
    const r = measure(other);
    if (!r) continue;
    const o = document.createElement('div');
    o.className = 'le-outline';
    placeBox(o, r, ed.overrides[graphic(other).storeAs]);
    outlines.append(o);
  }
}

// ---------------------------------------------------------------- list and fields

function renderList() {
  const list = $('le-list');
  list.replaceChildren();
  for (const g of ed.setup.graphics) {
    const row = document.createElement('div');
    row.className = 'row';
    row.dataset.key = g.key;
    row.classList.toggle('selected', g.key === ed.selected);
    row.classList.toggle('member', g.key !== ed.selected && ed.members.has(g.key));
    const label = document.createElement('span');
    label.textContent = g.label;
    row.append(label);
    if (L.isChanged(ed.overrides[g.storeAs])) {
      const mark = document.createElement('span');
      mark.className = 'changed';
      mark.textContent = '● Changed';
      row.append(mark);
    }
    row.addEventListener('click', (e) => clickRow(g.key, e));
    list.append(row);
  }
}

function renderFields(force = true) {
  const o = L.overrideOf(ed.overrides, graphic(ed.selected).storeAs);
  const set = (id, v) => {
    const f = $(id);
    if (force || document.activeElement !== f) f.value = String(v);
  };
  set('le-in-x', Math.round(o.x));
  set('le-in-y', Math.round(o.y));
  set('le-in-scale', Math.round(o.scale * 100));
}

function select(key) {
  ed.selected = key;
  ed.members = new Set([key]);
  renderList();
  renderFields();
  applyPreview(key);
  measureAndDraw();
  if (ed.requested && ed.requested !== key) request('hide', ed.requested);
  request('show', key);
  ed.requested = key;
}

function clickRow(key, e) {
  if (e.metaKey || e.ctrlKey) {
    if (ed.members.has(key)) {
      if (ed.members.size === 1) return;
      ed.members.delete(key);
      if (ed.selected === key) ed.selected = [...ed.members][0];
    } else {
      ed.members.add(key);
      ed.selected = key;
    }
    renderList();
    renderFields();
    measureAndDraw();
    return;
  }
  if (key === ed.selected) {
    if (ed.requested === key) {
      request('hide', key);
      ed.requested = null;
    } else {
      request('show', key);
      ed.requested = key;
    }
    return;
  }
  select(key);
}

// ---------------------------------------------------------------- editing

function save() {
  clearTimeout(ed.saveTimer);
  const key = L.stateKey(ed.setup, ed.output);
  const text = JSON.stringify({ elements: ed.overrides });
  ed.saveTimer = setTimeout(() => {
    ed.saveTimer = null;
    if (hasShell()) invoke('save_app_state', { sport: key, data: text }).catch((err) => console.error('[LayoutEditor] save failed:', err));
  }, SAVE_MS);
}

function change(next, { fields = true } = {}) {
  for (const { key, override } of L.groupChange(ed.setup, ed.overrides, [...ed.members], ed.selected, next)) {
    ed.overrides[key] = override;
    sendLayout({ type: 'layout-set', key, x: override.x, y: override.y, scale: override.scale });
  }
  for (const k of ed.members) applyPreview(k);
  applyPreview(ed.selected);
  save();
  renderFields(fields);
  renderList();
  measureAndDraw();
}

function fromFields() {
  change(L.fieldsToOverride($('le-in-x').value, $('le-in-y').value, $('le-in-scale').value), { fields: false });
}

function resetSelected() {
  const keys = new Set([...ed.members].map((k) => graphic(k).storeAs));
  for (const key of keys) {
    delete ed.overrides[key];
    sendLayout({ type: 'layout-reset', key });
  }
  for (const k of ed.members) applyPreview(k);
  save();
  renderFields();
  renderList();
  measureAndDraw();
}

async function confirmBox(text) {
  const d = dialog();
  if (d && typeof d.ask === 'function') {
    try {
      return !!(await d.ask(text, { title: 'Layout Editor', kind: 'warning' }));
    } catch {
      return false;
    }
  }
  return window.confirm(text);
}

async function resetAll() {
  if (!(await confirmBox('Reset all telop layouts to their default position and size. Are you sure?'))) return;
  ed.overrides = {};
  sendLayout({ type: 'layout-reset-all' });
  applyAllPreview();
  save();
  renderFields();
  renderList();
  measureAndDraw();
}

async function readOverrides(output) {
  if (!hasShell()) return {};
  try {
    return L.parseOverrides(await invoke('load_app_state', { sport: L.stateKey(ed.setup, output) }));
  } catch {
    return {};
  }
}

async function copyFromOutput1() {
  if (!(await confirmBox('Copy all telop positions from Output 1 to Output 2?'))) return;
  const one = await readOverrides(1);
  ed.overrides = { ...one };
  sendLayout({ type: 'layout-sync', elements: ed.overrides });
  clearTimeout(ed.saveTimer);
  if (hasShell()) {
    await invoke('save_app_state', { sport: L.stateKey(ed.setup, 2), data: JSON.stringify({ elements: ed.overrides }) }).catch((err) =>
      console.error('[LayoutEditor] save failed:', err),
    );
  }
  renderFields();
  renderList();
  loadPreview();
}

async function switchOutput(n) {
  if (n === ed.output) return;
  ed.output = n;
  $('le-out-1').classList.toggle('on', n === 1);
  $('le-out-2').classList.toggle('on', n === 2);
  $('le-copy-from-1').classList.toggle('hidden', n !== 2);
  ed.overrides = await readOverrides(n);
  loadPreview();
  select(ed.setup.graphics[0].key);
}

function wireStage() {
  const handle = $('le-handle');
  handle.addEventListener('pointerdown', (e) => {
    if (!ed.selected) return;
    e.preventDefault();
    handle.setPointerCapture(e.pointerId);
    const stage = $('le-stage').getBoundingClientRect();
    const c = L.stageCentre();
    const start = L.overrideOf(ed.overrides, graphic(ed.selected).storeAs);
    const resize = e.target === $('le-resize');
    const dist = Math.hypot(e.clientX - stage.left - c.x, e.clientY - stage.top - c.y);
    ed.drag = { resize, start, x: e.clientX, y: e.clientY, dist, stage, c };
  });
  handle.addEventListener('pointermove', (e) => {
    const d = ed.drag;
    if (!d) return;
    if (d.resize) {
      const dist = Math.hypot(e.clientX - d.stage.left - d.c.x, e.clientY - d.stage.top - d.c.y);
      change({ x: d.start.x, y: d.start.y, scale: L.handleScale(d.start.scale, d.dist, dist) });
    } else {
      change(L.dragOverride(d.start, e.clientX - d.x, e.clientY - d.y, e.shiftKey));
    }
  });
  const end = () => {
    ed.drag = null;
  };
  handle.addEventListener('pointerup', end);
  handle.addEventListener('pointercancel', end);
}

// ---------------------------------------------------------------- start-up

function hideRequested() {
  if (ed.requested) request('hide', ed.requested);
  ed.requested = null;
}

async function start() {
  let sport = null;
  if (hasShell()) {
    try {
      sport = await invoke('get_current_sport');
    } catch {
      sport = null;
    }
  }
  ed.setup = L.sportSetup(sport);
  ed.layout = openChannel(ed.setup.channel, { local: false, send: { event: true, browsers: true } });
  ed.control = openChannel(GLOBAL_CONTROL, { local: false });
  $('le-title').textContent = `Layout Editor (${ed.setup.label})`;
  document.title = `Layout Editor - ${ed.setup.label}`;
  startMirroring();
  loadPreview();
  ed.overrides = await readOverrides(1);
  renderList();
  select(ed.setup.graphics[0].key);
  $('le-out-1').addEventListener('click', () => switchOutput(1));
  $('le-out-2').addEventListener('click', () => switchOutput(2));
  $('le-copy-from-1').addEventListener('click', copyFromOutput1);
  $('le-reset-all').addEventListener('click', resetAll);
  $('le-reset-one').addEventListener('click', resetSelected);
  for (const id of ['le-in-x', 'le-in-y', 'le-in-scale']) $(id).addEventListener('input', fromFields);
  wireStage();
  // A tool window hides instead of closing: what was put on screen for
  // editing comes off when the editor goes away, and back when it returns.
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'hidden') hideRequested();
    else if (ed.selected && !ed.requested) {
      request('show', ed.selected);
      ed.requested = ed.selected;
    }
  });
  window.addEventListener('pagehide', () => {
    hideRequested();
    for (const ch of ed.channels) ch.close();
  });
  document.body.dataset.ready = '1';
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
else start();

window.__layoutEditor = ed;
