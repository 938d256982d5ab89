// How a text overlay ("text-overlay" on "overlay_channel_8") is drawn, without
// a DOM: which slot, whether it is on air, where its anchor sits, its
// background, size, font, style and animations. The media layer
// (media-receiver.js) builds the elements from this.
//
// Exports (stable):
//   textOverlayData(msg, output)  { id, active, text, x, y, config } or null
//   anchorTransform(x)            'translate(0px, -50%)' | 'translate(-50%, -50%)' | 'translate(-100%, -50%)'
//   backgroundStyle(config)       { background, padding, borderRadius }
//   fontSize(size)                CSS font size text
//   textStyle(config)             { textShadow, webkitTextStroke, fontWeight }
//   entryClass(animIn), loopClass(animLoop)
//   characterCells(text)          the characters of a text, blanks kept (for "char-rotate")
//   overlaySignature(data)        a text that changes when anything shown changes

const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const finite = (v) => typeof v === 'number' && Number.isFinite(v);
const clampPct = (v, d) => {
  const n = typeof v === 'string' && v.trim() !== '' ? Number(v) : v;
  return finite(n) ? Math.min(100, Math.max(0, n)) : d;
};

export function textOverlayData(msg, output) {
  if (!isObj(msg)) return null;
  const data = isObj(msg.data) ? msg.data : msg.type === 'text-overlay' ? msg : null;
  if (!data) {
    if (msg.show === false || msg.active === false) return { id: msg.id ?? 1, active: false };
    return null;
  }
  const config = isObj(data.config) ? { ...data.config } : {};
  let x = data.x;
  let y = data.y;
  if (output === 2 && isObj(data.o2)) {
    if (finite(data.o2.x)) x = data.o2.x;
    if (finite(data.o2.y)) y = data.o2.y;
    if (finite(data.o2.size)) config.size = data.o2.size;
  }
  let active = data.active !== false;
  if (msg.type !== 'text-overlay' && (msg.show === false || msg.active === false)) active = false;
  return {
    id: data.id ?? 1,
    active,
    text: data.text === null || data.text === undefined ? '' : String(data.text),
    x: clampPct(x, 50),
    y: clampPct(y, 85),
    config,
  };
}

// The vertical centre sits at y; horizontally the left edge at x up to 30 %,
// the right edge from 70 %, else the centre.
export function anchorTransform(x) {
  if (x <= 30) return 'translate(0px, -50%)';
  if (x >= 70) return 'translate(-100%, -50%)';
  return 'translate(-50%, -50%)';
}

function hexToRgba(hex, alpha) {
  const m = /^#?([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(typeof hex === 'string' ? hex.trim() : '');
  let h = m ? m[1] : '000000';
  if (h.length === 3) h = h.split('').map((c) => c + c).join('');
  const n = parseInt(h, 16);
  return `rgba(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255}, ${alpha})`;
}

const BACKGROUNDS = {
  none: 'transparent',
  'black-50': 'rgba(0, 0, 0, 0.5)',
  'blue-50': 'rgba(0, 0, 255, 0.5)',
  'red-50': 'rgba(255, 0, 0, 0.5)',
  'grad-dark': 'linear-gradient(to right, rgba(0, 0, 0, 0.8), rgba(0, 0, 0, 0))',
  'slash-black': 'repeating-linear-gradient(45deg, #000 0px, #000 10px, #222 10px, #222 20px)',
  'bar-t-b': 'rgba(0, 0, 0, 0.8)',
};

export function backgroundStyle(config = {}) {
  if (config.bg === 'custom') {
    const op = finite(Number(config.bgOpacity)) && config.bgOpacity !== '' && config.bgOpacity !== null ? Number(config.bgOpacity) : 70;
    const radius = finite(Number(config.bgRadius)) && config.bgRadius !== '' && config.bgRadius !== null ? Number(config.bgRadius) : 6;
    return {
      background: hexToRgba(config.bgColor || '#000000', Math.min(1, Math.max(0, op / 100))),
      padding: '5px 16px',
      borderRadius: `${radius}px`,
    };
  }
  const bg = BACKGROUNDS[config.bg] ?? 'transparent';
  if (bg === 'transparent') return { background: 'transparent', padding: '', borderRadius: '' };
  return { background: bg, padding: '5px 20px', borderRadius: '4px' };
}

const SIZES = { 'size-1': '1.5rem', 'size-2': '3.0rem', 'size-3': '4.0rem', 'size-4': '5.0rem', 'size-5': '6.0rem' };

export function fontSize(size) {
  if (finite(size)) return `${size}px`;
  if (typeof size === 'string' && size.trim() !== '' && finite(Number(size))) return `${Number(size)}px`;
  return SIZES[size] ?? '2.0rem';
}

export function textStyle(config = {}) {
  switch (config.style) {
    case 'heavy':
      return { textShadow: '3px 3px 0 #000', webkitTextStroke: '2px #000', fontWeight: '900' };
    case 'neon': {
      const c = typeof config.neonColor === 'string' && config.neonColor ? config.neonColor : '#ff00de';
      return { textShadow: `0 0 5px #fff, 0 0 10px #fff, 0 0 20px ${c}, 0 0 30px ${c}`, webkitTextStroke: '', fontWeight: '' };
    }
    default:
      return { textShadow: '2px 2px 4px rgba(0, 0, 0, 0.9)', webkitTextStroke: '', fontWeight: '' };
  }
}

const ENTRY = { fade: 'mtx-in-fade', 'slide-left': 'mtx-in-slide-left', 'slide-right': 'mtx-in-slide-right', zoom: 'mtx-in-zoom', typewriter: 'anim-in-typewriter' };
const LOOP = { 'rotate-y': 'mtx-loop-rotate-y', pulse: 'mtx-loop-pulse', blink: 'mtx-loop-blink', 'char-rotate': 'mtx-loop-char-rotate' };

export function entryClass(animIn) {
  if (animIn === undefined || animIn === null || animIn === '') return ENTRY.fade;
  return ENTRY[animIn] ?? '';
}

export function loopClass(animLoop) {
  return LOOP[animLoop] ?? '';
}

export function characterCells(text) {
  return Array.from(String(text ?? ''));
}

export function overlaySignature(d) {
  return JSON.stringify([d.text, d.x, d.y, d.config]);
}
