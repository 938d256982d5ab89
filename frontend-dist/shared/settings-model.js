// The settings object of the Preferences window and the rules its page
// applies, without the DOM: key order and defaults, the copy that may leave
// the application, the microphone picked for a camera, the receiver display
// choice, key-colour conversions, DeckLink device labels and status text.
//
// Exports (stable):
//   SETTINGS_KEYS, DEFAULT_SETTINGS, SETTINGS_STATE_KEY, NDI_ID, NDI_PREFIX
//   orderedSettings(values)      an object with exactly SETTINGS_KEYS in order (defaults filled)
//   receiverSafeSettings(obj)    the settings without the stream key (for anything that leaves
//                                the settings page and the output manager)
//   cameraWords(label), pickMicrophone(cameraLabel, micOptions) -> option value
//   initialDisplayChoice(list, current, stored) -> { index, move }
//   rereadDisplayChoice(prevIds, list, current) -> { changed, index }
//   isHexColour, hexToRgb, rgbToHex, rgbToHsb, hsbToRgb, clamp
//   decklinkEntries(devices), fillKeyStatusText(outputs), fpsHint(fps)

export const SETTINGS_STATE_KEY = 'io_settings';
// The in-application channel on which the settings page hands the whole
// settings, stream key included, to the output manager. Only the output
// manager listens to it; it is never relayed.
export { OUTPUT_SETTINGS_CHANNEL as PRIVATE_SETTINGS_CHANNEL } from './channels.js';
export const NDI_ID = '__NDI__';
export const NDI_PREFIX = '__NDI__:';

export const DEFAULT_SETTINGS = Object.freeze({
  language: 'en-us',
  recPath: '',
  recCodec: 'h264',
  recBitrate: '10000000',
  overlayRecMaxSecs: '60',
  winEncoder: 'libx264',
  rtmpUrl: '',
  rtmpKey: '',
  streamBitrate: '4500000',
  camDeviceId: '',
  camDeviceLabel: '(None)',
  audioDeviceId: 'default',
  audioDeviceLabel: 'System Default Mic',
  captureFrameRate: 0,
});

export const SETTINGS_KEYS = Object.freeze(Object.keys(DEFAULT_SETTINGS));

export function orderedSettings(values = {}) {
  const out = {};
  for (const k of SETTINGS_KEYS) out[k] = values[k] !== undefined ? values[k] : DEFAULT_SETTINGS[k];
  out.captureFrameRate = Number(out.captureFrameRate) || 0;
  return out;
}

export function receiverSafeSettings(obj) {
  const { rtmpKey, ...rest } = obj || {};
  void rtmpKey;
  return rest;
}

export function cameraWords(label) {
  return String(label || '')
    .split(/[\s,()]+/)
    .filter((w) => [...w].length > 2);
}

// micOptions: [{ value, text, disabled? }]; the first whose text contains a
// word of the camera's label (ignoring case), else "default".
export function pickMicrophone(cameraLabel, micOptions) {
  const words = cameraWords(cameraLabel).map((w) => w.toLowerCase());
  if (!words.length) return 'default';
  for (const opt of micOptions) {
    if (opt.value === 'default' || opt.disabled) continue;
    const text = String(opt.text || '').toLowerCase();
    if (words.some((w) => text.includes(w))) return opt.value;
  }
  return 'default';
}

const exists = (list, index) => index !== null && index !== undefined && list.some((d) => d.index === index);

// The choice when the page loads the display list: the first external display
// (and move the receiver there); else the current or stored choice when that
// display exists; with nothing chosen the receiver goes to its single-display
// place (index 0).
export function initialDisplayChoice(list, current, stored) {
  const external = list.find((d) => !d.is_primary);
  if (external) return { index: external.index, move: true };
  if (exists(list, current)) return { index: current, move: false };
  if (exists(list, stored)) return { index: stored, move: false };
  return { index: null, move: true, moveIndex: 0 };
}

// The choice after the list was read again (never moves the receiver).
export function rereadDisplayChoice(prevIds, list, current) {
  const ids = list.map((d) => d.id);
  if (prevIds && prevIds.length === ids.length && prevIds.every((id, i) => id === ids[i])) return { changed: false, index: current };
  const external = list.find((d) => !d.is_primary);
  const cur = list.find((d) => d.index === current);
  if (cur && !(cur.is_primary && external)) return { changed: true, index: current };
  return { changed: true, index: external ? external.index : null };
}

export const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, Number.isFinite(v) ? v : lo));

export function isHexColour(text) {
  return typeof text === 'string' && /^#[0-9a-fA-F]{6}$/.test(text);
}

export function hexToRgb(hex) {
  if (!isHexColour(hex)) return null;
  return { r: parseInt(hex.slice(1, 3), 16), g: parseInt(hex.slice(3, 5), 16), b: parseInt(hex.slice(5, 7), 16) };
}

export function rgbToHex({ r, g, b }) {
  const h = (v) => Math.round(clamp(v, 0, 255)).toString(16).padStart(2, '0');
  return `#${h(r)}${h(g)}${h(b)}`.toUpperCase();
}

export function rgbToHsb({ r, g, b }) {
  const R = clamp(r, 0, 255) / 255;
  const G = clamp(g, 0, 255) / 255;
  const B = clamp(b, 0, 255) / 255;
  const max = Math.max(R, G, B);
  const min = Math.min(R, G, B);
  const d = max - min;
  let h = 0;
  if (d !== 0) {
    if (max === R) h = 60 * (((G - B) / d) % 6);
    else if (max === G) h = 60 * ((B - R) / d + 2);
    else h = 60 * ((R - G) / d + 4);
  }
  if (h < 0) h += 360;
  return { h: Math.round(h) % 360, s: Math.round(max === 0 ? 0 : (d / max) * 100), b: Math.round(max * 100) };
}

export function hsbToRgb({ h, s, b }) {
  const H = clamp(h, 0, 360) % 360;
  const S = clamp(s, 0, 100) / 100;
  const V = clamp(b, 0, 100) / 100;
  const c = V * S;
  const x = c * (1 - Math.abs(((H / 60) % 2) - 1));
  const m = V - c;
  const [r, g, bl] = H < 60 ? [c, x, 0] : H < 120 ? [x, c, 0] : H < 180 ? [0, c, x] : H < 240 ? [0, x, c] : H < 300 ? [x, 0, c] : [c, 0, x];
  return { r: Math.round((r + m) * 255), g: Math.round((g + m) * 255), b: Math.round((bl + m) * 255) };
}

// DeckLink device list entries: { index, text, disabled }; the first capable
// device is the one to select (selected: true).
export function decklinkEntries(devices) {
  const list = Array.isArray(devices) ? devices : [];
  const counts = new Map();
  for (const d of list) counts.set(d.name, (counts.get(d.name) || 0) + 1);
  const seen = new Map();
  let selected = false;
  return list.map((d, index) => {
    let name = String(d.name);
    if (counts.get(d.name) > 1) {
      const n = (seen.get(d.name) || 0) + 1;
      seen.set(d.name, n);
      name = `${name} (${n})`;
    }
    let text = name;
    let disabled = false;
    if (d.name === '(unknown)') {
      text = 'Blackmagic device — update Desktop Video to version 16 or later';
      disabled = true;
    } else if (!d.supportsExternalKeying) {
      text = `${name} (Fill/Key not supported)`;
      disabled = true;
    }
    const entry = { index, text, disabled, selected: false };
    if (!disabled && !selected) {
      entry.selected = true;
      selected = true;
    }
    return entry;
  });
}

export function fillKeyStatusText(outputs) {
  const list = Array.isArray(outputs) ? [...outputs].sort((a, b) => a.deviceIndex - b.deviceIndex) : [];
  if (!list.length) return 'Off';
  return list.map((o) => `${o.deviceName} — ${o.formatLabel} · Output ${o.output}`).join('  /  ');
}

export function fpsHint(fps) {
  const n = Number(fps);
  if (!Number.isFinite(n) || n <= 0) return '';
  return `Detected: ${Number.isInteger(n) ? n : n.toFixed(3)} fps`;
}
