// The page's keys: the output section of the shared key map runs the panels'
// actions, Cmd/Ctrl+W does nothing and Cmd/Ctrl+H hides the application;
// "zemlox_shortcuts" brings new maps and the editor's highlights.
//
// Exports: loadShortcuts(), startShortcutChannel(), wireKeys(), closeShortcutChannel()
import { openChannel, SHORTCUTS_CHANNEL } from '../../shared/channels.js';
import { claimKeys } from '../../shared/key-claims.js';
import { matchKey } from '../../shortcut-keys.js';
import { parseSettings } from '../config.js';
import { outputKeyMap, OUTPUT_ACTIONS } from '../keys.js';
import * as T from '../texts.js';
import { $, invoke, log, quiet, state } from './page.js';
import { toggleRec } from './recording.js';
import { toggleOverlayRec, captureOverlayPng } from './overlay-rec.js';
import { toggleStream } from './stream.js';
import { toggleCamera, toggleCameraRotate } from './camera-input.js';
import { toggleZxlink } from './zxlink.js';
import { toggleNdiSend } from './ndi.js';
import { reloadPreview } from './preview.js';

let channel = null;

function setKeyMap(map) {
  const section = map && typeof map === 'object' ? map.output : null;
  state.keyMap = outputKeyMap(section);
}

export async function loadShortcuts() {
  try {
    const text = await invoke('load_app_state', { sport: 'shortcuts' });
    const map = parseSettings(text);
    if (map) setKeyMap(map);
  } catch (e) {
    log('shortcuts not loaded:', T.errorText(e));
  }
}

const ACTIONS = {
  stream_toggle: () => toggleStream(),
  rec_toggle: () => toggleRec(),
  overlay_rec_toggle: () => toggleOverlayRec(),
  overlay_png_capture: () => captureOverlayPng(),
  cam_toggle: () => toggleCamera(),
  cam_rotate: () => toggleCameraRotate(),
  zxlink_toggle: () => toggleZxlink(),
  ndi_toggle: () => toggleNdiSend(),
  preview_reload: () => reloadPreview(),
};

function isTyping(ev) {
  const t = ev.target;
  if (ev.isComposing || ev.keyCode === 229) return true;
  if (!t || !(t instanceof Element)) return false;
  if (t.isContentEditable) return true;
  const tag = t.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT';
}

function actionForKey(ev) {
  const name = matchKey(ev, state.keyMap);
  return name ? state.keyMap[name] : null;
}

function isWindowKey(ev) {
  const k = typeof ev.key === 'string' ? ev.key.toLowerCase() : '';
  return (ev.metaKey || ev.ctrlKey) && (k === 'w' || k === 'h') ? k : null;
}

function onKeyDown(ev) {
  const windowKey = isWindowKey(ev);
  if (windowKey) {
    ev.preventDefault();
    if (windowKey === 'h') quiet('hide_app');
    return;
  }
  if (isTyping(ev)) return;
  const action = actionForKey(ev);
  if (action && ACTIONS[action]) {
    ev.preventDefault();
    ACTIONS[action]();
  }
}

// Presses this page acts on are not relayed to the controller as well.
claimKeys((ev) => !!isWindowKey(ev) || (!isTyping(ev) && !!actionForKey(ev)));

let highlightEl = null;
function highlight(action, show) {
  highlightEl?.remove();
  highlightEl = null;
  if (!show) return;
  const btn = $(OUTPUT_ACTIONS[action]);
  if (!btn) return;
  btn.scrollIntoView({ block: 'nearest' });
  const r = btn.getBoundingClientRect();
  const ring = document.createElement('div');
  ring.className = 'sc-highlight-ring';
  Object.assign(ring.style, {
    left: r.left - 5 + 'px', top: r.top - 5 + 'px', width: r.width + 10 + 'px', height: r.height + 10 + 'px',
  });
  document.body.appendChild(ring);
  highlightEl = ring;
}

export function startShortcutChannel() {
  const onMessage = (msg) => {
    if (!msg || typeof msg !== 'object') return;
    if (msg.type === 'sc-highlight') {
      if (msg.ctrl === 'output') highlight(msg.action, msg.show === true);
    } else if (msg.type == null) {
      setKeyMap(msg);
    }
  };
  channel = openChannel(SHORTCUTS_CHANNEL, { onMessage });
}

export function closeShortcutChannel() {
  channel?.close();
}

export function wireKeys() {
  document.addEventListener('keydown', onKeyDown);
}
