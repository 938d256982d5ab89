// Tool-window key relay: a key press in a tool window (settings, output
// manager, media controller, sponsor display, table overlay) is posted as
// {type "sc-relay-key", keyStr, keyStrs} on "zemlox_shortcuts" for the sport
// controller to act on. Presses in text inputs, lists and editable elements,
// input-method compositions and modifiers alone are not relayed, nor any
// press the window acts on itself (see shared/key-claims.js).
//
// Loaded as a module; installs itself once per page.
// Exports (stable): isRelayTarget(event), relayMessage(names), installShortcutRelay(win)
import { isModifierOnly, keyNames } from './shortcut-keys.js';
import { isClaimed } from './shared/key-claims.js';
import { SHORTCUTS_CHANNEL, openChannel } from './shared/channels.js';

const NON_TEXT_INPUTS = new Set(['button', 'checkbox', 'radio', 'range', 'color', 'file', 'submit', 'reset', 'image', 'hidden']);

function isTextEntry(el) {
  if (!el || typeof el !== 'object' || !el.tagName) return false;
  const tag = el.tagName.toLowerCase();
  if (tag === 'textarea' || tag === 'select') return true;
  if (tag === 'input') return !NON_TEXT_INPUTS.has((el.type || 'text').toLowerCase());
  return !!el.isContentEditable;
}

export function isRelayTarget(event) {
  if (!event || event.isComposing || event.keyCode === 229) return false;
  if (isModifierOnly(event)) return false;
  return !isTextEntry(event.target);
}

export function relayMessage(names) {
  return { type: 'sc-relay-key', keyStr: names[0], keyStrs: [...names] };
}

export function installShortcutRelay(win = window) {
  if (win.__zemloxShortcutRelay) return;
  win.__zemloxShortcutRelay = true;
  let channel = null;
  win.addEventListener('keydown', (event) => {
    if (!isRelayTarget(event)) return;
    const names = keyNames(event);
    if (!names.length || isClaimed(event, names)) return;
    try {
      channel ??= openChannel(SHORTCUTS_CHANNEL, { win });
      channel.post(relayMessage(names));
    } catch (err) {
      console.warn('[shortcuts] relay failed', err);
    }
  });
  win.addEventListener('pagehide', () => channel?.close());
}

if (typeof window !== 'undefined') installShortcutRelay(window);
