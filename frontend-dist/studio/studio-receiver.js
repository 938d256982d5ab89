// Studio receiver: the stage of studio mode. It carries no graphics of its
// own: the shared receiver features (stage fitting, key colour, camera
// background), the media layer and the browser bridge drive its layers. This
// script builds the 60 image slots before the media layer starts and sets up
// the shared features and the table layer.
import { hasShell } from '../shared/api.js';
import { initCommonFeatures } from '../common-receiver.js';
import { initTableReceiver } from '../table-telop/table-receiver.js';

function inFrame() {
  try {
    return window.top !== window;
  } catch {
    return true;
  }
}

// In a browser the stage stays transparent until a background colour arrives.
if (!hasShell() && !inFrame()) document.documentElement.classList.add('ext-browser-mode');

function buildImageSlots() {
  const layer = document.getElementById('layer-overlays');
  if (!layer || layer.children.length) return;
  for (let i = 1; i <= 60; i++) {
    const img = document.createElement('img');
    img.id = `ov-${i}`;
    img.className = 'ov-slot';
    img.alt = '';
    img.style.zIndex = String(200 + i);
    layer.appendChild(img);
  }
}

buildImageSlots();
try {
  // the shared receiver features, with an inert inter-process stub
  initCommonFeatures({ on() {}, emit() {}, invoke() { return Promise.resolve(); } }, 'studio');
} catch (err) {
  console.error('[StudioReceiver] common features failed:', err);
}
try {
  initTableReceiver({ output: new URLSearchParams(location.search).get('output') === '2' ? 2 : 1 });
} catch (err) {
  console.error('[StudioReceiver] table layer failed:', err);
}
document.documentElement.dataset.receiverReady = '1';
