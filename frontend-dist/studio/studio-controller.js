// Studio controller: opens the studio's tool windows (media controller, table
// overlay, sponsor display, output manager), answers the application menu,
// saves and loads studio projects and leads back to the launcher. Texts and
// project rules: studio-rules.js.
import { hasShell, invoke, listen } from '../shared/api.js';
import { GLOBAL_CONTROL, openChannel } from '../shared/channels.js';
import { LAUNCHER_WINDOW, backToLauncher as backToLauncherWith } from '../shared/controller-kit.js';
import {
  STUDIO_TEXTS, studioLang, TOOL_WINDOWS, DIALOG_TEXTS, buildStudioProject, readStudioProject, refusalText, mergeIoSettings, isAppleSystem, toolButtonLabel,
} from './studio-rules.js';

const $ = (id) => document.getElementById(id);
const BUTTONS = { open_media: 'btn-open-media', open_table_telop: 'btn-open-table', open_sponsor: 'btn-open-sponsor' };
const missing = new Set();

function applyLang(code) {
  const t = STUDIO_TEXTS[studioLang(code)];
  $('studio-title').textContent = t.title;
  $('btn-back').textContent = t.back;
}

// A tool whose page this build does not carry keeps a disabled button; the
// servers answer a missing page with "not found" or with the start page.
async function probeTools() {
  let startPage = null;
  for (const [id, button] of Object.entries(BUTTONS)) {
    try {
      const r = await fetch(new URL(TOOL_WINDOWS[id].url, location.href), { cache: 'no-store' });
      let gone = r.status === 404;
      if (!gone && r.ok) {
        startPage ??= await fetch(new URL('/', location.href), { cache: 'no-store' }).then((x) => (x.ok ? x.text() : ''));
        gone = (await r.text()) === startPage;
      }
      if (gone) {
        missing.add(id);
        $(button).disabled = true;
        $(button).title = `${TOOL_WINDOWS[id].title}: not available in this build`;
      }
    } catch {
      // unknown: the button stays
    }
  }
}

function openTool(id) {
  if (missing.has(id)) return Promise.resolve();
  const w = TOOL_WINDOWS[id];
  return invoke('open_new_window', { label: w.label, url: w.url, title: w.title, width: w.width, height: w.height }).catch((err) =>
    console.error(`[Studio] open ${w.label} failed:`, err),
  );
}

// The studio asks through the main window's dialog.
function backToLauncher() {
  return backToLauncherWith({
    tellBusy: () => invoke('show_dialog_on_main', { message: DIALOG_TEXTS.busy, ok: DIALOG_TEXTS.ok }).catch((err) => console.error('[Studio] dialog failed:', err)),
    askBack: async () => {
      try {
        return !!(await invoke('show_dialog_on_main', { message: DIALOG_TEXTS.confirmBack, ok: DIALOG_TEXTS.ok, cancel: DIALOG_TEXTS.cancel }));
      } catch (err) {
        console.error('[Studio] dialog failed:', err);
        return false;
      }
    },
    open: () => invoke('open_new_window', LAUNCHER_WINDOW).catch((err) => console.error('[BackToLauncher] open_new_window failed:', err)),
  });
}

const stored = (key) => invoke('load_app_state', { sport: key }).catch(() => null);

async function projectSave() {
  try {
    const text = buildStudioProject({
      ioSettings: await stored('io_settings'),
      media: await stored('media'),
      sponsor: await stored('sponsor'),
      textSlots: localStorage.getItem('zemlox_text_slots_v1'),
      ttState: localStorage.getItem('tt_telop_state'),
      fillkeyOutput: localStorage.getItem('zemlox_fillkey_output'),
    });
    await invoke('save_zvx_dialog', { data: text });
  } catch (err) {
    console.error('[Studio] project save failed:', err);
  }
}

const asText = (v) => (typeof v === 'string' ? v : JSON.stringify(v));

async function projectLoad() {
  let raw;
  try {
    raw = await invoke('load_zvx_dialog');
  } catch (err) {
    console.error('[Studio] project load failed:', err);
    return;
  }
  if (raw === null || raw === undefined) return;
  const r = readStudioProject(raw);
  if (r.error) {
    if (r.error === 'sport') await invoke('show_dialog_on_main', { message: refusalText(r.sport), ok: DIALOG_TEXTS.ok }).catch(() => {});
    else console.error('[Studio] not a project');
    return;
  }
  const p = r.project;
  const write = (key, value) =>
    value === null || value === undefined ? null : invoke('save_app_state', { sport: key, data: asText(value) }).catch((err) => console.error(`[Studio] storing ${key} failed:`, err));
  if (p.io_settings !== null && p.io_settings !== undefined) await write('io_settings', mergeIoSettings(p.io_settings, await stored('io_settings')));
  await write('media', p.media_data);
  await write('sponsor', p.sponsor_data);
  try {
    if (p.text_slots !== null && p.text_slots !== undefined) localStorage.setItem('zemlox_text_slots_v1', asText(p.text_slots));
    if (p.tt_state !== null && p.tt_state !== undefined) localStorage.setItem('tt_telop_state', asText(p.tt_state));
    const ls = p.local_settings;
    if (ls && typeof ls === 'object' && !Array.isArray(ls)) {
      for (const [k, v] of Object.entries(ls)) if (v !== null && v !== undefined) localStorage.setItem(k, asText(v));
    }
  } catch (err) {
    console.error('[Studio] local settings not stored:', err);
  }
  await invoke('emit_event', { event: 'zvx-loaded', payload: '{}' }).catch(() => {});
}

const MENU = {
  open_media: () => openTool('open_media'),
  open_table_telop: () => openTool('open_table_telop'),
  open_sponsor: () => openTool('open_sponsor'),
  open_out: () => openTool('open_out'),
  reset_pos: () => invoke('reset_window_positions').catch((err) => console.error('[Studio] reset failed:', err)),
  quit_app: () => invoke('quit_app').catch((err) => console.error('[Studio] quit failed:', err)),
  back_launcher: backToLauncher,
  zvx_save: projectSave,
  zvx_load: projectLoad,
};

function onMenu(id) {
  const fn = MENU[typeof id === 'string' ? id : ''];
  if (fn) Promise.resolve().then(fn).catch((err) => console.error(`[Studio] ${id} failed:`, err));
}

async function start() {
  const apple = isAppleSystem(navigator.userAgent);
  for (const [id, button] of Object.entries(BUTTONS)) {
    $(button).textContent = toolButtonLabel(id, apple);
    $(button).addEventListener('click', () => openTool(id));
  }
  $('btn-back').addEventListener('click', backToLauncher);
  applyLang('en');
  // The buttons work from here on: shown (the page hides them till now).
  document.documentElement.dataset.controllerReady = '1';
  openChannel(GLOBAL_CONTROL, {
    onMessage: (m) => {
      if (m && typeof m === 'object' && m.type === 'language-change') applyLang(m.lang);
    },
  });
  if (hasShell()) {
    listen('menu-action', (e) => onMenu(e.payload)).catch(() => {});
    try {
      const text = await invoke('load_app_state', { sport: 'io_settings' });
      const s = typeof text === 'string' ? JSON.parse(text) : null;
      if (s && typeof s.language === 'string') applyLang(s.language);
    } catch {
      // English
    }
  }
  await probeTools();
  document.body.dataset.ready = '1';
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
else start();
