// Key naming for the output manager's shortcuts when the shared shortcut
// script is not loaded: modifiers "⌘", "Ctrl", "Alt", "Shift" in that order,
// then the key, joined by "+".

const MODIFIERS = new Set(['Meta', 'Control', 'Alt', 'Shift', 'OS', 'AltGraph', 'CapsLock', 'Fn']);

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

// The output section of the default key map.
export const DEFAULT_OUTPUT_KEYS = {
  stream_toggle: 'F10',
  rec_toggle: 'Shift+F10',
  overlay_rec_toggle: '⌘+Shift+O',
  overlay_png_capture: '⌘+Shift+P',
  cam_toggle: 'F12',
  cam_rotate: 'Shift+F12',
  zxlink_toggle: '⌘+Shift+E',
  ndi_toggle: '⌘+Shift+N',
  preview_reload: '⌘+Shift+R',
};

export function keyText(ev) {
  if (!ev || MODIFIERS.has(ev.key)) return '';
  const parts = [];
  if (ev.metaKey) parts.push('⌘');
  if (ev.ctrlKey) parts.push('Ctrl');
  if (ev.altKey) parts.push('Alt');
  if (ev.shiftKey) parts.push('Shift');
  let base;
  if (ev.key === ' ' || ev.code === 'Space') base = 'Space';
  else if (typeof ev.key === 'string' && ev.key.length === 1) base = ev.key.toUpperCase();
  else base = ev.key;
  if (!base) return '';
  parts.push(base);
  return parts.join('+');
}

// Modifiers reordered as above; the base stays last.
export function normalizeKey(name) {
  if (typeof name !== 'string' || name === '') return name;
  let base = '';
  let rest = name;
  if (rest.endsWith('++')) {
    base = '+';
    rest = rest.slice(0, -2);
  } else {
    const i = rest.lastIndexOf('+');
    base = rest.slice(i + 1);
    rest = i >= 0 ? rest.slice(0, i) : '';
  }
  const parts = rest ? rest.split('+') : [];
  const order = ['⌘', 'Ctrl', 'Alt', 'Shift'];
  const mods = order.filter((m) => parts.includes(m));
  const others = parts.filter((p) => !order.includes(p));
  return [...mods, ...others, base].join('+');
}

// Key text -> action from the output section of a stored map (the defaults
// when nothing is stored); actions this page does not have are ignored.
export function outputKeyMap(section, normalize = normalizeKey) {
  const source = section && typeof section === 'object' ? section : DEFAULT_OUTPUT_KEYS;
  const byKey = {};
  for (const [action, key] of Object.entries(source)) {
    if (!(action in OUTPUT_ACTIONS) || typeof key !== 'string' || key === '') continue;
    const k = normalize(key);
    if (k && !(k in byKey)) byKey[k] = action;
  }
  return byKey;
}
