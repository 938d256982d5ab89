// What the controller pages do alike around their own game: dialogs, the
// way back to the launcher, the tool windows and the application menu, the
// project file, the keyboard and the shortcut channel with its highlight
// ring, logos, the window's place, and the roster source (a shared Google
// Sheet or a workbook). Each sport keeps its own rules, texts and controls;
// the baseball and football folders share code only through here.
//
// Exports (stable):
//   confirmDialog(message, title), alertDialog(message, title)   (shared/dialogs.js)
//   backToLauncher({ beforeLeave, open, tellBusy, askBack })
//   LAUNCHER_WINDOW                                   the launcher's `open_new_window` arguments
//   openWindow(w) -> Promise                          `open_new_window` with w's label, url, title, width, height
//   toolWindows(table) -> { open(id), probe(id) }     windows by id; a probed tool whose page is missing stays shut
//   placeReceiver()                                   the receiver on its recommended display
//   menuHandler(menu) -> onMenu(id)                   runs menu[id], failures logged
//   commonMenu({ save, load, back }) -> the menu entries every sport controller answers alike
//   listenShellEvents({ onMenu, onOutputReady, onLayoutEditor })
//   saveProject({ rules, flush }), loadProject({ rules, stop, alert })   the project file (`zvx`)
//   isTyping(target, { colour }) -> true when a key belongs to a text field or a selector
//   hideApp()
//   actionOfKey(event, keyMap) -> the action of the first name of the press the map knows, or null
//   keyMapOf(map, sport, known) -> key name -> action of one category (unknown actions left out with `known`)
//   storedKeyMap(sport) -> Promise<{ [sport]: action -> key } | null>  the stored map with the default keys
//   openShortcuts({ sport, keyMap, run, highlight, setKeyMap, early }) -> the "zemlox_shortcuts" channel
//   earlyPresses() -> { run(fn), waiting, ready() }   presses held while the page restores its game
//   takeEarlyKeys() -> the key presses made before the page's script started (shared/early-keys.js)
//   highlightRing({ ring, controlOf, showTab, smooth }) -> show(action, on)
//   languageChange(message) -> the language of a "language-change" message, or null
//   settingsLanguage() -> Promise<the settings' language, or null>
//   applyHelpLanguage(code)                          the help texts in that language
//   restoreWindowBounds(bounds), windowBounds()
//   loadLogo(file) -> Promise<PNG data URL, at most 400 x 400>
//   colourButtons(host, colours, className, pick(colour))
//   showSourceMode(mode) -> 'google' | 'local'; showWorkbookName(path); workbookMissingText(path, atStartup)
//   openRosterSource({ local, path, sheetField, sheetUrl, missingSheetText, alert })

import * as api from './api.js';
import { openChannel, parsePayload, SHORTCUTS_CHANNEL } from './channels.js';
import { alertDialog, confirmDialog } from './dialogs.js';
import { LOCAL_SETTINGS_KEYS, ProjectError } from './project-file.js';
import { SHORTCUTS_STATE_KEY, withDefaultKeys } from './shortcut-map.js';
import { keyNames, normalizeKey } from '../shortcut-keys.js';

const $ = (id) => document.getElementById(id);

// ---------------------------------------------------------------- dialogs

export { alertDialog, confirmDialog };

const BUSY_TEXT = 'Streaming, recording, or another live output is still active.\nPlease stop it before returning to the launcher.';

async function tellBusyDialog() {
  const d = api.dialog();
  if (d) await d.message(BUSY_TEXT, { title: 'Cannot Return to Launcher', kind: 'error' }).catch(() => {});
  else window.alert(BUSY_TEXT);
}

async function askBackDialog() {
  const d = api.dialog();
  if (!d) return window.confirm('Return to Launcher?');
  return d.ask('Return to Launcher?', { title: 'Back to Launcher', kind: 'warning', okLabel: 'Back', cancelLabel: 'Cancel' }).catch(() => false);
}

// Back to the launcher: refused while a live output runs; otherwise, once
// the operator agrees, the page's pending save goes out, the launcher opens
// and the sport's windows close.
export async function backToLauncher({ beforeLeave = () => {}, open = () => openWindow(LAUNCHER_WINDOW), tellBusy = tellBusyDialog, askBack = askBackDialog } = {}) {
  let active = false;
  try {
    active = !!(await api.invoke('is_any_output_active'));
  } catch {
    active = false;
  }
  if (active) {
    await tellBusy();
    return;
  }
  if (!(await askBack())) return;
  await beforeLeave();
  await open();
  await api.invoke('close_all_sport_windows').catch((e) => console.error('[Menu] close failed:', e));
}

// ---------------------------------------------------------------- windows and menu

export const LAUNCHER_WINDOW = Object.freeze({ label: 'main', url: 'launcher.html', title: 'ZemLox', width: 1200, height: 600 });

export function openWindow({ label, url, title, width, height }) {
  return api.invoke('open_new_window', { label, url, title, width, height }).catch((e) => console.error('[Menu] open failed:', e));
}

// The servers answer a page they do not have with "not found" or with the
// start page; either way the tool is missing, and its button (`button`)
// is disabled instead of opening an error page. A failed probe leaves it on.
export function toolWindows(table) {
  const missing = new Set();
  let startPage = null;
  return {
    open(id) {
      const w = table[id];
      if (missing.has(id)) {
        console.warn(`[Menu] ${w.title}: not available in this build`);
        return Promise.resolve();
      }
      return openWindow(w);
    },
    async probe(id) {
      const w = table[id];
      // window addresses are relative to the page root (a leading "../" dropped)
      const url = new URL(`/${w.url.replace(/^(\.\.\/)+/, '')}`, location.href);
      try {
        startPage ??= fetch(new URL('/', location.href), { cache: 'no-store' }).then((r) => (r.ok ? r.text() : ''));
        const r = await fetch(url, { cache: 'no-store' });
        if (r.status !== 404 && !(r.ok && (await r.text()) === (await startPage))) return;
        missing.add(id);
        const b = w.button ? $(w.button) : null;
        if (!b) return;
        b.disabled = true;
        b.classList.add('unavailable');
        b.title = `${w.title}: not available in this build`;
      } catch {
        // unknown: keep it
      }
    },
  };
}

export async function placeReceiver() {
  try {
    const index = await api.invoke('get_recommended_receiver_monitor_index');
    await api.invoke('move_receiver_to_monitor', { monitorIndex: index });
  } catch (e) {
    console.warn('[AutoSetup] Monitor setup failed:', e);
  }
}

export function menuHandler(menu) {
  return (id) => {
    const fn = menu[id];
    if (fn) Promise.resolve().then(fn).catch((e) => console.error(`[Menu] ${id} failed:`, e));
  };
}

export function commonMenu({ save, load, back }) {
  return {
    open_ctrl: () => api.invoke('focus_controller').catch(() => window.focus()),
    open_rec: placeReceiver,
    reset_pos: () => api.invoke('reset_window_positions').catch((e) => console.error('[Menu] reset failed:', e)),
    zvx_save: save,
    zvx_load: load,
    back_launcher: back,
  };
}

// The layout editor names its graphic as {key} (or the JSON text of it).
function editorKey(p) {
  const v = parsePayload(p);
  return v && typeof v === 'object' ? v.key : v;
}

// The shell events a sport controller answers: the menu, a second output
// that wants the state (after 400 ms) and the layout editor's requests.
export function listenShellEvents({ onMenu, onOutputReady, onLayoutEditor }) {
  api.listen('menu-action', (e) => onMenu(typeof e.payload === 'string' ? e.payload : String(e.payload))).catch(() => {});
  api.listen('output_ready', () => setTimeout(onOutputReady, 400)).catch(() => {});
  api.listen('layout-editor-show-request', (e) => onLayoutEditor(true, editorKey(e.payload))).catch(() => {});
  api.listen('layout-editor-hide-request', (e) => onLayoutEditor(false, editorKey(e.payload))).catch(() => {});
}

// ---------------------------------------------------------------- project file

function showZvxModal() {
  return new Promise((resolve) => {
    const modal = $('zvx-modal');
    // every save starts from the safe choices: the stream key stays out unless ticked this time
    $('zvx-logos').checked = true;
    $('zvx-photos').checked = true;
    $('zvx-key').checked = false;
    modal.classList.remove('hidden');
    const done = (value) => {
      modal.classList.add('hidden');
      modal.onclick = null;
      $('zvx-cancel').onclick = null;
      $('zvx-save').onclick = null;
      resolve(value);
    };
    modal.onclick = (e) => { if (e.target === modal) done(null); };
    $('zvx-cancel').onclick = () => done(null);
    $('zvx-save').onclick = () => done({
      includeLogos: $('zvx-logos').checked,
      includePhotos: $('zvx-photos').checked,
      includeStreamKey: $('zvx-key').checked,
    });
  });
}

// `rules`: the sport's project rules (shared/project-file.js); `flush`
// writes the page's pending save first.
export async function saveProject({ rules, flush }) {
  api.invoke('focus_controller').catch(() => {});
  const opts = await showZvxModal();
  if (!opts) return;
  try {
    await flush();
    const stored = {};
    for (const key of Object.values(rules.PROJECT_STATE_KEYS)) {
      stored[key] = await api.invoke('load_app_state', { sport: key }).catch(() => null);
    }
    const local = {};
    for (const key of ['zemlox_text_slots_v1', 'tt_telop_state', ...LOCAL_SETTINGS_KEYS]) local[key] = localStorage.getItem(key);
    await api.invoke('save_zvx_dialog', { data: rules.buildProject(stored, local, opts) });
  } catch (e) {
    console.error('[Project] Save failed:', e);
  }
}

// A loaded project replaces the stored state and reloads the page; `stop`
// ends the page's own saving first, so that no save of the old state follows.
export async function loadProject({ rules, stop, alert }) {
  let text;
  try {
    text = await api.invoke('load_zvx_dialog');
  } catch (e) {
    console.error('[Project] Load failed:', e);
    return;
  }
  if (text === null || text === undefined) return;
  const storedIo = await api.invoke('load_app_state', { sport: 'io_settings' }).catch(() => null);
  let plan;
  try {
    plan = rules.planProjectLoad(String(text), typeof storedIo === 'string' ? storedIo : null);
  } catch (e) {
    if (e instanceof ProjectError && /^This project is for /.test(e.message)) {
      await api.invoke('focus_controller').catch(() => {});
      await alert(e.message);
    } else {
      console.error('[Project] Load failed:', e);
    }
    return;
  }
  stop();
  for (const w of plan.stateWrites) {
    try {
      await api.invoke('save_app_state', { sport: w.key, data: w.text });
    } catch (e) {
      console.error(`[Project] Could not store ${w.key}:`, e);
    }
  }
  for (const l of plan.localWrites) {
    try {
      localStorage.setItem(l.key, l.value);
    } catch (e) {
      console.error(`[Project] Could not store ${l.key}:`, e);
    }
  }
  await api.invoke('emit_event', { event: 'zvx-loaded', payload: '{}' }).catch(() => {});
  location.reload();
}

// ---------------------------------------------------------------- keys and shortcuts

const TEXT_INPUT_TYPES = new Set(['', 'text', 'number', 'search', 'email', 'url', 'tel', 'password']);

// `colour`: a colour field counts as a text field too.
export function isTyping(t, { colour = false } = {}) {
  if (!t || !t.tagName) return false;
  if (t.isContentEditable || t.tagName === 'TEXTAREA' || t.tagName === 'SELECT') return true;
  if (t.tagName !== 'INPUT') return false;
  const type = (t.getAttribute('type') || '').toLowerCase();
  return TEXT_INPUT_TYPES.has(type) || (colour && type === 'color');
}

export function hideApp() {
  api.invoke('hide_app').catch(() => {});
}

function actionOfNames(keyMap, names) {
  for (const name of names) {
    const action = keyMap[normalizeKey(name)];
    if (action) return action;
  }
  return null;
}

export const actionOfKey = (event, keyMap) => actionOfNames(keyMap, keyNames(event));

export function keyMapOf(map, sport, known = null) {
  const out = {};
  const category = map && typeof map === 'object' ? map[sport] : null;
  if (!category || typeof category !== 'object') return out;
  for (const [action, key] of Object.entries(category)) {
    if (typeof key === 'string' && key && (!known || known(action))) out[normalizeKey(key)] = action;
  }
  return out;
}

// Nothing stored yet (the shortcut editor writes the map only once it has
// been shown): the default keys act all the same.
export async function storedKeyMap(sport) {
  try {
    const text = await api.invoke('load_app_state', { sport: SHORTCUTS_STATE_KEY });
    const stored = typeof text === 'string' && text ? JSON.parse(text) : null;
    return { [sport]: withDefaultKeys(stored, sport) };
  } catch {
    return null; // no configurable shortcut
  }
}

// The shortcut editor's channel: "sc-highlight" of this sport shows the
// ring over an action's control, "sc-relay-key" runs the action of the
// first key name the map knows, "sc-mode-query" is answered with the sport,
// and any other message without a type of its own is a new key map.
// A page restoring its saved game (state, fields, key map) would write over
// a press acted on meanwhile, and does not know its keys yet: presses that
// come then are held, in order, and act once `ready()` is called; after
// that `run` acts at once. A held press that fails is logged; the rest go on.
export function earlyPresses() {
  let held = [];
  const act = (fn) => {
    try {
      Promise.resolve(fn()).catch((e) => console.error('[Keys] a press made during start-up failed:', e));
    } catch (e) {
      console.error('[Keys] a press made during start-up failed:', e);
    }
  };
  return {
    run(fn) {
      if (held) held.push(fn);
      else fn();
    },
    get waiting() {
      return held !== null;
    },
    ready() {
      const list = held ?? [];
      held = null;
      for (const fn of list) act(fn);
    },
  };
}

// The keydown events that shared/early-keys.js kept before the page's own
// script started (none where the page does not load it); from now on the
// page's own handler takes them.
export function takeEarlyKeys() {
  return typeof window.__takeEarlyKeys === 'function' ? window.__takeEarlyKeys() : [];
}

// `early` (earlyPresses()): a relayed key that comes while the page starts
// is looked up in the key map and acted on once the page is ready.
export function openShortcuts({ sport, keyMap, run, highlight, setKeyMap, early }) {
  let channel = null;
  const onMessage = (m) => {
    if (!m || typeof m !== 'object' || Array.isArray(m)) return;
    switch (m.type) {
      case 'sc-highlight':
        if (m.ctrl === sport) highlight(m.action, !!m.show);
        return;
      case 'sc-relay-key': {
        const names = Array.isArray(m.keyStrs) ? m.keyStrs : typeof m.keyStr === 'string' ? [m.keyStr] : [];
        const press = () => {
          const action = actionOfNames(keyMap(), names);
          if (action) run(action);
        };
        if (early) early.run(press);
        else press();
        return;
      }
      case 'sc-mode-query':
        channel.post({ type: 'sc-mode', sport });
        return;
      default:
        if (typeof m.type === 'string') return;
        setKeyMap(m);
    }
  };
  channel = openChannel(SHORTCUTS_CHANNEL, { onMessage });
  // Keys relayed before the page's script started (shared/early-keys.js).
  if (early && typeof window.__takeEarlyRelays === 'function') for (const m of window.__takeEarlyRelays()) onMessage(m);
  return channel;
}

// The ring (element id `ring`) 5 px around an action's control, kept in
// place while the page scrolls or resizes; the control's tab is shown first.
export function highlightRing({ ring, controlOf, showTab, smooth = false }) {
  let target = null;
  const place = () => {
    if (!target) return;
    const r = target.getBoundingClientRect();
    Object.assign($(ring).style, { left: `${r.left - 5}px`, top: `${r.top - 5}px`, width: `${r.width + 10}px`, height: `${r.height + 10}px` });
  };
  window.addEventListener('scroll', place, true);
  window.addEventListener('resize', place);
  return (action, on) => {
    target = null;
    $(ring).classList.add('hidden');
    if (!on) return;
    const control = controlOf(action);
    if (!control) return;
    const tab = control.closest('.tab-page');
    if (tab && !tab.classList.contains('active')) showTab(tab.id);
    control.scrollIntoView(smooth ? { block: 'nearest', behavior: 'smooth' } : { block: 'nearest' });
    target = control;
    $(ring).classList.remove('hidden');
    place();
  };
}

// ---------------------------------------------------------------- language

export function languageChange(m) {
  return m && typeof m === 'object' && m.type === 'language-change' && typeof m.lang === 'string' ? m.lang : null;
}

// The help texts (lang-help.js), when the page loaded them.
export function applyHelpLanguage(code) {
  if (typeof window.__applyHelpLang !== 'function') return;
  try {
    window.__applyHelpLang(code);
  } catch {
    // help texts are optional
  }
}

export async function settingsLanguage() {
  try {
    const io = JSON.parse(await api.invoke('load_app_state', { sport: 'io_settings' }));
    if (io && typeof io.language === 'string' && io.language) return io.language;
  } catch {
    // none stored
  }
  return null;
}

// ---------------------------------------------------------------- the window

// Puts the window back where it was saved, when the values are usable.
export function restoreWindowBounds(b) {
  if (!b || typeof b !== 'object') return;
  const ok = (v) => Number.isFinite(v) && Math.abs(v) < 100000;
  try {
    if (ok(b.width) && ok(b.height) && b.width >= 200 && b.height >= 200) window.resizeTo(Math.round(b.width), Math.round(b.height));
    if (ok(b.x) && ok(b.y)) window.moveTo(Math.round(b.x), Math.round(b.y));
  } catch {
    // the window manager decides
  }
}

export function windowBounds() {
  return { x: window.screenX, y: window.screenY, width: window.outerWidth, height: window.outerHeight };
}

// ---------------------------------------------------------------- team controls

// The picture drawn at the largest size that fits 400 x 400 without
// enlarging, smoothed, as a PNG data URL.
export function loadLogo(file) {
  return new Promise((resolve, reject) => {
    const url = URL.createObjectURL(file);
    const img = new Image();
    img.onload = () => {
      try {
        const scale = Math.min(1, 400 / img.naturalWidth, 400 / img.naturalHeight);
        const canvas = document.createElement('canvas');
        canvas.width = Math.max(1, Math.round(img.naturalWidth * scale));
        canvas.height = Math.max(1, Math.round(img.naturalHeight * scale));
        const ctx = canvas.getContext('2d');
        ctx.imageSmoothingEnabled = true;
        ctx.imageSmoothingQuality = 'high';
        ctx.drawImage(img, 0, 0, canvas.width, canvas.height);
        resolve(canvas.toDataURL('image/png'));
      } catch (e) {
        reject(e);
      } finally {
        URL.revokeObjectURL(url);
      }
    };
    img.onerror = () => {
      URL.revokeObjectURL(url);
      reject(new Error('not an image'));
    };
    img.src = url;
  });
}

export function colourButtons(host, colours, className, pick) {
  for (const c of colours) {
    const b = document.createElement('button');
    b.className = className;
    b.title = c;
    b.style.background = c;
    b.addEventListener('click', () => pick(c));
    host.append(b);
  }
}

// ---------------------------------------------------------------- roster source

// The source switch (radios `src-google` and `src-local`, boxes
// `src-google-box` and `src-local-box`).
export function showSourceMode(mode) {
  const m = mode === 'local' ? 'local' : 'google';
  $('src-google').checked = m === 'google';
  $('src-local').checked = m === 'local';
  $('src-google-box').classList.toggle('hidden', m !== 'google');
  $('src-local-box').classList.toggle('hidden', m !== 'local');
  return m;
}

export function showWorkbookName(path) {
  $('excel-name').textContent = path ? String(path).split(/[\\/]/).pop() : 'No file selected';
}

export function workbookMissingText(path, atStartup) {
  const text = `Excel file not found:\n${path}\n\nIt may have been moved or deleted. Please select the file again.`;
  return atStartup ? `${text}\nThe data from your last session is still loaded.` : text;
}

// "Open Sheet": the workbook in its program, or the sheet in the browser
// (`sheetUrl` turns the field's text into the sheet's address).
export async function openRosterSource({ local, path, sheetField, sheetUrl, missingSheetText, alert }) {
  if (local) {
    if (!path) {
      await alert('No Excel file loaded.\nPlease load a file first.');
      return;
    }
    try {
      await api.invoke('open_path_external', { path });
    } catch (e) {
      await alert(`Could not open file: ${e}`);
    }
    return;
  }
  const v = String(sheetField ?? '').trim();
  if (!v) {
    await alert(missingSheetText);
    return;
  }
  try {
    await api.invoke('open_url_external', { url: sheetUrl(v) });
  } catch (e) {
    await alert(`Could not open URL: ${e}`);
  }
}
