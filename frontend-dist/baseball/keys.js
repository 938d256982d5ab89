// Key names of the shortcut map: modifiers in the order "⌘", "Ctrl", "Alt",
// "Shift", then the base key, joined by "+". When the shared shortcut-key
// functions are loaded on the page (window.__scKeyNames, __scNormalize,
// __scMatch) they are used instead of the copies here.

const MODIFIER_ORDER = ['⌘', 'Ctrl', 'Alt', 'Shift'];
const MODIFIER_KEYS = new Set(['Shift', 'Control', 'Alt', 'Meta', 'OS', 'AltGraph', 'CapsLock', 'Fn']);
const CODE_NAMES = {
  Space: 'Space', Enter: 'Return', NumpadEnter: 'Return', Minus: '-', Equal: '=', BracketLeft: '[', BracketRight: ']',
  Backslash: '\\', Semicolon: ';', Quote: "'", Comma: ',', Period: '.', Slash: '/', Backquote: '`', IntlYen: '¥', IntlRo: '_',
};

function baseFromCode(e) {
  const code = e.code || '';
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1];
  m = /^Digit([0-9])$/.exec(code);
  if (m) return m[1];
  if (CODE_NAMES[code]) return CODE_NAMES[code];
  return baseFromKey(e.key);
}

function baseFromKey(key) {
  if (key === ' ') return 'Space';
  if (key === 'Enter') return 'Return';
  if (typeof key === 'string' && key.length === 1) return key.toUpperCase();
  return key || '';
}

function modifiers(e) {
  const m = [];
  if (e.metaKey) m.push('⌘');
  if (e.ctrlKey) m.push('Ctrl');
  if (e.altKey) m.push('Alt');
  if (e.shiftKey) m.push('Shift');
  return m;
}

export function keyNames(e) {
  if (typeof window !== 'undefined' && typeof window.__scKeyNames === 'function') return window.__scKeyNames(e);
  if (!e || MODIFIER_KEYS.has(e.key)) return [];
  const mods = modifiers(e);
  const name = [...mods, baseFromCode(e)].join('+');
  const older = [...mods, baseFromKey(e.key)].join('+');
  return older !== name && baseFromKey(e.key) ? [name, older] : [name];
}

export function normalizeKey(name) {
  if (typeof window !== 'undefined' && typeof window.__scNormalize === 'function') return window.__scNormalize(name);
  if (typeof name !== 'string' || name === '') return name;
  let parts;
  let base;
  if (name.endsWith('++')) {
    parts = name.slice(0, -2).split('+').filter((p) => p !== '');
    base = '+';
  } else if (name === '+') {
    return name;
  } else {
    parts = name.split('+');
    base = parts.pop();
  }
  const mods = MODIFIER_ORDER.filter((m) => parts.includes(m));
  const others = parts.filter((p) => !MODIFIER_ORDER.includes(p));
  return [...mods, ...others, base].join('+');
}

// The first name of the press that the map (key name -> action) holds.
export function matchKey(e, map) {
  if (typeof window !== 'undefined' && typeof window.__scMatch === 'function') return window.__scMatch(e, map);
  for (const n of keyNames(e)) if (Object.prototype.hasOwnProperty.call(map, n)) return n;
  return null;
}

// Key map of one category (action -> key name) to key name -> action.
export function invertCategory(category) {
  const out = {};
  if (!category || typeof category !== 'object') return out;
  for (const [action, key] of Object.entries(category)) {
    if (typeof key !== 'string' || !key) continue;
    out[normalizeKey(key)] = action;
  }
  return out;
}
