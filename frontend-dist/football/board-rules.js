// Decisions the football receiver makes from the controller's messages,
// without DOM: de-duplication, clock and added-time texts, squeeze factors,
// goal lists, shoot-out and statistics rows, stripes, placement overrides
// and the external sponsor's placement.

import { clockText } from './match.js';
import { applyLayoutMessage } from '../layout-rules.js';
import { byMember, stateKeyByType } from '../shared/intake.js';

export { clockText };

export const DEDUP_WINDOW_MS = 300;
export const DEDUP_MAX_KEYS = 300;
export const OVERLAY_REPEAT_MS = 300;

// Members that may hold whole images; the key never serialises them.
const HEAVY = ['imageMap', 'mediaDataUrls', 'persistentImages', 'rosterData', 'roster'];

// The payload of a control message: `payload`, or the whole message when
// it has none (a missing payload, not a falsy one: "" hides the badge).
export function payloadOf(msg) {
  return msg && typeof msg === 'object' && msg.payload !== undefined ? msg.payload : msg;
}

// FNV-1a of a text, as 8 hexadecimal digits.
function textHash(t) {
  let h = 0x811c9dc5;
  for (let i = 0; i < t.length; i += 1) {
    h ^= t.charCodeAt(i);
    h = Math.imul(h, 0x01000193);
  }
  return (h >>> 0).toString(16).padStart(8, '0');
}

// The key: the type, "|" and a prefix of the payload (an object's JSON
// text with the heavy members replaced, cut to 200 characters; other
// values as text, cut to 120). Two messages that differ only past the
// prefix (the away score of the matchup data) are different messages, so
// a hash of the whole text follows the prefix.
export function dedupKey(type, payload) {
  let prefix = '';
  if (payload !== undefined && payload !== null && typeof payload === 'object') {
    let v = payload;
    if (!Array.isArray(payload) && HEAVY.some((k) => k in payload)) {
      v = { ...payload };
      for (const k of HEAVY) if (k in v) v[k] = '[HEAVY_IMG]';
    }
    let t = '';
    try {
      t = JSON.stringify(v) ?? '';
    } catch {
      t = '';
    }
    prefix = t.length > 200 ? `${t.slice(0, 200)}#${textHash(t)}` : t;
  } else if (payload !== undefined && payload !== null) {
    const t = String(payload);
    prefix = t.length > 120 ? `${t.slice(0, 120)}#${textHash(t)}` : t;
  }
  return `${type}|${prefix}`;
}

// "sync_timer": { mode: "text", text } or { mode: "clock", text: MM:SS }.
export function timerDisplay(p) {
  if (p && typeof p === 'object' && typeof p.text === 'string') return { mode: 'text', text: p.text };
  const s = p && typeof p === 'object' ? Number(p.seconds) : NaN;
  return { mode: 'clock', text: clockText(Number.isFinite(s) ? s : 0) };
}

// "update_add_time": the badge text, or null to hide it.
export function addTimeText(p) {
  if (p === null || p === undefined || typeof p === 'object') return null;
  const t = String(p);
  return t === '' ? null : `+${t}`;
}

// Horizontal squeeze of a text of `width` into `avail` (never enlarged).
export function squeeze(width, avail) {
  if (!(width > 0) || !(avail > 0) || width <= avail) return 1;
  return avail / width;
}

// The period card's score disc: 0.8 for "10-10", 0.68 from six characters.
export function discScoreScale(home, away) {
  const n = `${home ?? ''}-${away ?? ''}`.length;
  if (n >= 6) return 0.68;
  if (n === 5) return 0.8;
  return 1;
}

// Goal list items of one side: named goals grouped by name in order of
// first appearance with their times; unnamed goals one item each.
export function goalItems(goals) {
  const items = [];
  const byName = new Map();
  for (const g of Array.isArray(goals) ? goals : []) {
    if (!g || typeof g !== 'object') continue;
    const name = String(g.name ?? '').trim();
    const time = String(g.time ?? '');
    if (name) {
      if (!byName.has(name)) {
        const item = { name, times: [] };
        byName.set(name, item);
        items.push(item);
      }
      byName.get(name).times.push(time);
    } else {
      items.push({ name: '', times: [time] });
    }
  }
  return items;
}

// Bottom of the matchup card when scorers are shown: null keeps the safe margin.
export function cardBottom(showScorers, homeItems, awayItems) {
  if (!showScorers) return null;
  if (homeItems > 4 || awayItems > 4) return '17.5%';
  if (homeItems > 0 || awayItems > 0) return '12.5%';
  return null;
}

// Live-time mode: the period card shows the score bug's clock.
export const liveTime = (m) => !!m && m.overlayMode === 'period' && m.periodId === 'score_time';

// The shoot-out line of the period card.
export const showPensLine = (m) => !!m && m.overlayMode === 'period' && m.periodId === 'ft' && !!(m.pk && m.pk.active);

// Stripes of a side: its own stripe colour, or under "broadcaster" the team colour.
export function stripeOf(team, theme) {
  const sub = team && typeof team.subColor === 'string' ? team.subColor : '';
  if (sub && sub !== 'transparent') return sub;
  if (theme === 'broadcaster') return (team && team.color) || '#222';
  return null;
}

export function themeClass(theme) {
  return typeof theme === 'string' && theme && theme !== 'default' && /^[a-z0-9-]+$/i.test(theme) ? `theme-${theme}` : null;
}

// Shoot-out board rows, the first kicker first.
export function pkRows(m) {
  const pk = (m && m.pk) || {};
  const slots = Number.isInteger(pk.slots) ? Math.max(0, Math.min(20, pk.slots)) : 5;
  const row = (side) => {
    const t = (m && m[side]) || {};
    const res = Array.isArray(pk[`${side}Res`]) ? pk[`${side}Res`] : [];
    const kicks = [];
    for (let i = 0; i < slots; i += 1) kicks.push(res[i] === 1 || res[i] === 2 ? res[i] : 0);
    return {
      side,
      name: String(t.shortName ?? '').trim() ? String(t.shortName) : String(t.name ?? ''),
      kicks,
      score: Number(pk[`${side}Score`]) || 0,
      logo: typeof t.logo === 'string' ? t.logo : '',
    };
  };
  const first = pk.homeFirst === false ? 'away' : 'home';
  return first === 'home' ? [row('home'), row('away')] : [row('away'), row('home')];
}

export const STAT_ROWS = [
  { key: 'possession', label: 'Possession' },
  { key: 'attempts', label: 'Attempts' },
  { key: 'sot', label: 'Shot on Target' },
  { key: 'ck', label: 'Corner Kicks' },
  { key: 'offsides', label: 'Offsides' },
];

// Statistics rows: a statistic whose two values are both empty is left out.
export function statRows(data) {
  const d = data && typeof data === 'object' ? data : {};
  const out = [];
  for (const s of STAT_ROWS) {
    const v = d[s.key] && typeof d[s.key] === 'object' ? d[s.key] : {};
    const h = String(v.h ?? '');
    const a = String(v.a ?? '');
    if (h === '' && a === '') continue;
    out.push({ label: s.label, h, a });
  }
  return out;
}

// Card panel texts.
export function cardTexts(p) {
  const red = p && p.type === 'red';
  const num = String(p?.number ?? '').trim();
  const name = String(p?.player ?? '');
  return { colour: red ? '#cc0000' : '#ffeb3b', label: red ? 'RED CARD' : 'YELLOW CARD', player: num ? `${num} ${name}` : name };
}

// Substitution rows: OUT when `out` has a number or name, IN likewise.
export function subRows(items) {
  const rows = [];
  for (const it of Array.isArray(items) ? items.slice(0, 3) : []) {
    if (!it || typeof it !== 'object') continue;
    for (const dir of ['out', 'in']) {
      const x = it[dir] && typeof it[dir] === 'object' ? it[dir] : {};
      const num = String(x.num ?? '');
      const name = String(x.name ?? '');
      if (num || name) rows.push({ dir, num, name });
    }
  }
  return rows;
}

export const clampRedCards = (n) => Math.max(0, Math.min(4, Math.floor(Number(n) || 0)));

// Team name shown on the score bug and the goal mat: the short name, or the
// name as sent, or "HOME"/"AWAY" when both are empty (as the controller's
// monitor shows the side, so an unnamed side never goes blank on air).
export const bugName = (t, side) => {
  if (String(t?.shortName ?? '') !== '') return String(t.shortName);
  if (String(t?.name ?? '') !== '') return String(t.name);
  return side === 'away' ? 'AWAY' : 'HOME';
};

// Statistics header: the full name, "HOME"/"AWAY" when empty.
export const fullName = (t, side) => (String(t?.name ?? '').trim() ? String(t.name) : (side === 'away' ? 'AWAY' : 'HOME'));

// ---------------------------------------------------------------- placement

export const LAYOUT_WRAPPERS = {
  'score-bug': 'layout-pos-score-bug',
  matchup: 'layout-pos-matchup',
  lineup: 'layout-pos-lineup',
  oneshot: 'layout-pos-oneshot',
  'pk-board': 'layout-pos-pk',
  'stats-board': 'layout-pos-stats',
  commentary: 'layout-pos-commentary',
};

// The transform of an override, '' for none (identity clears).
export function overrideTransform(o) {
  if (!o || typeof o !== 'object') return '';
  const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  const x = num(o.x);
  const y = num(o.y);
  const scale = typeof o.scale === 'number' && Number.isFinite(o.scale) && o.scale > 0 ? o.scale : 1;
  if (x === 0 && y === 0 && scale === 1) return '';
  return `translate(${x}px, ${y}px) scale(${scale})`;
}

// Layout messages: the layout editor's rule (layout-rules.js).
export { applyLayoutMessage };

// ---------------------------------------------------------------- external sponsor

// What the sponsor layer draws for a "sponsor" message on `output`:
// { hide: true } or { x, y, scale, src, video, effect } (src null: nothing).
export function sponsorPlacement(msg, output) {
  if (!msg || typeof msg !== 'object') return null;
  if (msg.action === 'hide') return { hide: true };
  const m = { ...msg };
  if (output === 2 && m.o2 && typeof m.o2 === 'object') {
    for (const k of ['x', 'y', 'scale']) if (typeof m.o2[k] === 'number') m[k] = m.o2[k];
  }
  const n = (v, d) => (typeof v === 'number' && Number.isFinite(v) ? v : d);
  let src = null;
  if (m.mode === 'carousel') src = typeof m.src === 'string' && m.src ? m.src : null;
  else if (m.mode === 'banner') src = Array.isArray(m.images) && typeof m.images[0] === 'string' && m.images[0] ? m.images[0] : null;
  return {
    hide: false,
    x: n(m.x, 50),
    y: n(m.y, 50),
    scale: n(m.scale, 1),
    src,
    video: !!src && /\.(mp4|webm)$/i.test(src),
    effect: m.effect === 'fade' || m.effect === 'slide' ? m.effect : null,
  };
}

// The states among the receiver's messages (shared/intake.js): a later post
// of one replaces an earlier one whole, so an older copy never comes back
// over it (the clock, a score, the matchup data, a side's lineup). Goals, cards,
// substitutions, intros, profile swaps and the reset are events; a score-bug
// toggle without `show` flips the bug and is one too.
export const receiverStateKey = stateKeyByType({
  zemlox_global_control: {
    update_team: byMember('team', 'side'),
    update_logo: byMember('logo', 'side'),
    update_score: byMember('score', 'side'),
    update_red_cards: byMember('red-cards', 'side'),
    sync_timer: 'clock',
    update_add_time: 'added-time',
    update_theme: 'theme',
    update_matchup: 'matchup',
    toggle_overlay: 'card',
    toggle_pk: 'shoot-out',
    update_stats: 'stats',
    toggle_stats: 'stats',
    toggle_board: (m) => (typeof payloadOf(m)?.show === 'boolean' ? 'score-bug' : null),
    'set-bg-color': 'background',
  },
  score_channel_34: {
    // both fill the side's one formation store
    formation_sync: byMember('lineup', 'side'),
    sync_full_roster: byMember('lineup', 'side'),
    trigger_oneshot: 'one-shot',
    changeScene: (m) => (m.scene === 'commentary' ? 'commentary' : null),
    sponsor: byMember('sponsor', 'grpId'),
  },
});
