// Key actions of a tool window (output manager, media controller, sponsor
// display, table overlay): reads the key map (state key "shortcuts", laid
// over the defaults without saving), follows new maps on "zemlox_shortcuts",
// runs the page's action for a key press of its category, and claims those
// presses so that the tool-window relay does not also send them to the
// controller and the hide key yields to them (one press acts once).
//
// Exports (stable):
//   startKeyActions({ category, actions, onMap? }) -> { map(), actionFor(names), stop() }
//     category  "output" | "media" | "table" | "sponsor"
//     actions   { actionId: (event) => void }  (ids without a function are not claimed)
//     onMap     optional (map) => void, called with every map taken
//   isTextEntry(element)
import { hasShell, invoke } from './api.js';
import { claimKeys } from './key-claims.js';
import { openChannel } from './channels.js';
import { SHORTCUTS_CHANNEL, SHORTCUTS_STATE_KEY, actionForNames, parseStoredMap } from './shortcut-map.js';
import { keyNames } from '../shortcut-keys.js';

const NON_TEXT_INPUTS = new Set(['button', 'checkbox', 'radio', 'range', 'color', 'file', 'submit', 'reset', 'image', 'hidden']);

export function isTextEntry(el) {
  if (!el || !el.tagName) return false;
  const tag = el.tagName.toLowerCase();
  if (tag === 'textarea' || tag === 'select') return true;
  if (tag === 'input') return !NON_TEXT_INPUTS.has((el.type || 'text').toLowerCase());
  return !!el.isContentEditable;
}

export function startKeyActions({ category, actions, onMap } = {}) {
  let map = parseStoredMap(null).map;
  const take = (m) => {
    map = m;
    try {
      onMap?.(map);
    } catch (err) {
      console.warn('[shortcuts] onMap failed', err);
    }
  };
  const actionFor = (names) => {
    const id = actionForNames(map?.[category], names);
    return id && typeof actions?.[id] === 'function' ? id : null;
  };
  const acts = (event, names) => !event.isComposing && !isTextEntry(event.target) && actionFor(names ?? keyNames(event)) !== null;
  const unclaim = claimKeys(acts);

  const onKey = (event) => {
    if (event.isComposing || isTextEntry(event.target)) return;
    const id = actionFor(keyNames(event));
    if (!id) return;
    event.preventDefault();
    try {
      actions[id](event);
    } catch (err) {
      console.warn(`[shortcuts] action ${id} failed`, err);
    }
  };
  window.addEventListener('keydown', onKey);

  const channel = openChannel(SHORTCUTS_CHANNEL, {
    onMessage: (m) => {
      if (!m || typeof m !== 'object' || Array.isArray(m) || 'type' in m) return;
      const r = parseStoredMap(JSON.stringify(m));
      if (!r.error) take(r.map);
    },
  });

  if (hasShell()) {
    invoke('load_app_state', { sport: SHORTCUTS_STATE_KEY })
      .then((text) => {
        const r = parseStoredMap(text);
        if (!r.error) take(r.map);
      })
      .catch((err) => console.warn('[shortcuts] key map not read', err));
  }

  return {
    map: () => map,
    actionFor,
    stop() {
      unclaim();
      window.removeEventListener('keydown', onKey);
      channel.close();
    },
  };
}
