// The output manager's shortcut actions and their keys (section "output" of
// the shared key map).
import { normalizeKey } from '../shortcut-keys.js';
import { DEFAULT_SHORTCUTS } from '../shared/shortcut-map.js';

// Action -> the button it runs (and highlights).
export const OUTPUT_ACTIONS = {
  stream_toggle: 'btn-stream',
  rec_toggle: 'btn-rec',
  overlay_rec_toggle: 'btn-overlay-rec',
  overlay_png_capture: 'btn-overlay-png',
  cam_toggle: 'btn-cam',
  cam_rotate: 'btn-cam-rotate',
  zxlink_toggle: 'btn-zxlink-toggle',
  ndi_toggle: 'btn-ndi-toggle',
  preview_reload: 'btn-preview-reload',
};

export const DEFAULT_OUTPUT_KEYS = DEFAULT_SHORTCUTS.output;

// Normalised key name -> action, from the output section of a stored map
// (the defaults when nothing is stored); actions this page does not have
// are ignored.
export function outputKeyMap(section) {
  const source = section && typeof section === 'object' ? section : DEFAULT_OUTPUT_KEYS;
  const byKey = {};
  for (const [action, key] of Object.entries(source)) {
    if (!(action in OUTPUT_ACTIONS) || typeof key !== 'string' || key === '') continue;
    const k = normalizeKey(key);
    if (k && !(k in byKey)) byKey[k] = action;
  }
  return byKey;
}
