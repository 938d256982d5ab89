// Football match state, the rules that change it, and the messages the
// football controller sends to the receivers and the formation utility.
// No DOM here: the controller page and `node --test` both import this module.
// Times are whole seconds of match time unless a name says milliseconds.

export const SIDES = ['home', 'away'];
export const PHASES = ['1st', 'ht', '2nd', 'et1', 'et2', 'ft'];

export const DEFAULT_HALF = 45;
export const DEFAULT_ET = 15;
export const DEFAULT_COLOR = '#222222';

// Timed guards of the controller (milliseconds).
export const SAVE_DELAY_MS = 5000;
export const CLOCK_POLL_MS = 200;
export const INTRO_LOCK_MS = 2000;
export const SUB_LOCK_MS = 5000;
export const ONESHOT_COOLDOWN_MS = 600;
export const LINEUP_SEND_DELAY_MS = 400;
export const STARTUP_QUIET_MS = 1000;

// The controller's own texts (dialogs and alerts), as the operator sees them.
export const CONFIRM_PERIOD = 'Change Period/Timer Status?\n(Timer logic will be updated)';
export const ALERT_AT_MIN = 'Please input AT min';
export const ALERT_PK_ORDER = 'Previous kicker result is missing.\nPlease input in order.';
export const CONFIRM_PK_RESET = 'Reset PK data?';
export const ALERT_CARD_NAME = 'Please input player name.';
export const ALERT_SELECT_PLAYER = 'Select Player first (SEL button)';
export const ALERT_NO_NAME = 'No Name';
export const CONFIRM_RESET_ALL = 'Are you sure you want to RESET ALL data?';
export const CONFIRM_NO_SUBS = 'No substitutes entered.\nDo you want to continue?';
export const confirmStartersIncomplete = (n) => `Starting Lineup is incomplete (${n}/11).\nDo you want to continue?`;

// Label of a phase as sent in "update_period" and shown by the controller
// before a language is applied.
export const PHASE_LABELS = Object.freeze({
  '1st': '1st Half', ht: 'Half Time', '2nd': '2nd Half', et1: 'ET 1st', et2: 'ET 2nd', ft: 'Full Time',
});

// Text of the period card of a phase.
export const PERIOD_CARD_TEXTS = Object.freeze({
  '1st': 'First Half', ht: 'Half-Time', '2nd': 'Second Half', et1: 'EXTRA TIME First', et2: 'EXTRA TIME Second', ft: 'Full Time',
});

// Phases whose clock shows a text instead of the time.
export const PHASE_CLOCK_TEXTS = Object.freeze({ ht: 'Half-Time', ft: 'Full Time' });

export const THEMES = Object.freeze([
  { id: 'default', label: '1. Standard (Default)' },
  { id: 'dynamic', label: '2. Dynamic Stream' },
  { id: 'broadcaster', label: '3. Broadcaster Style (Box)' },
  { id: 'glass', label: '4. Glossy Glass (Liquid)' },
]);
export const THEME_IDS = THEMES.map((t) => t.id);

export const COLOR_SWATCHES = Object.freeze(['#000000', '#FFFFFF', '#333333', '#808080', '#FF0000', '#0000FF', '#008000',
  '#FFFF00', '#FFA500', '#800080', '#00FFFF', '#FFC0CB', '#000080', '#800000', '#008080', '#4B0082']);

export const FORMATION_RULES = Object.freeze({
  '4-4-2': ['GK', 'DF', 'DF', 'DF', 'DF', 'MF', 'MF', 'MF', 'MF', 'FW', 'FW'],
  '4-3-3': ['GK', 'DF', 'DF', 'DF', 'DF', 'MF', 'MF', 'MF', 'FW', 'FW', 'FW'],
  '4-2-3-1': ['GK', 'DF', 'DF', 'DF', 'DF', 'MF', 'MF', 'MF', 'MF', 'MF', 'FW'],
  '4-2-2-2': ['GK', 'DF', 'DF', 'DF', 'DF', 'MF', 'MF', 'MF', 'MF', 'FW', 'FW'],
  '4-1-4-1': ['GK', 'DF', 'DF', 'DF', 'DF', 'MF', 'MF', 'MF', 'MF', 'MF', 'FW'],
  '3-5-2': ['GK', 'DF', 'DF', 'DF', 'MF', 'MF', 'MF', 'MF', 'MF', 'FW', 'FW'],
  '3-4-3': ['GK', 'DF', 'DF', 'DF', 'MF', 'MF', 'MF', 'MF', 'FW', 'FW', 'FW'],
  '3-4-2-1': ['GK', 'DF', 'DF', 'DF', 'MF', 'MF', 'MF', 'MF', 'MF', 'MF', 'FW'],
  '5-4-1': ['GK', 'DF', 'DF', 'DF', 'DF', 'DF', 'MF', 'MF', 'MF', 'MF', 'FW'],
});
export const FORMATION_IDS = Object.keys(FORMATION_RULES);
export const DEFAULT_FORMATION = '4-4-2';

// Statistic fields: id suffix, message key, label key of the language table.
export const STATS = Object.freeze([
  { id: 'poss', key: 'possession' },
  { id: 'att', key: 'attempts' },
  { id: 'sot', key: 'sot' },
  { id: 'ck', key: 'ck' },
  { id: 'off', key: 'offsides' },
]);
export const STAT_FIELD_IDS = STATS.flatMap((s) => [`stat-${s.id}-h`, `stat-${s.id}-a`]);

// Lineup rows of a side, in the order Enter walks them.
export const STARTER_KEYS = ['1', '2', '3', '4', '5', '6', '7', '8', '9', '10', '11'];
export const SUB_KEYS = ['S1', 'S2', 'S3', 'S4', 'S5', 'S6', 'S7', 'S8', 'S9', 'S10'];
export const ROW_ORDER = [...STARTER_KEYS, 'HC', ...SUB_KEYS];

export const PK_KICKS = 20;
export const PK_MIN_SLOTS = 5;

// ---------------------------------------------------------------- small rules

export const sideLabel = (side) => (side === 'away' ? 'AWAY' : 'HOME');
export const otherSide = (side) => (side === 'home' ? 'away' : 'home');

// A length field: a text that does not read as a whole number above 0 gives
// the default ("0", empty, text).
export function parseLength(text, dflt) {
  const n = parseInt(String(text ?? '').trim(), 10);
  return Number.isFinite(n) && n > 0 ? n : dflt;
}

export function matchConfig(halfText, etText) {
  return { half: parseLength(halfText, DEFAULT_HALF), et: parseLength(etText, DEFAULT_ET) };
}

// MM:SS, minutes at least two digits (6,000 s read 100:00).
export function clockText(seconds) {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  return `${String(Math.floor(s / 60)).padStart(2, '0')}:${String(s % 60).padStart(2, '0')}`;
}

// TIME SET: each field an integer, empty or unreadable counting 0; seconds
// are not limited to 59. The clock never goes below 0.
export function parseTimeSet(minText, secText) {
  const read = (t) => {
    const n = parseInt(String(t ?? '').trim(), 10);
    return Number.isFinite(n) ? n : 0;
  };
  return Math.max(0, read(minText) * 60 + read(secText));
}

// Limit in minutes of a phase for goal times, or null when there is none.
export function phaseLimit(phase, cfg) {
  const { half, et } = cfg;
  switch (phase) {
    case '1st': return half;
    case '2nd': return 2 * half;
    case 'et1': return 2 * half + et;
    case 'et2': return 2 * half + 2 * et;
    default: return null;
  }
}

// The match time of a goal scored at `seconds` in `phase`: "45+1'" past the limit.
export function goalTime(seconds, phase, cfg) {
  const m = Math.floor(Math.max(0, Number(seconds) || 0) / 60) + 1;
  const limit = phaseLimit(phase, cfg);
  if (limit !== null && m > limit) return `${limit}+${m - limit}'`;
  return `${m}'`;
}

// Clock value at the start of a phase, or null for the text phases.
export function periodStartSeconds(phase, cfg) {
  const { half, et } = cfg;
  switch (phase) {
    case '1st': return 0;
    case '2nd': return half * 60;
    case 'et1': return 2 * half * 60;
    case 'et2': return (2 * half + et) * 60;
    default: return null;
  }
}

// What a phase change does to the clock: { text } for "ht"/"ft", else
// { seconds }. On restore (`keepSeconds` given) a numeric phase keeps the
// saved clock instead of going back to the start of the period.
export function periodClock(phase, cfg, keepSeconds = null) {
  if (PHASE_CLOCK_TEXTS[phase]) return { text: PHASE_CLOCK_TEXTS[phase] };
  if (keepSeconds !== null && keepSeconds !== undefined && Number.isFinite(keepSeconds)) return { seconds: Math.max(0, Math.floor(keepSeconds)) };
  return { seconds: periodStartSeconds(phase, cfg) ?? 0 };
}

// Added time is switched off when one of these phases starts.
export const clearsAddedTime = (phase) => phase === '2nd' || phase === 'et1' || phase === 'et2';

// Position codes typed into a position field.
const POS_DIGITS = { 1: 'GK', 2: 'DF', 3: 'MF', 4: 'FW', 5: 'FP', 6: 'HC' };
const POS_WORDS = new Set(['GK', 'DF', 'MF', 'FW', 'FP', 'HC', 'MGR']);
export function positionCode(text) {
  const t = String(text ?? '');
  const trimmed = t.trim();
  if (POS_DIGITS[trimmed]) return POS_DIGITS[trimmed];
  if (POS_WORDS.has(trimmed.toUpperCase())) return trimmed.toUpperCase();
  return t;
}

// Possession: an integer 0..100 typed in one field gives the other 100 minus it.
export function possessionComplement(text) {
  const t = String(text ?? '').trim();
  if (!/^\d+$/.test(t)) return null;
  const n = Number(t);
  return n >= 0 && n <= 100 ? String(100 - n) : null;
}

// ---------------------------------------------------------------- clock

// The match clock. Counts up from a base: while running, the value is the
// base plus the whole seconds since the run began, polled every 200 ms so a
// blocked page catches up rather than drifting. `onTick(seconds)` runs when
// a poll changes the value. `timers` gives now/setInterval/clearInterval.
export class MatchClock {
  constructor({ seconds = 0, onTick = () => {}, timers = globalThis, now = () => Date.now() } = {}) {
    this.seconds = seconds;
    this.onTick = onTick;
    this.timers = timers;
    this.now = now;
    this.timer = null;
    this.startedAt = 0;
    this.base = 0;
  }

  get running() {
    return this.timer !== null;
  }

  start() {
    if (this.running) return false;
    this.startedAt = this.now();
    this.base = this.seconds;
    this.timer = this.timers.setInterval(() => this.poll(), CLOCK_POLL_MS);
    return true;
  }

  elapsed() {
    return this.base + Math.floor((this.now() - this.startedAt) / 1000);
  }

  poll() {
    if (!this.running) return;
    const v = this.elapsed();
    if (v !== this.seconds) {
      this.seconds = v;
      this.onTick(v);
    }
  }

  stop() {
    if (!this.running) return false;
    this.seconds = this.elapsed();
    this.timers.clearInterval(this.timer);
    this.timer = null;
    return true;
  }

  // A new value; a running clock goes on from it.
  set(seconds) {
    this.seconds = Math.max(0, Math.floor(seconds));
    if (this.running) {
      this.base = this.seconds;
      this.startedAt = this.now();
    }
  }
}

// ---------------------------------------------------------------- scores and goals

export function emptyGoalLog() {
  return { home: [], away: [] };
}

export function highestGoalId(log) {
  let max = 0;
  for (const side of SIDES) {
    for (const g of (log && Array.isArray(log[side]) ? log[side] : [])) {
      const id = Number(g && g.id);
      if (Number.isFinite(id) && id > max) max = id;
    }
  }
  return max;
}

// A displayed score text as a number (anything unreadable counts 0).
export function scoreOf(text) {
  const n = parseInt(String(text ?? '').trim(), 10);
  return Number.isFinite(n) && n > 0 ? n : 0;
}

// GOAL!: the score goes up by one and an entry with the match time joins the log.
// `match` = { scores: {home, away}, goalLog, goalId }; returns the entry.
export function addGoal(match, side, time) {
  match.scores[side] = scoreOf(match.scores[side]) + 1;
  match.goalId += 1;
  const entry = { id: match.goalId, time, num: '', name: '' };
  match.goalLog[side].push(entry);
  return entry;
}

// +1 / −1: never below 0; a −1 also removes the side's last goal entry,
// whether or not the score was above 0.
export function stepScore(match, side, step) {
  match.scores[side] = Math.max(0, scoreOf(match.scores[side]) + step);
  if (step < 0 && match.goalLog[side].length) match.goalLog[side].pop();
}

export const isOwnGoalEntry = (text) => /^(o|w|own)$/i.test(String(text ?? '').trim());

// A number committed in the goal log: "o", "w" or "own" make an own goal;
// any other number takes the player's name when `lookup(num)` finds one.
export function commitGoalNumber(entry, text, lookup = () => null) {
  if (isOwnGoalEntry(text)) {
    entry.num = 'OG';
    entry.name = 'OWN GOAL';
    return entry;
  }
  entry.num = String(text ?? '');
  const p = lookup(entry.num);
  if (p && typeof p.name === 'string') entry.name = p.name;
  return entry;
}

// Red-card marks: 0 to 4, a press after 4 wraps to 0.
export const nextRedCards = (count) => ((Number(count) || 0) + 1) % 5;

// ---------------------------------------------------------------- shoot-out

export function emptyPk() {
  return { home: new Array(PK_KICKS).fill(0), away: new Array(PK_KICKS).fill(0), slots: PK_MIN_SLOTS, homeFirst: true, graphicVisible: false };
}

export const pkScore = (kicks) => (Array.isArray(kicks) ? kicks.filter((k) => k === 1).length : 0);

// Columns shown: every taken kick's column, plus one more after a level
// round from the fifth on; 5 to 20.
export function pkColumns(pk) {
  let n = PK_MIN_SLOTS;
  const level = pkScore(pk.home) === pkScore(pk.away);
  for (let i = 0; i < PK_KICKS; i += 1) {
    const h = pk.home[i] || 0;
    const a = pk.away[i] || 0;
    if (h || a) n = Math.max(n, i + 1);
    if (i >= 4 && h && a && level) n = Math.max(n, i + 2);
  }
  return Math.min(PK_KICKS, Math.max(PK_MIN_SLOTS, n));
}

// A click on kick `i` of `side`: an open kick needs the kick before it in
// the kicking order; a taken one cycles freely. Returns null, or the alert.
export function pkClick(pk, side, i) {
  if (i < 0 || i >= PK_KICKS) return null;
  const first = pk.homeFirst ? 'home' : 'away';
  const second = otherSide(first);
  if (!pk[side][i]) {
    let missing = false;
    if (side === first) missing = i > 0 && !pk[second][i - 1];
    else missing = !pk[first][i];
    if (missing) return ALERT_PK_ORDER;
  }
  pk[side][i] = (pk[side][i] + 1) % 3;
  pk.slots = pkColumns(pk);
  return null;
}

export function resetPk(pk) {
  pk.home = new Array(PK_KICKS).fill(0);
  pk.away = new Array(PK_KICKS).fill(0);
  pk.slots = PK_MIN_SLOTS;
  pk.homeFirst = true;
}

export function pkPayload(pk) {
  return {
    active: pk.home.some((k) => k !== 0) || pk.away.some((k) => k !== 0),
    homeScore: pkScore(pk.home),
    awayScore: pkScore(pk.away),
    homeRes: pk.home.slice(0, pk.slots),
    awayRes: pk.away.slice(0, pk.slots),
    slots: pk.slots,
    homeFirst: pk.homeFirst,
  };
}

// ---------------------------------------------------------------- teams and messages

// The short name: the field trimmed, else the selected roster team's short.
export function resolveShortName(field, rosterTeam) {
  const s = String(field ?? '').trim();
  if (s) return s;
  return rosterTeam && rosterTeam.short !== undefined && rosterTeam.short !== null ? String(rosterTeam.short) : '';
}

export const stripeWire = (on, colour) => (on ? colour || DEFAULT_COLOR : 'transparent');

// "update_team" of a side. `t` = { name, shortName, color, stripeOn, stripeColor }.
export function teamPayload(side, t) {
  return { side, name: t.name ?? '', shortName: t.shortName ?? '', color: t.color || DEFAULT_COLOR, subColor: stripeWire(t.stripeOn, t.stripeColor) };
}

// The envelope of every message on "zemlox_global_control". An object
// payload also carries the score-bug flag.
export function controlMessage(type, payload, scorebugActive) {
  const shown = !!scorebugActive;
  const p = payload && typeof payload === 'object' && !Array.isArray(payload) ? { ...payload, isScoreVisible: shown } : payload;
  return { type, payload: p, isScoreVisible: shown, showScore: shown };
}

// Matchup data ("update_matchup"). `teams[side]` = { name, shortName, color, logo, score (text), goals }.
export function matchupPayload({ tournament = '', location = '', overlayMode = 'none', periodId = '1st', periodText = 'First Half', showScorers = false, teams, pk }) {
  const side = (s) => {
    const t = teams[s] || {};
    return {
      name: String(t.name ?? '').trim() ? t.name : sideLabel(s),
      shortName: t.shortName ?? '',
      color: t.color || DEFAULT_COLOR,
      logo: t.logo || '',
      score: String(t.score ?? '0'),
      goals: Array.isArray(t.goals) ? t.goals.map((g) => ({ ...g })) : [],
    };
  };
  return { tournament, location, overlayMode, periodId, periodText, showScorers: !!showScorers, home: side('home'), away: side('away'), pk: pkPayload(pk) };
}

// "update_stats": `fields` maps field ids ("stat-poss-h" …) to the typed texts.
export function statsPayload(fields, show) {
  const data = {};
  for (const s of STATS) {
    data[s.key] = { h: String(fields[`stat-${s.id}-h`] ?? '').trim(), a: String(fields[`stat-${s.id}-a`] ?? '').trim() };
  }
  return { show: !!show, data };
}

// Substitution rows that count: any of the four fields non-empty.
export function substitutionItems(rows) {
  const items = [];
  for (const r of rows || []) {
    const f = (v) => String(v ?? '');
    if (![r.outNum, r.outName, r.inNum, r.inName].some((v) => f(v) !== '')) continue;
    items.push({ out: { num: f(r.outNum), name: f(r.outName) }, in: { num: f(r.inNum), name: f(r.inName) } });
  }
  return items.slice(0, 3);
}

export function commentaryMessage(roles = [], names = []) {
  return { type: 'changeScene', scene: 'commentary', roles, names };
}

// msgId of a one-shot message: the time in base 36 and three random base-36 characters.
export function oneShotMsgId(nowMs = Date.now(), random = Math.random) {
  let tail = '';
  for (let i = 0; i < 3; i += 1) tail += Math.floor(random() * 36).toString(36);
  return Math.floor(nowMs).toString(36) + tail;
}

// One-shot state: { home: {name, number}|null, away: …, lastSide, lastRow }.
// Returns "hide" when the same player is on air on that side, else "show".
export function oneShotAction(state, side, player) {
  const cur = state[side];
  return cur && cur.name === player.name && cur.number === player.number ? 'hide' : 'show';
}

export function applyOneShot(state, side, row, player, action) {
  if (action === 'hide') {
    state[side] = null;
    return;
  }
  state[otherSide(side)] = null;
  state[side] = { name: player.name, number: player.number };
  state.lastSide = side;
  state.lastRow = row;
}

// The question before a lineup intro, or null.
export function introQuestion(group, filled) {
  if (group === 'STARTERS' && filled < 11) return confirmStartersIncomplete(filled);
  if (group === 'SUBS' && filled === 0) return CONFIRM_NO_SUBS;
  return null;
}


// The lineup row of a formation-utility squad entry: entries 1 to 11 are
// rows 1 to 11, entries 12 to 21 the substitutes S1 to S10; null otherwise.
export function squadRowKey(squadId) {
  const n = Number(squadId);
  if (!Number.isInteger(n) || n < 1 || n > STARTER_KEYS.length + SUB_KEYS.length) return null;
  return n <= STARTER_KEYS.length ? STARTER_KEYS[n - 1] : SUB_KEYS[n - STARTER_KEYS.length - 1];
}

// The formation data a lineup intro plays: the utility's layout (markers,
// roles, who stands where) with the names and numbers of the controller's
// own rows, so that what the controller shows is what goes on air even when
// a row changed after the utility last sent (or the utility sent before the
// lineup was typed). A marker's row is its squad entry's; a packet without
// entries finds the row by shirt number, and a player it cannot place keeps
// the utility's texts. `imageOf(rowKey)` gives the photo the controller
// holds for a row; the utility's photo serves only while the number is the
// same. The head coach is the controller's HC row when it has a name.
export function introFormation(fd, sideRows, imageOf = () => '') {
  if (!fd || typeof fd !== 'object') return fd;
  const num = (v) => String(v ?? '').trim();
  const rowOfNumber = (n) => (n ? [...STARTER_KEYS, ...SUB_KEYS].find((k) => num(sideRows?.[k]?.num) === n) ?? null : null);
  const positions = (Array.isArray(fd.positions) ? fd.positions : []).map((p) => {
    if (!p || typeof p !== 'object' || !p.player || typeof p.player !== 'object') return p;
    const key = squadRowKey(p.player.squadId) ?? rowOfNumber(num(p.player.number));
    const row = key ? sideRows?.[key] : null;
    if (!row) return p;
    const number = String(row.num ?? '');
    const img = imageOf(key) || (num(number) && num(number) === num(p.player.number) ? p.player.img || '' : '');
    return { ...p, player: { ...p.player, name: String(row.name ?? ''), number, img } };
  });
  const hc = sideRows?.HC;
  const m = fd.manager && typeof fd.manager === 'object' ? fd.manager : null;
  let manager = m;
  if (hc && String(hc.name ?? '').trim()) manager = { ...(m ?? { pos: {} }), name: String(hc.name), img: (m && m.img) || imageOf('HC') || null };
  return { ...fd, positions, manager };
}
// Rows of a side whose trimmed number occurs more than once among the
// starters and substitutes (the head-coach row is never checked).
export function duplicateNumberRows(rows) {
  const byNum = new Map();
  for (const key of [...STARTER_KEYS, ...SUB_KEYS]) {
    const n = String(rows[key]?.num ?? '').trim();
    if (!n) continue;
    if (!byNum.has(n)) byNum.set(n, []);
    byNum.get(n).push(key);
  }
  const out = new Set();
  for (const keys of byNum.values()) if (keys.length > 1) keys.forEach((k) => out.add(k));
  return out;
}

// The row after `key` for Enter (1 → 2 … 11 → HC → S1 … S10), or null.
export function nextRowKey(key) {
  const i = ROW_ORDER.indexOf(String(key));
  return i >= 0 && i + 1 < ROW_ORDER.length ? ROW_ORDER[i + 1] : null;
}

// ---------------------------------------------------------------- rosters

// The player of team `teamId` with shirt number `num` (both compared as text, exactly).
export function findPlayer(players, teamId, num) {
  if (!Array.isArray(players) || teamId === '' || teamId === null || teamId === undefined) return null;
  const t = String(teamId);
  const n = String(num ?? '');
  return players.find((p) => String(p.teamId) === t && String(p.num) === n) || null;
}

export function findHeadCoach(players, teamId) {
  if (!Array.isArray(players)) return null;
  const t = String(teamId);
  return players.find((p) => String(p.teamId) === t && String(p.num).toUpperCase() === 'HC') || null;
}

export function findTeam(teams, id) {
  if (!Array.isArray(teams) || id === '' || id === null || id === undefined) return null;
  return teams.find((t) => String(t.id) === String(id)) || null;
}

// ---------------------------------------------------------------- saving

// When to save. Every change asks for a save; the first request after a
// save starts the 5 s wait and later ones do not push it back, so a running
// clock (a message every second) still gets the state saved every 5 s and
// a crash loses at most 5 s of edits.
export class SaveScheduler {
  constructor(save, { delayMs = SAVE_DELAY_MS, timers = globalThis } = {}) {
    this.save = save;
    this.delayMs = delayMs;
    this.timers = timers;
    this.timer = null;
    this.stopped = false;
  }

  get pending() {
    return this.timer !== null;
  }

  request() {
    if (this.stopped || this.timer !== null) return;
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      this.save();
    }, this.delayMs);
  }

  // Saves now when a save is pending (page closing, before a project save).
  flush() {
    if (this.timer === null) return false;
    this.timers.clearTimeout(this.timer);
    this.timer = null;
    this.save();
    return true;
  }

  now() {
    if (this.timer !== null) {
      this.timers.clearTimeout(this.timer);
      this.timer = null;
    }
    this.save();
  }

  // No more saves (a loaded project replaces the stored state).
  stop() {
    this.stopped = true;
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
  }
}

export const ROSTER_ROW_KEYS = [...STARTER_KEYS.map((k) => `p${k}`), ...SUB_KEYS.map((k) => k.toLowerCase()), 'hc'];

// `rows[side][rowKey]` = { pos, num, name, prof, prof2, age } (rowKey "1".."11", "HC", "S1".."S10").
export function rosterDataOf(rows) {
  const out = {};
  for (const side of SIDES) {
    const r = rows[side] || {};
    const o = {};
    for (const k of STARTER_KEYS) {
      const x = r[k] || {};
      o[`p${k}`] = { num: x.num ?? '', name: x.name ?? '', pos: x.pos ?? '', prof: x.prof ?? '', prof2: x.prof2 ?? '', age: x.age ?? '' };
    }
    for (const k of SUB_KEYS) {
      const x = r[k] || {};
      o[k.toLowerCase()] = { num: x.num ?? '', name: x.name ?? '' };
    }
    o.hc = { name: r.HC?.name ?? '' };
    out[side] = o;
  }
  return out;
}

// The document stored under "football". `p` holds the parts by their names.
export function buildSavedState(p) {
  const stats = {};
  for (const [k, v] of Object.entries(p.stats || {})) if (String(v ?? '') !== '') stats[k] = String(v);
  const logo = (v) => (typeof v === 'string' && v.startsWith('data:') ? v : '');
  return {
    domValues: {
      nameHome: p.nameHome ?? '', nameAway: p.nameAway ?? '',
      shortNameHome: p.shortNameHome ?? '', shortNameAway: p.shortNameAway ?? '',
      colorHome: p.colorHome || DEFAULT_COLOR, colorAway: p.colorAway || DEFAULT_COLOR,
      subColorHome: p.subColorHome || DEFAULT_COLOR, subColorAway: p.subColorAway || DEFAULT_COLOR,
      useStripeHome: !!p.useStripeHome, useStripeAway: !!p.useStripeAway,
      tournament: p.tournament ?? '', location: p.location ?? '',
      duration: p.duration ?? String(DEFAULT_HALF), etDuration: p.etDuration ?? String(DEFAULT_ET),
      stats,
    },
    rosterData: rosterDataOf(p.rows || {}),
    goalLog: p.goalLog || emptyGoalLog(),
    pkState: p.pkState || emptyPk(),
    timerSeconds: Math.max(0, Math.floor(Number(p.timerSeconds) || 0)),
    currentMatchPhase: PHASES.includes(p.phase) ? p.phase : '1st',
    isTimerRunning: !!p.isTimerRunning,
    scoreHome: scoreOf(p.scoreHome),
    scoreAway: scoreOf(p.scoreAway),
    persistentImages: p.persistentImages || { home: {}, away: {} },
    theme: THEME_IDS.includes(p.theme) ? p.theme : 'default',
    logoHome: logo(p.logoHome),
    logoAway: logo(p.logoAway),
    windowBounds: p.windowBounds || null,
    sheetId: p.sheetId ?? '',
    srcMode: p.srcMode === 'local' ? 'local' : 'google',
    excelPath: p.excelPath ?? '',
    selHome: p.selHome ?? '',
    selAway: p.selAway ?? '',
    teamsData: p.teamsData || [],
    playersData: p.playersData || [],
  };
}

const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const text = (v) => (typeof v === 'string' ? v : (typeof v === 'number' && Number.isFinite(v) ? String(v) : ''));

function cleanGoal(g) {
  if (!isObj(g)) return null;
  const id = Number(g.id);
  if (!Number.isFinite(id)) return null;
  return { id, time: text(g.time), num: text(g.num), name: text(g.name) };
}

function cleanKicks(list) {
  const out = new Array(PK_KICKS).fill(0);
  if (Array.isArray(list)) list.slice(0, PK_KICKS).forEach((k, i) => { out[i] = k === 1 || k === 2 ? k : 0; });
  return out;
}

function cleanImages(m) {
  const out = {};
  if (isObj(m)) for (const [k, v] of Object.entries(m)) if (typeof v === 'string' && v) out[k] = v;
  return out;
}

// Reads the stored text into clean parts; a field of the wrong kind (a
// hand-edited or foreign file) keeps its default. Throws on text that is
// not a JSON object, so the page can log the failed restore.
export function parseSavedState(raw) {
  const doc = typeof raw === 'string' ? JSON.parse(raw) : raw;
  if (!isObj(doc)) throw new Error('the stored football state is not an object');
  const dv = isObj(doc.domValues) ? doc.domValues : {};
  const goalLog = emptyGoalLog();
  if (isObj(doc.goalLog)) {
    for (const side of SIDES) {
      goalLog[side] = (Array.isArray(doc.goalLog[side]) ? doc.goalLog[side] : []).map(cleanGoal).filter(Boolean);
    }
  }
  const pk = emptyPk();
  if (isObj(doc.pkState)) {
    pk.home = cleanKicks(doc.pkState.home);
    pk.away = cleanKicks(doc.pkState.away);
    pk.homeFirst = doc.pkState.homeFirst !== false;
    pk.graphicVisible = doc.pkState.graphicVisible === true;
    pk.slots = pkColumns(pk);
    const s = Number(doc.pkState.slots);
    if (Number.isInteger(s)) pk.slots = Math.min(PK_KICKS, Math.max(pk.slots, s));
  }
  const rows = { home: {}, away: {} };
  const rd = isObj(doc.rosterData) ? doc.rosterData : {};
  for (const side of SIDES) {
    const r = isObj(rd[side]) ? rd[side] : {};
    for (const k of STARTER_KEYS) {
      const x = isObj(r[`p${k}`]) ? r[`p${k}`] : {};
      rows[side][k] = { num: text(x.num), name: text(x.name), pos: text(x.pos), prof: text(x.prof), prof2: text(x.prof2), age: text(x.age) };
    }
    for (const k of SUB_KEYS) {
      const x = isObj(r[k.toLowerCase()]) ? r[k.toLowerCase()] : {};
      rows[side][k] = { num: text(x.num), name: text(x.name) };
    }
    rows[side].HC = { name: isObj(r.hc) ? text(r.hc.name) : '' };
  }
  const images = isObj(doc.persistentImages) ? doc.persistentImages : {};
  const stats = {};
  if (isObj(dv.stats)) for (const id of STAT_FIELD_IDS) if (typeof dv.stats[id] === 'string') stats[id] = dv.stats[id];
  const colour = (v) => (typeof v === 'string' && /^#[0-9a-fA-F]{6}$/.test(v) ? v : DEFAULT_COLOR);
  const ts = Number(doc.timerSeconds);
  return {
    goalLog,
    goalId: highestGoalId(goalLog),
    pk,
    persistentImages: { home: cleanImages(images.home), away: cleanImages(images.away) },
    phase: PHASES.includes(doc.currentMatchPhase) ? doc.currentMatchPhase : '1st',
    timerSeconds: Number.isFinite(ts) && ts > 0 ? Math.floor(ts) : 0,
    scoreHome: scoreOf(doc.scoreHome),
    scoreAway: scoreOf(doc.scoreAway),
    fields: {
      nameHome: text(dv.nameHome), nameAway: text(dv.nameAway),
      shortNameHome: text(dv.shortNameHome), shortNameAway: text(dv.shortNameAway),
      colorHome: colour(dv.colorHome), colorAway: colour(dv.colorAway),
      subColorHome: colour(dv.subColorHome), subColorAway: colour(dv.subColorAway),
      useStripeHome: dv.useStripeHome === true, useStripeAway: dv.useStripeAway === true,
      tournament: text(dv.tournament), location: text(dv.location),
      duration: text(dv.duration) || String(DEFAULT_HALF), etDuration: text(dv.etDuration) || String(DEFAULT_ET),
    },
    stats,
    theme: THEME_IDS.includes(doc.theme) ? doc.theme : 'default',
    rows,
    sheetId: text(doc.sheetId),
    excelPath: text(doc.excelPath),
    srcMode: doc.srcMode === 'local' ? 'local' : 'google',
    teamsData: Array.isArray(doc.teamsData) ? doc.teamsData.filter(isObj) : [],
    playersData: Array.isArray(doc.playersData) ? doc.playersData.filter(isObj) : [],
    selHome: text(doc.selHome),
    selAway: text(doc.selAway),
    logoHome: typeof doc.logoHome === 'string' && doc.logoHome.startsWith('data:') ? doc.logoHome : '',
    logoAway: typeof doc.logoAway === 'string' && doc.logoAway.startsWith('data:') ? doc.logoAway : '',
    windowBounds: isObj(doc.windowBounds) ? doc.windowBounds : null,
  };
}

// ---------------------------------------------------------------- project file

export const LOCAL_SETTINGS_KEYS = ['introDesign', 'zemlox_fb_formation_v1', 'zemlox_fillkey_output'];

export const PROJECT_STATE_KEYS = {
  sport_data: 'football',
  io_settings: 'io_settings',
  media_data: 'media',
  layout_data: 'football_layout',
  sponsor_data: 'sponsor',
  layout_o2_data: 'football_layout_o2',
};

// The project text. `stored` holds the state texts by key, `local` the
// local-storage values by key, `opts` the three check boxes.
export function buildProject(stored, local, opts = {}) {
  const { includeLogos = true, includePhotos = true, includeStreamKey = false } = opts;
  let sportData = stored.football ?? null;
  if (sportData !== null && (!includeLogos || !includePhotos)) {
    const doc = JSON.parse(sportData);
    if (isObj(doc)) {
      if (!includeLogos) {
        doc.logoHome = '';
        doc.logoAway = '';
      }
      if (!includePhotos) doc.persistentImages = { home: {}, away: {} };
      sportData = JSON.stringify(doc);
    }
  }
  let io = stored.io_settings ?? null;
  if (io !== null && !includeStreamKey) {
    const obj = JSON.parse(io);
    if (isObj(obj)) delete obj.rtmpKey;
    io = JSON.stringify(obj);
  }
  const localSettings = {};
  for (const k of LOCAL_SETTINGS_KEYS) if (local[k] !== undefined && local[k] !== null) localSettings[k] = local[k];
  return JSON.stringify({
    version: 1,
    sport: 'football',
    sport_data: sportData,
    io_settings: io,
    media_data: stored.media ?? null,
    layout_data: stored.football_layout ?? null,
    sponsor_data: stored.sponsor ?? null,
    text_slots: local.zemlox_text_slots_v1 ?? null,
    tt_state: local.tt_telop_state ?? null,
    layout_o2_data: stored.football_layout_o2 ?? null,
    local_settings: localSettings,
  });
}

export class ProjectError extends Error {}

const asText = (v) => (typeof v === 'string' ? v : JSON.stringify(v));

function keepStoredStreamKey(projectIoText, storedIoText) {
  let proj;
  try {
    proj = JSON.parse(projectIoText);
  } catch {
    return projectIoText;
  }
  if (!isObj(proj) || 'rtmpKey' in proj) return projectIoText;
  let stored = null;
  try {
    stored = storedIoText ? JSON.parse(storedIoText) : null;
  } catch {
    stored = null;
  }
  if (isObj(stored) && typeof stored.rtmpKey === 'string') {
    proj.rtmpKey = stored.rtmpKey;
    return JSON.stringify(proj);
  }
  return projectIoText;
}

// The writes a project load makes: { stateWrites: [{key, text}], localWrites: [{key, value}] }.
// A project of another sport, or of none, is refused with the alert text.
export function planProjectLoad(projectText, storedIoText = null) {
  let p;
  try {
    p = JSON.parse(projectText);
  } catch {
    throw new ProjectError('This file is not a valid project.');
  }
  if (!isObj(p)) throw new ProjectError('This file is not a valid project.');
  if (p.sport !== 'football') throw new ProjectError(`This project is for "${String(p.sport)}", not football.`);
  const stateWrites = [];
  for (const [member, key] of Object.entries(PROJECT_STATE_KEYS)) {
    if (p[member] === undefined || p[member] === null) continue;
    let t = asText(p[member]);
    if (member === 'io_settings') t = keepStoredStreamKey(t, storedIoText);
    stateWrites.push({ key, text: t });
  }
  const localWrites = [];
  if (p.text_slots !== undefined && p.text_slots !== null) localWrites.push({ key: 'zemlox_text_slots_v1', value: asText(p.text_slots) });
  if (p.tt_state !== undefined && p.tt_state !== null) localWrites.push({ key: 'tt_telop_state', value: asText(p.tt_state) });
  if (isObj(p.local_settings)) {
    for (const k of LOCAL_SETTINGS_KEYS) {
      if (Object.prototype.hasOwnProperty.call(p.local_settings, k) && p.local_settings[k] !== null && p.local_settings[k] !== undefined) {
        localWrites.push({ key: k, value: asText(p.local_settings[k]) });
      }
    }
  }
  return { stateWrites, localWrites };
}
