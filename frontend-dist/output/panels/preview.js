// The preview area: the master preview drawn to scale with its reload
// button and the main line's health, and the collapsible panels above it
// (opening or closing one rescales the preview).
//
// Exports: startPreview(), stopPreview(), reloadPreview(), rescalePreview(), initPanels(), wirePreview()
import * as api from '../../shared/api.js';
import { $, on, quiet, sendToReceiver } from './page.js';
import { parsePayload } from '../../shared/channels.js';
import { PreviewClient } from '../preview.js';
import { mainlineHealth } from '../status.js';

let preview = null;

function previewUrl() {
  const host = api.hasShell() ? '127.0.0.1' : location.hostname || '127.0.0.1';
  return 'ws://' + host + ':' + api.serverPort() + '/master/ws';
}

export function startPreview() {
  quiet('start_master_preview');
  preview = new PreviewClient({
    url: previewUrl(),
    canvas: $('preview-canvas'),
    onFirstFrame: () => {
      quiet('emit_event', { event: 'output_ready', payload: '{}' });
      sendToReceiver({ type: 'output_ready' });
      // Hidden: the first picture was wanted for the announcement only.
      if (document.visibilityState === 'hidden') queueMicrotask(() => preview?.pause());
    },
  });
  preview.start();
}

// A hidden page shows no preview; before the first picture (which announces
// output_ready) the socket stays open and closes right after it. The picture
// goes with the window: shown again (also while it loads the next mode's
// page) it shows no old picture, only the next one.
function followVisibility() {
  if (!preview) return;
  if (document.visibilityState !== 'hidden') {
    preview.resume();
    return;
  }
  if (preview.firstFrameSeen) preview.pause();
  preview.blank();
}

export function stopPreview() {
  if (!preview) return;
  preview.stop();
  preview.blank();
  quiet('stop_master_preview');
}

export function reloadPreview() {
  preview?.reconnect();
}

export function rescalePreview() {
  const frame = $('preview-frame');
  const canvas = $('preview-canvas');
  const scale = frame.clientWidth / 1920;
  canvas.style.transform = 'scale(' + scale + ')';
}

function rescaleSoon() {
  requestAnimationFrame(rescalePreview);
  setTimeout(rescalePreview, 50);
}

function setPanelOpen(panel, open) {
  panel.classList.toggle('open', open);
  try {
    localStorage.setItem('panel-open-' + panel.dataset.panel, open ? '1' : '0');
  } catch {
    /* storage refused */
  }
  rescaleSoon();
}

export function initPanels() {
  document.querySelectorAll('.collapsible').forEach((panel) => {
    let stored = null;
    try {
      stored = localStorage.getItem('panel-open-' + panel.dataset.panel);
    } catch {
      /* storage refused */
    }
    panel.classList.toggle('open', stored === '1');
    panel.querySelector('.panel-title').addEventListener('click', (ev) => {
      if (ev.target.closest('.help-btn')) return;
      setPanelOpen(panel, !panel.classList.contains('open'));
    });
  });
}

// The report comes every second; rewriting an unchanged line would repaint
// the window every second for nothing.
let shownHealth = null;

function onMainlineHealth(payload) {
  const h = mainlineHealth(parsePayload(payload));
  const el = $('mainline-health-indicator');
  if (shownHealth === h.text) return;
  shownHealth = h.text;
  el.textContent = h.text;
  el.style.color = h.color;
  el.style.borderColor = h.border;
}

export function wirePreview() {
  $('btn-preview-reload').addEventListener('click', reloadPreview);
  window.addEventListener('resize', rescalePreview);
  document.addEventListener('visibilitychange', followVisibility);
  on('mainline-health', onMainlineHealth);
}
