// The 100 text slots of the text overlay tab, without DOM: defaults, the
// stored list, position and size per output, editing rules and the message
// the receivers' media layer draws.
//
// Each message carries `side` "slot-" + id: the relay's cache key and the
// output manager's relay de-duplication both take `side`, so every slot
// keeps its own last message and a receiver that joins late is brought to
// what each slot really shows (the off-air message included).
//
// Exports (stable):
//   SLOT_COUNT, SLOTS_PER_PAGE, PAGE_COUNT, STORAGE_KEY, ANIM_IN, ANIM_LOOP, STYLES, BACKGROUNDS, PRESETS
//   defaultConfig(), newSlot(id), restoreSlots(text), storedText(slots)
//   positionFor(slot, output), setPosition(slot, output, x, y), setSize(slot, output, size)
//   applyConfigField(slot, field, value, output)
//   clampPercent(v), round1(v), pageOfSlot(id)
//   slotMessage(slot), slotSide(id)
//   toggleMember(selection, selected, id)   multi-selection rule
//   dragPositions(starts, dx, dy, shift)   new positions of dragged slots

export const SLOT_COUNT = 100;
export const SLOTS_PER_PAGE = 5;
export const PAGE_COUNT = SLOT_COUNT / SLOTS_PER_PAGE;
export const STORAGE_KEY = 'zemlox_text_slots_v1';
export const CHANNEL = 'overlay_channel_8';

// "typewriter" is drawn by the receivers with the common receiver's reveal
// (left to right over 1 s in 30 steps). An unknown entry animation reads as
// "fade".
export const ANIM_IN = [
  ['fade', 'Fade'],
  ['slide-left', 'Slide Left'],
  ['slide-right', 'Slide Right'],
  ['zoom', 'Zoom'],
  ['typewriter', 'Typewriter'],
];
export const ANIM_LOOP = [
  ['none', 'None'],
  ['char-rotate', 'Char Rotate ★'],
  ['pulse', 'Pulse'],
  ['blink', 'Blink'],
  ['rotate-y', 'Rotate Y'],
];
export const STYLES = [
  ['standard', 'Standard'],
  ['heavy', 'Heavy'],
  ['neon', 'Neon'],
];
export const BACKGROUNDS = [
  ['none', 'None'],
  ['black-50', 'Black'],
  ['custom', 'Custom Color'],
  ['blue-50', 'Blue'],
  ['red-50', 'Red'],
  ['grad-dark', 'News Grad'],
  ['bar-t-b', 'Cinema Bar'],
];
export const PRESETS = [
  ['Top-L', 10, 10],
  ['Top-C', 50, 10],
  ['Top-R', 90, 10],
  ['Bot-C', 50, 90],
  ['Ticker', 50, 93],
];

const DEFAULT_SIZE = 60;

export function defaultConfig() {
  return {
    font: "'Noto Sans JP', sans-serif",
    size: DEFAULT_SIZE,
    style: 'standard',
    animIn: 'fade',
    animLoop: 'none',
    bg: 'none',
    color: '#ffffff',
    neonColor: '#ff00de',
    bgColor: '#000000',
    bgOpacity: 70,
    bgRadius: 6,
  };
}

export function newSlot(id) {
  return { id, text: '', x: 50, y: 50, active: false, config: defaultConfig() };
}

const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
const known = (list, v, d) => (list.some(([k]) => k === v) ? v : d);

function normalizeConfig(c) {
  const cfg = { ...defaultConfig(), ...(c && typeof c === 'object' && !Array.isArray(c) ? c : {}) };
  cfg.animIn = known(ANIM_IN, cfg.animIn, 'fade');
  return cfg;
}

// The 100 slots from the stored text; entries of unknown ids are skipped and
// a text that does not parse gives the defaults.
export function restoreSlots(text) {
  const slots = [];
  for (let id = 1; id <= SLOT_COUNT; id++) slots.push(newSlot(id));
  let list = null;
  try {
    list = typeof text === 'string' ? JSON.parse(text) : null;
  } catch {
    list = null;
  }
  if (!Array.isArray(list)) return slots;
  for (const e of list) {
    if (!e || typeof e !== 'object') continue;
    const id = e.id;
    if (!Number.isInteger(id) || id < 1 || id > SLOT_COUNT) continue;
    const s = slots[id - 1];
    s.text = typeof e.text === 'string' ? e.text : '';
    s.x = isNum(e.x) ? e.x : 50;
    s.y = isNum(e.y) ? e.y : 50;
    s.active = e.active === true;
    s.config = normalizeConfig(e.config);
    if (e.o2 && typeof e.o2 === 'object' && !Array.isArray(e.o2)) s.o2 = { ...e.o2 };
  }
  return slots;
}

export function storedText(slots) {
  return JSON.stringify(slots.map((s) => ({ id: s.id, text: s.text, x: s.x, y: s.y, active: s.active, config: s.config, o2: s.o2 })));
}

export function clampPercent(v) {
  return Math.min(100, Math.max(0, v));
}

export function round1(v) {
  return Math.round(v * 10) / 10;
}

export function positionFor(slot, output) {
  const o2 = output === 2 && slot.o2 && typeof slot.o2 === 'object' ? slot.o2 : null;
  const size1 = isNum(slot.config?.size) ? slot.config.size : DEFAULT_SIZE;
  return {
    x: o2 && isNum(o2.x) ? o2.x : slot.x,
    y: o2 && isNum(o2.y) ? o2.y : slot.y,
    size: o2 && isNum(o2.size) ? o2.size : size1,
  };
}

export function setPosition(slot, output, x, y) {
  if (output === 2) slot.o2 = { ...(slot.o2 || {}), x, y };
  else {
    slot.x = x;
    slot.y = y;
  }
}

export function setSize(slot, output, size) {
  if (output === 2) slot.o2 = { ...(slot.o2 || {}), size };
  else slot.config.size = size;
}

const parsedOr = (v, d) => {
  const n = Number.parseFloat(v);
  return Number.isFinite(n) ? n : d;
};

// One style field of the editor written into a slot; the size goes to the
// output being edited.
export function applyConfigField(slot, field, value, output) {
  switch (field) {
    case 'size':
      setSize(slot, output, parsedOr(value, DEFAULT_SIZE));
      break;
    case 'bgOpacity':
      slot.config.bgOpacity = parsedOr(value, 70);
      break;
    case 'bgRadius':
      slot.config.bgRadius = parsedOr(value, 6);
      break;
    case 'neonColor':
      slot.config.neonColor = value || '#ff00de';
      break;
    case 'bgColor':
      slot.config.bgColor = value || '#000000';
      break;
    case 'animIn':
      slot.config.animIn = known(ANIM_IN, value, 'fade');
      break;
    default:
      slot.config[field] = value;
  }
}

// A position field as typed: limited to 0..100, the given default when not a number.
export function positionField(value, fallback) {
  const n = Number.parseFloat(value);
  return Number.isFinite(n) ? clampPercent(n) : fallback;
}

export function pageOfSlot(id) {
  return Math.floor((id - 1) / SLOTS_PER_PAGE);
}

export function slotSide(id) {
  return `slot-${id}`;
}

export function slotMessage(slot) {
  const data = { id: slot.id, text: slot.text, x: slot.x, y: slot.y, active: slot.active, config: { ...slot.config } };
  if (slot.o2) data.o2 = { ...slot.o2 };
  return { type: 'text-overlay', side: slotSide(slot.id), data };
}

// Cmd/Ctrl+click on a slot: adds it to the multi-selection or removes it;
// the last member stays, and removing the selected slot selects the first
// remaining member. Returns { selection, selected }.
export function toggleMember(selection, selected, id) {
  const set = new Set(selection);
  if (!set.has(id)) {
    set.add(id);
    return { selection: set, selected };
  }
  if (set.size === 1) return { selection: set, selected };
  set.delete(id);
  return { selection: set, selected: id === selected ? [...set][0] : selected };
}

// New positions of the dragged slots: each start moved by (dx, dy) percent,
// Shift keeps only the larger movement; one decimal, within 0..100.
export function dragPositions(starts, dx, dy, shift = false) {
  let mx = dx;
  let my = dy;
  if (shift) {
    if (Math.abs(mx) >= Math.abs(my)) my = 0;
    else mx = 0;
  }
  return starts.map((s) => ({ id: s.id, x: round1(clampPercent(s.x + mx)), y: round1(clampPercent(s.y + my)) }));
}
