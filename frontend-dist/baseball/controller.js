// Baseball controller page: edits the game state with buttons, fields and
// keys, sends the score and scene messages, saves and restores the game,
// answers the application menu.

import * as api from '../shared/api.js';
import * as G from './game.js';
import { controllerLang, controllerPanelText, controllerText } from './texts.js';
import { openChannel, SHORTCUTS_CHANNEL, GLOBAL_CONTROL } from '../shared/channels.js';
import { keyNames, normalizeKey, invertCategory } from './keys.js';
import { SHORTCUTS_STATE_KEY, withDefaultKeys } from '../shared/shortcut-map.js';
import { createLineups } from './lineup.js';

const $ = (id) => document.getElementById(id);

const COLOR_PRESETS = ['#cc0000', '#0044cc', '#000066', '#111111', '#ee7700', '#006600', '#660099', '#ddcc00',
  '#800000', '#3399ff', '#009966', '#ff00ff', '#555555', '#333333', '#000000', '#ffffff'];

const state = G.defaultState();

const page = {
  extra: {
    // parts of the saved document this page keeps but does not edit yet
    teamsData: [], playersData: [], introMediaCache: { vis: {}, home: {} }, introDataUrlCache: { vis: {}, home: {} },
    visLineup: [], homeLineup: [], domValues: {},
  },
  saveTimer: null,
  leaving: false, // a project load replaces the stored game: no save on the way out
  keyMap: {},
  currentScene: null,
  mediaState: undefined,
  lsCols: 0,
  ready: false,
  srcMode: 'google',
  excelPath: '',
  teamChoice: null,
  sceneSeq: 0,
};
let lineups = null;

const visibility = new G.VisibilityFlipper();
const clock = new G.PitchClock(state, {
  settings: () => ({ empty: $('clock-empty').value, runner: $('clock-runner').value }),
  onTick: () => {
    sendScore();
    refresh();
  },
});

// ---------------------------------------------------------------- channels

// A post on the four game channels goes to the page channel, the local
// server's relay and the mirror shell event; others' messages are relayed
// once between the page channel and the event.
const mirrored = { send: { browsers: true, event: true }, relay: true };
const channels = {
  scene: openChannel('baseball_pro_channel', mirrored),
  score: openChannel('score_channel_34', mirrored),
  intro: openChannel('intro_data_channel', { ...mirrored, events: true, onMessage: (m) => { if (lineups) lineups.onIntro(m); } }),
  windowMgr: openChannel('window_mgr_channel', { ...mirrored, onMessage: onWindowMgr }),
  shortcuts: openChannel(SHORTCUTS_CHANNEL, { onMessage: onShortcuts }),
  global: openChannel(GLOBAL_CONTROL, { send: { browsers: true }, onMessage: onGlobal }),
};

// Every scene message carries its own sequence id: receivers drop the same
// message arriving by a second path, never a second press.
const SEQ_BASE = `${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 6)}`;
function postScene(msg) {
  page.sceneSeq += 1;
  return channels.scene.post({ ...msg, seq: `${SEQ_BASE}-${page.sceneSeq}` });
}

// ---------------------------------------------------------------- dialogs

async function confirmDialog(message, title = 'Confirm') {
  const d = api.dialog();
  if (d) {
    try {
      return !!(await d.confirm(message, { title, kind: 'warning' }));
    } catch {
      return false;
    }
  }
  return window.confirm(message);
}

async function alertDialog(message, title = 'Baseball') {
  const d = api.dialog();
  if (d) {
    try {
      await d.message(message, { title, kind: 'warning' });
    } catch {
      // nothing to do
    }
    return;
  }
  window.alert(message);
}

// ---------------------------------------------------------------- sending

function rosterShort(side) {
  return lineups ? lineups.rosterShort(side) : '';
}

function scoreboardNames() {
  return {
    vis: G.scoreboardName($('short-vis').value, rosterShort('vis'), state.visName),
    home: G.scoreboardName($('short-home').value, rosterShort('home'), state.homeName),
  };
}

// The controls that the score message reads every time.
function copyControls() {
  state.visName = $('name-vis').value;
  state.homeName = $('name-home').value;
  state.visColor = $('color-vis').value;
  state.homeColor = $('color-home').value;
  state.showPitch = $('sw-pitch').checked;
  state.showClock = $('sw-clock').checked;
  state.swapMatchup = $('sw-swap').checked;
  state.bsoMode = $('sel-bso').value;
  state.designMode = $('sel-design').value;
}

// The saved choices go back into their controls (before the first message).
function applyStateToControls() {
  $('name-vis').value = state.visName;
  $('name-home').value = state.homeName;
  $('color-vis').value = state.visColor;
  $('color-home').value = state.homeColor;
  $('sw-pitch').checked = !!state.showPitch;
  $('sw-clock').checked = !!state.showClock;
  $('sw-swap').checked = !!state.swapMatchup;
  $('sel-bso').value = state.bsoMode;
  $('sel-design').value = state.designMode;
  $('reg-innings').value = String(state.regulationInnings);
}

function sendScore() {
  copyControls();
  channels.score.post(G.buildScoreMessage(state, scoreboardNames()));
}

// Every state change: send, refresh the page, save after the quiet period.
function commit() {
  sendScore();
  refresh();
  scheduleSave();
}

// ---------------------------------------------------------------- saving

function collectSaved() {
  copyControls();
  const dv = page.extra.domValues || {};
  const dom = {
    ...dv,
    nameVis: $('name-vis').value,
    nameHome: $('name-home').value,
    shortNameVis: $('short-vis').value,
    shortNameHome: $('short-home').value,
    visColor: $('color-vis').value,
    homeColor: $('color-home').value,
    tournament: $('tournament').value,
    venue: $('venue').value,
    ...(lineups ? lineups.domValues() : {}),
  };
  return G.buildSavedDocument(state, dom, {
    ...page.extra,
    windowBounds: { x: window.screenX, y: window.screenY, width: window.outerWidth, height: window.outerHeight },
  });
}

function scheduleSave(delay = G.SAVE_DEBOUNCE_MS) {
  if (page.leaving) return;
  clearTimeout(page.saveTimer);
  page.saveTimer = setTimeout(() => {
    page.saveTimer = null;
    saveNow();
  }, delay);
}

async function saveNow() {
  if (page.leaving) return;
  try {
    await api.invoke('save_app_state', { sport: 'baseball', data: JSON.stringify(collectSaved()) });
  } catch (e) {
    console.error('[Baseball] Save failed:', e);
  }
}

async function flushSave() {
  if (page.saveTimer !== null) {
    clearTimeout(page.saveTimer);
    page.saveTimer = null;
    await saveNow();
  }
}

window.addEventListener('pagehide', () => {
  if (page.saveTimer !== null && !page.leaving) {
    clearTimeout(page.saveTimer);
    page.saveTimer = null;
    saveNow();
  }
});

async function restore() {
  let doc = null;
  try {
    const text = await api.invoke('load_app_state', { sport: 'baseball' });
    doc = G.parseSavedDocument(text);
    if (text !== null && text !== undefined && !doc) console.error('Data Load Error:', 'unreadable saved game');
  } catch (e) {
    console.error('Data Load Error:', e);
  }
  if (!doc) return null;
  try {
    Object.assign(state, G.mergeSavedState(doc.state));
    const ex = page.extra;
    const list = (v) => (Array.isArray(v) ? v : []);
    const obj = (v, d) => (v && typeof v === 'object' && !Array.isArray(v) ? v : d);
    ex.teamsData = list(doc.teamsData);
    ex.playersData = list(doc.playersData);
    ex.introMediaCache = obj(doc.introMediaCache, { vis: {}, home: {} });
    ex.introDataUrlCache = obj(doc.introDataUrlCache, { vis: {}, home: {} });
    ex.visLineup = list(doc.visLineup);
    ex.homeLineup = list(doc.homeLineup);
    restoreWindowBounds(doc.windowBounds);
    const dv = obj(doc.domValues, {});
    ex.domValues = {};
    for (const k of G.DOM_VALUE_KEYS) if (typeof dv[k] === 'string') ex.domValues[k] = dv[k];
    const fields = { nameVis: 'name-vis', nameHome: 'name-home', shortNameVis: 'short-vis', shortNameHome: 'short-home',
      tournament: 'tournament', venue: 'venue' };
    for (const [k, id] of Object.entries(fields)) if (ex.domValues[k]) $(id).value = ex.domValues[k];
    if (ex.domValues.nameVis) state.visName = ex.domValues.nameVis;
    if (ex.domValues.nameHome) state.homeName = ex.domValues.nameHome;
    for (const side of ['vis', 'home']) {
      const c = ex.domValues[`${side}Color`];
      if (c && /^#[0-9a-fA-F]{6}$/.test(c)) state[`${side}Color`] = c;
    }
  } catch (e) {
    console.error('Data Restore Error:', e);
  }
  return doc;
}

// ---------------------------------------------------------------- rules wired to controls

async function addRun(side, step) {
  const q = G.runConfirmQuestion(state, side, step);
  if (q && !(await confirmDialog(q))) return;
  G.applyRun(state, side, step);
  commit();
}

function inningForward() {
  G.inningForward(state);
  clock.reset();
  commit();
}

function inningBack() {
  if (G.inningBack(state)) commit();
}

function count(which, delta) {
  G.changeCount(state, which, delta);
  commit();
}

function resetCount() {
  G.resetCount(state);
  commit();
}

function resetCountAndRunners() {
  G.resetCountAndRunners(state);
  clock.reset();
  commit();
}

function toggleBase(n) {
  G.toggleBase(state, n);
  clock.reset();
  commit();
}

function resetRunners() {
  G.resetRunners(state);
  clock.reset();
  commit();
}

function stat(key, delta) {
  G.changeStat(state, key, delta);
  commit();
}

async function toggleBoard(key, { ask = true } = {}) {
  const on = !state[key];
  if (on && key === 'showFinalScore' && ask && !(await confirmDialog(G.CONFIRM_FINAL))) return;
  const { clearScene } = G.setBoardMode(state, key, on);
  if (clearScene) {
    postScene(G.clearSceneMessage());
    // the scene was cleared: its button no longer shows anything
    page.currentScene = null;
  }
  commit();
}

function toggleHE() {
  state.showHE = !state.showHE;
  commit();
}

function flipVisibility(mode) {
  if (visibility.flip(state, mode)) commit();
}

function anim(kind) {
  channels.score.post(G.animMessage(kind));
}

function clockStart() {
  clock.start();
  commit();
}

function clockStop() {
  clock.stop();
  commit();
}

function clockReset() {
  clock.reset();
  commit();
}

async function resetAllGame() {
  if (!(await confirmDialog(G.CONFIRM_RESET))) return;
  G.resetAll(state);
  clock.reset();
  commit();
}

// ---------------------------------------------------------------- scenes

function sceneTeam(side) {
  return lineups.sceneTeam(side);
}

function lineup(side) {
  const l = lineups.lineup(side);
  return Array.isArray(l) ? l : [];
}

// Scenes that switch the boards off and send the score first.
function boardsOffAndScore() {
  G.allBoardsOff(state);
  commit();
}

function sceneMessage(kind) {
  copyControls();
  const vis = sceneTeam('vis');
  const home = sceneTeam('home');
  switch (kind) {
    case 'matchup': return G.matchupMessage(state, vis, home, $('tournament').value, $('venue').value);
    case 'lineup-both': return G.lineupMessage('both', vis, home, lineup('vis'), lineup('home'));
    case 'lineup-vis': return G.lineupMessage('vis', vis, home, lineup('vis'), lineup('home'));
    case 'lineup-home': return G.lineupMessage('home', vis, home, lineup('vis'), lineup('home'));
    case 'defense-vis': return G.defenseMessage(vis, lineup('vis'));
    case 'defense-home': return G.defenseMessage(home, lineup('home'));
    case 'defs-vis': return G.smallDefenseMessage('vis', vis, lineup('vis'));
    case 'defs-home': return G.smallDefenseMessage('home', home, lineup('home'));
    case 'bench-vis': return G.benchMessage('vis', vis, G.benchOf(lineup('vis')));
    case 'bench-home': return G.benchMessage('home', home, G.benchOf(lineup('home')));
    case 'comm': return G.commentaryMessage([1, 2, 3].map((i) => $(`comm-role-${i}`).value), [1, 2, 3].map((i) => $(`comm-name-${i}`).value));
    default: return null;
  }
}

function sendScene(kind) {
  const msg = sceneMessage(kind);
  if (!msg) return;
  if (kind !== 'comm') boardsOffAndScore();
  postScene(msg);
}

function pressScene(id) {
  if (page.currentScene === id) {
    postScene(G.clearSceneMessage());
    page.currentScene = null;
    refresh();
    return;
  }
  page.currentScene = id;
  sendScene(id.replace(/^scn-/, ''));
  refresh();
}

function clearCommentary() {
  postScene(G.commentaryMessage([], []));
}

// ---------------------------------------------------------------- language

function applyLanguage(code) {
  const lang = controllerLang(code);
  state.lang = lang;
  document.documentElement.lang = lang;
  document.querySelectorAll('[data-t]').forEach((n) => { n.textContent = controllerText(lang, n.dataset.t); });
  document.querySelectorAll('[data-tp]').forEach((n) => { n.placeholder = controllerText(lang, n.dataset.tp); });
  document.querySelectorAll('[data-ts]').forEach((n) => { n.textContent = controllerPanelText(lang, n.dataset.ts); });
  for (const i of [1, 2, 3]) $(`comm-role-${i}`).value = '';
  if (lineups) lineups.relabel();
  if (typeof window.__applyHelpLang === 'function') {
    try {
      window.__applyHelpLang(code);
    } catch {
      // help texts are optional
    }
  }
  refresh();
}

// ---------------------------------------------------------------- refresh

function setToggle(id, label, on) {
  const b = $(id);
  b.textContent = `${label}: ${on ? 'ON' : 'OFF'}`;
  b.classList.toggle('on', !!on);
}

function buildLineScoreEditor(cols) {
  const table = $('ls-editor');
  const focused = document.activeElement && table.contains(document.activeElement) ? document.activeElement : null;
  const keep = focused ? { side: focused.dataset.side, inning: focused.dataset.inning, start: focused.selectionStart, end: focused.selectionEnd } : null;
  table.replaceChildren();
  const head = document.createElement('tr');
  head.append(document.createElement('th'));
  for (let i = 1; i <= cols; i += 1) {
    const th = document.createElement('th');
    th.textContent = String(i);
    head.append(th);
  }
  table.append(head);
  for (const side of ['vis', 'home']) {
    const tr = document.createElement('tr');
    const th = document.createElement('th');
    th.className = 'team';
    th.dataset.side = side;
    th.append(document.createElement('span'));
    tr.append(th);
    for (let i = 1; i <= cols; i += 1) {
      const td = document.createElement('td');
      const input = document.createElement('input');
      input.dataset.side = side;
      input.dataset.inning = String(i);
      input.addEventListener('input', () => {
        G.setInningEntry(state, side, i, input.value);
        commit();
      });
      td.append(input);
      tr.append(td);
    }
    table.append(tr);
  }
  page.lsCols = cols;
  if (keep) {
    const again = table.querySelector(`input[data-side="${keep.side}"][data-inning="${keep.inning}"]`);
    if (again) {
      again.focus();
      try {
        again.setSelectionRange(keep.start, keep.end);
      } catch {
        // not a text selection
      }
    }
  }
}

function refreshLineScoreEditor(names) {
  const cols = Math.max(state.regulationInnings, state.inning);
  if (cols !== page.lsCols) buildLineScoreEditor(cols);
  const table = $('ls-editor');
  for (const side of ['vis', 'home']) {
    const span = table.querySelector(`th.team[data-side="${side}"] span`);
    const name = names[side] || '';
    span.textContent = name;
    span.style.transform = name.length > 8 ? `scaleX(${8 / name.length})` : '';
    const list = side === 'vis' ? state.visInnings : state.homeInnings;
    table.querySelectorAll(`input[data-side="${side}"]`).forEach((input) => {
      const i = Number(input.dataset.inning);
      const v = list[i - 1];
      const text = v === null || v === undefined ? '' : String(v);
      if (document.activeElement !== input && input.value !== text) input.value = text;
      const current = i === state.inning && (side === 'vis') === state.top;
      input.parentElement.classList.toggle('current', current);
    });
  }
}

function refresh() {
  const lang = state.lang;
  const names = scoreboardNames();
  $('mon-vis-name').textContent = names.vis;
  $('mon-home-name').textContent = names.home;
  $('mon-vis-score').textContent = String(state.visScore);
  $('mon-home-score').textContent = String(state.homeScore);
  $('mon-inning').textContent = G.inningLabel(state);
  $('btn-big').classList.toggle('on', state.showBigScore);
  $('btn-final').classList.toggle('on', state.showFinalScore);

  refreshLineScoreEditor(names);
  setToggle('btn-ls-full', 'Full Score', state.showLineScore);
  setToggle('btn-ls-mini', 'Mini Score', state.showMiniScore);
  setToggle('btn-bso', 'BSO', state.showBSO);
  setToggle('btn-he', 'H/E', state.showHE);

  $('val-vis-h').textContent = String(state.visHits);
  $('val-vis-e').textContent = String(state.visErrors);
  $('val-home-h').textContent = String(state.homeHits);
  $('val-home-e').textContent = String(state.homeErrors);
  for (const [id, v] of [['pitch-vis', state.pitchVis], ['pitch-home', state.pitchHome]]) {
    const input = $(id);
    if (document.activeElement !== input) input.value = String(v);
  }
  $('panel-stats').classList.toggle('no-pitch', !state.showPitch);

  document.querySelectorAll('#btn-ball .dot').forEach((d, i) => d.classList.toggle('lit', i < state.ball));
  document.querySelectorAll('#btn-strike .dot').forEach((d, i) => d.classList.toggle('lit', i < state.strike));
  document.querySelectorAll('#btn-out .dot').forEach((d, i) => d.classList.toggle('lit', i < state.out));

  $('clock-block').classList.toggle('hidden', !state.showClock);
  $('clock-display').textContent = String(state.clock);
  $('clock-display').classList.toggle('urgent', clock.running && state.clock <= 3);
  $('btn-clock-start').classList.toggle('running', clock.running);
  refreshClockLabels();

  for (const n of [1, 2, 3]) $(`base-${n}`).classList.toggle('lit', !!state[`base${n}`]);

  const shown = state.visibility === 'visible';
  const mark = shown ? ' (ON)' : ' (OFF)';
  $('btn-cut').textContent = controllerText(lang, 'cut') + mark;
  $('btn-cut-right').textContent = controllerText(lang, 'cut') + mark;
  $('btn-fade').textContent = controllerText(lang, 'fade') + mark;

  document.querySelectorAll('.pos-btn').forEach((b) => b.classList.toggle('current', b.dataset.pos === state.posMode));
  document.querySelectorAll('.scene-btn').forEach((b) => b.classList.toggle('current', b.id === page.currentScene));
  if (lineups) lineups.refreshSelection();

  for (const side of ['vis', 'home']) {
    const img = $(`logo-${side}-preview`);
    const src = state[`${side}Logo`];
    if (src) {
      if (img.getAttribute('src') !== src) img.src = src;
      img.classList.remove('hidden');
    } else {
      img.removeAttribute('src');
      img.classList.add('hidden');
    }
  }
}

function refreshClockLabels() {
  const read = (id, d) => {
    const n = parseInt($(id).value, 10);
    return Number.isFinite(n) && n > 0 ? n : d;
  };
  $('lbl-clock-empty-val').textContent = String(read('clock-empty', G.CLOCK_EMPTY_DEFAULT));
  $('lbl-clock-runner-val').textContent = String(read('clock-runner', G.CLOCK_RUNNER_DEFAULT));
  const runner = G.anyRunner(state);
  $('lbl-clock-empty').classList.toggle('now', !runner);
  $('lbl-clock-runner').classList.toggle('now', runner);
}

// ---------------------------------------------------------------- logos

function loadLogo(file) {
  return new Promise((resolve, reject) => {
    const url = URL.createObjectURL(file);
    const img = new Image();
    img.onload = () => {
      try {
        const scale = Math.min(1, 400 / Math.max(img.naturalWidth, img.naturalHeight));
        const w = Math.max(1, Math.round(img.naturalWidth * scale));
        const h = Math.max(1, Math.round(img.naturalHeight * scale));
        const canvas = document.createElement('canvas');
        canvas.width = w;
        canvas.height = h;
        const ctx = canvas.getContext('2d');
        ctx.imageSmoothingEnabled = true;
        ctx.imageSmoothingQuality = 'high';
        ctx.drawImage(img, 0, 0, w, h);
        resolve(canvas.toDataURL('image/png'));
      } catch (e) {
        reject(e);
      } finally {
        URL.revokeObjectURL(url);
      }
    };
    img.onerror = () => {
      URL.revokeObjectURL(url);
      reject(new Error('not an image'));
    };
    img.src = url;
  });
}

// ---------------------------------------------------------------- actions

const ACTIONS = {
  score_vis_plus: () => addRun('vis', 1),
  score_vis_minus: () => addRun('vis', -1),
  score_home_plus: () => addRun('home', 1),
  score_home_minus: () => addRun('home', -1),
  inning_next: inningForward,
  inning_prev: inningBack,
  strike_plus: () => count('strike', 1),
  ball_plus: () => count('ball', 1),
  out_plus: () => count('out', 1),
  strike_minus: () => count('strike', -1),
  ball_minus: () => count('ball', -1),
  out_minus: () => count('out', -1),
  bso_reset: resetCount,
  runners_reset: resetRunners,
  clock_start: clockStart,
  clock_stop: clockStop,
  clock_reset: clockReset,
  toggle_linescore: () => toggleBoard('showLineScore'),
  toggle_miniscore: () => toggleBoard('showMiniScore'),
  toggle_bso: () => toggleBoard('showBSO'),
  toggle_bigscore: () => toggleBoard('showBigScore'),
  toggle_finalscore: () => toggleBoard('showFinalScore'),
  toggle_he: toggleHE,
  visibility_cut: () => flipVisibility('cut'),
  visibility_fade: () => flipVisibility('fade'),
  anim_strikeout: () => anim('strikeout'),
  anim_homerun: () => anim('homerun'),
  scene_matchup: () => pressScene('scn-matchup'),
  scene_lineup_both: () => pressScene('scn-lineup-both'),
  scene_lineup_vis: () => pressScene('scn-lineup-vis'),
  scene_lineup_home: () => pressScene('scn-lineup-home'),
  scene_defense_vis: () => pressScene('scn-defense-vis'),
  scene_defense_home: () => pressScene('scn-defense-home'),
  scene_def_s_vis: () => pressScene('scn-defs-vis'),
  scene_def_s_home: () => pressScene('scn-defs-home'),
  scene_bench_vis: () => pressScene('scn-bench-vis'),
  scene_bench_home: () => pressScene('scn-bench-home'),
  scene_comm: () => pressScene('scn-comm'),
  scene_cut_right: () => flipVisibility('cut'),
};

// The control each action stands for (for the shortcut editor's highlight).
const ACTION_CONTROLS = {
  score_vis_plus: 'btn-vis-plus', score_vis_minus: 'btn-vis-minus', score_home_plus: 'btn-home-plus', score_home_minus: 'btn-home-minus',
  inning_next: 'btn-inn-next', inning_prev: 'btn-inn-prev', strike_plus: 'btn-strike', ball_plus: 'btn-ball', out_plus: 'btn-out',
  strike_minus: 'btn-strike-minus', ball_minus: 'btn-ball-minus', out_minus: 'btn-out-minus', bso_reset: 'btn-count-reset',
  runners_reset: 'btn-reset-runners', clock_start: 'btn-clock-start', clock_stop: 'btn-clock-stop', clock_reset: 'btn-clock-reset',
  toggle_linescore: 'btn-ls-full', toggle_miniscore: 'btn-ls-mini', toggle_bso: 'btn-bso', toggle_bigscore: 'btn-big',
  toggle_finalscore: 'btn-final', toggle_he: 'btn-he', visibility_cut: 'btn-cut', visibility_fade: 'btn-fade',
  anim_strikeout: 'btn-anim-k', anim_homerun: 'btn-anim-hr', scene_matchup: 'scn-matchup', scene_lineup_both: 'scn-lineup-both',
  scene_lineup_vis: 'scn-lineup-vis', scene_lineup_home: 'scn-lineup-home', scene_defense_vis: 'scn-defense-vis',
  scene_defense_home: 'scn-defense-home', scene_def_s_vis: 'scn-defs-vis', scene_def_s_home: 'scn-defs-home',
  scene_bench_vis: 'scn-bench-vis', scene_bench_home: 'scn-bench-home', scene_comm: 'scn-comm', scene_cut_right: 'btn-cut-right',
};

function runAction(action) {
  const fn = ACTIONS[action] || (lineups && lineups.actions[action]);
  if (fn) fn();
}

// ---------------------------------------------------------------- keys

const TEXT_INPUT_TYPES = new Set(['', 'text', 'number', 'search', 'email', 'url', 'tel', 'password', 'color']);

function typingTarget(t) {
  if (!t || !t.tagName) return false;
  if (t.isContentEditable) return true;
  if (t.tagName === 'TEXTAREA' || t.tagName === 'SELECT') return true;
  if (t.tagName === 'INPUT') return TEXT_INPUT_TYPES.has((t.getAttribute('type') || '').toLowerCase());
  return false;
}

function onKeyDown(e) {
  // only the plain chords: the selection shortcuts use Shift+Alt with Cmd or Ctrl and H
  const cmdOrCtrl = (e.metaKey || e.ctrlKey) && !e.shiftKey && !e.altKey;
  if (cmdOrCtrl && e.code === 'KeyW') {
    e.preventDefault();
    return;
  }
  if (cmdOrCtrl && e.code === 'KeyH') {
    e.preventDefault();
    api.invoke('hide_app').catch(() => {});
    return;
  }
  if (e.isComposing || e.keyCode === 229) return;
  if (typingTarget(e.target)) return;
  for (const name of keyNames(e)) {
    const action = page.keyMap[normalizeKey(name)];
    if (action) {
      e.preventDefault();
      runAction(action);
      return;
    }
  }
  if (e.metaKey || e.ctrlKey || e.altKey) return;
  if (e.code === 'KeyC') {
    e.preventDefault();
    flipVisibility(e.shiftKey ? 'fade' : 'cut');
  } else if (e.code === 'KeyR') {
    e.preventDefault();
    if (e.shiftKey) resetCountAndRunners();
    else resetCount();
  }
}

function setKeyMap(map) {
  page.keyMap = invertCategory(map && typeof map === 'object' ? map.baseball : null);
}

async function loadKeyMap() {
  try {
    // Nothing stored yet (the shortcut editor writes the map only once it
    // has been shown): the default keys act all the same.
    const text = await api.invoke('load_app_state', { sport: SHORTCUTS_STATE_KEY });
    const stored = typeof text === 'string' && text ? JSON.parse(text) : null;
    setKeyMap({ baseball: withDefaultKeys(stored, 'baseball') });
  } catch {
    // no configurable shortcut is active
  }
}

// ---------------------------------------------------------------- shortcut channel

let ringTarget = null;

function placeRing() {
  const ring = $('sc-ring');
  if (!ringTarget) return;
  const r = ringTarget.getBoundingClientRect();
  ring.style.left = `${r.left - 5}px`;
  ring.style.top = `${r.top - 5}px`;
  ring.style.width = `${r.width + 10}px`;
  ring.style.height = `${r.height + 10}px`;
}

function highlight(action, show) {
  const ring = $('sc-ring');
  ringTarget = null;
  ring.classList.add('hidden');
  if (!show) return;
  const id = ACTION_CONTROLS[action] || (lineups && lineups.controls[action]);
  const target = id ? $(id) : null;
  if (!target) return;
  const tab = target.closest('.tab-page');
  if (tab && !tab.classList.contains('active')) showTab(tab.id);
  target.scrollIntoView({ block: 'nearest', behavior: 'smooth' });
  ringTarget = target;
  ring.classList.remove('hidden');
  placeRing();
}

function onShortcuts(m) {
  if (!m || typeof m !== 'object' || Array.isArray(m)) return;
  switch (m.type) {
    case 'sc-highlight':
      if (m.ctrl === 'baseball') highlight(m.action, !!m.show);
      return;
    case 'sc-relay-key': {
      const names = Array.isArray(m.keyStrs) ? m.keyStrs : (typeof m.keyStr === 'string' ? [m.keyStr] : []);
      for (const n of names) {
        const action = page.keyMap[normalizeKey(n)];
        if (action) {
          runAction(action);
          return;
        }
      }
      return;
    }
    case 'sc-mode-query':
      channels.shortcuts.post({ type: 'sc-mode', sport: 'baseball' });
      return;
    default:
      // a message with a type of its own is not a key map
      if (typeof m.type === 'string') return;
      setKeyMap(m);
  }
}

function onGlobal(m) {
  if (m && typeof m === 'object' && m.type === 'language-change' && typeof m.lang === 'string') {
    applyLanguage(m.lang);
    commit();
  }
}

function onWindowMgr(m) {
  if (!m || typeof m !== 'object') return;
  if (m.type === 'save-media-state') page.mediaState = m.state;
  else if (m.type === 'request-media-state' && page.mediaState !== undefined) {
    channels.windowMgr.post({ type: 'restore-media-state', state: page.mediaState });
  }
}

// ---------------------------------------------------------------- windows and menu

function openWindow(label, url, title, width, height) {
  return api.invoke('open_new_window', { label, url, title, width, height }).catch((e) => console.error('[Menu] open failed:', e));
}

// The tool windows of the MEDIA CONTROL panel. A tool whose page this build
// does not carry gets a disabled button instead of opening an error page.
const TOOL_WINDOWS = {
  open_media: { button: 'btn-open-media', label: 'media-controller', url: '../media-controller/media-controller.html', title: 'Media Controller', width: 600, height: 900 },
  open_sponsor: { button: 'btn-open-sponsor', label: 'sponsor', url: '../media-controller/sponsor-display.html', title: 'Sponsor Display', width: 420, height: 850 },
  open_table_telop: { button: 'btn-open-table', label: 'table-telop', url: '../table-telop/table-controller.html', title: 'Table Overlay', width: 1080, height: 800 },
};
const missingTools = new Set();

// The servers answer a page they do not have with "not found" or with the
// start page; either way the tool is missing. A failed probe leaves it on.
let startPage = null;
async function startPageText() {
  if (startPage === null) {
    startPage = fetch(new URL('/', location.href), { cache: 'no-store' }).then((r) => (r.ok ? r.text() : ''));
  }
  return startPage;
}

async function probeTool(id) {
  const t = TOOL_WINDOWS[id];
  try {
    const r = await fetch(new URL(t.url, location.href), { cache: 'no-store' });
    const missing = r.status === 404 || (r.ok && (await r.text()) === (await startPageText()));
    if (missing) {
      missingTools.add(id);
      const b = $(t.button);
      b.disabled = true;
      b.classList.add('unavailable');
      b.title = `${t.title}: not available in this build`;
    }
  } catch {
    // unknown: keep the button
  }
}

function openTool(id) {
  const t = TOOL_WINDOWS[id];
  if (missingTools.has(id)) {
    console.warn(`[Menu] ${t.title}: not available in this build`);
    return Promise.resolve();
  }
  return openWindow(t.label, t.url, t.title, t.width, t.height);
}

// Puts the window back where it was saved, when the values are usable.
function restoreWindowBounds(b) {
  if (!b || typeof b !== 'object') return;
  const ok = (v) => Number.isFinite(v) && Math.abs(v) < 100000;
  try {
    if (ok(b.width) && ok(b.height) && b.width >= 200 && b.height >= 200) window.resizeTo(Math.round(b.width), Math.round(b.height));
    if (ok(b.x) && ok(b.y)) window.moveTo(Math.round(b.x), Math.round(b.y));
  } catch {
    // the window manager decides
  }
}

async function openIntro(side) {
  try {
    await api.invoke('open_new_window', {
      label: 'intro-controller', url: `baseball/intro-controller.html?tab=${side}`, title: 'Intro Controller', width: 900, height: 700,
    });
  } catch (e) {
    if (api.hasShell()) {
      console.error('[Intro] could not open the intro controller:', e);
      return;
    }
    window.open(`intro-controller.html?tab=${side}`, 'IntroController', 'width=900,height=700');
  }
}

async function autoSetup() {
  try {
    const index = await api.invoke('get_recommended_receiver_monitor_index');
    await api.invoke('move_receiver_to_monitor', { monitorIndex: index });
  } catch (e) {
    console.warn('[AutoSetup] Monitor setup failed:', e);
  }
}

function showZvxModal() {
  return new Promise((resolve) => {
    const modal = $('zvx-modal');
    // every save starts from the safe choices: the stream key stays out unless ticked this time
    $('zvx-logos').checked = true;
    $('zvx-photos').checked = true;
    $('zvx-key').checked = false;
    modal.classList.remove('hidden');
    const done = (value) => {
      modal.classList.add('hidden');
      modal.onclick = null;
      $('zvx-cancel').onclick = null;
      $('zvx-save').onclick = null;
      resolve(value);
    };
    modal.onclick = (e) => { if (e.target === modal) done(null); };
    $('zvx-cancel').onclick = () => done(null);
    $('zvx-save').onclick = () => done({
      includeLogos: $('zvx-logos').checked,
      includePhotos: $('zvx-photos').checked,
      includeStreamKey: $('zvx-key').checked,
    });
  });
}

async function projectSave() {
  api.invoke('focus_controller').catch(() => {});
  const opts = await showZvxModal();
  if (!opts) return;
  try {
    await flushSave();
    const stored = {};
    for (const key of ['baseball', 'io_settings', 'media', 'baseball_layout', 'sponsor', 'baseball_layout_o2']) {
      stored[key] = await api.invoke('load_app_state', { sport: key }).catch(() => null);
    }
    const local = {};
    for (const key of ['zemlox_text_slots_v1', 'tt_telop_state', ...G.LOCAL_SETTINGS_KEYS]) local[key] = localStorage.getItem(key);
    const text = G.buildProject(stored, local, opts);
    await api.invoke('save_zvx_dialog', { data: text });
  } catch (e) {
    console.error('[Project] Save failed:', e);
  }
}

async function projectLoad() {
  let text;
  try {
    text = await api.invoke('load_zvx_dialog');
  } catch (e) {
    console.error('[Project] Load failed:', e);
    return;
  }
  if (text === null || text === undefined) return;
  const storedIo = await api.invoke('load_app_state', { sport: 'io_settings' }).catch(() => null);
  let plan;
  try {
    plan = G.planProjectLoad(String(text), typeof storedIo === 'string' ? storedIo : null);
  } catch (e) {
    if (e instanceof G.ProjectError && /^This project is for /.test(e.message)) {
      await api.invoke('focus_controller').catch(() => {});
      await alertDialog(e.message);
    } else {
      console.error('[Project] Load failed:', e);
    }
    return;
  }
  // The project replaces the stored game: a pending save of the old one must not follow.
  page.leaving = true;
  clearTimeout(page.saveTimer);
  page.saveTimer = null;
  clock.stop();
  for (const w of plan.stateWrites) {
    try {
      await api.invoke('save_app_state', { sport: w.key, data: w.text });
    } catch (e) {
      console.error(`[Project] Could not store ${w.key}:`, e);
    }
  }
  for (const l of plan.localWrites) {
    try {
      localStorage.setItem(l.key, l.value);
    } catch (e) {
      console.error(`[Project] Could not store ${l.key}:`, e);
    }
  }
  await api.invoke('emit_event', { event: 'zvx-loaded', payload: '{}' }).catch(() => {});
  location.reload();
}

async function backToLauncher() {
  let active = false;
  try {
    active = !!(await api.invoke('is_any_output_active'));
  } catch {
    active = false;
  }
  const d = api.dialog();
  if (active) {
    const text = 'Streaming, recording, or another live output is still active.\nPlease stop it before returning to the launcher.';
    if (d) await d.message(text, { title: 'Cannot Return to Launcher', kind: 'error' }).catch(() => {});
    else window.alert(text);
    return;
  }
  const ok = d
    ? await d.ask('Return to Launcher?', { title: 'Back to Launcher', kind: 'warning', okLabel: 'Back', cancelLabel: 'Cancel' }).catch(() => false)
    : window.confirm('Return to Launcher?');
  if (!ok) return;
  await flushSave();
  await openWindow('main', 'launcher.html', 'ZemLox', 1200, 600);
  await api.invoke('close_all_sport_windows').catch((e) => console.error('[Menu] close failed:', e));
}

const MENU = {
  open_ctrl: () => api.invoke('focus_controller').catch(() => window.focus()),
  open_rec: autoSetup,
  open_out: () => openWindow('output', '../output.html?sport=baseball', 'Output Manager', 420, 600),
  open_media: () => openTool('open_media'),
  open_sponsor: () => openTool('open_sponsor'),
  open_table_telop: () => openTool('open_table_telop'),
  reset_pos: () => api.invoke('reset_window_positions').catch((e) => console.error('[Menu] reset failed:', e)),
  zvx_save: projectSave,
  zvx_load: projectLoad,
  back_launcher: backToLauncher,
};

function onMenu(id) {
  const fn = MENU[id];
  if (!fn) return;
  Promise.resolve().then(fn).catch((e) => console.error(`[Menu] ${id} failed:`, e));
}

// Requests of the layout editor: show a board or a sample scene.
function onLayoutEditor(show, key) {
  if (typeof key !== 'string') return;
  const boards = { scoreboard: 'showBSO', 'scoreboard-line': 'showLineScore', 'scoreboard-mini': 'showMiniScore', 'scoreboard-big': 'showBigScore' };
  if (boards[key]) {
    if (!!state[boards[key]] !== show) toggleBoard(boards[key], { ask: false });
    return;
  }
  if (!key.startsWith('scene-')) return;
  if (!show) {
    postScene(G.clearSceneMessage());
    return;
  }
  switch (key) {
    case 'scene-matchup': sendScene('matchup'); break;
    case 'scene-stamen': sendScene('lineup-both'); break;
    case 'scene-stamen-single': sendScene('lineup-vis'); break;
    case 'scene-defense': sendScene('defense-vis'); break;
    case 'scene-defense-small': sendScene('defs-vis'); break;
    case 'scene-bench': sendScene('bench-vis'); break;
    case 'scene-commentary': {
      const field = (id) => $(id).value;
      const filled = [1, 2, 3].some((i) => field(`comm-role-${i}`) || field(`comm-name-${i}`));
      postScene(filled
        ? sceneMessage('comm')
        : G.commentaryMessage(['Play-by-play', 'Analyst', 'Guest'], ['Name 1', 'Name 2', 'Name 3']));
      break;
    }
    case 'scene-oneshot': {
      const sample = { order: 1, pos: 'SS', num: '00', name: 'Player Name', age: '20', profile: '', profile2: '', sub: '' };
      const boardsChanged = G.boardsOffForPlayerCard(state);
      postScene(G.oneshotMessage('vis', sceneTeam('vis'), sample, null, state.introDesign || 'style-1'));
      if (boardsChanged) commit();
      break;
    }
    default:
      break;
  }
}

// ---------------------------------------------------------------- wiring

function showTab(id) {
  document.querySelectorAll('.tab-page').forEach((p) => p.classList.toggle('active', p.id === id));
  document.querySelectorAll('.tab-btn').forEach((b) => b.classList.toggle('active', b.dataset.tab === id));
}

function on(id, fn, ev = 'click') {
  $(id).addEventListener(ev, fn);
}

function wire() {
  on('btn-vis-plus', () => addRun('vis', 1));
  on('btn-vis-minus', () => addRun('vis', -1));
  on('btn-home-plus', () => addRun('home', 1));
  on('btn-home-minus', () => addRun('home', -1));
  on('btn-inn-next', inningForward);
  on('btn-inn-prev', inningBack);
  on('btn-big', () => toggleBoard('showBigScore'));
  on('btn-final', () => toggleBoard('showFinalScore'));
  on('btn-ls-full', () => toggleBoard('showLineScore'));
  on('btn-ls-mini', () => toggleBoard('showMiniScore'));
  on('btn-bso', () => toggleBoard('showBSO'));
  on('btn-he', toggleHE);
  for (const side of ['vis', 'home']) {
    on(`btn-${side}-h-plus`, () => stat(`${side}Hits`, 1));
    on(`btn-${side}-h-minus`, () => stat(`${side}Hits`, -1));
    on(`btn-${side}-e-plus`, () => stat(`${side}Errors`, 1));
    on(`btn-${side}-e-minus`, () => stat(`${side}Errors`, -1));
    const key = side === 'vis' ? 'pitchVis' : 'pitchHome';
    on(`pitch-${side}`, (e) => {
      state[key] = G.parsePitchCount(e.target.value);
      commit();
    }, 'input');
    on(`btn-pitch-${side}-reset`, () => {
      state[key] = 0;
      $(`pitch-${side}`).value = '0';
      commit();
    });
    on(`name-${side}`, commit, 'input');
    on(`short-${side}`, commit, 'input');
    on(`color-${side}`, commit, 'input');
    on(`logo-${side}-btn`, () => $(`logo-${side}-file`).click());
    on(`logo-${side}-file`, async (e) => {
      const file = e.target.files && e.target.files[0];
      e.target.value = '';
      if (!file) return;
      try {
        state[`${side}Logo`] = await loadLogo(file);
        commit();
      } catch (err) {
        console.error('[Logo] could not read the image:', err);
      }
    }, 'change');
    on(`logo-${side}-clear`, () => {
      state[`${side}Logo`] = null;
      commit();
    });
    const presets = document.querySelector(`.presets[data-side="${side}"]`);
    for (const c of COLOR_PRESETS) {
      const b = document.createElement('button');
      b.className = 'preset';
      b.title = c;
      b.style.background = c;
      b.addEventListener('click', () => {
        $(`color-${side}`).value = c;
        commit();
      });
      presets.append(b);
    }
  }
  on('btn-anim-k', () => anim('strikeout'));
  on('btn-anim-hr', () => anim('homerun'));
  on('btn-ball', () => count('ball', 1));
  on('btn-strike', () => count('strike', 1));
  on('btn-out', () => count('out', 1));
  on('btn-ball-minus', () => count('ball', -1));
  on('btn-strike-minus', () => count('strike', -1));
  on('btn-out-minus', () => count('out', -1));
  on('btn-count-reset', resetCount);
  on('btn-clock-start', clockStart);
  on('btn-clock-stop', clockStop);
  on('btn-clock-reset', clockReset);
  on('clock-empty', refreshClockLabels, 'input');
  on('clock-runner', refreshClockLabels, 'input');
  for (const n of [1, 2, 3]) on(`base-${n}`, () => toggleBase(n));
  on('btn-reset-runners', resetRunners);
  on('btn-cut', () => flipVisibility('cut'));
  on('btn-cut-right', () => flipVisibility('cut'));
  on('btn-fade', () => flipVisibility('fade'));
  on('btn-reset-all', resetAllGame);
  on('reg-innings', (e) => {
    const n = G.parseRegulationInnings(e.target.value);
    if (n === null) return;
    state.regulationInnings = n;
    commit();
  }, 'input');
  for (const id of ['sw-pitch', 'sw-clock', 'sw-swap', 'sel-bso', 'sel-design']) on(id, commit, 'change');
  document.querySelectorAll('.pos-btn').forEach((b) => b.addEventListener('click', () => {
    state.posMode = b.dataset.pos;
    commit();
  }));
  document.querySelectorAll('.scene-btn').forEach((b) => b.addEventListener('click', () => pressScene(b.id)));
  on('scn-comm-clear', clearCommentary);
  on('intro-vis', () => openIntro('vis'));
  on('intro-home', () => openIntro('home'));
  on('tournament', () => scheduleSave(), 'input');
  on('venue', () => scheduleSave(), 'input');
  on('btn-open-media', () => onMenu('open_media'));
  on('btn-open-table', () => onMenu('open_table_telop'));
  on('btn-open-sponsor', () => onMenu('open_sponsor'));
  document.querySelectorAll('.tab-btn').forEach((b) => b.addEventListener('click', () => showTab(b.dataset.tab)));

  // drag bar between the panels
  const left = $('left-panel');
  $('drag-bar').addEventListener('mousedown', (e) => {
    e.preventDefault();
    const move = (ev) => {
      const w = Math.max(300, Math.min(window.innerWidth - 400, ev.clientX));
      left.style.width = `${w}px`;
    };
    const up = () => {
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', up);
    };
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', up);
  });

  document.addEventListener('keydown', onKeyDown);
  document.addEventListener('mousedown', () => window.focus());
  window.addEventListener('scroll', placeRing, true);
  window.addEventListener('resize', placeRing);
}

async function start() {
  lineups = createLineups({
    state, extra: page.extra, page, alert: alertDialog, commit, scheduleSave, saveNow, postScene, channels, refresh: () => refresh(),
  });
  lineups.wire();
  wire();
  const doc = await restore();
  try {
    lineups.restore(doc);
  } catch (e) {
    console.error('Data Restore Error:', e);
  }
  applyStateToControls();
  state.visibility = 'visible';
  let lang = state.lang;
  try {
    const io = JSON.parse(await api.invoke('load_app_state', { sport: 'io_settings' }));
    if (io && typeof io.language === 'string' && io.language) lang = io.language;
  } catch {
    // keep the game's language
  }
  applyLanguage(lang);
  sendScore();
  await loadKeyMap();

  api.listen('menu-action', (e) => onMenu(typeof e.payload === 'string' ? e.payload : String(e.payload))).catch(() => {});
  api.listen('output_ready', () => setTimeout(sendScore, 400)).catch(() => {});
  const editorKey = (p) => {
    let v = p;
    if (typeof v === 'string') {
      try {
        v = JSON.parse(v);
      } catch {
        return v;
      }
    }
    return v && typeof v === 'object' ? v.key : v;
  };
  api.listen('layout-editor-show-request', (e) => onLayoutEditor(true, editorKey(e.payload))).catch(() => {});
  api.listen('layout-editor-hide-request', (e) => onLayoutEditor(false, editorKey(e.payload))).catch(() => {});
  if (api.hasShell()) setTimeout(autoSetup, 1000);
  if (page.srcMode === 'local' && page.excelPath) setTimeout(() => lineups.reloadExcel({ atStartup: true }), 1000);
  for (const id of Object.keys(TOOL_WINDOWS)) probeTool(id);
  page.ready = true;
  document.documentElement.dataset.controllerReady = '1';
}

window.__baseballController = { state, page, clock };

start();
