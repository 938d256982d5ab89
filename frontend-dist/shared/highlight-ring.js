// The shortcut editor's highlight in a tool window: while the pointer rests
// on an action's row in the editor, the acting page draws a pulsing red ring
// (3 px, #ff1111, 5 px outside the button) fixed over that action's button.
//
// Exports (stable):
//   followHighlights(category, buttonFor)  listens on "zemlox_shortcuts" for
//     {type "sc-highlight", ctrl, action, show} of `category`; buttonFor(action)
//     gives the element (or null). Returns stop().
import { SHORTCUTS_CHANNEL, openChannel } from './channels.js';

const STYLE_ID = 'sc-highlight-style';
const CSS = `.sc-highlight-ring { position: fixed; border: 3px solid #ff1111; border-radius: 6px; pointer-events: none; z-index: 100000; animation: sc-ring-pulse .65s ease-in-out infinite; }
@keyframes sc-ring-pulse { 0%, 100% { opacity: 1; } 50% { opacity: .35; } }`;

export function followHighlights(category, buttonFor) {
  let ring = null;
  const clear = () => {
    ring?.remove();
    ring = null;
  };
  const show = (el) => {
    clear();
    if (!el) return;
    if (!document.getElementById(STYLE_ID)) {
      const s = document.createElement('style');
      s.id = STYLE_ID;
      s.textContent = CSS;
      document.head.appendChild(s);
    }
    el.scrollIntoView({ block: 'nearest' });
    const r = el.getBoundingClientRect();
    ring = document.createElement('div');
    ring.className = 'sc-highlight-ring';
    Object.assign(ring.style, { left: `${r.left - 5}px`, top: `${r.top - 5}px`, width: `${r.width + 10}px`, height: `${r.height + 10}px` });
    document.body.appendChild(ring);
  };
  const ch = openChannel(SHORTCUTS_CHANNEL, {
    onMessage: (m) => {
      if (!m || typeof m !== 'object' || m.type !== 'sc-highlight' || m.ctrl !== category) return;
      if (m.show === true) show(buttonFor(m.action));
      else clear();
    },
  });
  return () => {
    clear();
    ch.close();
  };
}
