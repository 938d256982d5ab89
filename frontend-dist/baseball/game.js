// Baseball game state, the rules that change it, and the messages the
// controller sends to the receivers. No DOM here: the controller page and
// `node --test` both import this module.

import { LOCAL_SETTINGS_KEYS, ProjectError, sportProject } from '../shared/project-file.js';

export const SIDES = ['vis', 'home'];

export const BOARD_KEYS = ['showLineScore', 'showMiniScore', 'showBSO', 'showBigScore', 'showFinalScore'];

export const COUNT_LIMITS = { ball: 3, strike: 2, out: 2 };

export const POS_MODES = ['pos-tl', 'pos-tr', 'pos-bl', 'pos-br', 'pos-bc'];
export const BSO_MODES = ['numeric', 'lamp'];
export const DESIGN_MODES = ['a', 'b', 'c', 'd'];
export const VISIBILITY_MODES = ['visible', 'cut', 'fade'];
export const LANGS = ['en', 'es', 'ja', 'ko', 'zh-TW'];

export const CLOCK_EMPTY_DEFAULT = 15;
export const CLOCK_RUNNER_DEFAULT = 18;
export const VISIBILITY_LOCK_MS = 1500;
export const SAVE_DEBOUNCE_MS = 2000;

export const CONFIRM_SCORE_VIS_IN_BOTTOM = 'Add score to VISITOR while in Bottom inning?';
export const CONFIRM_SCORE_HOME_IN_TOP = 'Add score to HOME while in Top inning?';
export const CONFIRM_FINAL = 'Show Final Big Score?';
export const CONFIRM_RESET = 'Reset Everything?';

export function defaultState() {
  return {
    visName: 'VISITOR',
    homeName: 'HOME',
    visScore: 0,
    homeScore: 0,
    inning: 1,
    top: true,
    ball: 0,
    strike: 0,
    out: 0,
    base1: false,
    base2: false,
    base3: false,
    pitchVis: 0,
    pitchHome: 0,
    clock: CLOCK_EMPTY_DEFAULT,
    showPitch: false,
    showClock: false,
    visLogo: null,
    homeLogo: null,
    visibility: 'cut',
    posMode: 'pos-br',
    bsoMode: 'numeric',
    visInnings: [],
    homeInnings: [],
    visHits: 0,
    visErrors: 0,
    homeHits: 0,
    homeErrors: 0,
    showLineScore: false,
    showMiniScore: false,
    showBSO: true,
    showBigScore: false,
    showFinalScore: false,
    showHE: true,
    visColor: '#333333',
    homeColor: '#333333',
    regulationInnings: 9,
    lang: 'en',
    swapMatchup: false,
    designMode: 'a',
    sponsorLogos: [null, null, null, null, null],
    sponsorInterval: 20,
    // introDesign is absent until the intro controller sets it
  };
}

// ---------------------------------------------------------------- totals

// Runs of one line-score entry: null, missing or empty counts nothing; text
// is upper-cased, "X" counts nothing, otherwise every non-digit is removed and
// the rest read as a decimal integer.
export function entryRuns(entry) {
  if (entry === null || entry === undefined || entry === '') return 0;
  const text = String(entry).toUpperCase();
  if (text === 'X') return 0;
  const digits = text.replace(/[^0-9]/g, '');
  if (digits === '') return 0;
  return parseInt(digits, 10);
}

export function totalRuns(list) {
  if (!Array.isArray(list)) return 0;
  return list.reduce((sum, e) => sum + entryRuns(e), 0);
}

export function recomputeScores(state) {
  state.visScore = totalRuns(state.visInnings);
  state.homeScore = totalRuns(state.homeInnings);
}

// Fills a list up with null so that it holds at least `n` entries.
export function fillTo(list, n) {
  while (list.length < n) list.push(null);
  return list;
}

const inningsKey = (side) => (side === 'vis' ? 'visInnings' : 'homeInnings');
const scoreKey = (side) => (side === 'vis' ? 'visScore' : 'homeScore');

// The question to ask before adding a run, or null when none is needed.
export function runConfirmQuestion(state, side, step) {
  if (step <= 0) return null;
  if (side === 'vis' && !state.top) return CONFIRM_SCORE_VIS_IN_BOTTOM;
  if (side === 'home' && state.top) return CONFIRM_SCORE_HOME_IN_TOP;
  return null;
}

// +1 / -1 on the side's entry of the current inning (never below 0).
export function applyRun(state, side, step) {
  fillTo(state.visInnings, state.inning);
  fillTo(state.homeInnings, state.inning);
  const list = state[inningsKey(side)];
  const i = state.inning - 1;
  let current = parseInt(list[i], 10);
  if (!Number.isFinite(current)) current = 0;
  list[i] = Math.max(0, current + step);
  state[scoreKey(side)] = totalRuns(list);
}

// A cell of the line-score editor: the typed text becomes the entry.
export function setInningEntry(state, side, inningNumber, text) {
  const list = state[inningsKey(side)];
  fillTo(list, inningNumber);
  list[inningNumber - 1] = text;
  state[scoreKey(side)] = totalRuns(list);
}

// ---------------------------------------------------------------- inning

// Forward one half. The caller resets the pitch clock afterwards.
export function inningForward(state) {
  const i = state.inning - 1;
  if (state.top) {
    fillTo(state.visInnings, state.inning);
    if (state.visInnings[i] === null || state.visInnings[i] === undefined) state.visInnings[i] = 0;
    state.top = false;
  } else {
    fillTo(state.homeInnings, state.inning);
    if (state.homeInnings[i] === null || state.homeInnings[i] === undefined) state.homeInnings[i] = 0;
    state.top = true;
    state.inning += 1;
  }
  state.ball = 0;
  state.strike = 0;
  state.out = 0;
  state.base1 = state.base2 = state.base3 = false;
}

// Back one half; returns false in the top of the first (nothing happens).
export function inningBack(state) {
  if (state.top && state.inning <= 1) return false;
  if (!state.top) {
    state.top = true;
  } else {
    state.top = false;
    state.inning -= 1;
  }
  return true;
}

// "3Top", "7Bot": the controller's own inning label and the message field.
export function inningLabel(state) {
  return `${state.inning}${state.top ? 'Top' : 'Bot'}`;
}

// ---------------------------------------------------------------- count

// Ball, strike or out by +1/-1 within its bounds. Every increase of ball or
// strike, also one that stays at its bound, adds a pitch to the pitcher in the
// field (home in a top half, visitor in a bottom half).
export function changeCount(state, which, delta) {
  const max = COUNT_LIMITS[which];
  if (max === undefined) throw new Error(`unknown count ${which}`);
  state[which] = Math.min(max, Math.max(0, state[which] + delta));
  if (delta > 0 && (which === 'ball' || which === 'strike')) {
    if (state.top) state.pitchHome += 1;
    else state.pitchVis += 1;
  }
}

// Balls and strikes back to 0; outs stay.
export function resetCount(state) {
  state.ball = 0;
  state.strike = 0;
}

// Balls, strikes, outs and runners; the caller resets the pitch clock.
export function resetCountAndRunners(state) {
  state.ball = 0;
  state.strike = 0;
  state.out = 0;
  resetRunners(state);
}

export function toggleBase(state, n) {
  const key = `base${n}`;
  if (!(key in state) || ![1, 2, 3].includes(n)) throw new Error(`unknown base ${n}`);
  state[key] = !state[key];
}

export function resetRunners(state) {
  state.base1 = state.base2 = state.base3 = false;
}

export function anyRunner(state) {
  return !!(state.base1 || state.base2 || state.base3);
}

// Hits and errors: +1/-1, never below 0.
export function changeStat(state, key, delta) {
  if (!['visHits', 'visErrors', 'homeHits', 'homeErrors'].includes(key)) throw new Error(`unknown stat ${key}`);
  state[key] = Math.max(0, (state[key] || 0) + delta);
}

// A typed pitch count: an integer, 0 when not a number.
export function parsePitchCount(text) {
  const n = parseInt(String(text ?? '').trim(), 10);
  return Number.isFinite(n) ? n : 0;
}

// Regulation innings: a typed value counts when it is an integer above 0.
export function parseRegulationInnings(text) {
  const s = String(text ?? '').trim();
  if (!/^\d+$/.test(s)) return null;
  const n = Number(s);
  return Number.isInteger(n) && n > 0 ? n : null;
}

// ---------------------------------------------------------------- pitch clock

// The value a reset sets: the runner seconds when any base is occupied, else
// the empty seconds; an empty, zero or unusable field uses the default.
export function clockResetValue(state, emptyField, runnerField) {
  const pick = (field, dflt) => {
    const n = parseInt(String(field ?? '').trim(), 10);
    return Number.isFinite(n) && n > 0 ? n : dflt;
  };
  return anyRunner(state) ? pick(runnerField, CLOCK_RUNNER_DEFAULT) : pick(emptyField, CLOCK_EMPTY_DEFAULT);
}

// One-second pitch clock. `settings()` gives { empty, runner } field texts;
// `onReset` is called after a reset (the page sends and saves), `onTick` after
// each tick (the page sends without saving).
export class PitchClock {
  constructor(state, { settings = () => ({}), onReset = () => {}, onTick = () => {}, timers = globalThis } = {}) {
    this.state = state;
    this.settings = settings;
    this.onReset = onReset;
    this.onTick = onTick;
    this.timers = timers;
    this.timer = null;
  }

  get running() {
    return this.timer !== null;
  }

  reset() {
    this.stop();
    const s = this.settings() || {};
    this.state.clock = clockResetValue(this.state, s.empty, s.runner);
    this.onReset();
  }

  start() {
    if (this.running) return;
    if (!(this.state.clock > 0)) this.reset();
    this.timer = this.timers.setInterval(() => this.tick(), 1000);
  }

  tick() {
    this.state.clock = Math.max(0, (this.state.clock | 0) - 1);
    if (this.state.clock <= 0) this.stop();
    this.onTick();
  }

  stop() {
    if (this.timer !== null) {
      this.timers.clearInterval(this.timer);
      this.timer = null;
    }
  }
}

// ---------------------------------------------------------------- boards

export function anyBoardOn(state) {
  return BOARD_KEYS.some((k) => state[k]);
}

// Switches one scoreboard mode. Turning one on switches all five off first
// (the caller sends the "clear" scene before, returned as `clearScene`);
// turning one off clears only its own flag.
export function setBoardMode(state, key, on) {
  if (!BOARD_KEYS.includes(key)) throw new Error(`unknown board ${key}`);
  if (on) {
    for (const k of BOARD_KEYS) state[k] = false;
    state[key] = true;
    return { clearScene: true };
  }
  state[key] = false;
  return { clearScene: false };
}

export function allBoardsOff(state) {
  for (const k of BOARD_KEYS) state[k] = false;
}

// The player card turns the boards off only when a table board (line, mini,
// big, final) is on; with BSO alone it stays.
export function boardsOffForPlayerCard(state) {
  if (state.showLineScore || state.showMiniScore || state.showBigScore || state.showFinalScore) {
    allBoardsOff(state);
    return true;
  }
  return false;
}

// ---------------------------------------------------------------- visibility

// Show/Hide ("cut") and Show/Fade ("fade"): from "visible" to the button's
// mode, from anything else to "visible". Further flips are ignored for 1.5 s.
export class VisibilityFlipper {
  constructor(now = () => Date.now()) {
    this.now = now;
    this.lockedUntil = -Infinity;
  }

  flip(state, mode) {
    const t = this.now();
    if (t < this.lockedUntil) return false;
    state.visibility = state.visibility === 'visible' ? mode : 'visible';
    this.lockedUntil = t + VISIBILITY_LOCK_MS;
    return true;
  }
}

// ---------------------------------------------------------------- reset all

// Scores, inning, count, runners, pitch counts, inning lists, hits and errors
// back to their defaults; names, colours, logos, switches, lineups stay. The
// caller resets the pitch clock.
export function resetAll(state) {
  const d = defaultState();
  for (const k of ['visScore', 'homeScore', 'inning', 'top', 'ball', 'strike', 'out', 'base1', 'base2', 'base3',
    'pitchVis', 'pitchHome', 'visHits', 'visErrors', 'homeHits', 'homeErrors']) {
    state[k] = d[k];
  }
  state.visInnings = [];
  state.homeInnings = [];
}

// ---------------------------------------------------------------- names

// The scoreboard name: the short-name field when not blank (trimmed), else
// the roster short name of the chosen team, else the full name.
export function scoreboardName(shortField, rosterShort, fullName) {
  const s = String(shortField ?? '').trim();
  if (s) return s;
  const r = String(rosterShort ?? '').trim();
  if (r) return rosterShort;
  return fullName;
}

// ---------------------------------------------------------------- messages

// The score message on "score_channel_34". The field order is part of the
// contract with the receivers and the relay cache; keep it.
// `names` = { vis, home }: the scoreboard names (see scoreboardName).
export function buildScoreMessage(state, names = {}) {
  const bigOrFinal = !!(state.showBigScore || state.showFinalScore);
  const logos = Array.isArray(state.sponsorLogos) ? state.sponsorLogos.slice() : [null, null, null, null, null];
  return {
    visName: names.vis ?? state.visName,
    homeName: names.home ?? state.homeName,
    visFullName: state.visName,
    homeFullName: state.homeName,
    visScore: state.visScore,
    homeScore: state.homeScore,
    inning: inningLabel(state),
    topBottom: state.top ? 'top' : 'bottom',
    ball: state.ball,
    strike: state.strike,
    out: state.out,
    base1: state.base1,
    base2: state.base2,
    base3: state.base3,
    pitchCount: state.top ? state.pitchHome : state.pitchVis,
    clockTime: state.clock,
    showPitch: state.showPitch,
    showClock: state.showClock,
    visLogoSrc: state.visLogo,
    homeLogoSrc: state.homeLogo,
    visibilityMode: state.visibility,
    posMode: state.posMode,
    bsoMode: state.bsoMode,
    visInnings: state.visInnings.slice(),
    homeInnings: state.homeInnings.slice(),
    visHits: state.visHits,
    visErrors: state.visErrors,
    homeHits: state.homeHits,
    homeErrors: state.homeErrors,
    showLineScore: state.showLineScore,
    showMiniScore: state.showMiniScore,
    showHE: state.showHE,
    showBSO: state.showBSO,
    showBigScore: state.showBigScore,
    showFinalScore: state.showFinalScore,
    visColor: state.visColor,
    homeColor: state.homeColor,
    lang: state.lang,
    regulationInnings: state.regulationInnings,
    swapMatchup: state.swapMatchup,
    designMode: state.designMode,
    sponsorLogos: bigOrFinal ? [null, null, null, null, null] : logos,
    sponsorInterval: state.sponsorInterval,
  };
}

export function animMessage(kind) {
  if (kind !== 'strikeout' && kind !== 'homerun') throw new Error(`unknown animation ${kind}`);
  return { type: 'anim', kind };
}

// SceneTeam for one side. `roster` = { team: RosterTeam|null, manager: { name, age, num } }.
export function sceneTeam(state, side, roster = {}) {
  const team = roster.team || null;
  const manager = roster.manager || {};
  const name = side === 'vis' ? state.visName : state.homeName;
  const rosterShort = team && team.short ? String(team.short) : '';
  return {
    name,
    short: rosterShort || name,
    color: side === 'vis' ? state.visColor : state.homeColor,
    logo: (side === 'vis' ? state.visLogo : state.homeLogo) || (team && team.logo) || '',
    manager: manager.name || '',
    managerAge: manager.age || '',
    managerNum: manager.num || '',
  };
}

export const clearSceneMessage = () => ({ type: 'changeScene', scene: 'clear' });

export function matchupMessage(state, visTeam, homeTeam, tournament = '', venue = '') {
  return { type: 'changeScene', scene: 'matchup', teams: [visTeam, homeTeam], tournament, venue, swapMatchup: !!state.swapMatchup };
}

export function lineupMessage(mode, visTeam, homeTeam, visLineup = [], homeLineup = []) {
  return {
    type: 'changeScene',
    scene: 'stamen',
    mode,
    team1Name: visTeam.name,
    team1Players: visLineup,
    team1Logo: visTeam.logo,
    vis: visTeam,
    team2Name: homeTeam.name,
    team2Players: homeLineup,
    team2Logo: homeTeam.logo,
    home: homeTeam,
  };
}

export function defenseMessage(team, players = []) {
  return { type: 'changeScene', scene: 'defense', team, players };
}

export function smallDefenseMessage(side, team, players = []) {
  return { type: 'changeScene', scene: 'defense_small', side, team, players };
}

export function benchMessage(side, team, bench = []) {
  return { type: 'changeScene', scene: 'bench', side, team, bench };
}

export function oneshotMessage(side, team, player, media = null, design = 'style-1') {
  return { type: 'changeScene', scene: 'oneshot', side, team, player, media, design: design || 'style-1' };
}

export function commentaryMessage(roles = [], names = []) {
  return { type: 'changeScene', scene: 'commentary', roles, names };
}

// Bench of a lineup: the entries of orders 11..30.
export function benchOf(lineup) {
  return (lineup || []).filter((e) => typeof e.order === 'number' && e.order >= 11 && e.order <= 30);
}

// ---------------------------------------------------------------- saved document

const INTEGER_FIELDS = new Set(['visScore', 'homeScore', 'inning', 'ball', 'strike', 'out', 'pitchVis', 'pitchHome',
  'clock', 'visHits', 'visErrors', 'homeHits', 'homeErrors', 'regulationInnings', 'sponsorInterval']);
const NULLABLE_TEXT = new Set(['visLogo', 'homeLogo']);
const ENUMS = { visibility: VISIBILITY_MODES, posMode: POS_MODES, bsoMode: BSO_MODES, designMode: DESIGN_MODES, lang: LANGS };
const COLOR_RE = /^#[0-9a-fA-F]{6}$/;

function acceptField(key, value, dflt) {
  if (key === 'introDesign') return typeof value === 'string';
  if (INTEGER_FIELDS.has(key)) return Number.isInteger(value);
  if (NULLABLE_TEXT.has(key)) return value === null || typeof value === 'string';
  if (key in ENUMS) return ENUMS[key].includes(value);
  if (key === 'visColor' || key === 'homeColor') return typeof value === 'string' && COLOR_RE.test(value);
  if (key === 'visInnings' || key === 'homeInnings') {
    return Array.isArray(value) && value.every((e) => e === null || typeof e === 'number' || typeof e === 'string');
  }
  if (key === 'sponsorLogos') return Array.isArray(value) && value.length === 5 && value.every((e) => e === null || typeof e === 'string');
  if (typeof dflt === 'boolean') return typeof value === 'boolean';
  if (typeof dflt === 'string') return typeof value === 'string';
  return false;
}

// Lays the saved `state` over the defaults field by field. A field whose
// value has the wrong kind (a hand-edited or foreign project file) keeps its
// default instead of breaking the page; unknown fields are dropped.
export function mergeSavedState(saved) {
  const state = defaultState();
  if (!saved || typeof saved !== 'object' || Array.isArray(saved)) return state;
  for (const [key, value] of Object.entries(saved)) {
    if (!(key in state) && key !== 'introDesign') continue;
    if (!acceptField(key, value, state[key])) continue;
    state[key] = Array.isArray(value) ? value.slice() : value;
  }
  if (state.inning < 1) state.inning = 1;
  if (state.regulationInnings < 1) state.regulationInnings = 9;
  for (const k of Object.keys(COUNT_LIMITS)) state[k] = Math.min(COUNT_LIMITS[k], Math.max(0, state[k]));
  // Scores always follow the line score.
  recomputeScores(state);
  return state;
}

// Parses the text stored under "baseball"; null when missing or unreadable.
export function parseSavedDocument(text) {
  if (text === null || text === undefined) return null;
  let doc = text;
  if (typeof text === 'string') {
    try {
      doc = JSON.parse(text);
    } catch {
      return null;
    }
  }
  return doc && typeof doc === 'object' && !Array.isArray(doc) ? doc : null;
}

export const DOM_VALUE_KEYS = ['nameVis', 'nameHome', 'shortNameVis', 'shortNameHome', 'visColor', 'homeColor',
  'selVis', 'selHome', 'sheetId', 'srcMode', 'excelPath', 'tournament', 'venue'];

export function buildSavedDocument(state, domValues = {}, extra = {}) {
  const dv = {};
  for (const k of DOM_VALUE_KEYS) dv[k] = domValues[k] ?? '';
  return {
    state: { ...state, visInnings: state.visInnings.slice(), homeInnings: state.homeInnings.slice() },
    domValues: dv,
    teamsData: extra.teamsData || [],
    playersData: extra.playersData || [],
    introMediaCache: extra.introMediaCache || { vis: {}, home: {} },
    introDataUrlCache: extra.introDataUrlCache || { vis: {}, home: {} },
    visLineup: extra.visLineup || [],
    homeLineup: extra.homeLineup || [],
    windowBounds: extra.windowBounds || null,
  };
}

// ---------------------------------------------------------------- project file

// The project of a baseball game (shared/project-file.js): without logos the
// game's two logos are null, without photos its intro pictures are empty.
const project = sportProject('baseball', {
  stripLogos(doc) {
    if (!doc.state) return;
    doc.state.visLogo = null;
    doc.state.homeLogo = null;
  },
  stripPhotos(doc) {
    doc.introDataUrlCache = { vis: {}, home: {} };
  },
});
export const { PROJECT_STATE_KEYS, buildProject, planProjectLoad } = project;
export { LOCAL_SETTINGS_KEYS, ProjectError };
