// What the baseball and football receiver pages do alike before their own
// graphics: the receiver window, the 60 overlay image slots, the table
// layer, the shared receiver features and the animation library. Each sport keeps its intake
// and its graphics; the sport folders share code only through here.
//
// Exports (stable):
//   isTopLevel() -> false inside a frame
//   el(tag, className, text) -> a new element
//   startReceiver({ output, commonChannel, openIntake, loadOverrides }) -> Promise<gsap, or null when it failed to load>

import { currentWindow, hasShell, invoke } from './api.js';
import { loadGsap } from './vendor.js';
import { fitToScreen, initCommonFeatures } from '../common-receiver.js';
import { initTableReceiver } from '../table-telop/table-receiver.js';

export function isTopLevel() {
  try {
    return window.top === window;
  } catch {
    return false;
  }
}

export function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

// The application's receiver window has no decorations, and the first
// output fills its display when there are several.
async function setUpWindow(output) {
  if (!hasShell() || !isTopLevel()) return;
  try {
    const w = currentWindow();
    if (w) await w.setDecorations(false);
    let count = 1;
    try {
      const list = await invoke('get_monitor_list');
      count = Array.isArray(list) ? list.length : 1;
    } catch {
      count = 1;
    }
    if (count > 1 && output !== 2 && w) await w.setFullscreen(true);
    document.querySelectorAll('.titlebar, [data-tauri-drag-region]').forEach((n) => { n.style.display = 'none'; });
  } catch (e) {
    console.error('Window setup failed:', e);
  }
}

function buildOverlaySlots() {
  const host = document.getElementById('layer-overlays');
  if (host.children.length) return;
  for (let i = 1; i <= 60; i += 1) {
    const d = el('img', 'ov-slot');
    d.id = `ov-${i}`;
    d.alt = '';
    d.style.zIndex = String(200 + i);
    host.append(d);
  }
}

// `openIntake()` opens the sport's channels, `loadOverrides()` reads its
// stored layout; `commonChannel` names the shared features' channel. The
// window is set up at once and again as the page loads (the shell may not
// take it the first time).
export async function startReceiver({ output, commonChannel, openIntake, loadOverrides }) {
  buildOverlaySlots();
  const setUp = () => setUpWindow(output);
  setUp();
  document.addEventListener('DOMContentLoaded', setUp);
  window.addEventListener('load', setUp);
  setTimeout(setUp, 1000);
  setTimeout(setUp, 2000);
  openIntake();
  initTableReceiver({ output });
  loadOverrides();
  try {
    // the shared receiver features, with an inert inter-process stub
    initCommonFeatures({ on() {}, emit() {}, invoke() { return Promise.resolve(); } }, commonChannel);
  } catch (e) {
    console.error('[Receiver] common features failed:', e);
  }
  window.addEventListener('resize', () => fitToScreen());
  try {
    return await loadGsap();
  } catch (e) {
    console.error('[Receiver] animation library failed to load:', e);
    return null;
  }
}
