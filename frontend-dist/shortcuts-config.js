// The shortcut editor: shows the key map by category, assigns keys with
// conflict warnings and suggestions, restores single defaults, exports and
// imports shortcut files, resets to the defaults, highlights the hovered
// action in the acting page, and hides the sport tab that does not run.
import { dialog, invoke } from './shared/api.js';
import { openChannel } from './shared/channels.js';
import { isModifierOnly, keyNames } from './shortcut-keys.js';
import {
  CATEGORIES,
  DEFAULT_SHORTCUTS,
  SECTIONS,
  SHORTCUTS_CHANNEL,
  SHORTCUTS_STATE_KEY,
  defaultMap,
  emptyMap,
  findConflict,
  parseStoredMap,
  suggestKey,
} from './shared/shortcut-map.js';

export const WARNING_MS = 7000;
const SLOT_PAGES = { 'Image Slots (60)': 12, 'Video Slots (40)': 8 };
const PAGE_COUNT = 5;

const $ = (id) => document.getElementById(id);
// The editor posts the map, highlights and mode queries; the running sport
// controller answers with its mode.
const channel = openChannel(SHORTCUTS_CHANNEL, {
  onMessage: (m) => {
    if (m && typeof m === 'object' && m.type === 'sc-mode') onMode(m.sport);
  },
});

const state = {
  map: emptyMap(),
  openTab: 'baseball',
  sport: null, // the running sport, from "sc-mode"
  warningTimer: 0,
  suggestion: null, // { category, action, key }
};
window.__shortcutEditor = state;

// ------------------------------------------------------------------ building

function buildRow(category, act) {
  const row = document.createElement('div');
  row.className = 'sc-row';
  row.dataset.cat = category;
  row.dataset.action = act.id;
  const label = document.createElement('span');
  label.className = 'label';
  label.textContent = act.label;
  const field = document.createElement('input');
  field.className = 'key-field';
  field.readOnly = true;
  field.dataset.cat = category;
  field.dataset.action = act.id;
  field.id = `key-${category}-${act.id}`;
  row.append(label, field);
  return row;
}

function buildPager(rows, perPage) {
  const pager = document.createElement('div');
  pager.className = 'pager';
  const prev = document.createElement('button');
  prev.textContent = '◁';
  const next = document.createElement('button');
  next.textContent = '▷';
  const label = document.createElement('span');
  label.className = 'page-label';
  pager.append(prev, label, next);
  let page = 0;
  const show = () => {
    rows.forEach((r, i) => (r.hidden = Math.floor(i / perPage) !== page));
    label.textContent = `${page + 1} / ${PAGE_COUNT}`;
  };
  prev.addEventListener('click', () => {
    page = (page + PAGE_COUNT - 1) % PAGE_COUNT;
    show();
  });
  next.addEventListener('click', () => {
    page = (page + 1) % PAGE_COUNT;
    show();
  });
  show();
  return pager;
}

function build() {
  const tabs = $('sc-tabs');
  const panels = $('sc-panels');
  for (const { id, label } of CATEGORIES) {
    const tab = document.createElement('button');
    tab.dataset.tab = id;
    tab.textContent = label;
    tab.addEventListener('click', () => openTab(id));
    tabs.appendChild(tab);
    const panel = document.createElement('section');
    panel.className = 'sc-panel';
    panel.id = `panel-${id}`;
    for (const section of SECTIONS[id]) {
      const box = document.createElement('div');
      box.className = 'sc-section';
      const h = document.createElement('h3');
      h.textContent = section.title;
      box.appendChild(h);
      const rows = section.actions.filter((a) => a.label).map((a) => buildRow(id, a));
      const perPage = SLOT_PAGES[section.title];
      if (perPage) box.appendChild(buildPager(rows, perPage));
      for (const r of rows) box.appendChild(r);
      panel.appendChild(box);
    }
    panels.appendChild(panel);
  }
  openTab(state.openTab);
}

function openTab(id) {
  state.openTab = id;
  for (const t of document.querySelectorAll('#sc-tabs button')) t.classList.toggle('active', t.dataset.tab === id);
  for (const p of document.querySelectorAll('.sc-panel')) p.classList.toggle('active', p.id === `panel-${id}`);
}

// ------------------------------------------------------------------ map

function keyOf(category, action) {
  const v = state.map?.[category]?.[action];
  return typeof v === 'string' ? v : '';
}

function fillFields() {
  for (const f of document.querySelectorAll('.key-field')) {
    f.value = keyOf(f.dataset.cat, f.dataset.action);
    if (document.activeElement !== f) f.placeholder = '— click —';
  }
}

async function save() {
  try {
    await invoke('save_app_state', { sport: SHORTCUTS_STATE_KEY, data: JSON.stringify(state.map) });
  } catch (err) {
    console.warn('[shortcuts] save failed', err);
    return;
  }
  try {
    channel.post(state.map);
  } catch (err) {
    console.warn('[shortcuts] broadcast failed', err);
  }
}

async function loadMap() {
  let text;
  try {
    text = await invoke('load_app_state', { sport: SHORTCUTS_STATE_KEY });
  } catch (err) {
    console.warn('[shortcuts] load failed', err);
    return;
  }
  const r = parseStoredMap(text);
  if (r.error) {
    console.warn('[shortcuts] stored map not parsed:', r.error);
    return;
  }
  state.map = r.map;
  if (r.changed) await save();
  fillFields();
  queryMode();
}

// ------------------------------------------------------------------ warnings

function hideWarning() {
  $('sc-warning').hidden = true;
  state.suggestion = null;
  if (state.warningTimer) clearTimeout(state.warningTimer);
  state.warningTimer = 0;
}

function showWarning(text, suggestion) {
  if (state.warningTimer) clearTimeout(state.warningTimer);
  $('sc-warning-text').textContent = text;
  $('sc-use-suggestion').hidden = !suggestion;
  state.suggestion = suggestion;
  $('sc-warning').hidden = false;
  state.warningTimer = setTimeout(hideWarning, WARNING_MS);
}

function assign(category, action, key) {
  if (!state.map[category] || typeof state.map[category] !== 'object') state.map[category] = {};
  state.map[category][action] = key;
  fillFields();
  return save();
}

// ------------------------------------------------------------------ key fields

function leave(field) {
  field.classList.remove('listening');
  field.placeholder = '— click —';
  field.blur();
}

function onFocus(e) {
  const f = e.target;
  const cur = keyOf(f.dataset.cat, f.dataset.action);
  f.placeholder = cur ? `current: ${cur}` : 'press a key...';
  f.value = '';
  f.classList.add('listening');
}

function onBlur(e) {
  const f = e.target;
  f.classList.remove('listening');
  f.placeholder = '— click —';
  f.value = keyOf(f.dataset.cat, f.dataset.action);
}

function onKeyDown(e) {
  const f = e.target;
  e.preventDefault();
  e.stopPropagation();
  if (e.isComposing) return;
  const { cat, action } = f.dataset;
  if (e.key === 'Escape') {
    leave(f);
    return;
  }
  if (e.key === 'Backspace' || e.key === 'Delete') {
    if (state.map[cat]) delete state.map[cat][action];
    save();
    leave(f);
    return;
  }
  if (isModifierOnly(e)) return;
  const names = keyNames(e);
  if (!names.length) return;
  const key = names[0];
  const conflict = findConflict(state.map, cat, action, key);
  assign(cat, action, key);
  leave(f);
  if (conflict) {
    const suggestion = suggestKey(state.map, cat, action, key);
    showWarning(
      `⚠ "${key}" is already used by ${conflict.label}.` + (suggestion ? ` Suggested: ${suggestion}` : ''),
      suggestion ? { category: cat, action, key: suggestion } : null,
    );
  }
}

function onMouseDown(e) {
  if (!(e.metaKey || e.ctrlKey)) return;
  e.preventDefault();
  const f = e.target;
  const { cat, action } = f.dataset;
  const def = DEFAULT_SHORTCUTS[cat]?.[action];
  if (!def) return;
  const conflict = findConflict(state.map, cat, action, def);
  if (!conflict) {
    assign(cat, action, def);
    return;
  }
  const suggestion = suggestKey(state.map, cat, action, def);
  showWarning(
    `⚠ Default "${def}" is already used by ${conflict.label}.` + (suggestion ? ` Suggested: ${suggestion}` : ' No free alternative found.'),
    suggestion ? { category: cat, action, key: suggestion } : null,
  );
}

function wireFields() {
  for (const f of document.querySelectorAll('.key-field')) {
    f.addEventListener('focus', onFocus);
    f.addEventListener('blur', onBlur);
    f.addEventListener('keydown', onKeyDown);
    f.addEventListener('mousedown', onMouseDown);
  }
  for (const row of document.querySelectorAll('.sc-row')) {
    const msg = (show) => ({ type: 'sc-highlight', ctrl: row.dataset.cat, action: row.dataset.action, show });
    row.addEventListener('mouseenter', () => channel.post(msg(true)));
    row.addEventListener('mouseleave', () => channel.post(msg(false)));
  }
}

// ------------------------------------------------------------------ header buttons

async function exportMap() {
  try {
    await invoke('save_shortcuts_dialog', { data: JSON.stringify(state.map) });
  } catch (err) {
    console.warn('[shortcuts] export failed', err);
  }
}

async function importMap() {
  let text;
  try {
    text = await invoke('load_shortcuts_dialog');
  } catch (err) {
    console.warn('[shortcuts] import failed', err);
    return;
  }
  if (text === null || text === undefined) return;
  if (typeof text !== 'string' || text === '') {
    console.warn('[shortcuts] import: the file holds no key map');
    return;
  }
  const r = parseStoredMap(text);
  if (r.error) {
    console.warn('[shortcuts] import: file not parsed:', r.error);
    return;
  }
  state.map = r.map;
  await save();
  fillFields();
}

async function resetMap() {
  const text = 'Reset ALL keyboard shortcuts to their default values?\nThis cannot be undone.';
  let ok;
  try {
    const d = dialog();
    ok = d ? await d.confirm(text, { title: 'Reset to Defaults', kind: 'warning' }) : window.confirm(text);
  } catch (err) {
    console.warn('[shortcuts] confirmation failed', err);
    return;
  }
  if (!ok) return;
  state.map = defaultMap();
  await save();
  fillFields();
}

// ------------------------------------------------------------------ mode

function queryMode() {
  try {
    channel.post({ type: 'sc-mode-query' });
  } catch {}
}

function onMode(sport) {
  if (sport !== 'baseball' && sport !== 'football') return;
  const first = state.sport === null;
  state.sport = sport;
  document.body.dataset.sport = sport;
  const other = sport === 'baseball' ? 'football' : 'baseball';
  if (first || state.openTab === other) openTab(sport);
}

// ------------------------------------------------------------------ start

build();
wireFields();
$('btn-export').addEventListener('click', exportMap);
$('btn-import').addEventListener('click', importMap);
$('btn-reset').addEventListener('click', resetMap);
$('sc-use-suggestion').addEventListener('click', () => {
  const s = state.suggestion;
  hideWarning();
  if (s) assign(s.category, s.action, s.key);
});
window.addEventListener('focus', queryMode);
fillFields();
loadMap();

