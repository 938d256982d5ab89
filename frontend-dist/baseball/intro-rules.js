// Decisions of the player intro without DOM: the files of a photo folder,
// position full names, the name-size ladder, the trigger gate and the
// lookup of a player's lineup-card row.

export const DESIGNS = Object.freeze([
  ['style-1', '01. Cyber Industrial (Default)'], ['style-2', '02. Retro Prism (Sticker)'], ['style-3', '03. Ancient Voyager (Viking)'],
  ['style-4', '04. Elemental Burst (Energy)'], ['style-5', '05. Street Graffiti (Urban)'], ['style-6', '06. Luxury Art Deco (Gold)'],
  ['style-7', '07. Japan Modern (Wa)'], ['style-8', '08. Comic Pop (American)'], ['style-9', '09. Digital Glitch (Noise)'],
  ['style-10', '10. Cosmic Universe (Star)'],
]);
export const DESIGN_IDS = Object.freeze(DESIGNS.map(([v]) => v));
export const designOf = (v) => (DESIGN_IDS.includes(v) ? v : 'style-1');

const RANK = { webm: 0, mp4: 1, png: 2, jpg: 3, jpeg: 3 };
const FILE_RE = /^(\d+|HC|MG|MGR|監督)\.(webm|mp4|png|jpe?g)$/i;

// The media of a folder: per upper-cased number (or coach word) the file that
// wins in the order webm, mp4, png, jpg/jpeg, and the best still beside a clip
// (used where the clip cannot be served). `files` are { name, ... } records.
export function pickFolderMedia(files) {
  const best = new Map();
  const still = new Map();
  for (const f of files || []) {
    const m = FILE_RE.exec(String(f?.name ?? ''));
    if (!m) continue;
    const key = m[1].toUpperCase();
    const rank = RANK[m[2].toLowerCase()];
    const cur = best.get(key);
    if (!cur || rank < cur.rank) best.set(key, { file: f, rank });
    if (rank >= 2) {
      const s = still.get(key);
      if (!s || rank < s.rank) still.set(key, { file: f, rank });
    }
  }
  const out = {};
  for (const [key, { file, rank }] of best) {
    out[key] = { file, still: rank < 2 && still.has(key) ? still.get(key).file : null };
  }
  return out;
}

export const isVideoFile = (f) => /^video\//.test(String(f?.type ?? '')) || /\.(mp4|webm)$/i.test(String(f?.name ?? ''));

const FULL = [
  [['1', 'P', '投'], 'PITCHER'], [['2', 'C', '捕'], 'CATCHER'], [['3', '1B', '一'], 'FIRST BASEMAN'],
  [['4', '2B', '二'], 'SECOND BASEMAN'], [['5', '3B', '三'], 'THIRD BASEMAN'], [['6', 'SS', '遊'], 'SHORTSTOP'],
  [['7', 'LF', '左'], 'LEFT FIELDER'], [['8', 'CF', '中'], 'CENTER FIELDER'], [['9', 'RF', '右'], 'RIGHT FIELDER'],
  [['D', 'DH', '指', '10', '0'], 'DESIGNATED HITTER'], [['HC', '監督'], 'HEAD COACH'], [['MGR'], 'MANAGER'],
];
const FULL_MAP = new Map(FULL.flatMap(([keys, name]) => keys.map((k) => [k, name])));

export function positionFullName(pos) {
  const p = String(pos ?? '').trim().toUpperCase();
  return FULL_MAP.get(p) ?? String(pos ?? '');
}

// The starting font size of the card's name by its length.
export function nameStartSize(name, designSize) {
  const n = Array.from(String(name ?? '')).length;
  if (n > 20) return 22;
  if (n > 16) return 28;
  if (n > 13) return 34;
  return designSize;
}

// Shrinks in 2 px steps (at most 20, never below 16 px) while `fits(size)` is false.
export function fitNameSize(name, designSize, fits) {
  let size = nameStartSize(name, designSize);
  for (let i = 0; i < 20 && size > 16 && !fits(size); i += 1) size = Math.max(16, size - 2);
  return size;
}

export const TRIGGER_WINDOW_MS = 400;

// Drops a trigger that repeats the last one (type, side, order) within 400 ms.
export class TriggerGate {
  constructor(now = () => Date.now()) {
    this.now = now;
    this.last = null;
  }

  admit(type, side, order) {
    const key = `${type}|${side}|${order}`;
    const t = this.now();
    if (this.last && this.last.key === key && t - this.last.t < TRIGGER_WINDOW_MS) return false;
    this.last = { key, t };
    return true;
  }
}

// True when a lineup-card row's order text stands for the player's order (10 and "P" match).
export function rowMatches(rowOrder, order) {
  const a = String(rowOrder ?? '').trim().toUpperCase();
  const b = String(order ?? '').trim().toUpperCase();
  const pitcher = (x) => x === 'P' || x === '10';
  return a === b || (pitcher(a) && pitcher(b));
}

// The club name with its first blank turned into a line break: [first, rest] (rest may be null).
export function clubNameLines(name) {
  const s = String(name ?? '');
  const i = s.indexOf(' ');
  return i < 0 ? [s, null] : [s.slice(0, i), s.slice(i + 1)];
}
