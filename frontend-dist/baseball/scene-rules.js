// Decisions of the baseball receiver's scenes without DOM: position tables,
// receiver texts by language, lineup and bench rows, the head-coach rule,
// the player card's order cell, the commentary layout and the media address
// of a player's photo or clip.

export const SCENE_IDS = Object.freeze({
  matchup: 'scene-matchup',
  stamen: 'scene-stamen',
  defense: 'scene-defense',
  bench: 'scene-bench',
  oneshot: 'scene-oneshot',
  defense_small: 'scene-defense-small',
  commentary: 'scene-commentary',
  custom_image: 'scene-custom-image',
});

const POS_BY_DIGIT = { 1: 'P', 2: 'C', 3: '1B', 4: '2B', 5: '3B', 6: 'SS', 7: 'LF', 8: 'CF', 9: 'RF', 10: 'DH', 0: 'DH' };

const norm = (v) => String(v ?? '').trim().toUpperCase();

// The short position name shown on cards: digits become names, anything else upper-cased as typed.
export function positionDisplay(pos) {
  const p = norm(pos);
  if (Object.prototype.hasOwnProperty.call(POS_BY_DIGIT, p)) return POS_BY_DIGIT[p];
  return p;
}

const SPOTS = {
  P: 1, 1: 1, '投': 1,
  C: 2, 2: 2, '捕': 2,
  '1B': 3, 3: 3, '一': 3,
  '2B': 4, 4: 4, '二': 4,
  '3B': 5, 5: 5, '三': 5,
  SS: 6, 6: 6, '遊': 6,
  LF: 7, 7: 7, '左': 7,
  CF: 8, 8: 8, '中': 8,
  RF: 9, 9: 9, '右': 9,
  DH: 10, D: 10, 10: 10, 0: 10, '指': 10,
};

// The field spot 1..10 of a position, or null (no label on the field).
export function fieldSpot(pos) {
  const p = norm(pos);
  return Object.prototype.hasOwnProperty.call(SPOTS, p) ? SPOTS[p] : null;
}

// Label spots as [top %, left %]: on the stage for the defense scene, in the panel for the small one.
export const DEFENSE_SPOTS = Object.freeze({
  1: [61, 50], 2: [82, 50], 3: [61, 74], 4: [46, 63], 5: [61, 26], 6: [46, 37], 7: [31, 18], 8: [19, 50], 9: [31, 82], 10: [75, 85],
});
export const SMALL_DEFENSE_SPOTS = Object.freeze({
  1: [60, 50], 2: [90, 50], 3: [60, 78], 4: [42, 65], 5: [60, 22], 6: [42, 35], 7: [25, 15], 8: [15, 50], 9: [25, 85], 10: [85, 85],
});

const TEXTS = {
  en: { top: 'Top', bot: 'Bot', bench: 'Bench', H: 'PH', R: 'PR', D: 'DEF', suffix: '', hc: 'HEAD COACH' },
  es: { top: 'Vis.', bot: 'Loc.', bench: 'Banca', H: 'EB', R: 'CE', D: 'DEF', suffix: 'º', hc: 'MÁNAGER' },
  ja: { top: '先攻', bot: '後攻', bench: '控え', H: '代打', R: '代走', D: '守備', suffix: '番', hc: '監督' },
  ko: { top: '초', bot: '말', bench: '벤치', H: '대타', R: '대주', D: '수비', suffix: '번', hc: '감독' },
  'zh-TW': { top: '先攻', bot: '後攻', bench: '板凳', H: '代打', R: '代跑', D: '守備', suffix: '棒', hc: '總教練' },
};

export function receiverTexts(lang) {
  return TEXTS[lang] || TEXTS.en;
}

// Languages whose head-coach word stays on one line at 42 px.
export const ONE_LINE_COACH_LANGS = Object.freeze(['ja', 'ko', 'zh-TW']);

const COACH_POS = new Set(['HC', 'HEAD COACH', '監督']);
const COACH_NUM = new Set(['HC', 'MG', 'MGR']);
const NO_NUMBER = new Set(['', 'HC', 'MG', 'MGR', 'MANAGER', 'HEAD COACH', '監督']);

export function isHeadCoach(entry) {
  if (!entry || typeof entry !== 'object') return false;
  return COACH_POS.has(norm(entry.pos)) || COACH_NUM.has(norm(entry.num)) || String(entry.order ?? '') === 'hc';
}

// "#" and the number for a head coach, or '' when the number is a coach word or empty.
export function coachNumber(num) {
  const n = String(num ?? '').trim();
  return NO_NUMBER.has(n.toUpperCase()) ? '' : `#${n}`;
}

const isPitcherOrder = (o) => o === 'P' || o === 10 || o === '10';

// Order cell of the player card: { text, pitcher, suffix }.
export function oneshotOrder(entry, lang) {
  if (isPitcherOrder(entry?.order)) return { text: 'P', pitcher: true, suffix: '' };
  return { text: String(entry?.order ?? ''), pitcher: false, suffix: receiverTexts(lang).suffix };
}

// Substitution badge word, or '' (none, unknown mark, or a head coach).
export function subBadge(entry, lang) {
  if (!entry || isHeadCoach(entry)) return '';
  const t = receiverTexts(lang);
  return entry.sub === 'H' || entry.sub === 'R' || entry.sub === 'D' ? t[entry.sub] : '';
}

const withAge = (age) => {
  const a = String(age ?? '').trim();
  return a ? `(${a})` : '';
};

// Rows of a lineup card: starters with order "P" or 1..10, in the order given.
export function lineupRows(players) {
  const list = Array.isArray(players) ? players : [];
  return list.filter((p) => p && (p.order === 'P' || (Number.isInteger(Number(p.order)) && String(p.order).trim() !== ''
    && Number(p.order) >= 1 && Number(p.order) <= 10)))
    .map((p) => ({
      order: isPitcherOrder(p.order) ? 'P' : String(p.order),
      pos: positionDisplay(p.pos),
      name: String(p.name ?? ''),
      age: withAge(p.age),
    }));
}

// The head-coach row of a lineup card, or null without a manager.
export function coachRow(team, lang) {
  if (!team || !String(team.manager ?? '').trim()) return null;
  return { order: receiverTexts(lang).hc, pos: '', name: String(team.manager), age: withAge(team.managerAge) };
}

// Bench rows and their layout: one column up to 10 players, else two columns of 10 filled column by column.
export function benchLayout(bench) {
  const list = (Array.isArray(bench) ? bench : []).filter((p) => p && typeof p === 'object');
  const rows = list.map((p) => ({ num: `#${String(p.num ?? '')}`, name: String(p.name ?? ''), age: withAge(p.age) }));
  if (rows.length <= 10) return { columns: 1, rows: [rows] };
  return { columns: 2, rows: [rows.slice(0, 10), rows.slice(10, 20)] };
}

// Labels for the defense field: the players whose position has a spot (bench and coach rows never do).
export function defenseLabels(players) {
  const list = Array.isArray(players) ? players : [];
  const out = [];
  for (const p of list) {
    if (!p || isHeadCoach(p)) continue;
    const o = Number(p.order);
    if (p.order !== 'P' && !(o >= 1 && o <= 10)) continue;
    const spot = fieldSpot(p.pos);
    if (spot === null) continue;
    out.push({ spot, pos: positionDisplay(p.pos), name: String(p.name ?? ''), sub: p.sub || '' });
  }
  return out;
}

// Commentary: null (box leaves) without names; rows with roles when any role is filled;
// else the microphone layout sized by the count of names.
export function commentaryLayout(roles, names) {
  const r = Array.isArray(roles) ? roles : [];
  const n = Array.isArray(names) ? names : [];
  const present = [0, 1, 2].filter((i) => String(n[i] ?? '').trim() !== '');
  if (!present.length) return null;
  if (r.some((x) => String(x ?? '').trim() !== '')) {
    return { kind: 'roles', rows: present.map((i) => ({ role: String(r[i] ?? ''), name: String(n[i]) })) };
  }
  const count = present.length;
  const mic = count >= 3 ? 100 : count === 2 ? 70 : 50;
  const column = count >= 3 ? 160 : count === 2 ? 120 : 80;
  return { kind: 'mic', mic, column, names: present.map((i) => String(n[i])) };
}

const isVideoName = (s) => /\.(mp4|webm)$/i.test(String(s ?? ''));

// The address of a player's photo or clip: { url, video } or null.
// `fileSrc(path)` is the shell's conversion; `host` and `port` the local server's in a browser.
export function mediaSource(media, { fileSrc = null, host = '', port = 8080 } = {}) {
  if (!media || typeof media !== 'object') return null;
  const path = String(media.path ?? '');
  let url = String(media.dataUrl ?? '') || String(media.url ?? '');
  if (!url && path) {
    if (fileSrc) url = fileSrc(path);
    else if (host) url = `http://${host}:${port}/media?path=${encodeURIComponent(path)}`;
  }
  if (!url) return null;
  const video = !String(media.dataUrl ?? '') && (String(media.type ?? '').startsWith('video/') || isVideoName(path)
    || isVideoName(media.name) || isVideoName(String(media.url ?? '').split('?')[0]));
  return { url, video };
}

// Squeeze of the mini card's name: the box width less 30 px (at least 60 px), never below 0.4.
export function miniNameScale(textWidth, boxWidth) {
  const avail = Math.max(60, boxWidth - 30);
  if (!(textWidth > avail)) return 1;
  return Math.max(0.4, avail / textWidth);
}
