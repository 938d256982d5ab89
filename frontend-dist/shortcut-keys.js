// Key naming for keyboard shortcuts. DOM-free: node tests import it directly.
//
// A key name lists its modifiers first, in the order "⌘", "Ctrl", "Alt",
// "Shift", then the base key, joined by "+" ("Ctrl+Shift+1", "⌘+Shift+O",
// "F10", "Space"). The base comes from the physical key (KeyA → "A",
// Digit1 → "1", Enter → "Return", Minus → "-", …), so a press keeps its name
// whatever the keyboard layout; the older form, built from the produced
// character instead ("Shift+!" for Shift+1 on a US layout), is reported too
// when it differs, so maps stored in that form still match.
//
// Exports (stable):
//   keyNames(event)        -> string[]  names of a key press ([] for a modifier alone)
//   normalizeKey(name)     -> string    modifiers reordered; non-text / empty returned unchanged
//   parseKey(name)         -> { mods: string[], base: string }  (of the normalised name)
//   matchKey(event, map)   -> the first key of `map` (an object keyed by key names) that
//                             the press matches, or null
//   isModifierOnly(event)  -> boolean
//   MODIFIER_ORDER         -> ["⌘", "Ctrl", "Alt", "Shift"]
// Loaded in a page it also sets the globals __scKeyNames, __scNormalize and
// __scMatch.

export const MODIFIER_ORDER = ['⌘', 'Ctrl', 'Alt', 'Shift'];

const MODIFIER_KEYS = new Set(['Shift', 'Control', 'Alt', 'AltGraph', 'Meta', 'OS', 'Super', 'Hyper', 'Fn', 'FnLock', 'CapsLock', 'NumLock', 'ScrollLock', 'Symbol', 'SymbolLock']);

const CODE_BASE = {
  Space: 'Space',
  Enter: 'Return',
  Minus: '-',
  Equal: '=',
  BracketLeft: '[',
  BracketRight: ']',
  Backslash: '\\',
  Semicolon: ';',
  Quote: "'",
  Comma: ',',
  Period: '.',
  Slash: '/',
  Backquote: '`',
  IntlYen: '¥',
  IntlRo: '_',
};

export function isModifierOnly(event) {
  return !event || MODIFIER_KEYS.has(event.key);
}

function modifierPrefix(event) {
  const mods = [];
  if (event.metaKey) mods.push('⌘');
  if (event.ctrlKey) mods.push('Ctrl');
  if (event.altKey) mods.push('Alt');
  if (event.shiftKey) mods.push('Shift');
  return mods;
}

// The base of the key's value (the produced character or the key's name).
function valueBase(key) {
  if (key === undefined || key === null || key === '') return '';
  if (key === ' ') return 'Space';
  if (key === 'Enter') return 'Return';
  if ([...key].length === 1) return key.toUpperCase();
  return key;
}

function physicalBase(event) {
  const code = event.code || '';
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1];
  m = /^Digit([0-9])$/.exec(code);
  if (m) return m[1];
  if (Object.prototype.hasOwnProperty.call(CODE_BASE, code)) return CODE_BASE[code];
  return valueBase(event.key);
}

export function keyNames(event) {
  if (!event || isModifierOnly(event)) return [];
  const mods = modifierPrefix(event);
  const base = physicalBase(event);
  if (!base) return [];
  const names = [[...mods, base].join('+')];
  const older = valueBase(event.key);
  if (older) {
    const olderName = [...mods, older].join('+');
    if (olderName !== names[0]) names.push(olderName);
  }
  return names;
}

function splitKey(name) {
  if (name === '+') return { parts: [], base: '+' };
  if (name.endsWith('++')) return { parts: name.slice(0, -2).split('+').filter((p, i, a) => !(p === '' && a.length === 1)), base: '+' };
  const parts = name.split('+');
  const base = parts.pop();
  return { parts, base };
}

export function parseKey(name) {
  if (typeof name !== 'string' || name === '') return { mods: [], base: '' };
  const { parts, base } = splitKey(name);
  const known = [];
  for (const m of MODIFIER_ORDER) for (const p of parts) if (p === m) known.push(p);
  const unknown = parts.filter((p) => !MODIFIER_ORDER.includes(p));
  return { mods: [...known, ...unknown], base };
}

export function normalizeKey(name) {
  if (typeof name !== 'string' || name === '') return name;
  const { mods, base } = parseKey(name);
  return [...mods, base].join('+');
}

export function matchKey(event, map) {
  if (!map || typeof map !== 'object') return null;
  const names = keyNames(event);
  for (const name of names) {
    if (Object.prototype.hasOwnProperty.call(map, name)) return name;
  }
  // Stored names may list their modifiers in another order.
  for (const name of names) {
    for (const stored of Object.keys(map)) {
      if (normalizeKey(stored) === name) return stored;
    }
  }
  return null;
}

if (typeof window !== 'undefined') {
  window.__scKeyNames = keyNames;
  window.__scNormalize = normalizeKey;
  window.__scMatch = matchKey;
}
