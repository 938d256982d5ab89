// Baseball controller page: edits the game state with buttons, fields and
// keys, sends the score and scene messages, saves and restores the game,
// answers the application menu.

import * as api from '../shared/api.js';
import * as G from './game.js';
import { controllerLang, controllerPanelText, controllerText } from './texts.js';
import { openChannel, GLOBAL_CONTROL } from '../shared/channels.js';
import * as kit from '../shared/controller-kit.js';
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
// Keys pressed while the saved game comes back act once it is back.
const early = kit.earlyPresses();
const channels = {
  scene: openChannel('baseball_pro_channel', mirrored),
  score: openChannel('score_channel_34', mirrored),
  intro: openChannel('intro_data_channel', { ...mirrored, events: true, onMessage: (m) => { if (lineups) lineups.onIntro(m); } }),
  windowMgr: openChannel('window_mgr_channel', { ...mirrored, onMessage: onWindowMgr }),
  shortcuts: kit.openShortcuts({
    sport: 'baseball', keyMap: () => page.keyMap, run: runAction, highlight: (action, on) => highlight(action, on), setKeyMap, early,
  }),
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

const confirmDialog = kit.confirmDialog;
const alertDialog = (message) => kit.alertDialog(message, 'Baseball');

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
    windowBounds: kit.windowBounds(),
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
    kit.restoreWindowBounds(doc.windowBounds);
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
  kit.applyHelpLanguage(code);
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

function onKeyDown(e) {
  if (early.waiting) {
    // The saved game and the key map are not back yet: the key acts once
    // they are (acting now, the restore would undo it). Typing stays typing.
    if (e.isComposing || e.keyCode === 229 || kit.isTyping(e.target, { colour: true })) return;
    early.run(() => keyDown(e));
    return;
  }
  keyDown(e);
}

function keyDown(e) {
  // only the plain chords: the selection shortcuts use Shift+Alt with Cmd or Ctrl and H
  const cmdOrCtrl = (e.metaKey || e.ctrlKey) && !e.shiftKey && !e.altKey;
  if (cmdOrCtrl && e.code === 'KeyW') {
    e.preventDefault();
    return;
  }
  if (cmdOrCtrl && e.code === 'KeyH') {
    e.preventDefault();
    kit.hideApp();
    return;
  }
  if (e.isComposing || e.keyCode === 229) return;
  if (kit.isTyping(e.target, { colour: true })) return;
  const action = kit.actionOfKey(e, page.keyMap);
  if (action) {
    e.preventDefault();
    runAction(action);
    return;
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
  page.keyMap = kit.keyMapOf(map, 'baseball');
}

// ---------------------------------------------------------------- shortcut ring and language

const highlight = kit.highlightRing({
  ring: 'sc-ring',
  controlOf: (action) => {
    const id = ACTION_CONTROLS[action] || (lineups && lineups.controls[action]);
    return id ? $(id) : null;
  },
  showTab,
  smooth: true,
});

function onGlobal(m) {
  const lang = kit.languageChange(m);
  if (lang) {
    applyLanguage(lang);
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

// The tools of the MEDIA CONTROL panel carry the button that opens them: a
// tool whose page this build does not carry gets a disabled button.
const WINDOWS = {
  open_out: { label: 'output', url: '../output.html?sport=baseball', title: 'Output Manager', width: 420, height: 600 },
  open_media: { button: 'btn-open-media', label: 'media-controller', url: '../media-controller/media-controller.html', title: 'Media Controller', width: 600, height: 900 },
  open_sponsor: { button: 'btn-open-sponsor', label: 'sponsor', url: '../media-controller/sponsor-display.html', title: 'Sponsor Display', width: 420, height: 850 },
  open_table_telop: { button: 'btn-open-table', label: 'table-telop', url: '../table-telop/table-controller.html', title: 'Table Overlay', width: 1080, height: 800 },
};
const TOOLS = ['open_media', 'open_sponsor', 'open_table_telop'];
const windows = kit.toolWindows(WINDOWS);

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

// The project replaces the stored game: a pending save of the old one must not follow.
function stopForLoad() {
  page.leaving = true;
  clearTimeout(page.saveTimer);
  page.saveTimer = null;
  clock.stop();
}

const MENU = {
  ...kit.commonMenu({
    save: () => kit.saveProject({ rules: G, flush: flushSave }),
    load: () => kit.loadProject({ rules: G, stop: stopForLoad, alert: alertDialog }),
    back: () => kit.backToLauncher({ beforeLeave: flushSave }),
  }),
  open_out: () => windows.open('open_out'),
  open_media: () => windows.open('open_media'),
  open_sponsor: () => windows.open('open_sponsor'),
  open_table_telop: () => windows.open('open_table_telop'),
};
const onMenu = kit.menuHandler(MENU);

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
        state[`${side}Logo`] = await kit.loadLogo(file);
        commit();
      } catch (err) {
        console.error('[Logo] could not read the image:', err);
      }
    }, 'change');
    on(`logo-${side}-clear`, () => {
      state[`${side}Logo`] = null;
      commit();
    });
    kit.colourButtons(document.querySelector(`.presets[data-side="${side}"]`), COLOR_PRESETS, 'preset', (c) => {
      $(`color-${side}`).value = c;
      commit();
    });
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
  for (const e of kit.takeEarlyKeys()) onKeyDown(e);
  document.addEventListener('mousedown', () => window.focus());
}

async function start() {
  lineups = createLineups({
    state, extra: page.extra, page, alert: alertDialog, commit, scheduleSave, saveNow, postScene, channels, refresh: () => refresh(),
  });
  lineups.wire();
  wire();
  // The menu bar and the shell's requests work from the start: what comes
  // before the saved game is back acts once it is.
  const later = (fn) => (...args) => early.run(() => fn(...args));
  kit.listenShellEvents({ onMenu: later(onMenu), onOutputReady: later(sendScore), onLayoutEditor: later(onLayoutEditor) });
  const doc = await restore();
  try {
    lineups.restore(doc);
  } catch (e) {
    console.error('Data Restore Error:', e);
  }
  applyStateToControls();
  state.visibility = 'visible';
  // the settings' language, else the game's
  applyLanguage((await kit.settingsLanguage()) ?? state.lang);
  sendScore();
  const keys = await kit.storedKeyMap('baseball');
  if (keys) setKeyMap(keys);

  if (api.hasShell()) setTimeout(kit.placeReceiver, 1000);
  if (page.srcMode === 'local' && page.excelPath) setTimeout(() => lineups.reloadExcel({ atStartup: true }), 1000);
  for (const id of TOOLS) windows.probe(id);
  page.ready = true;
  early.ready();
  document.documentElement.dataset.controllerReady = '1';
}

window.__baseballController = { state, page, clock };

start();
