// Help texts in the user's language. Loaded as a module by the operator
// pages; applies the language of the settings object at load and follows
// "language-change" messages on the channel "zemlox_global_control".
//
// Exports (stable): applyHelpLang(code, root?), t(key), tMsg(key), currentLang()
// Globals: __applyHelpLang, __t, __tMsg, __zemloxCurrentLang; calls the page's
// optional hook __refreshOutputLabels after a language is applied.
import { hasShell, invoke, serverPort } from './shared/api.js';
import { GLOBAL_CONTROL, openChannel } from './shared/channels.js';
import { HELP_PANELS, PANEL_LABELS, TOOLTIPS, englishMessage, normalizeLang, pick, translate } from './shared/lang-tables.js';

export function currentLang() {
  return window.__zemloxCurrentLang;
}

export function applyHelpLang(code, root = document) {
  const base = normalizeLang(code);
  window.__zemloxCurrentLang = code;
  for (const el of root.querySelectorAll('.help-popover[id]')) {
    const html = pick(HELP_PANELS, el.id, base);
    if (html !== undefined) el.innerHTML = html.replaceAll('{port}', String(serverPort()));
  }
  for (const id of Object.keys(TOOLTIPS)) {
    const el = root.getElementById ? root.getElementById(id) : root.querySelector(`#${CSS.escape(id)}`);
    if (el) el.setAttribute('data-tip', pick(TOOLTIPS, id, base) ?? '');
  }
  for (const id of Object.keys(PANEL_LABELS)) {
    const el = root.getElementById ? root.getElementById(id) : root.querySelector(`#${CSS.escape(id)}`);
    if (el) el.textContent = pick(PANEL_LABELS, id, base) ?? '';
  }
  if (typeof window.__refreshOutputLabels === 'function') {
    try {
      window.__refreshOutputLabels();
    } catch (err) {
      console.warn('[lang-help] refresh hook failed', err);
    }
  }
}

export function t(key) {
  return translate(key, window.__zemloxCurrentLang);
}

export function tMsg(key) {
  return englishMessage(key);
}

window.__applyHelpLang = applyHelpLang;
window.__t = t;
window.__tMsg = tMsg;

async function applyStoredLanguage() {
  if (!hasShell()) return;
  try {
    const text = await invoke('load_app_state', { sport: 'io_settings' });
    const settings = typeof text === 'string' ? JSON.parse(text) : null;
    if (settings && typeof settings.language === 'string' && settings.language !== '') applyHelpLang(settings.language);
  } catch (err) {
    console.warn('[lang-help] settings not read', err);
  }
}

// The top-level window only (a page in a frame opens no channel).
function listenForChanges() {
  const channel = openChannel(GLOBAL_CONTROL, {
    onMessage: (m) => {
      if (m && m.type === 'language-change' && typeof m.lang === 'string') applyHelpLang(m.lang);
    },
  });
  window.addEventListener('pagehide', () => channel.close(), { once: true });
}

listenForChanges();
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', applyStoredLanguage, { once: true });
else applyStoredLanguage();
