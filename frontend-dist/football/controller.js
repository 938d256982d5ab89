// Football controller page: holds the match state, wires the controls to
// the rules of match.js, sends the control and score-channel messages,
// saves and restores the match, imports rosters through the back end and
// answers the application menu, shortcuts and the layout editor.

import * as api from '../shared/api.js';
import * as G from './match.js';
import { LANG_TABLES, pageLang, langText, toggleLabel, phaseIndicator } from './texts.js';
import { loadGoogleRoster, pickWorkbookRoster, reloadWorkbookRoster, sheetIdOf, sheetEditUrl, isWebAddress } from './roster.js';
import { openChannel, GLOBAL_CONTROL } from '../shared/channels.js';
import * as kit from '../shared/controller-kit.js';

const $ = (id) => document.getElementById(id);
const SIDES = G.SIDES;

// ---------------------------------------------------------------- state

const match = { scores: { home: 0, away: 0 }, goalLog: G.emptyGoalLog(), goalId: 0, phase: '1st' };
const pk = G.emptyPk();
const rc = { home: 0, away: 0 };
const disp = { scorebug: false, overlayMode: 'none', periodDisplayId: '1st', periodDisplayText: 'First Half', scorersVisible: false, statsVisible: false };
const emptyRow = () => ({ pos: '', num: '', name: '', prof: '', prof2: '', age: '' });
const rows = { home: {}, away: {} };
for (const side of SIDES) for (const k of G.ROW_ORDER) rows[side][k] = emptyRow();

const page = {
  lang: 'en-gb',
  theme: 'default',
  logos: { home: '', away: '' },
  images: { home: {}, away: {} },
  teams: [],
  players: [],
  srcMode: 'google',
  excelPath: '',
  selected: { home: null, away: null },
  oneShot: { home: null, away: null, lastSide: null, lastRow: null },
  oneShotCooldown: 0,
  introLock: false,
  introAsking: false,
  introLit: null,
  introSide: 'home',
  subLocked: false,
  subDrafts: { home: [{}, {}, {}], away: [{}, {}, {}] },
  cardDrafts: { home: { num: '', name: '', type: 'yellow' }, away: { num: '', name: '', type: 'yellow' } },
  subSide: 'home',
  cardSide: 'home',
  cardType: 'yellow',
  formationData: null,
  lineupTimers: { home: null, away: null },
  keyMap: {},
  startupDone: false,
  leaving: false,
  ready: false,
  commOnAir: false,
};

const clock = new G.MatchClock({
  onTick: (s) => {
    showClock();
    sendControl('sync_timer', { seconds: s });
  },
  timers: window,
});
clock.textMode = null; // the text shown for "ht" / "ft", else null

const saver = new G.SaveScheduler(() => saveNow(), { timers: window });

// ---------------------------------------------------------------- channels

// A control message leaves three ways at once: the page channel (also
// relayed to browser receivers), `send_to_receiver` and the mirror shell
// event as JSON text. Score-channel messages go on the page channel (and to
// browsers) only.
// Keys pressed while the saved match comes back act once it is back.
const early = kit.earlyPresses();
const channels = {
  global: openChannel(GLOBAL_CONTROL, { send: { browsers: true, event: 'text', receivers: true }, onMessage: onGlobal }),
  score: openChannel('score_channel_34', { send: { browsers: true }, onMessage: onScoreChannel }),
  shortcuts: kit.openShortcuts({
    sport: 'football', keyMap: () => page.keyMap, run: runAction, highlight: (action, on) => highlight(action, on), setKeyMap, early,
  }),
};

function sendControl(type, payload) {
  channels.global.post(G.controlMessage(type, payload, disp.scorebug));
  saver.request();
}

const postScore = (msg) => channels.score.post(msg);

// ---------------------------------------------------------------- dialogs

const confirmDialog = kit.confirmDialog;
const alertDialog = (message) => kit.alertDialog(message, 'Football');

// ---------------------------------------------------------------- reading the page

const cfg = () => G.matchConfig($('cfg-half').value, $('cfg-et').value);
const rosterTeam = (side) => G.findTeam(page.teams, $(`sel-${side}`).value);
const nameField = (side) => $(`name-${side}`).value;
const shortName = (side) => G.resolveShortName($(`short-${side}`).value, rosterTeam(side));

function teamRecord(side) {
  return G.teamPayload(side, {
    name: nameField(side),
    shortName: shortName(side),
    color: $(`color-${side}`).value || G.DEFAULT_COLOR,
    stripeOn: $(`stripe-on-${side}`).checked,
    stripeColor: $(`stripe-color-${side}`).value,
  });
}

function matchupData() {
  const teams = {};
  for (const side of SIDES) {
    teams[side] = {
      name: nameField(side),
      shortName: shortName(side),
      color: $(`color-${side}`).value,
      logo: page.logos[side],
      score: String(match.scores[side]),
      goals: match.goalLog[side],
    };
  }
  return G.matchupPayload({
    tournament: $('tournament').value,
    location: $('location').value,
    overlayMode: disp.overlayMode,
    periodId: disp.periodDisplayId,
    periodText: disp.periodDisplayText,
    showScorers: disp.scorersVisible,
    teams,
    pk,
  });
}

const sendMatchup = () => sendControl('update_matchup', matchupData());

function statFields() {
  const f = {};
  for (const id of G.STAT_FIELD_IDS) f[id] = $(id).value;
  return f;
}

// ---------------------------------------------------------------- clock and periods

function showClock() {
  $('clock').textContent = clock.textMode ?? G.clockText(clock.seconds);
  $('btn-timer').textContent = clock.running ? 'STOP TIMER' : 'START TIMER';
  $('btn-timer').classList.toggle('on', clock.running);
}

function toggleTimer() {
  if (clock.running) clock.stop();
  else {
    clock.textMode = null;
    clock.start();
  }
  showClock();
  saver.request();
}

function timeSet() {
  const s = G.parseTimeSet($('ts-min').value, $('ts-sec').value);
  clock.textMode = null;
  clock.set(s);
  showClock();
  sendControl('sync_timer', { seconds: clock.seconds });
  $('ts-min').value = '';
  $('ts-sec').value = '';
}

function addTimeOff() {
  page.atActive = false;
  $('at-min').value = '';
  sendControl('update_add_time', '');
  refresh();
}

async function toggleAddedTime() {
  if (page.atActive) {
    page.atActive = false;
    sendControl('update_add_time', '');
  } else {
    const t = $('at-min').value;
    if (!t.trim()) {
      await alertDialog(G.ALERT_AT_MIN);
      return;
    }
    page.atActive = true;
    sendControl('update_add_time', t);
  }
  refresh();
}

// A phase change. On restore the saved clock stays where it was.
async function setPeriod(phase, { ask = true, restore = false } = {}) {
  if (!G.PHASES.includes(phase)) return;
  if (ask && page.startupDone && !(await confirmDialog(G.CONFIRM_PERIOD))) return;
  match.phase = phase;
  if (G.clearsAddedTime(phase)) addTimeOff();
  clock.stop();
  const c = G.periodClock(phase, cfg(), restore ? clock.seconds : null);
  if (c.text) {
    clock.textMode = c.text;
    sendControl('sync_timer', { text: c.text });
  } else {
    clock.textMode = null;
    clock.set(c.seconds);
    sendControl('sync_timer', { seconds: clock.seconds });
  }
  showClock();
  sendControl('update_period', { periodText: G.PHASE_LABELS[phase] });
  refresh();
}

// ---------------------------------------------------------------- scores and goals

function sendScore(side) {
  sendControl('update_score', { side, score: match.scores[side] });
}

function goal(side) {
  G.addGoal(match, side, G.goalTime(clock.seconds, match.phase, cfg()));
  sendScore(side);
  sendMatchup();
  sendControl('goal_event', { side });
  drawGoalLog();
  refresh();
}

function stepScore(side, step) {
  G.stepScore(match, side, step);
  sendScore(side);
  sendMatchup();
  drawGoalLog();
  refresh();
}

function drawGoalLog() {
  for (const side of SIDES) {
    const host = $(`log-${side}`);
    const focus = document.activeElement && host.contains(document.activeElement) ? document.activeElement.dataset : null;
    host.replaceChildren();
    for (const entry of match.goalLog[side]) {
      const row = document.createElement('div');
      row.className = 'log-row';
      for (const field of ['time', 'num', 'name']) {
        const input = document.createElement('input');
        input.value = entry[field];
        input.dataset.id = String(entry.id);
        input.dataset.field = field;
        input.addEventListener('input', () => {
          entry[field] = input.value;
          sendMatchup();
        });
        if (field === 'num') {
          input.addEventListener('change', () => {
            G.commitGoalNumber(entry, input.value, (num) => G.findPlayer(page.players, $(`sel-${side}`).value, num));
            drawGoalLog();
            sendMatchup();
          });
        }
        row.append(input);
      }
      host.append(row);
    }
    if (focus) host.querySelector(`input[data-id="${focus.id}"][data-field="${focus.field}"]`)?.focus();
  }
}

// ---------------------------------------------------------------- score bug and cards

function setScorebug(show) {
  if (show && disp.overlayMode !== 'none') {
    disp.overlayMode = 'none';
    sendControl('toggle_overlay', { show: false });
  }
  disp.scorebug = show;
  sendControl('toggle_board', { show });
  refresh();
}

function hideOverlay() {
  disp.overlayMode = 'none';
  sendControl('toggle_overlay', { show: false });
  refresh();
}

function toggleMatchup() {
  if (disp.overlayMode === 'matchup') {
    hideOverlay();
    return;
  }
  disp.overlayMode = 'matchup';
  if (disp.scorebug) {
    disp.scorebug = false;
    sendControl('toggle_board', { show: false });
  }
  sendMatchup();
  sendControl('toggle_overlay', { show: true, mode: 'matchup', tournament: $('tournament').value, location: $('location').value });
  refresh();
}

function periodCard(id) {
  if (disp.overlayMode === 'period' && disp.periodDisplayId === id) {
    hideOverlay();
    return;
  }
  disp.periodDisplayId = id;
  disp.periodDisplayText = id === 'score_time' ? G.clockText(clock.seconds) : G.PERIOD_CARD_TEXTS[id];
  disp.overlayMode = 'period';
  if (disp.scorebug) {
    disp.scorebug = false;
    sendControl('toggle_board', { show: false });
  }
  sendMatchup();
  sendControl('toggle_overlay', { show: true, mode: 'period', tournament: $('tournament').value, location: $('location').value });
  refresh();
}

function toggleScorers() {
  disp.scorersVisible = !disp.scorersVisible;
  sendMatchup();
  refresh();
}

function ensureScorebug() {
  if (!disp.scorebug) setScorebug(true);
}

// ---------------------------------------------------------------- shoot-out

function drawPkGrid() {
  const host = $('pk-grid');
  host.replaceChildren();
  const head = document.createElement('div');
  head.className = 'pk-grid-row pk-grid-head';
  head.append(Object.assign(document.createElement('span'), { className: 'pk-grid-name' }));
  for (let i = 0; i < pk.slots; i += 1) head.append(Object.assign(document.createElement('span'), { textContent: String(i + 1) }));
  host.append(head);
  const order = pk.homeFirst ? ['home', 'away'] : ['away', 'home'];
  for (const side of order) {
    const row = document.createElement('div');
    row.className = 'pk-grid-row';
    row.dataset.side = side;
    const name = shortName(side) || nameField(side) || G.sideLabel(side);
    const label = document.createElement('span');
    label.className = 'pk-grid-name';
    label.textContent = name.length > 5 ? `${name.slice(0, 5)}..` : name;
    row.append(label);
    for (let i = 0; i < pk.slots; i += 1) {
      const b = document.createElement('button');
      b.className = 'pk-cell';
      b.dataset.i = String(i);
      b.textContent = ['⚪', '🟢', '🔴'][pk[side][i]] || '⚪';
      b.addEventListener('click', () => pkKick(side, i));
      row.append(b);
    }
    const score = document.createElement('span');
    score.className = 'pk-grid-score';
    score.textContent = String(G.pkScore(pk[side]));
    row.append(score);
    host.append(row);
  }
  $('btn-pk-order').textContent = pk.homeFirst ? 'KICK ORDER: HOME FIRST' : 'KICK ORDER: AWAY FIRST';
  $('btn-pk-graphic').textContent = pk.graphicVisible ? 'HIDE PK GRAPHIC' : 'SHOW PK GRAPHIC';
  $('btn-pk-graphic').classList.toggle('on', pk.graphicVisible);
}

async function pkKick(side, i) {
  const alert = G.pkClick(pk, side, i);
  if (alert) {
    await alertDialog(alert);
    return;
  }
  drawPkGrid();
  sendMatchup();
}

function pkOrder() {
  pk.homeFirst = !pk.homeFirst;
  drawPkGrid();
  sendMatchup();
}

async function pkReset() {
  if (!(await confirmDialog(G.CONFIRM_PK_RESET))) return;
  G.resetPk(pk);
  drawPkGrid();
  sendMatchup();
}

function pkGraphic() {
  pk.graphicVisible = !pk.graphicVisible;
  sendControl('toggle_pk', { show: pk.graphicVisible });
  drawPkGrid();
  sendMatchup();
}

// ---------------------------------------------------------------- teams

// Team record synchronisation. Names are refilled from the roster only when
// the team or the roster changed (`refill`), never for a colour or stripe.
function syncTeamInfo(side, { refill = false } = {}) {
  const team = rosterTeam(side);
  if (team && page.teams.length) {
    if (!nameField(side).trim()) $(`name-${side}`).value = team.name ?? '';
    if (!$(`short-${side}`).value.trim()) $(`short-${side}`).value = team.short ?? '';
  }
  $(`team-line-${side}`).textContent = nameField(side) || team?.name || G.sideLabel(side);
  sendControl('update_team', teamRecord(side));
  sendMatchup();
  if (refill && team && page.players.length) refillFromRoster(side, { emptyUnmatched: true });
  refreshMonitor();
  drawPkGrid();
  setTimeout(() => {
    postLineup(side, true);
    const head = nameField(side) || G.sideLabel(side);
    $(`stats-name-${side}`).textContent = head;
  }, 100);
}

// Rows with a number take the matching player's texts. A team change also
// empties rows without a match (and the head coach without one); a reloaded
// roster leaves them as typed.
function refillFromRoster(side, { emptyUnmatched }) {
  const teamId = $(`sel-${side}`).value;
  const hc = G.findHeadCoach(page.players, teamId);
  const r = rows[side];
  if (hc) Object.assign(r.HC, { num: 'HC', pos: 'HC', name: hc.name ?? '', prof: hc.profile ?? '', prof2: hc.profile2 ?? '', age: hc.age ?? '' });
  else if (emptyUnmatched) Object.assign(r.HC, { name: '', prof: '', prof2: '', age: '' });
  for (const key of [...G.STARTER_KEYS, ...G.SUB_KEYS]) {
    const row = r[key];
    const p = row.num.trim() ? G.findPlayer(page.players, teamId, row.num.trim()) : null;
    if (p) Object.assign(row, { name: p.name ?? '', prof: p.profile ?? '', prof2: p.profile2 ?? '', age: p.age ?? '' });
    else if (emptyUnmatched) Object.assign(row, { name: '', prof: '', prof2: '', age: '' });
  }
  drawRows(side);
  refreshPreview(side);
}

function setLogo(side, src, { send = true } = {}) {
  page.logos[side] = src || '';
  const img = $(`logo-preview-${side}`);
  if (src) {
    img.src = src;
    img.classList.remove('hidden');
  } else {
    img.removeAttribute('src');
    img.classList.add('hidden');
  }
  if (send) {
    sendControl('update_logo', { side, src: page.logos[side] });
    setTimeout(sendMatchup, 100);
  }
}

// ---------------------------------------------------------------- lineups

function rowInput(side, key, field) {
  return document.querySelector(`#rows-${side} .lineup-row[data-row="${key}"] input[data-field="${field}"]`);
}

function buildRows(side) {
  const host = $(`rows-${side}`);
  host.replaceChildren();
  for (const key of G.ROW_ORDER) {
    const row = document.createElement('div');
    row.className = `lineup-row${key === 'HC' ? ' hc' : ''}`;
    row.dataset.row = key;
    const sel = document.createElement('button');
    sel.className = 'sel-btn';
    sel.textContent = 'SEL';
    sel.addEventListener('click', () => selectRow(side, key));
    row.append(sel);
    for (const field of ['pos', 'num', 'name']) {
      const input = document.createElement('input');
      input.dataset.field = field;
      input.placeholder = field === 'pos' ? 'POS' : field === 'num' ? '#' : key === 'HC' ? 'Head Coach' : key.startsWith('S') ? `Sub ${key.slice(1)}` : 'Starter';
      input.addEventListener('input', () => {
        rows[side][key][field] = input.value;
        if (page.selected[side] === key) refreshPreview(side);
      });
      input.addEventListener('blur', () => leaveField(side, key, field, input));
      input.addEventListener('keydown', (e) => {
        if (e.key !== 'Enter' || e.isComposing) return;
        e.preventDefault();
        const next = G.nextRowKey(key);
        if (!next) return;
        const target = rowInput(side, next, field);
        target?.focus();
        target?.select();
      });
      row.append(input);
    }
    host.append(row);
  }
}

function drawRows(side) {
  for (const key of G.ROW_ORDER) {
    for (const field of ['pos', 'num', 'name']) {
      const input = rowInput(side, key, field);
      if (input && document.activeElement !== input) input.value = rows[side][key][field] ?? '';
    }
  }
  markDuplicates(side);
  document.querySelectorAll(`#rows-${side} .sel-btn`).forEach((b) => b.classList.toggle('selected', b.parentElement.dataset.row === page.selected[side]));
}

function markDuplicates(side) {
  const dups = G.duplicateNumberRows(rows[side]);
  for (const key of G.ROW_ORDER) rowInput(side, key, 'num')?.classList.toggle('dup', dups.has(key));
}

function leaveField(side, key, field, input) {
  const row = rows[side][key];
  if (field === 'pos') {
    row.pos = G.positionCode(input.value);
    input.value = row.pos;
  } else if (field === 'num') {
    row.num = input.value;
    if (!row.num.trim()) {
      row.name = '';
      const nameInput = rowInput(side, key, 'name');
      if (nameInput) nameInput.value = '';
    } else if ($(`sel-${side}`).value && page.players.length) {
      const p = G.findPlayer(page.players, $(`sel-${side}`).value, row.num.trim());
      if (p) {
        Object.assign(row, { name: p.name ?? '', prof: p.profile ?? '', prof2: p.profile2 ?? '', age: p.age ?? '' });
        const nameInput = rowInput(side, key, 'name');
        if (nameInput) nameInput.value = row.name;
      }
    }
    markDuplicates(side);
  }
  if (page.selected[side] === key) refreshPreview(side);
  clearTimeout(page.lineupTimers[side]);
  page.lineupTimers[side] = setTimeout(() => postLineup(side, false), G.LINEUP_SEND_DELAY_MS);
  saver.request();
}

function rowImage(side, key, withImages) {
  if (!withImages) return '';
  const row = rows[side][key];
  const num = String(row.num ?? '').trim();
  const map = page.images[side] || {};
  if (key === 'HC') return map[num || 'HC'] || map.HC || '';
  return num ? map[num] || '' : '';
}

function rosterEntry(side, key, withImages) {
  const r = rows[side][key];
  return { pos: r.pos ?? '', number: r.num ?? '', name: r.name ?? '', profile: r.prof ?? '', profile2: r.prof2 ?? '', age: r.age ?? '', img: rowImage(side, key, withImages) };
}

function postLineup(side, withImages) {
  postScore({
    type: 'sync_full_roster',
    side,
    players: [...G.STARTER_KEYS, ...G.SUB_KEYS].map((k) => rosterEntry(side, k, withImages)),
    manager: rosterEntry(side, 'HC', withImages),
  });
}

function applyFormation(side, id, { tell = true } = {}) {
  const positions = G.FORMATION_RULES[id];
  if (!positions) return;
  $(`formation-${side}`).value = id;
  positions.forEach((pos, i) => { rows[side][String(i + 1)].pos = pos; });
  drawRows(side);
  if (tell) {
    postScore({ type: 'update_formation_type', side, formation: id });
    postLineup(side, false);
  }
}

function refreshPreview(side) {
  const key = page.selected[side];
  const r = key ? rows[side][key] : null;
  const num = r ? (key === 'HC' && !r.num ? 'HC' : r.num) : '';
  $(`pv-num-${side}`).textContent = num || '--';
  $(`pv-name-${side}`).textContent = r && r.name ? r.name : '(No Selection)';
  $(`pv-pos-${side}`).textContent = r ? (key === 'HC' && !r.pos ? 'HC' : r.pos) : '';
  $(`pv-age-${side}`).textContent = r && r.age ? `Age ${r.age}` : '';
  $(`pv-prof-${side}`).textContent = r ? r.prof : '';
  $(`pv-prof2-${side}`).textContent = r ? r.prof2 : '';
}

function selectRow(side, key) {
  const shown = page.oneShot[side];
  if (shown && page.oneShot.lastSide === side && page.oneShot.lastRow === key) {
    postScore({ type: 'oneShotProfileSwap' });
    sendControl('oneShotProfileSwap', {});
    return;
  }
  page.selected[side] = key;
  page.lastSelectedSide = side;
  drawRows(side);
  refreshPreview(side);
}

async function showOneShot(side) {
  const now = Date.now();
  if (now - page.oneShotCooldown < G.ONESHOT_COOLDOWN_MS) return;
  page.oneShotCooldown = now;
  const btn = $(`btn-show-${side}`);
  btn.disabled = true;
  setTimeout(() => { btn.disabled = false; }, G.ONESHOT_COOLDOWN_MS);
  const key = page.selected[side];
  if (!key) {
    await alertDialog(G.ALERT_SELECT_PLAYER);
    return;
  }
  const r = rows[side][key];
  const player = {
    name: r.name ?? '',
    num: key === 'HC' && !r.num ? 'HC' : r.num ?? '',
    pos: key === 'HC' && !r.pos ? 'HC' : r.pos ?? '',
    profile: r.prof ?? '',
    profile2: r.prof2 ?? '',
    age: r.age ?? '',
  };
  if (!player.name) {
    await alertDialog(G.ALERT_NO_NAME);
    return;
  }
  let img = page.images[side][String(r.num ?? '').trim()] || '';
  if (key === 'HC' && !img) {
    img = page.images[side].HC || '';
    const fd = page.formationData;
    if (!img && fd && fd.side === side && fd.manager && fd.manager.img) img = fd.manager.img;
  }
  player.img = img;
  player.goalCount = match.goalLog[side].filter((g) => g.num === player.num).length;
  const action = G.oneShotAction(page.oneShot, side, { name: player.name, number: player.num });
  postScore({
    type: 'trigger_oneshot',
    msgId: G.oneShotMsgId(),
    action,
    side,
    player,
    img,
    teamLogo: rosterTeam(side)?.logo || '',
    introTheme: 'style-1',
    theme: page.theme,
  });
  G.applyOneShot(page.oneShot, side, key, { name: player.name, number: player.num }, action);
}

// ---------------------------------------------------------------- lineup intro

function countFilled(keys, side) {
  return keys.filter((k) => rows[side][k].num.trim() || rows[side][k].name.trim()).length;
}

function setIntroLit(id) {
  page.introLit = id;
  for (const b of ['btn-intro-starters', 'btn-intro-subs']) $(b).classList.toggle('lit', b === id);
}

function clearIntro() {
  sendControl('clear_intro', {});
  page.introLock = false;
  setIntroLit(null);
}

async function intro(group) {
  if (page.introLock || page.introAsking) return;
  const id = group === 'STARTERS' ? 'btn-intro-starters' : 'btn-intro-subs';
  if (page.introLit === id) {
    clearIntro();
    return;
  }
  const side = page.introSide;
  const filled = countFilled(group === 'STARTERS' ? G.STARTER_KEYS : G.SUB_KEYS, side);
  const q = G.introQuestion(group, filled);
  if (q) {
    page.introAsking = true;
    const ok = await confirmDialog(q);
    page.introAsking = false;
    if (!ok) return;
  }
  page.introLock = true;
  setIntroLit(id);
  setTimeout(() => {
    // The squad goes out first (substitutes and photos included), then the
    // utility's layout of the same side with this page's names and numbers
    // laid over it: a row renamed here after the utility last sent plays as
    // it reads here. The utility's data belongs to one side only.
    postLineup(side, true);
    const fd = page.formationData;
    if (fd && fd.side === side && Array.isArray(fd.positions) && fd.positions.length) {
      postScore({ type: 'formation_sync', payload: G.introFormation(fd, rows[side], (key) => rowImage(side, key, true)), side });
    }
    setTimeout(() => sendControl('trigger_intro', { side, group, design: 'style-1' }), 10);
  }, 10);
  setTimeout(() => { page.introLock = false; }, G.INTRO_LOCK_MS);
}

function setIntroSide(side) {
  page.introSide = side;
  $('btn-intro-home').classList.toggle('on', side === 'home');
  $('btn-intro-away').classList.toggle('on', side === 'away');
}

// ---------------------------------------------------------------- substitution, cards, stats, commentary

function buildSubGrid() {
  const host = $('sub-grid');
  for (let i = 1; i <= 3; i += 1) {
    const mk = (cls, text) => Object.assign(document.createElement('span'), { className: cls, textContent: text });
    const input = (id, ph) => Object.assign(document.createElement('input'), { id, placeholder: ph });
    host.append(mk('tag-out', 'OUT'), input(`sub-out-num-${i}`, '#'), input(`sub-out-name-${i}`, 'Player Name'),
      mk('tag-in', 'IN'), input(`sub-in-num-${i}`, '#'), input(`sub-in-name-${i}`, 'Player Name'));
  }
  for (let i = 1; i <= 3; i += 1) {
    for (const dir of ['out', 'in']) {
      const num = $(`sub-${dir}-num-${i}`);
      const fill = () => {
        const p = num.value.trim() ? G.findPlayer(page.players, $(`sel-${page.subSide}`).value, num.value.trim()) : null;
        if (p) $(`sub-${dir}-name-${i}`).value = p.name ?? '';
      };
      num.addEventListener('blur', fill);
      num.addEventListener('keydown', (e) => {
        if (e.key !== 'Enter' || e.isComposing) return;
        e.preventDefault();
        fill();
        const next = dir === 'out' ? $(`sub-in-num-${i}`) : i < 3 ? $(`sub-out-num-${i + 1}`) : $('btn-sub-exec');
        next.focus();
      });
    }
  }
}

function readSubRows() {
  const out = [];
  for (let i = 1; i <= 3; i += 1) {
    out.push({ outNum: $(`sub-out-num-${i}`).value, outName: $(`sub-out-name-${i}`).value, inNum: $(`sub-in-num-${i}`).value, inName: $(`sub-in-name-${i}`).value });
  }
  return out;
}

function writeSubRows(list) {
  for (let i = 1; i <= 3; i += 1) {
    const r = list[i - 1] || {};
    $(`sub-out-num-${i}`).value = r.outNum ?? '';
    $(`sub-out-name-${i}`).value = r.outName ?? '';
    $(`sub-in-num-${i}`).value = r.inNum ?? '';
    $(`sub-in-name-${i}`).value = r.inName ?? '';
  }
}

function changeSubSide(side) {
  page.subDrafts[page.subSide] = readSubRows();
  page.subSide = side;
  writeSubRows(page.subDrafts[side]);
}

function executeSub() {
  if (page.subLocked) return;
  const items = G.substitutionItems(readSubRows());
  if (!items.length) return;
  ensureScorebug();
  sendControl('trigger_sub', { side: page.subSide, items });
  page.subLocked = true;
  const btn = $('btn-sub-exec');
  btn.textContent = 'EXECUTING...';
  setTimeout(() => {
    page.subLocked = false;
    btn.textContent = toggleLabel(page.lang, 'sub_exec');
  }, G.SUB_LOCK_MS);
}

function setCardType(type) {
  page.cardType = type;
  $('btn-card-yellow').classList.toggle('on', type === 'yellow');
  $('btn-card-red').classList.toggle('on', type === 'red');
}

function changeCardSide(side) {
  page.cardDrafts[page.cardSide] = { num: $('card-num').value, name: $('card-name').value, type: page.cardType };
  page.cardSide = side;
  const d = page.cardDrafts[side];
  $('card-num').value = d.num;
  $('card-name').value = d.name;
  setCardType(d.type || 'yellow');
}

async function executeCard() {
  const name = $('card-name').value;
  if (!name.trim()) {
    await alertDialog(G.ALERT_CARD_NAME);
    return;
  }
  ensureScorebug();
  sendControl('trigger_card', { side: page.cardSide, player: name, number: $('card-num').value, type: page.cardType });
}

function fillCardName() {
  const num = $('card-num').value.trim();
  const p = num ? G.findPlayer(page.players, $(`sel-${page.cardSide}`).value, num) : null;
  if (p) $('card-name').value = p.name ?? '';
}

function redCard(side) {
  rc[side] = G.nextRedCards(rc[side]);
  $(`rc-count-${side}`).textContent = String(rc[side]);
  sendControl('update_red_cards', { side, count: rc[side] });
}

function statsEdited(id) {
  const m = /^stat-poss-([ha])$/.exec(id);
  if (m) {
    const other = $(`stat-poss-${m[1] === 'h' ? 'a' : 'h'}`);
    const v = G.possessionComplement($(id).value);
    if (v !== null) other.value = v;
  }
  sendControl('update_stats', G.statsPayload(statFields(), disp.statsVisible));
}

function toggleStats() {
  disp.statsVisible = !disp.statsVisible;
  if (disp.statsVisible) sendControl('update_stats', G.statsPayload(statFields(), true));
  else sendControl('toggle_stats', { show: false });
  refresh();
}

function commentary(on) {
  const roles = [1, 2, 3].map((i) => $(`comm-role-${i}`).value);
  const names = [1, 2, 3].map((i) => $(`comm-name-${i}`).value);
  postScore(on ? G.commentaryMessage(roles, names) : G.commentaryMessage([], []));
  page.commOnAir = on;
  $('btn-comm-on').classList.toggle('live', on);
}

// ---------------------------------------------------------------- formation utility exchange

function onScoreChannel(m) {
  if (!m || typeof m !== 'object') return;
  switch (m.type) {
    case 'update_formation_type':
      if (SIDES.includes(m.side) && G.FORMATION_RULES[m.formation]) applyFormation(m.side, m.formation, { tell: false });
      break;
    case 'request_sync':
      postScore({ type: 'update_formation_type', side: 'home', formation: $('formation-home').value });
      postScore({ type: 'update_formation_type', side: 'away', formation: $('formation-away').value });
      setTimeout(() => {
        postLineup('home', true);
        setTimeout(() => postLineup('away', true), 300);
      }, 100);
      break;
    case 'update_formation':
      takeFormation(m.payload);
      break;
    default:
      break;
  }
}

function takeFormation(fd) {
  if (!fd || typeof fd !== 'object' || !SIDES.includes(fd.side)) return;
  page.formationData = fd;
  const images = page.images[fd.side];
  let changed = false;
  const put = (key, img) => {
    const k = String(key ?? '').trim();
    if (!k || typeof img !== 'string' || !img) return;
    if (images[k] !== img) {
      images[k] = img;
      changed = true;
    }
  };
  if (fd.imageMap && typeof fd.imageMap === 'object') for (const [k, v] of Object.entries(fd.imageMap)) put(k, v);
  for (const p of Array.isArray(fd.positions) ? fd.positions : []) {
    if (p && p.player && typeof p.player.img === 'string' && p.player.img.length > 50) put(p.player.number, p.player.img);
  }
  if (fd.manager && typeof fd.manager.img === 'string' && fd.manager.img.length > 50) put('HC', fd.manager.img);
  if (changed) saver.request();
  const starters = (fd.positions || []).filter((p) => p && p.player).length;
  const lines = [`Formation: ${fd.formationName ?? ''}`, `Starters Set: ${starters} / 11`];
  if (fd.manager && fd.manager.name) lines.push(`Manager: ${fd.manager.name}`);
  $('lineup-status').textContent = lines.join('\n');
}

// ---------------------------------------------------------------- rosters

function setStatus(text) {
  $('data-status').textContent = text;
}

function rebuildSelectors() {
  for (const side of SIDES) {
    const sel = $(`sel-${side}`);
    const keep = sel.value;
    sel.replaceChildren(new Option('(Select Team)', ''));
    for (const t of page.teams) sel.append(new Option(String(t.name ?? ''), String(t.id ?? '')));
    sel.value = page.teams.some((t) => String(t.id) === keep) ? keep : '';
  }
}

// A loaded roster: keep each side's team, re-fill the rows whose number matches.
function rosterLoaded(source) {
  setStatus(`Success! (${source}) Teams:${page.teams.length} Players:${page.players.length}`);
  rebuildSelectors();
  for (const side of SIDES) {
    if (!$(`sel-${side}`).value) continue;
    syncTeamInfo(side);
    refillFromRoster(side, { emptyUnmatched: false });
  }
}

async function loadWeb() {
  const field = $('sheet-id');
  const id = sheetIdOf(field.value);
  if (field.value.includes('/d/')) field.value = id;
  if (!id) {
    await alertDialog('Sheet ID Required');
    return;
  }
  setStatus('Loading from Web...');
  try {
    const r = await loadGoogleRoster(api.invoke, id);
    page.teams = r.teams;
    page.players = r.players;
    page.srcMode = 'google';
    rosterLoaded('Web');
    saver.request();
  } catch (e) {
    console.error('[Roster] sheet load failed:', e);
    setStatus(`❌ ${String(e?.message ?? e)}`);
    await alertDialog('Load Failed. Check Sheet sharing settings.');
  }
}

function excelDone(r) {
  page.teams = r.teams;
  page.players = r.players;
  rosterLoaded('Local Excel');
  setStatus(`Success! Excel Updated (${new Date().toLocaleTimeString()})`);
}

async function selectExcel() {
  let r;
  setStatus('Loading from Excel...');
  try {
    r = await pickWorkbookRoster(api.invoke);
  } catch (e) {
    setStatus(`❌ File load failed: ${String(e?.message ?? e)}`);
    return;
  }
  if (!r) {
    setStatus('❌ No file selected');
    return;
  }
  page.excelPath = r.path;
  kit.showWorkbookName(r.path);
  excelDone(r);
  saver.now();
}

async function reloadExcel({ atStartup = false } = {}) {
  if (!page.excelPath) {
    if (!atStartup) await alertDialog('No Excel file selected.');
    return;
  }
  setStatus('Loading from Excel...');
  try {
    excelDone(await reloadWorkbookRoster(api.invoke, page.excelPath));
  } catch (e) {
    console.error('[Roster] workbook reload failed:', e);
    setStatus('❌ Reload failed. Please Select File again.');
    await alertDialog(kit.workbookMissingText(page.excelPath, atStartup));
  }
}

function reloadUnified() {
  if (page.srcMode === 'local') reloadExcel();
  else loadWeb();
}

function openSheet() {
  return kit.openRosterSource({
    local: page.srcMode === 'local',
    path: page.excelPath,
    sheetField: $('sheet-id').value,
    sheetUrl: (v) => (isWebAddress(v) ? v : sheetEditUrl(v)),
    missingSheetText: 'Google Sheet URL or ID missing',
    alert: alertDialog,
  });
}

function setSrcMode(mode) {
  page.srcMode = kit.showSourceMode(mode);
}

// ---------------------------------------------------------------- reset all

async function resetAll() {
  if (!(await confirmDialog(G.CONFIRM_RESET_ALL))) return;
  match.goalLog = G.emptyGoalLog();
  disp.overlayMode = 'none';
  disp.periodDisplayId = '1st';
  disp.periodDisplayText = 'First Half';
  match.phase = '1st';
  clock.stop();
  clock.textMode = null;
  clock.set(0);
  sendControl('sync_timer', { seconds: 0 });
  page.atActive = false;
  $('at-min').value = '';
  sendControl('update_add_time', '');
  for (const side of SIDES) {
    match.scores[side] = 0;
    sendScore(side);
    $(`name-${side}`).value = '';
    $(`color-${side}`).value = G.DEFAULT_COLOR;
    setLogo(side, '', { send: false });
    $(`sel-${side}`).value = '';
    for (const k of G.ROW_ORDER) {
      const r = rows[side][k];
      r.num = '';
      r.name = '';
      if (G.STARTER_KEYS.includes(k)) Object.assign(r, { prof: '', prof2: '', age: '' });
    }
    page.selected[side] = null;
    drawRows(side);
    refreshPreview(side);
    postLineup(side, false);
  }
  $('cfg-half').value = String(G.DEFAULT_HALF);
  $('cfg-et').value = String(G.DEFAULT_ET);
  sendControl('reset_all', {});
  for (const side of SIDES) sendControl('update_team', { side, name: G.sideLabel(side), color: G.DEFAULT_COLOR });
  for (const side of SIDES) sendControl('update_logo', { side, src: '' });
  $('tournament').value = '';
  $('location').value = '';
  sendControl('toggle_overlay', { show: false });
  drawGoalLog();
  showClock();
  refresh();
}

// ---------------------------------------------------------------- saving and restoring

function collectSaved() {
  const fields = {};
  for (const side of SIDES) {
    const S = side === 'home' ? 'Home' : 'Away';
    fields[`name${S}`] = $(`name-${side}`).value;
    fields[`shortName${S}`] = $(`short-${side}`).value;
    fields[`color${S}`] = $(`color-${side}`).value;
    fields[`subColor${S}`] = $(`stripe-color-${side}`).value;
    fields[`useStripe${S}`] = $(`stripe-on-${side}`).checked;
    fields[`logo${S}`] = page.logos[side];
    fields[`sel${S}`] = $(`sel-${side}`).value;
  }
  return G.buildSavedState({
    ...fields,
    tournament: $('tournament').value,
    location: $('location').value,
    duration: $('cfg-half').value,
    etDuration: $('cfg-et').value,
    stats: statFields(),
    rows,
    goalLog: match.goalLog,
    pkState: pk,
    timerSeconds: clock.running ? clock.elapsed() : clock.seconds,
    phase: match.phase,
    isTimerRunning: clock.running,
    scoreHome: match.scores.home,
    scoreAway: match.scores.away,
    persistentImages: page.images,
    theme: page.theme,
    windowBounds: kit.windowBounds(),
    sheetId: $('sheet-id').value,
    srcMode: page.srcMode,
    excelPath: page.excelPath,
    teamsData: page.teams,
    playersData: page.players,
  });
}

async function saveNow() {
  if (page.leaving) return;
  try {
    await api.invoke('save_app_state', { sport: 'football', data: JSON.stringify(collectSaved()) });
  } catch (e) {
    console.error('Save Failed (Non-fatal):', e);
  }
}

function defaultFormations() {
  setTimeout(() => SIDES.forEach((s) => applyFormation(s, G.DEFAULT_FORMATION)), 100);
}

async function restore() {
  let text = null;
  try {
    text = await api.invoke('load_app_state', { sport: 'football' });
  } catch (e) {
    console.error('Restore Error (Non-fatal):', e);
  }
  if (text === null || text === undefined || text === '') {
    defaultFormations();
    return;
  }
  try {
    const s = G.parseSavedState(text);
    match.goalLog = s.goalLog;
    match.goalId = s.goalId;
    Object.assign(pk, s.pk);
    page.images = s.persistentImages;
    match.phase = s.phase;
    clock.set(s.timerSeconds);
    showClock();
    match.scores.home = s.scoreHome;
    match.scores.away = s.scoreAway;
    const f = s.fields;
    for (const side of SIDES) {
      const S = side === 'home' ? 'Home' : 'Away';
      $(`name-${side}`).value = f[`name${S}`];
      $(`short-${side}`).value = f[`shortName${S}`];
      $(`color-${side}`).value = f[`color${S}`];
      $(`stripe-color-${side}`).value = f[`subColor${S}`];
      $(`stripe-on-${side}`).checked = f[`useStripe${S}`];
    }
    $('tournament').value = f.tournament;
    $('location').value = f.location;
    $('cfg-half').value = f.duration;
    $('cfg-et').value = f.etDuration;
    for (const [id, v] of Object.entries(s.stats)) $(id).value = v;
    page.theme = s.theme;
    $('theme-select').value = s.theme;
    for (const side of SIDES) {
      for (const k of G.ROW_ORDER) Object.assign(rows[side][k], s.rows[side][k] || {});
      drawRows(side);
    }
    $('sheet-id').value = s.sheetId;
    page.excelPath = s.excelPath;
    kit.showWorkbookName(s.excelPath);
    setSrcMode(s.srcMode);
    page.teams = s.teamsData;
    page.players = s.playersData;
    rebuildSelectors();
    $('sel-home').value = page.teams.some((t) => String(t.id) === s.selHome) ? s.selHome : '';
    $('sel-away').value = page.teams.some((t) => String(t.id) === s.selAway) ? s.selAway : '';
    setStatus(`Restored: Teams:${page.teams.length} Players:${page.players.length}`);
    drawGoalLog();
    drawPkGrid();
    sendMatchup();
    sendControl('update_theme', { theme: page.theme });
    for (const side of SIDES) syncTeamInfo(side);
    await setPeriod(s.phase, { ask: false, restore: true });
    setLogo('home', s.logoHome);
    setLogo('away', s.logoAway);
    kit.restoreWindowBounds(s.windowBounds);
  } catch (e) {
    console.error('Restore Error (Non-fatal):', e);
    defaultFormations();
  }
}

// "output_ready": a new receiver window gets the state.
function resendAll() {
  for (const side of SIDES) {
    sendControl('update_team', { side, name: nameField(side), shortName: $(`short-${side}`).value, color: $(`color-${side}`).value || G.DEFAULT_COLOR, subColor: teamRecord(side).subColor });
  }
  sendControl('toggle_board', { show: disp.scorebug });
  sendControl('sync_timer', clock.textMode ? { text: clock.textMode } : { seconds: clock.seconds });
  sendMatchup();
  for (const side of SIDES) if (page.logos[side].startsWith('data:')) sendControl('update_logo', { side, src: page.logos[side] });
}

// ---------------------------------------------------------------- language

function applyLanguage(code) {
  const lang = pageLang(code);
  page.lang = lang;
  $('lang-select').value = lang;
  document.documentElement.lang = lang;
  document.querySelectorAll('[data-lang]').forEach((n) => {
    const t = langText(lang, n.dataset.lang);
    if (t) n.textContent = t.toUpperCase();
  });
  sendControl('update_language', { lang, dictionary: LANG_TABLES[lang] });
  kit.applyHelpLanguage(code);
  refresh();
}

// ---------------------------------------------------------------- refresh

function refreshMonitor() {
  for (const side of SIDES) {
    const label = $(`mon-label-${side}`);
    label.textContent = shortName(side) || nameField(side) || G.sideLabel(side);
    label.style.background = $(`color-${side}`).value;
    $(`log-head-${side}`).textContent = nameField(side) || G.sideLabel(side);
  }
}

function refresh() {
  const L = page.lang;
  for (const side of SIDES) $(`mon-score-${side}`).textContent = String(match.scores[side]);
  refreshMonitor();
  $('phase-indicator').textContent = phaseIndicator(L, match.phase);
  document.querySelectorAll('.phase-btn').forEach((b) => b.classList.toggle('current', b.dataset.phase === match.phase));
  document.querySelectorAll('.pcard-btn').forEach((b) => b.classList.toggle('current', disp.overlayMode === 'period' && b.dataset.phase === disp.periodDisplayId));
  const label = (id, on, showKey, hideKey) => {
    const b = $(id);
    b.textContent = toggleLabel(L, on ? hideKey : showKey);
    b.classList.toggle('on', on);
  };
  label('btn-scorebug', disp.scorebug, 'show_board', 'hide_board');
  label('btn-matchup', disp.overlayMode === 'matchup', 'show_matchup', 'hide_matchup');
  label('btn-scorers', disp.scorersVisible, 'show_scorers', 'hide_scorers');
  label('btn-stats', disp.statsVisible, 'stats_show', 'stats_hide');
  $('btn-score-time').classList.toggle('on', disp.overlayMode === 'period' && disp.periodDisplayId === 'score_time');
  $('btn-at').textContent = page.atActive ? 'ON' : 'OFF';
  $('btn-at').classList.toggle('on', !!page.atActive);
  $('btn-comm-on').textContent = toggleLabel(L, 'on_air');
  if (!page.subLocked) $('btn-sub-exec').textContent = toggleLabel(L, 'sub_exec');
  showClock();
}

// ---------------------------------------------------------------- actions and keys

const ACTIONS = {
  score_home_plus: () => stepScore('home', 1),
  score_home_minus: () => stepScore('home', -1),
  score_away_plus: () => stepScore('away', 1),
  score_away_minus: () => stepScore('away', -1),
  timer_toggle: toggleTimer,
  goal_home: () => goal('home'),
  goal_away: () => goal('away'),
  toggle_scoreboard: () => setScorebug(!disp.scorebug),
  toggle_matchup: toggleMatchup,
  toggle_scorers: toggleScorers,
  toggle_pk: pkGraphic,
  hide_overlay: hideOverlay,
  intro_starters: () => intro('STARTERS'),
  intro_subs: () => intro('SUBS'),
  intro_clear: clearIntro,
  show_home: () => showOneShot('home'),
  show_away: () => showOneShot('away'),
  comm_on: () => commentary(true),
  comm_off: () => commentary(false),
  toggle_stats: toggleStats,
  exec_sub: executeSub,
  exec_card: executeCard,
  open_formation: () => onMenu('open_formation'),
  intro_home: () => setIntroSide('home'),
  intro_away: () => setIntroSide('away'),
};
for (const p of G.PHASES) {
  ACTIONS[`period_${p}`] = () => setPeriod(p);
  ACTIONS[`period_g_${p}`] = () => periodCard(p);
}
for (const side of SIDES) {
  for (const k of G.STARTER_KEYS) ACTIONS[`sel_${side}_${k}`] = () => selectRow(side, k);
  ACTIONS[`sel_${side}_hc`] = () => selectRow(side, 'HC');
}

const ACTION_CONTROLS = {
  score_home_plus: 'btn-home-plus', score_home_minus: 'btn-home-minus', score_away_plus: 'btn-away-plus', score_away_minus: 'btn-away-minus',
  timer_toggle: 'btn-timer', goal_home: 'btn-goal-home', goal_away: 'btn-goal-away', toggle_scoreboard: 'btn-scorebug',
  toggle_matchup: 'btn-matchup', toggle_scorers: 'btn-scorers', toggle_pk: 'btn-pk-graphic', intro_starters: 'btn-intro-starters',
  intro_subs: 'btn-intro-subs', intro_clear: 'btn-intro-clear', show_home: 'btn-show-home', show_away: 'btn-show-away',
  comm_on: 'btn-comm-on', comm_off: 'btn-comm-off', toggle_stats: 'btn-stats', exec_sub: 'btn-sub-exec', exec_card: 'btn-card-exec',
  open_formation: 'btn-open-formation', intro_home: 'btn-intro-home', intro_away: 'btn-intro-away',
};

function controlOf(action) {
  if (ACTION_CONTROLS[action]) return $(ACTION_CONTROLS[action]);
  let m = /^period_(g_)?(.+)$/.exec(action);
  if (m) return document.querySelector(`.${m[1] ? 'pcard' : 'phase'}-btn[data-phase="${m[2]}"]`);
  m = /^sel_(home|away)_(\d+|hc)$/.exec(action);
  if (m) return document.querySelector(`#rows-${m[1]} .lineup-row[data-row="${m[2] === 'hc' ? 'HC' : m[2]}"] .sel-btn`);
  return null;
}

function runAction(action) {
  const fn = ACTIONS[action];
  if (fn) Promise.resolve().then(fn).catch((e) => console.error(`[Football] ${action} failed:`, e));
}

function setKeyMap(map) {
  page.keyMap = kit.keyMapOf(map, 'football', (action) => !!ACTIONS[action]);
}

const CMD_WINDOWS = { Digit1: 'open_formation', Digit2: 'open_receiver', Digit3: 'open_out', Digit4: 'open_media', Digit5: 'open_sponsor' };

function onKeyDown(e) {
  if (early.waiting) {
    // The saved match and the key map are not back yet: the key acts once
    // they are (acting now, the restore would undo it). Typing stays typing.
    if (e.isComposing || e.keyCode === 229 || kit.isTyping(e.target)) return;
    early.run(() => keyDown(e));
    return;
  }
  keyDown(e);
}

function keyDown(e) {
  if (!e.isComposing && e.keyCode !== 229 && !kit.isTyping(e.target)) {
    const action = kit.actionOfKey(e, page.keyMap);
    if (action) {
      e.preventDefault();
      runAction(action);
      return;
    }
  }
  if (e.metaKey || e.ctrlKey) {
    if (e.code === 'KeyW') {
      e.preventDefault();
    } else if (e.code === 'KeyH') {
      e.preventDefault();
      kit.hideApp();
    } else if (CMD_WINDOWS[e.code]) {
      e.preventDefault();
      onMenu(CMD_WINDOWS[e.code]);
    }
  }
}

const highlight = kit.highlightRing({ ring: 'sc-ring', controlOf, showTab });

function onGlobal(m) {
  const lang = kit.languageChange(m);
  if (lang) applyLanguage(lang);
}

// ---------------------------------------------------------------- windows and menu

const WINDOWS = {
  open_formation: { label: 'formation', url: 'football/formation_football.html', title: 'Formation Utility', width: 1100, height: 900, button: 'btn-open-formation' },
  open_receiver: { label: 'receiver', url: 'football/receiver_football.html', title: 'Monitor (Receiver)', width: 1280, height: 720 },
  open_out: { label: 'output', url: '../output.html?sport=football', title: 'Output Manager', width: 420, height: 600 },
  open_media: { label: 'media-controller', url: '../media-controller/media-controller.html', title: 'Media Controller', width: 600, height: 900 },
  open_sponsor: { label: 'sponsor', url: '../media-controller/sponsor-display.html', title: 'Sponsor Display', width: 420, height: 850 },
  open_table_telop: { label: 'table-telop', url: '../table-telop/table-controller.html', title: 'Table Overlay', width: 1080, height: 800 },
  launcher: { label: 'main', url: 'launcher.html', title: 'Zemlox', width: 1200, height: 600 },
};
const windows = kit.toolWindows(WINDOWS);
const openWindow = (id) => windows.open(id);

// The project replaces the stored match: a pending save of this one must not follow.
function stopForLoad() {
  page.leaving = true;
  saver.stop();
  clock.stop();
}

async function flushSave() {
  if (saver.pending) saver.flush();
  await saveNow();
}

const MENU = {
  ...kit.commonMenu({
    save: () => kit.saveProject({ rules: G, flush: flushSave }),
    load: () => kit.loadProject({ rules: G, stop: stopForLoad, alert: alertDialog }),
    back: () => kit.backToLauncher({ beforeLeave: () => saver.flush(), open: () => openWindow('launcher') }),
  }),
  open_media: () => openWindow('open_media'),
  open_sponsor: () => openWindow('open_sponsor'),
  open_table_telop: () => openWindow('open_table_telop'),
  open_out: () => openWindow('open_out'),
  open_formation: () => openWindow('open_formation'),
  open_receiver: () => openWindow('open_receiver'),
};
const onMenu = kit.menuHandler(MENU);

// Requests of the layout editor: show a graphic, or a preview of one.
function onLayoutEditor(show, key) {
  switch (key) {
    case 'score-bug':
      if (disp.scorebug !== show) setScorebug(show);
      break;
    case 'matchup':
      if ((disp.overlayMode === 'matchup') !== show) toggleMatchup();
      break;
    case 'pk-board':
      if (pk.graphicVisible !== show) pkGraphic();
      break;
    case 'stats-board':
      if (disp.statsVisible !== show) toggleStats();
      break;
    case 'commentary':
      if (!show) {
        commentary(false);
        break;
      }
      postScore(G.commentaryMessage(
        [1, 2, 3].map((i, n) => $(`comm-role-${i}`).value || ['Play-by-play', 'Analyst', 'Guest'][n]),
        [1, 2, 3].map((i, n) => $(`comm-name-${i}`).value || `Name ${n + 1}`),
      ));
      break;
    case 'oneshot':
      if (!show) {
        postScore({ type: 'trigger_oneshot', msgId: G.oneShotMsgId(), action: 'hide' });
        break;
      }
      postScore({
        type: 'trigger_oneshot', msgId: G.oneShotMsgId(), action: 'show', side: 'home',
        player: { name: 'Player Name', num: '00', pos: 'FW', profile: 'Profile Text', profile2: '', age: '20', img: '', goalCount: 0 },
        img: '', teamLogo: '', introTheme: 'style-1', theme: page.theme,
      });
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------- wiring

function showTab(id) {
  const group = $(id).dataset.group;
  document.querySelectorAll(`.tab-page[data-group="${group}"]`).forEach((p) => p.classList.toggle('active', p.id === id));
  document.querySelectorAll(`.tab-btn[data-group="${group}"]`).forEach((b) => b.classList.toggle('active', b.dataset.tab === id));
}

function on(id, fn, ev = 'click') {
  $(id).addEventListener(ev, fn);
}

function wire() {
  document.querySelectorAll('.tab-btn').forEach((b) => b.addEventListener('click', () => showTab(b.dataset.tab)));
  for (const side of SIDES) {
    on(`btn-${side}-plus`, () => stepScore(side, 1));
    on(`btn-${side}-minus`, () => stepScore(side, -1));
    on(`btn-goal-${side}`, () => goal(side));
    on(`name-${side}`, () => syncTeamInfo(side), 'input');
    on(`short-${side}`, () => syncTeamInfo(side), 'input');
    on(`color-${side}`, () => syncTeamInfo(side), 'input');
    on(`stripe-on-${side}`, () => syncTeamInfo(side), 'change');
    on(`stripe-color-${side}`, () => syncTeamInfo(side), 'input');
    on(`sel-${side}`, () => syncTeamInfo(side, { refill: true }), 'change');
    on(`btn-logo-${side}`, () => $(`logo-file-${side}`).click());
    on(`logo-file-${side}`, async (e) => {
      const file = e.target.files && e.target.files[0];
      e.target.value = '';
      if (!file) return;
      try {
        setLogo(side, await kit.loadLogo(file));
      } catch (err) {
        console.error('[Logo] could not read the image:', err);
      }
    }, 'change');
    kit.colourButtons(document.querySelector(`.swatches[data-side="${side}"]`), G.COLOR_SWATCHES, 'swatch', (c) => {
      $(`color-${side}`).value = c.toLowerCase();
      syncTeamInfo(side);
    });
    const fsel = $(`formation-${side}`);
    for (const id of G.FORMATION_IDS) fsel.append(new Option(id, id));
    fsel.addEventListener('change', () => { applyFormation(side, fsel.value); saver.request(); });
    buildRows(side);
    on(`btn-show-${side}`, () => showOneShot(side));
    on(`btn-rc-${side}`, () => redCard(side));
    on(`btn-intro-${side}`, () => setIntroSide(side));
  }
  on('btn-timer', toggleTimer);
  on('btn-ts-set', timeSet);
  on('btn-at', toggleAddedTime);
  document.querySelectorAll('.phase-btn').forEach((b) => b.addEventListener('click', () => setPeriod(b.dataset.phase)));
  document.querySelectorAll('.pcard-btn').forEach((b) => b.addEventListener('click', () => periodCard(b.dataset.phase)));
  on('btn-scorebug', () => setScorebug(!disp.scorebug));
  on('btn-matchup', toggleMatchup);
  on('btn-score-time', () => periodCard('score_time'));
  on('btn-scorers', toggleScorers);
  on('tournament', sendMatchup, 'input');
  on('location', sendMatchup, 'input');
  on('btn-pk-order', pkOrder);
  on('btn-pk-reset', pkReset);
  on('btn-pk-graphic', pkGraphic);
  on('btn-reset-all', resetAll);
  on('cfg-half', () => saver.request(), 'input');
  on('cfg-et', () => saver.request(), 'input');
  const theme = $('theme-select');
  for (const t of G.THEMES) theme.append(new Option(t.label, t.id));
  theme.addEventListener('change', () => {
    page.theme = theme.value;
    sendControl('update_theme', { theme: page.theme });
  });
  on('src-google', () => { setSrcMode('google'); saver.request(); }, 'change');
  on('src-local', () => { setSrcMode('local'); saver.request(); }, 'change');
  on('btn-gs-load', loadWeb);
  on('sheet-id', (e) => { if (e.key === 'Enter') loadWeb(); }, 'keydown');
  on('btn-load', selectExcel);
  on('btn-reload', () => reloadExcel());
  on('btn-reload-unified', reloadUnified);
  on('btn-open-sheet', openSheet);
  on('btn-intro-starters', () => intro('STARTERS'));
  on('btn-intro-subs', () => intro('SUBS'));
  on('btn-intro-clear', clearIntro);
  on('btn-clear-screen', clearIntro);
  on('btn-open-formation', () => onMenu('open_formation'));
  on('btn-comm-on', () => commentary(true));
  on('btn-comm-off', () => commentary(false));
  buildSubGrid();
  document.querySelectorAll('input[name="sub-side"]').forEach((r) => r.addEventListener('change', () => changeSubSide(r.value)));
  document.querySelectorAll('input[name="card-side"]').forEach((r) => r.addEventListener('change', () => changeCardSide(r.value)));
  on('btn-sub-exec', executeSub);
  on('btn-card-yellow', () => setCardType('yellow'));
  on('btn-card-red', () => setCardType('red'));
  on('btn-card-exec', executeCard);
  on('card-num', fillCardName, 'blur');
  on('card-num', (e) => {
    if (e.key !== 'Enter' || e.isComposing) return;
    e.preventDefault();
    fillCardName();
    $('card-name').focus();
  }, 'keydown');
  const statOrder = ['poss', 'att', 'sot', 'ck', 'off'];
  for (const id of G.STAT_FIELD_IDS) {
    on(id, () => statsEdited(id), 'input');
    on(id, (e) => {
      if (e.key !== 'Enter' || e.isComposing) return;
      e.preventDefault();
      const [, stat, col] = /^stat-(\w+)-([ha])$/.exec(id);
      const i = statOrder.indexOf(stat);
      (i + 1 < statOrder.length ? $(`stat-${statOrder[i + 1]}-${col}`) : $('btn-stats')).focus();
    }, 'keydown');
  }
  on('btn-stats', toggleStats);
  on('lang-select', (e) => applyLanguage(e.target.value), 'change');
  document.addEventListener('keydown', onKeyDown);
  for (const e of kit.takeEarlyKeys()) onKeyDown(e);
  window.addEventListener('pagehide', () => { if (!page.leaving) saver.flush(); });
}

async function start() {
  wire();
  showClock();
  drawPkGrid();
  refresh();
  sendControl('update_theme', { theme: page.theme });
  // The menu bar and the shell's requests work from the start: what comes
  // before the saved match is back acts once it is.
  const later = (fn) => (...args) => early.run(() => fn(...args));
  kit.listenShellEvents({ onMenu: later(onMenu), onOutputReady: later(resendAll), onLayoutEditor: later(onLayoutEditor) });
  await restore();
  sendMatchup();
  applyLanguage((await kit.settingsLanguage()) ?? 'en-gb');
  const keys = await kit.storedKeyMap('football');
  if (keys) setKeyMap(keys);
  for (const id of ['open_formation', 'open_media', 'open_sponsor', 'open_table_telop']) windows.probe(id);
  setTimeout(() => {
    page.startupDone = true;
    if (page.srcMode === 'local' && page.excelPath) reloadExcel({ atStartup: true });
  }, G.STARTUP_QUIET_MS);
  if (api.hasShell()) setTimeout(kit.placeReceiver, 1000);
  setTimeout(() => {
    $('loading').classList.add('fade');
    setTimeout(() => $('loading').remove(), 700);
  }, 3000);
  page.ready = true;
  early.ready();
  document.documentElement.dataset.controllerReady = '1';
}

window.__footballController = { match, pk, rc, disp, rows, page, clock, saver };

start();
