// The table overlay controller (window "table-telop"): turns a workbook or a
// shared Google Sheet into paged tables and puts one or several sheets on
// air on "table_telop_channel"; its second tab drives the text slots
// (text-tab.js). The preview draws the current sheet with the receivers'
// own renderer (table-render.js) at 1920 × 1080 scaled to 0.3125.
//
// Channels: table posts go to the page channel and the local server's relay
// (browser receivers).
import * as api from '../shared/api.js';
import { SHORTCUTS_CHANNEL, openChannel } from '../shared/channels.js';
import { confirmDialog } from '../shared/dialogs.js';
import { startKeyActions } from '../shared/shortcut-actor.js';
import {
  ANIMATIONS, BASE_FONTS, DEFAULT_FONT, LOAD_SYSTEM_FONTS, PREVIEW_SCALE, THEME_GROUPS,
  addedSheetY, allDataRows, cssFontFamily, cutPages, defaultTabSettings, displayFileName, fitRatio, isHttpsUrl,
  isWorkbookPath, layerBox, moveBox, reloadSheetIndex, resizeBox, rowsPerPageOf, settingsFields, showEntrySettings,
  workbookFolder, workbookPicturePaths, wrapPage,
} from './table-model.js';
import { drawLayer, placeLayer } from './table-render.js';
import { receiverEnv } from './table-receiver.js';
import { createTextTab } from './text-tab.js';

const $ = (id) => document.getElementById(id);
const STATE_KEY = 'tt_telop_state';
const CHANNEL = 'table_telop_channel';
const PREVIEW_DELAY_MS = 60;
const STYLE_DELAY_MS = 120;
const TEMPLATE_STYLE_KEYS = ['font', 'fsData', 'animation', 'useCustomColors', 'colBg', 'bgMode', 'colBg2', 'colText', 'textMode',
  'colText2', 'useTextShadow', 'colShadow', 'shadowBlur'];

const st = {
  source: 'excel',
  filePath: '',
  gsUrl: '',
  loadedPath: '', // a workbook file this page read successfully ("Open Sheet" opens only that)
  workbook: null,
  rows: [],
  pages: [],
  sheetIdx: 0,
  pageOf: new Map(),
  together: new Set([0]),
  tabSettings: {},
  saved: new Set(),
  psdTemplates: [],
  onAir: false,
  shownSheet: null,
  showId: null, // names the show that follow-up messages belong to
  showCount: 0,
  lastStyle: null,
  editOutput: 1,
  cur: defaultTabSettings(),
  tab: 'table',
};

const env = receiverEnv();
let channel = null;
let previewTimer = 0;
let styleTimer = 0;
let textTab = null;

const clone = (v) => JSON.parse(JSON.stringify(v));
const errText = (e) => (typeof e === 'string' ? e : e?.message ?? String(e));

function post(msg) {
  channel ??= openChannel(CHANNEL, { send: { browsers: true } });
  channel.post(msg);
}

function setStatus(text) {
  const b = $('status-badge');
  b.textContent = text;
  b.classList.toggle('on-air', text === 'On Air');
}

// ---------------------------------------------------------------- templates

function templateById(id) {
  return id ? st.psdTemplates.find((t) => t.template_id === id) ?? null : null;
}

function templateInUse(t = st.cur) {
  return t.usePsd ? templateById(t.psdTemplateId) : null;
}

function styledTemplate(tpl) {
  return !!tpl && Array.isArray(tpl.cell_layers) && tpl.cell_layers.some((l) => l && l.style && typeof l.style === 'object');
}

// The template as sent: with the folder where relative picture names live.
function templateForSend(t) {
  const tpl = templateInUse(t);
  if (!tpl) return null;
  return { ...tpl, image_base: st.source === 'excel' ? workbookFolder(st.filePath) : '' };
}

// Settings of a tab with its template's remembered style laid over them.
function withTemplateStyle(t) {
  const tpl = templateInUse(t);
  if (!tpl || !tpl.style || typeof tpl.style !== 'object') return t;
  const out = { ...t };
  for (const k of TEMPLATE_STYLE_KEYS) if (k in tpl.style) out[k] = tpl.style[k];
  return out;
}

// ---------------------------------------------------------------- boxes per output

function boxOf(t, output) {
  const one = { x: t.posX, y: t.posY, w: t.posW, h: t.posH };
  if (output !== 2 || !t.o2) return one;
  return { x: t.o2.posX ?? one.x, y: t.o2.posY ?? one.y, w: t.o2.posW ?? one.w, h: t.o2.posH ?? one.h };
}

function setBox(t, output, b) {
  if (output === 2) t.o2 = { posX: b.x, posY: b.y, posW: b.w, posH: b.h };
  else Object.assign(t, { posX: b.x, posY: b.y, posW: b.w, posH: b.h });
}

// ---------------------------------------------------------------- messages

function sheetsForSend() {
  return (st.workbook?.sheets ?? []).map((s, i) => ({ ...s, pages: st.pages[i] ?? cutPages([], 20) }));
}

function ctxFor(sheetIdx, t) {
  return { colWidths: st.workbook?.sheets?.[sheetIdx]?.col_widths ?? [], psd: templateForSend(t) };
}

function updateStyleMessage() {
  return { type: 'tt-update-style', showId: st.showId, ...settingsFields(st.cur, ctxFor(st.sheetIdx, st.cur)) };
}

function showMessage(entry) {
  const current = { ...settingsFields(st.cur, ctxFor(st.sheetIdx, st.cur)), animation: entry ? st.cur.animation : 'fade' };
  const active = [{ sheetIdx: st.sheetIdx, pageIdx: st.pageOf.get(st.sheetIdx) ?? 0, settings: current }];
  for (const i of [...st.together].sort((a, b) => a - b)) {
    if (i === st.sheetIdx) continue;
    const stored = st.tabSettings[i];
    const settings = stored
      ? showEntrySettings(withTemplateStyle(stored), { currentFont: st.cur.font, ...ctxFor(i, stored) })
      : { ...settingsFields(st.cur, ctxFor(i, st.cur)), animation: 'fade' };
    active.push({ sheetIdx: i, pageIdx: st.pageOf.get(i) ?? 0, settings });
  }
  return { type: 'tt-show', showId: st.showId, sheets: sheetsForSend(), activeSheets: active, sheetIdx: st.sheetIdx, pageIdx: active[0].pageIdx, ...current };
}

function show(entry = true) {
  if (!st.workbook) return;
  st.showCount += 1;
  st.showId = `${Date.now().toString(36)}-${st.showCount}`;
  post(showMessage(entry));
  st.onAir = true;
  st.shownSheet = st.sheetIdx;
  st.lastStyle = JSON.stringify(updateStyleMessage());
  setStatus('On Air');
  renderShowButtons();
}

function hide() {
  post({ type: 'tt-hide' });
  st.onAir = false;
  st.shownSheet = null;
  setStatus('Hidden');
  renderShowButtons();
}

function toggleShow() {
  if (st.onAir) hide();
  else show(true);
}

function resendIfOnAir() {
  if (st.onAir) show(false);
}

function scheduleStyleCheck() {
  if (!st.onAir || st.shownSheet !== st.sheetIdx) return;
  clearTimeout(styleTimer);
  styleTimer = setTimeout(() => {
    if (!st.onAir || st.shownSheet !== st.sheetIdx) return;
    const msg = updateStyleMessage();
    const text = JSON.stringify(msg);
    if (text === st.lastStyle) return;
    st.lastStyle = text;
    post(msg);
  }, STYLE_DELAY_MS);
}

function updateStyleNow() {
  if (!st.onAir) {
    show(true);
    return;
  }
  clearTimeout(styleTimer);
  const msg = updateStyleMessage();
  st.lastStyle = JSON.stringify(msg);
  post(msg);
}

// ---------------------------------------------------------------- state

function storeState() {
  const tabSettings = { ...st.tabSettings };
  if (st.workbook) tabSettings[st.sheetIdx] = st.cur;
  const tpl = templateInUse();
  if (tpl) {
    tpl.style = {};
    for (const k of TEMPLATE_STYLE_KEYS) tpl.style[k] = st.cur[k];
  }
  const state = {
    v: 2, source: st.source, filePath: st.filePath, gsUrl: st.gsUrl, sheetIdx: st.sheetIdx, tabSettings, psdTemplates: st.psdTemplates,
  };
  try {
    localStorage.setItem(STATE_KEY, JSON.stringify(state));
  } catch (err) {
    console.warn('[table] state not stored', err);
  }
}

function readStoredState() {
  try {
    const s = JSON.parse(localStorage.getItem(STATE_KEY) ?? 'null');
    return s && typeof s === 'object' && !Array.isArray(s) ? s : null;
  } catch {
    return null;
  }
}

// ---------------------------------------------------------------- pages

function cutAll() {
  const rpp = rowsPerPageOf(st.cur.rowsPerPage);
  st.pages = st.rows.map((r) => cutPages(r, rpp));
  st.pageOf = new Map();
  renderPageLabel();
  resendIfOnAir();
}

function pageCount(i = st.sheetIdx) {
  return st.pages[i]?.length ?? 0;
}

function renderPageLabel() {
  const rows = st.rows[st.sheetIdx];
  const label = $('page-label');
  if (!st.workbook || !rows || !rows.length) label.textContent = '—';
  else label.textContent = `${(st.pageOf.get(st.sheetIdx) ?? 0) + 1} / ${pageCount()}`;
}

function stepPage(dir) {
  if (!st.workbook) return;
  st.pageOf.set(st.sheetIdx, wrapPage(st.pageOf.get(st.sheetIdx) ?? 0, pageCount(), dir));
  renderPageLabel();
  schedulePreview();
  if (st.onAir) post({ type: dir > 0 ? 'tt-next-page' : 'tt-prev-page', showId: st.showId });
}

// ---------------------------------------------------------------- loading

function takeWorkbook(result) {
  st.workbook = result;
  st.rows = (result.sheets ?? []).map(allDataRows);
}

function enableLoaded() {
  renderShowButtons();
  $('btn-reload').disabled = !(st.source === 'excel' && st.filePath);
  $('btn-gs-reload').disabled = !(st.source === 'gsheets' && st.gsUrl);
}

function firstLoad(result, source, url) {
  takeWorkbook(result);
  st.source = source;
  st.filePath = typeof result.file_path === 'string' ? result.file_path : '';
  st.gsUrl = source === 'gsheets' ? url : '';
  st.loadedPath = source === 'excel' ? st.filePath : '';
  st.tabSettings = {};
  st.saved = new Set();
  st.sheetIdx = 0;
  st.together = new Set([0]);
  st.cur = defaultTabSettings();
  $('file-name').textContent = displayFileName(st.filePath);
  cutAll();
  setStatus('Loaded');
  enableLoaded();
  renderAll();
  storeState();
}

// The pictures the workbook's cells name (relative to its folder or by
// their full path) may be served to the receivers; the media route admits
// each file by itself.
function allowWorkbookPictures() {
  if (st.source !== 'excel' || !isWorkbookPath(st.filePath)) return;
  const paths = workbookPicturePaths(st.workbook?.sheets, workbookFolder(st.filePath));
  if (paths.length) api.invoke('register_media_paths', { paths }).catch((e) => console.warn('[table] media files', e));
}

async function loadFile() {
  try {
    const r = await api.invoke('read_spreadsheet', { fileType: 'excel' });
    if (!r) return;
    firstLoad(r, 'excel', '');
    allowWorkbookPictures();
  } catch (err) {
    console.error('[table] load failed:', err);
    setStatus('Error');
  }
}

async function loadGoogle() {
  const url = $('gs-url').value.trim();
  setStatus('Loading...');
  try {
    const r = await api.invoke('fetch_google_sheet', { url });
    firstLoad(r, 'gsheets', url);
  } catch (err) {
    console.error('[table] Google Sheets load failed:', err);
    setStatus(`Error: ${errText(err)}`);
  }
}

function applyReload(result) {
  const oldName = st.workbook?.sheets?.[st.sheetIdx]?.sheet_name;
  takeWorkbook(result);
  if (st.source === 'excel') st.loadedPath = st.filePath;
  allowWorkbookPictures();
  st.sheetIdx = reloadSheetIndex(oldName, result.sheets);
  st.together = new Set([st.sheetIdx]);
  cutAll();
  setStatus('Reloaded');
  enableLoaded();
  renderAll();
  storeState();
}

async function reload() {
  try {
    let r;
    if (st.source === 'gsheets') {
      const url = $('gs-url').value.trim() || st.gsUrl;
      if (!url) return;
      setStatus('Reloading...');
      r = await api.invoke('fetch_google_sheet', { url });
      st.gsUrl = url;
      st.filePath = url;
    } else {
      if (!st.filePath) return;
      r = await api.invoke('reload_spreadsheet', { filePath: st.filePath });
    }
    applyReload(r);
  } catch (err) {
    console.error('[table] reload failed:', err);
    setStatus('Reload failed');
  }
}

// Opens the source outside the application: a Google Sheets address only
// over https, a file only when it is a workbook this page has read.
function openSheet() {
  if (st.source === 'gsheets') {
    const url = st.gsUrl || $('gs-url').value.trim();
    if (!isHttpsUrl(url)) {
      console.warn('[table] not opened: not an https address');
      return;
    }
    api.invoke('open_url_external', { url }).catch((e) => setStatus(`Error: ${errText(e)}`));
    return;
  }
  const path = st.filePath;
  if (!isWorkbookPath(path) || path !== st.loadedPath) {
    console.warn('[table] not opened: no workbook read from', path);
    return;
  }
  api.invoke('open_path_external', { path }).catch((e) => setStatus(`Error: ${errText(e)}`));
}

async function restore(stored) {
  if (!stored || stored.v !== 2 || !stored.filePath) return;
  setStatus('Restoring...');
  try {
    let r;
    if (st.source === 'gsheets') r = await api.invoke('fetch_google_sheet', { url: st.gsUrl || st.filePath });
    else r = await api.invoke('reload_spreadsheet', { filePath: st.filePath });
    takeWorkbook(r);
    if (st.source === 'excel') st.loadedPath = st.filePath;
    allowWorkbookPictures();
    const count = r.sheets?.length ?? 0;
    const want = Number.isInteger(stored.sheetIdx) ? stored.sheetIdx : 0;
    st.sheetIdx = Math.max(0, Math.min(want, count - 1));
    st.together = new Set([st.sheetIdx]);
    const t = st.tabSettings[st.sheetIdx];
    st.cur = t ? withTemplateStyle({ ...defaultTabSettings(), ...clone(t) }) : defaultTabSettings();
    $('file-name').textContent = displayFileName(st.filePath);
    cutAll();
    setStatus('Restored');
    enableLoaded();
    renderAll();
  } catch (err) {
    console.error('[table] restore failed:', err);
    setStatus('Ready');
  }
}

// ---------------------------------------------------------------- sheet tabs

function selectSheet(i) {
  if (i === st.sheetIdx) return;
  st.tabSettings[st.sheetIdx] = clone(st.cur);
  st.sheetIdx = i;
  st.together = new Set([i]);
  const t = st.tabSettings[i];
  if (t) st.cur = withTemplateStyle({ ...defaultTabSettings(), ...clone(t) });
  renderAll();
  resendIfOnAir();
}

function toggleTogether(i) {
  if (i === st.sheetIdx) return;
  if (st.together.has(i)) st.together.delete(i);
  else {
    if (!st.tabSettings[i]) {
      const copy = clone(st.cur);
      copy.posY = addedSheetY({ posY: st.cur.posY, posH: st.cur.posH }, st.together.size);
      st.tabSettings[i] = copy;
    }
    st.together.add(i);
  }
  renderSheetTabs();
  schedulePreview();
  resendIfOnAir();
}

function saveToTab() {
  if (!st.workbook) return;
  st.tabSettings[st.sheetIdx] = clone(st.cur);
  st.saved.add(st.sheetIdx);
  renderSheetTabs();
  storeState();
  setStatus('Saved to tab');
}

// ---------------------------------------------------------------- templates

function selectTemplateBox(tpl) {
  setBox(st.cur, st.editOutput, { x: 0, y: 0, w: tpl.canvas_width, h: tpl.canvas_height });
}

async function importPsd() {
  try {
    const tpl = await api.invoke('import_psd_file');
    if (!tpl) return;
    const known = st.psdTemplates.findIndex((t) => t.source_path === tpl.source_path);
    let chosen = tpl;
    if (known >= 0) {
      const old = st.psdTemplates[known];
      chosen = { ...tpl, template_id: old.template_id, style: old.style };
      if (old.background_path && old.background_path !== tpl.background_path) deleteBackground(old.background_path);
      st.psdTemplates[known] = chosen;
    } else st.psdTemplates.push(chosen);
    allowBackground(chosen);
    st.cur.psdTemplateId = chosen.template_id;
    st.cur.usePsd = true;
    selectTemplateBox(chosen);
    renderAll();
    storeState();
  } catch (err) {
    console.error('[table] PSD import failed:', err);
    setStatus('PSD import failed');
  }
}

function deleteBackground(path) {
  api.invoke('delete_psd_template_background', { backgroundPath: path }).catch((e) => console.warn('[table] background not deleted:', e));
}

// Browser receivers load the background through /media.
function allowBackground(tpl) {
  if (tpl?.background_path) api.invoke('register_media_paths', { paths: [tpl.background_path] }).catch(() => {});
}

async function reloadPsd() {
  const tpl = templateById(st.cur.psdTemplateId);
  if (!tpl) return;
  try {
    const fresh = await api.invoke('reload_psd_file', { sourcePath: tpl.source_path, templateId: tpl.template_id });
    if (!fresh) return;
    if (tpl.background_path && tpl.background_path !== fresh.background_path) deleteBackground(tpl.background_path);
    const style = tpl.style;
    for (const k of Object.keys(tpl)) delete tpl[k];
    Object.assign(tpl, fresh, style ? { style } : {});
    allowBackground(tpl);
    setStatus('PSD reloaded');
    renderAll();
    storeState();
  } catch (err) {
    console.error('[table] PSD reload failed:', err);
    setStatus('PSD reload failed');
  }
}

async function deletePsd() {
  const tpl = templateById(st.cur.psdTemplateId);
  if (!tpl) return;
  const ok = await confirmDialog(`Delete PSD template "${tpl.source_name}"? This cannot be undone.`, 'Delete PSD template');
  if (!ok) return;
  if (tpl.background_path) deleteBackground(tpl.background_path);
  st.psdTemplates = st.psdTemplates.filter((t) => t !== tpl);
  for (const t of [st.cur, ...Object.values(st.tabSettings)]) {
    if (t && t.psdTemplateId === tpl.template_id) {
      t.psdTemplateId = null;
      t.usePsd = false;
    }
  }
  renderAll();
  storeState();
}

function chooseTemplate(id) {
  const tpl = templateById(id);
  if (!tpl) return;
  st.cur.psdTemplateId = id;
  selectTemplateBox(tpl);
  renderAll();
  changed();
}

// ---------------------------------------------------------------- fonts

const fontLabel = (value) => {
  const m = /^'((?:[^'\\]|\\.)*)'/.exec(value);
  return m ? m[1].replace(/\\([0-9a-f]{1,6}) ?/gi, (_, h) => String.fromCodePoint(Number.parseInt(h, 16))) : value;
};

let systemFonts = null; // a promise, once per page life

export function fillFontSelect(select, { exclude = [] } = {}) {
  select.replaceChildren();
  for (const f of BASE_FONTS) {
    if (exclude.includes(f)) continue;
    select.append(new Option(fontLabel(f), f));
  }
  const sep = new Option('──────────', '');
  sep.disabled = true;
  sep.className = 'font-sep';
  select.append(sep, new Option('➕ Load System Fonts...', LOAD_SYSTEM_FONTS));
}

function ensureFontOption(select, value) {
  if (!value || [...select.options].some((o) => o.value === value)) return;
  const entry = select.querySelector(`option[value="${LOAD_SYSTEM_FONTS}"]`);
  const sep = select.querySelector('option.font-sep');
  select.insertBefore(new Option(fontLabel(value), value), sep ?? entry ?? null);
}

function setFontValue(select, value) {
  ensureFontOption(select, value);
  select.value = value;
}

// Chooses the system-font entry of a font list: asks for the families once,
// replaces the entry (and the separator above it) in every font list with one
// entry per family, names escaped for CSS. Resolves true on success.
export async function loadSystemFonts(select) {
  const selects = [...document.querySelectorAll('select.font-list')];
  const entries = selects.map((s) => s.querySelector(`option[value="${LOAD_SYSTEM_FONTS}"]`)).filter(Boolean);
  for (const e of entries) e.textContent = '⏳ Loading...';
  const first = !systemFonts;
  systemFonts ??= api.invoke('get_system_fonts');
  try {
    const names = await systemFonts;
    if (!Array.isArray(names)) throw new Error('no font list');
    for (const s of selects) {
      s.querySelector(`option[value="${LOAD_SYSTEM_FONTS}"]`)?.remove();
      s.querySelector('option.font-sep')?.remove();
      for (const n of names) {
        if (typeof n !== 'string' || !n) continue;
        const v = cssFontFamily(n);
        if (![...s.options].some((o) => o.value === v)) s.append(new Option(n, v));
      }
    }
    if (first) window.alert(`${names.length} system fonts loaded.`);
    return true;
  } catch (err) {
    console.error('[table] system fonts:', err);
    systemFonts = null;
    for (const e of entries) e.textContent = '➕ Load System Fonts...';
    window.alert('Failed to load system fonts.');
    select.value = DEFAULT_FONT;
    return false;
  }
}

// ---------------------------------------------------------------- form

const NUM_FIELDS = [
  ['fs-title', 'fsTitle', 10, 72],
  ['fs-header', 'fsHeader', 8, 48],
  ['fs-data', 'fsData', 8, 48],
  ['auto-interval', 'autoInterval', 1, 120],
  ['shadow-blur', 'shadowBlur', 0, 12],
];
const CHECK_FIELDS = [
  ['use-custom', 'useCustomColors'], ['use-shadow', 'useTextShadow'], ['show-title', 'showTitle'], ['show-header', 'showHeader'],
  ['show-page-indicator', 'showPageIndicator'], ['auto-page', 'autoPage'], ['psd-use', 'usePsd'],
];
const VALUE_FIELDS = [
  ['col-accent', 'colAccent'], ['col-bg', 'colBg'], ['bg-mode', 'bgMode'], ['col-bg2', 'colBg2'], ['col-text', 'colText'],
  ['text-mode', 'textMode'], ['col-text2', 'colText2'], ['col-shadow', 'colShadow'], ['anim-select', 'animation'],
];

function renderForm() {
  const t = st.cur;
  $('theme-group').value = t.themeGroup;
  renderVariants();
  for (const [id, key] of NUM_FIELDS) $(id).value = String(t[key]);
  for (const [id, key] of CHECK_FIELDS) $(id).checked = !!t[key];
  for (const [id, key] of VALUE_FIELDS) $(id).value = t[key];
  $('shadow-blur-val').textContent = `${t.shadowBlur}px`;
  $('rows-per-page').value = String(t.rowsPerPage);
  setFontValue($('font-select'), t.font);
  renderBoxFields();
  renderLocks();
  renderPsdList();
}

function renderBoxFields() {
  const b = boxOf(st.cur, st.editOutput);
  $('pos-x').value = String(b.x);
  $('pos-y').value = String(b.y);
  $('pos-w').value = String(b.w);
  $('pos-h').value = String(b.h);
}

function setDisabled(ids, off) {
  for (const id of ids) {
    const el = $(id);
    el.disabled = off;
    el.classList.toggle('is-disabled', off);
  }
}

function renderLocks() {
  const tpl = templateInUse();
  const usePsd = !!tpl;
  const styled = styledTemplate(tpl);
  const custom = !!st.cur.useCustomColors;
  setDisabled(['theme-group', 'show-title', 'show-header', 'show-page-indicator', 'auto-page', 'auto-interval', 'fs-title', 'fs-header', 'rows-per-page'], usePsd);
  for (const b of document.querySelectorAll('#theme-variants button')) b.disabled = usePsd;
  setDisabled(['font-select', 'fs-data', 'use-custom'], styled);
  const colourOff = !custom || styled;
  setDisabled(['col-text', 'text-mode', 'col-text2', 'use-shadow', 'col-shadow', 'shadow-blur'], colourOff);
  setDisabled(['col-accent', 'col-bg', 'bg-mode', 'col-bg2'], colourOff || usePsd);
  $('color-controls').classList.toggle('dimmed', colourOff);
  $('psd-note').hidden = !styled;
  $('page-controls').hidden = usePsd;
}

function renderVariants() {
  const host = $('theme-variants');
  const group = THEME_GROUPS.find(([g]) => g === st.cur.themeGroup) ?? THEME_GROUPS[0];
  host.replaceChildren();
  group[1].forEach((name, i) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'variant' + (st.cur.themeVariant === i + 1 ? ' active' : '');
    b.textContent = name;
    b.dataset.variant = String(i + 1);
    b.addEventListener('click', () => {
      st.cur.themeVariant = i + 1;
      renderVariants();
      changed();
    });
    host.append(b);
  });
}

function renderPsdList() {
  const host = $('psd-list');
  host.replaceChildren();
  for (const tpl of st.psdTemplates) {
    const item = document.createElement('div');
    item.className = 'psd-item' + (tpl.template_id === st.cur.psdTemplateId ? ' selected' : '');
    const img = document.createElement('img');
    img.alt = '';
    const src = tpl.background_path ? env.fileUrl(tpl.background_path) : '';
    if (src) img.src = src;
    const text = document.createElement('div');
    const name = document.createElement('div');
    name.textContent = tpl.source_name;
    const meta = document.createElement('div');
    meta.className = 'meta';
    meta.textContent = `${tpl.canvas_width} × ${tpl.canvas_height} · ${(tpl.cell_layers ?? []).length} layer(s)`;
    text.append(name, meta);
    item.append(img, text);
    item.addEventListener('click', () => chooseTemplate(tpl.template_id));
    host.append(item);
  }
  const sel = templateById(st.cur.psdTemplateId);
  $('psd-hint').textContent = !st.psdTemplates.length
    ? 'No PSD templates imported yet.'
    : sel ? `${sel.canvas_width} × ${sel.canvas_height} / ${(sel.cell_layers ?? []).length} linked layer(s)` : '';
}

function renderSheetTabs() {
  const host = $('sheet-tabs');
  host.replaceChildren();
  (st.workbook?.sheets ?? []).forEach((s, i) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'sheet-tab';
    if (i === st.sheetIdx) b.classList.add('current');
    if (st.together.has(i)) b.classList.add('together');
    if (st.saved.has(i)) b.classList.add('saved');
    b.textContent = s.sheet_name;
    b.addEventListener('click', (e) => (e.shiftKey ? toggleTogether(i) : selectSheet(i)));
    host.append(b);
  });
}

function renderShowButtons() {
  for (const id of ['btn-show', 'btn-show-footer']) {
    const b = $(id);
    b.disabled = !st.workbook;
    b.textContent = st.onAir ? 'Hide' : 'Show';
    b.classList.toggle('on-air', st.onAir);
  }
}

function renderAll() {
  renderForm();
  renderSheetTabs();
  renderPageLabel();
  renderShowButtons();
  schedulePreview();
}

// A change of the current settings: redraw, store, and follow on air.
function changed() {
  schedulePreview();
  scheduleStyleCheck();
}

function clampInt(v, lo, hi) {
  const n = Math.round(Number(v));
  return Number.isFinite(n) ? Math.min(hi, Math.max(lo, n)) : null;
}

function wireForm() {
  const groupSel = $('theme-group');
  for (const [g] of THEME_GROUPS) groupSel.append(new Option(g.toUpperCase(), g));
  groupSel.addEventListener('change', () => {
    st.cur.themeGroup = groupSel.value;
    st.cur.themeVariant = 1;
    renderVariants();
    changed();
  });
  for (const [v, label] of ANIMATIONS) $('anim-select').append(new Option(label, v));
  for (const [id, key, lo, hi] of NUM_FIELDS) {
    $(id).addEventListener('input', () => {
      const n = clampInt($(id).value, lo, hi);
      if (n === null) return;
      st.cur[key] = n;
      if (key === 'shadowBlur') $('shadow-blur-val').textContent = `${n}px`;
      changed();
    });
  }
  for (const [id, key] of CHECK_FIELDS) {
    $(id).addEventListener('change', () => {
      st.cur[key] = $(id).checked;
      if (key === 'usePsd') {
        const tpl = templateInUse();
        if (tpl) selectTemplateBox(tpl);
        renderForm();
      } else renderLocks();
      changed();
    });
  }
  for (const [id, key] of VALUE_FIELDS) {
    $(id).addEventListener('input', () => {
      st.cur[key] = $(id).value;
      changed();
    });
  }
  $('rows-per-page').addEventListener('change', () => {
    st.cur.rowsPerPage = rowsPerPageOf($('rows-per-page').value);
    cutAll();
    changed();
  });
  const fontSel = $('font-select');
  fontSel.classList.add('font-list');
  fillFontSelect(fontSel);
  fontSel.addEventListener('change', async () => {
    if (fontSel.value === LOAD_SYSTEM_FONTS) {
      const before = st.cur.font;
      const ok = await loadSystemFonts(fontSel);
      if (ok) setFontValue(fontSel, before);
      else st.cur.font = DEFAULT_FONT;
    } else st.cur.font = fontSel.value;
    changed();
  });
  const boxField = (id, key) => $(id).addEventListener('input', () => {
    const n = Number.parseInt($(id).value, 10);
    if (!Number.isFinite(n)) return;
    const b = boxOf(st.cur, st.editOutput);
    b[key] = key === 'w' ? Math.max(100, n) : key === 'h' ? Math.max(60, n) : n;
    const tpl = templateInUse();
    if (tpl && (key === 'w' || key === 'h')) {
      const ratio = tpl.canvas_width / tpl.canvas_height;
      const other = fitRatio(b[key], ratio, key);
      if (other !== null) b[key === 'w' ? 'h' : 'w'] = other;
      $(key === 'w' ? 'pos-h' : 'pos-w').value = String(b[key === 'w' ? 'h' : 'w']);
    }
    setBox(st.cur, st.editOutput, b);
    changed();
  });
  boxField('pos-x', 'x');
  boxField('pos-y', 'y');
  boxField('pos-w', 'w');
  boxField('pos-h', 'h');
}

// ---------------------------------------------------------------- output switch

function setEditOutput(n) {
  st.editOutput = n;
  $('win-out-1').classList.toggle('active', n === 1);
  $('win-out-2').classList.toggle('active', n === 2);
  if (n === 2 && !st.cur.o2) setBox(st.cur, 2, boxOf(st.cur, 1));
  renderBoxFields();
  textTab?.outputChanged();
  changed();
}

// ---------------------------------------------------------------- preview

function schedulePreview() {
  clearTimeout(previewTimer);
  previewTimer = setTimeout(drawPreview, PREVIEW_DELAY_MS);
}

function drawPreview() {
  previewTimer = 0;
  const ghosts = $('pv-ghosts');
  ghosts.replaceChildren();
  for (const i of st.together) {
    if (i === st.sheetIdx || !st.workbook) continue;
    const stored = st.tabSettings[i] ?? st.cur;
    const b = layerBox(showEntrySettings(stored, {}), st.editOutput);
    const g = document.createElement('div');
    g.className = 'pv-ghost';
    g.textContent = st.workbook.sheets[i]?.sheet_name ?? '';
    Object.assign(g.style, { left: `${b.x}px`, top: `${b.y}px`, width: `${b.w}px`, height: `${b.h}px` });
    ghosts.append(g);
  }
  const box = boxOf(st.cur, st.editOutput);
  const layer = $('pv-table');
  if (st.workbook) {
    const sheets = sheetsForSend();
    placeLayer(layer, box);
    const drawn = drawLayer(layer, {
      width: box.w,
      sheet: sheets[st.sheetIdx],
      pageIdx: st.pageOf.get(st.sheetIdx) ?? 0,
      settings: settingsFields(st.cur, ctxFor(st.sheetIdx, st.cur)),
      entry: false,
      env,
    });
    if (!drawn) layer.replaceChildren();
  } else layer.replaceChildren();
  placeFrame(box);
  textTab?.drawPreview($('pv-text-layer'));
  storeState();
}

function placeFrame(box) {
  const f = $('pv-frame');
  Object.assign(f.style, { left: `${box.x}px`, top: `${box.y}px`, width: `${box.w}px`, height: `${box.h}px` });
  f.classList.toggle('hidden', st.tab !== 'table');
  $('pv-coords').textContent = `X: ${Math.round(box.x)}  Y: ${Math.round(box.y)}  W: ${Math.round(box.w)}  H: ${Math.round(box.h)}`;
}

function wirePreviewDrag() {
  const frame = $('pv-frame');
  let drag = null;
  frame.addEventListener('pointerdown', (e) => {
    if (st.tab !== 'table' || e.button !== 0) return;
    const handle = e.target.closest('.pv-handle')?.dataset.h ?? null;
    drag = { handle, x: e.clientX, y: e.clientY, box: boxOf(st.cur, st.editOutput) };
    frame.setPointerCapture(e.pointerId);
    e.preventDefault();
  });
  frame.addEventListener('pointermove', (e) => {
    if (!drag) return;
    const dx = e.clientX - drag.x;
    const dy = e.clientY - drag.y;
    let b;
    if (drag.handle) {
      const tpl = templateInUse();
      b = resizeBox(drag.box, drag.handle, dx, dy, { shift: e.shiftKey, ratio: tpl ? tpl.canvas_width / tpl.canvas_height : null, scale: PREVIEW_SCALE });
    } else b = moveBox(drag.box, dx, dy, { shift: e.shiftKey, scale: PREVIEW_SCALE });
    setBox(st.cur, st.editOutput, b);
    renderBoxFields();
    placeLayer($('pv-table'), b);
    placeFrame(b);
    changed();
  });
  const end = () => {
    drag = null;
  };
  frame.addEventListener('pointerup', end);
  frame.addEventListener('pointercancel', end);
}

// ---------------------------------------------------------------- tabs of the page

function setTab(tab) {
  st.tab = tab;
  $('tab-table').classList.toggle('active', tab === 'table');
  $('tab-text').classList.toggle('active', tab === 'text');
  $('panel-table').hidden = tab !== 'table';
  $('panel-text').hidden = tab !== 'text';
  $('pv-text-layer').classList.toggle('interactive', tab === 'text');
  $('pv-hint').textContent = tab === 'table'
    ? 'Drag the table to move it, the handles to size it; Shift keeps one direction (or the ratio on a corner).'
    : 'Click to place the selected text; drag texts to move them; ⌘/Ctrl+click selects several.';
  schedulePreview();
}

// ---------------------------------------------------------------- shortcuts

const ACTION_BUTTONS = {
  show: 'btn-show', hide: 'btn-show', prev_page: 'btn-prev', next_page: 'btn-next',
  show2: 'btn-show2', hide2: 'btn-hide2', prev_page2: 'tt-prev-page', next_page2: 'tt-next-page',
};

const press = (id) => {
  const b = $(id);
  if (b && !b.disabled) b.click();
};

function wireShortcuts() {
  startKeyActions({
    category: 'table',
    actions: {
      show: () => {
        if (st.workbook) show(true);
      },
      hide: () => {
        if (st.onAir) hide();
      },
      prev_page: () => press('btn-prev'),
      next_page: () => press('btn-next'),
      show2: () => press('btn-show2'),
      hide2: () => press('btn-hide2'),
      prev_page2: () => press('tt-prev-page'),
      next_page2: () => press('tt-next-page'),
    },
  });
  let ring = null;
  openChannel(SHORTCUTS_CHANNEL, {
    onMessage: (m) => {
      if (!m || m.type !== 'sc-highlight' || m.ctrl !== 'table') return;
      ring?.remove();
      ring = null;
      const el = $(ACTION_BUTTONS[m.action]);
      if (!m.show || !el) return;
      el.scrollIntoView({ block: 'nearest', behavior: 'smooth' });
      const r = el.getBoundingClientRect();
      ring = document.createElement('div');
      ring.className = 'sc-highlight-ring';
      Object.assign(ring.style, { left: `${r.left - 5}px`, top: `${r.top - 5}px`, width: `${r.width + 10}px`, height: `${r.height + 10}px` });
      document.body.append(ring);
    },
  });
}

// ---------------------------------------------------------------- start-up

function wire() {
  wireForm();
  $('btn-show').addEventListener('click', toggleShow);
  $('btn-show-footer').addEventListener('click', toggleShow);
  $('btn-update-style').addEventListener('click', updateStyleNow);
  $('btn-prev').addEventListener('click', () => stepPage(-1));
  $('btn-next').addEventListener('click', () => stepPage(1));
  $('btn-save-tab').addEventListener('click', saveToTab);
  $('btn-load').addEventListener('click', loadFile);
  $('btn-reload').addEventListener('click', reload);
  $('btn-gs-load').addEventListener('click', loadGoogle);
  $('btn-gs-reload').addEventListener('click', reload);
  $('btn-reload-unified').addEventListener('click', reload);
  $('btn-open-sheet').addEventListener('click', openSheet);
  $('btn-psd-import').addEventListener('click', importPsd);
  $('btn-psd-reload').addEventListener('click', reloadPsd);
  $('btn-psd-delete').addEventListener('click', deletePsd);
  for (const r of document.querySelectorAll('input[name="tt-source"]')) {
    r.addEventListener('change', () => {
      if (!r.checked) return;
      st.source = r.value;
      renderSource();
      enableLoaded();
    });
  }
  $('win-out-1').addEventListener('click', () => setEditOutput(1));
  $('win-out-2').addEventListener('click', () => setEditOutput(2));
  $('tab-table').addEventListener('click', () => setTab('table'));
  $('tab-text').addEventListener('click', () => setTab('text'));
  wirePreviewDrag();
  wireShortcuts();
  api.listen('zvx-loaded', () => location.reload()).catch(() => {});
}

function renderSource() {
  $('src-excel').checked = st.source === 'excel';
  $('src-gsheets').checked = st.source === 'gsheets';
  $('excel-row').hidden = st.source !== 'excel';
  $('gs-row').hidden = st.source !== 'gsheets';
}

function start() {
  // The stored state is read before the first redraw, which stores again.
  const stored = readStoredState();
  if (stored && stored.v === 2) {
    st.source = stored.source === 'gsheets' ? 'gsheets' : 'excel';
    st.filePath = typeof stored.filePath === 'string' ? stored.filePath : '';
    st.gsUrl = typeof stored.gsUrl === 'string' ? stored.gsUrl : '';
    if (stored.tabSettings && typeof stored.tabSettings === 'object') st.tabSettings = clone(stored.tabSettings);
    if (Array.isArray(stored.psdTemplates)) st.psdTemplates = stored.psdTemplates.filter((t) => t && typeof t === 'object' && t.template_id);
    if (st.source === 'gsheets') $('gs-url').value = st.gsUrl || st.filePath;
  }
  wire();
  textTab = createTextTab({
    getOutput: () => st.editOutput,
    isShown: () => st.tab === 'text',
    redraw: schedulePreview,
    fonts: { fill: fillFontSelect, load: loadSystemFonts, set: setFontValue },
  });
  renderSource();
  enableLoaded();
  setTab('table');
  renderAll();
  restore(stored);
  window.__tableController = { st, showMessage, updateStyleMessage };
}

start();
