// Baseball controller: rosters (Data and Team Mapping panels), the two
// lineup grids, the player previews with SHOW, player selection and the
// controller's side of the intro data channel. The controller page hands in
// its state, channels and send paths through `ctx`.

import * as api from '../shared/api.js';
import * as G from './game.js';
import * as L from './roster-rules.js';
import { controllerText } from './texts.js';

const $ = (id) => document.getElementById(id);
const SIDES = ['vis', 'home'];
const STARTERS = Array.from({ length: 10 }, (_, i) => i + 1);
const BENCH = Array.from({ length: 20 }, (_, i) => i + 11);
const DATA_URL_WAIT_MS = 2000;

function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

function input(id, className, placeholder = '') {
  const i = el('input', className);
  i.id = id;
  i.autocomplete = 'off';
  i.spellcheck = false;
  if (placeholder) i.placeholder = placeholder;
  return i;
}

export function createLineups(ctx) {
  const { state, extra, page, alert, commit, scheduleSave, saveNow, postScene, channels } = ctx;
  const sel = { vis: null, home: null, lastSide: null, batter: { vis: null, home: null } };
  const waits = new Map(); // "side:num" -> [resolve]
  let lastSyncAnswer = 0;

  const f = (side, row, field) => $(`lu-${side}-${row}-${field}`);
  const lang = () => state.lang;
  const tx = (key) => controllerText(lang(), key);

  // ------------------------------------------------------------ grid

  function subSelect(side, row) {
    const s = el('select', 'lu-sub');
    s.id = `lu-${side}-${row}-sub`;
    for (const [value, key] of [['', 'subNone'], ['H', 'subH'], ['R', 'subR'], ['D', 'subD']]) {
      const o = el('option', '', tx(key));
      o.value = value;
      o.dataset.t = key;
      s.append(o);
    }
    return s;
  }

  function selButton(side, row) {
    const b = el('button', 'sel-btn', 'SEL');
    b.id = `lu-${side}-${row}-sel`;
    b.addEventListener('click', () => select(side, row));
    return b;
  }

  function hidden(side, row, field) {
    const i = input(`lu-${side}-${row}-${field}`, 'lu-hidden');
    i.type = 'hidden';
    return i;
  }

  function buildGrid(side) {
    const grid = $(`grid-${side}`);
    const table = el('div', 'lu-table');
    const head = el('div', 'lu-row lu-header');
    for (const k of ['hdrSel', 'hdrOrd', 'hdrPos', 'hdrNum', 'hdrName', 'hdrAge', 'hdrSub']) {
      const c = el('span', '', tx(k));
      c.dataset.t = k;
      head.append(c);
    }
    table.append(head);
    for (const row of STARTERS) {
      const r = el('div', 'lu-row');
      r.id = `lu-${side}-${row}`;
      const pos = input(`lu-${side}-${row}-pos`, 'lu-pos');
      pos.value = L.defaultPosition(row);
      r.append(selButton(side, row), el('span', 'lu-ord', row === 10 ? 'P' : String(row)), pos,
        input(`lu-${side}-${row}-num`, 'lu-num'), input(`lu-${side}-${row}-name`, 'lu-name'), input(`lu-${side}-${row}-age`, 'lu-age'),
        subSelect(side, row), hidden(side, row, 'profile'), hidden(side, row, 'profile2'));
      table.append(r);
    }
    const hc = el('div', 'lu-row lu-hc');
    hc.id = `lu-${side}-hc`;
    const hcPos = input(`lu-${side}-hc-pos`, 'lu-pos');
    hcPos.value = 'HC';
    hcPos.readOnly = true;
    const hcNum = input(`lu-${side}-hc-num`, 'lu-num');
    hcNum.value = 'HC';
    const hcLabel = el('span', 'lu-ord lu-hc-label', tx('roleHC'));
    hcLabel.dataset.t = 'roleHC';
    hc.append(selButton(side, 'hc'), hcLabel, hcPos, hcNum, input(`lu-${side}-hc-name`, 'lu-name', 'Manager Name'),
      input(`lu-${side}-hc-age`, 'lu-age'), el('span'), hidden(side, 'hc', 'profile'), hidden(side, 'hc', 'profile2'));
    table.append(hc);
    const divider = el('div', 'lu-divider', 'BENCH (11-30)');
    table.append(divider);
    const bench = el('div', 'lu-bench');
    for (const half of [BENCH.slice(0, 10), BENCH.slice(10)]) {
      const col = el('div', 'lu-bench-col');
      for (const row of half) {
        const r = el('div', 'lu-row lu-bench-row');
        r.id = `lu-${side}-${row}`;
        r.append(selButton(side, row), input(`lu-${side}-${row}-num`, 'lu-num'), input(`lu-${side}-${row}-name`, 'lu-name', `Bench ${row}`),
          input(`lu-${side}-${row}-age`, 'lu-age'), hidden(side, row, 'profile'), hidden(side, row, 'profile2'));
        col.append(r);
      }
      bench.append(col);
    }
    table.append(bench);
    grid.append(table);
    wireGrid(side);
  }

  function wireGrid(side) {
    for (const row of [...STARTERS, ...BENCH]) {
      const num = f(side, row, 'num');
      num.addEventListener('input', () => {
        const ascii = L.asciiDigits(num.value);
        if (ascii !== num.value) num.value = ascii;
        lookup(side, row, { emptyUnmatched: true });
        changed(side, row);
      });
      num.addEventListener('keydown', (e) => enter(e, side, row, 'num'));
      f(side, row, 'name').addEventListener('input', () => changed(side, row));
      f(side, row, 'age').addEventListener('input', () => changed(side, row));
      if (row <= 10) {
        const pos = f(side, row, 'pos');
        const norm = () => {
          const v = L.normalisePosition(pos.value);
          if (v !== pos.value) pos.value = v;
          changed(side, row);
        };
        pos.addEventListener('keyup', (e) => { if (e.key !== 'Enter') norm(); });
        pos.addEventListener('change', norm);
        pos.addEventListener('keydown', (e) => enter(e, side, row, 'pos'));
        f(side, row, 'sub').addEventListener('change', () => changed(side, row));
      }
    }
    const hcNum = f(side, 'hc', 'num');
    hcNum.addEventListener('input', () => {
      const ascii = L.asciiDigits(hcNum.value);
      if (ascii !== hcNum.value) hcNum.value = ascii;
      const p = L.findPlayer(extra.playersData, teamId(side), hcNum.value);
      if (p) fillCoach(side, p);
      changed(side, 'hc');
    });
    for (const k of ['name', 'age']) f(side, 'hc', k).addEventListener('input', () => changed(side, 'hc'));
  }

  function enter(e, side, row, field) {
    if (e.key !== 'Enter' || e.isComposing) return;
    e.preventDefault();
    if (field === 'pos') {
      const v = L.normalisePosition(e.target.value);
      if (v !== e.target.value) e.target.value = v;
      changed(side, row);
    }
    const t = L.enterTarget(side, row, field);
    if (!t) return;
    const next = f(t.side, t.row, t.field);
    if (next) {
      next.focus();
      next.select?.();
    }
  }

  function changed(side, row) {
    markRows(side);
    syncLineup(side);
    if (sel[side] === row) refreshPreview(side);
    scheduleSave();
  }

  // ------------------------------------------------------------ roster lookups

  const teamId = (side) => $(`sel-team-${side}`).value;
  const rosterTeam = (side) => (extra.teamsData || []).find((t) => String(t.id) === String(teamId(side))) || null;

  function fillRow(side, row, p) {
    f(side, row, 'name').value = p ? p.name : '';
    f(side, row, 'age').value = p ? p.age : '';
    f(side, row, 'profile').value = p ? p.profile : '';
    f(side, row, 'profile2').value = p ? p.profile2 : '';
  }

  function fillCoach(side, p) {
    f(side, 'hc', 'name').value = p.name;
    f(side, 'hc', 'age').value = p.age;
    f(side, 'hc', 'profile').value = p.profile;
    f(side, 'hc', 'profile2').value = p.profile2;
  }

  function lookup(side, row, { emptyUnmatched }) {
    const num = f(side, row, 'num').value;
    if (!String(num).trim()) return;
    const p = L.findPlayer(extra.playersData, teamId(side), num);
    if (p || emptyUnmatched) fillRow(side, row, p);
  }

  function refillSide(side, { emptyUnmatched }) {
    for (const row of [...STARTERS, ...BENCH]) lookup(side, row, { emptyUnmatched });
    const coach = L.headCoachOf(extra.playersData, teamId(side));
    if (coach) {
      f(side, 'hc', 'num').value = coach.num;
      fillCoach(side, coach);
    }
    markRows(side);
    syncLineup(side);
    if (sel[side] !== null) refreshPreview(side);
  }

  // ------------------------------------------------------------ lineup data

  function gridRows(side) {
    return [...STARTERS, ...BENCH].map((row) => ({
      row,
      pos: row <= 10 ? f(side, row, 'pos').value : '',
      num: f(side, row, 'num').value,
      name: f(side, row, 'name').value,
      age: f(side, row, 'age').value,
      profile: f(side, row, 'profile').value,
      profile2: f(side, row, 'profile2').value,
      sub: row <= 10 ? f(side, row, 'sub').value : '',
    }));
  }

  function coachFields(side) {
    const v = (k) => f(side, 'hc', k).value;
    return { num: v('num'), name: v('name'), age: v('age'), profile: v('profile'), profile2: v('profile2') };
  }

  function syncLineup(side) {
    extra[`${side}Lineup`] = L.buildLineup(gridRows(side), coachFields(side));
  }

  function markRows(side) {
    const starters = gridRows(side).filter((r) => r.row <= 10);
    const d = L.duplicates(starters);
    for (const r of starters) {
      f(side, r.row, 'pos').classList.toggle('dup', d.pos.has(r.row));
      f(side, r.row, 'num').classList.toggle('dup', d.num.has(r.row));
      $(`lu-${side}-${r.row}`).classList.toggle('subbed', !!r.sub);
    }
  }

  function restoreGrid(side, lineup) {
    for (const e of Array.isArray(lineup) ? lineup : []) {
      if (!e || typeof e !== 'object') continue;
      const row = e.order === 'hc' ? 'hc' : Number(e.order);
      if (row !== 'hc' && !(row >= 1 && row <= 30)) continue;
      if (row !== 'hc' && row <= 10) {
        f(side, row, 'pos').value = String(e.pos ?? '');
        f(side, row, 'sub').value = ['H', 'R', 'D'].includes(e.sub) ? e.sub : '';
      }
      f(side, row, 'num').value = String(e.num ?? '');
      for (const k of ['name', 'age', 'profile', 'profile2']) f(side, row, k).value = String(e[k] ?? '');
    }
    markRows(side);
    syncLineup(side);
  }

  // ------------------------------------------------------------ scene teams

  function sceneTeam(side) {
    const c = coachFields(side);
    return G.sceneTeam(state, side, { team: rosterTeam(side), manager: { name: c.name, age: c.age, num: c.num } });
  }

  const rosterShort = (side) => rosterTeam(side)?.short || '';

  // ------------------------------------------------------------ selection and SHOW

  function entryOf(side, row) {
    if (row === null || row === undefined) return null;
    const lineup = extra[`${side}Lineup`] || [];
    return lineup.find((e) => String(e.order) === String(row)) || null;
  }

  function previewEntry(side, row) {
    if (row === 'hc') {
      const c = coachFields(side);
      return { order: 'hc', pos: 'HC', num: c.num, name: c.name, age: c.age, profile: c.profile, profile2: c.profile2 };
    }
    const v = (k) => f(side, row, k)?.value ?? '';
    return { order: row, pos: row <= 10 ? v('pos') : '', num: v('num'), name: v('name'), age: v('age'), profile: v('profile'), profile2: v('profile2') };
  }

  function refreshPreview(side) {
    const row = sel[side];
    const set = (k, t) => { $(`pv-${side}-${k}`).textContent = t; };
    if (row === null) {
      for (const k of ['order', 'pos', 'num', 'age', 'prof', 'prof2']) set(k, '');
      set('name', tx('lblNoSel'));
      return;
    }
    const e = previewEntry(side, row);
    set('order', L.previewOrder(row));
    set('pos', String(e.pos));
    set('num', `No.${e.num}`);
    set('name', e.name || tx('lblNoSel'));
    set('age', e.age);
    set('prof', e.profile);
    set('prof2', e.profile2);
  }

  function refreshSelection() {
    for (const side of SIDES) {
      document.querySelectorAll(`#grid-${side} .sel-btn`).forEach((b) => b.classList.remove('selected'));
      document.querySelectorAll(`#grid-${side} .lu-row`).forEach((r) => r.classList.remove('batter'));
      if (sel[side] !== null) $(`lu-${side}-${sel[side]}-sel`)?.classList.add('selected');
      if (sel.batter[side] !== null) $(`lu-${side}-${sel.batter[side]}`)?.classList.add('batter');
      $(`show-${side}`).classList.toggle('current', page.currentScene === `show-${side}`);
      refreshPreview(side);
    }
  }

  function select(side, row) {
    syncLineup(side);
    if (sel[side] === row && sel.lastSide === side) {
      const player = entryOf(side, row);
      postScene({ type: 'oneShotProfileSwap', player, team: sceneTeam(side), design: state.introDesign || 'style-1' });
      return;
    }
    sel[side] = row;
    sel.lastSide = side;
    if (typeof row === 'number' && row >= 1 && row <= 9) sel.batter[side] = row;
    refreshSelection();
    if (page.currentScene === `show-${side}`) sendCard(side);
  }

  async function mediaOf(side, num) {
    const key = String(num ?? '').trim().toUpperCase();
    if (!key) return null;
    const rec = extra.introMediaCache?.[side]?.[key] || null;
    let dataUrl = extra.introDataUrlCache?.[side]?.[key] || '';
    if (!dataUrl && rec) {
      dataUrl = await new Promise((resolve) => {
        const k = `${side}:${key}`;
        const timer = setTimeout(() => done(''), DATA_URL_WAIT_MS);
        function done(v) {
          clearTimeout(timer);
          const list = (waits.get(k) || []).filter((r) => r !== done);
          if (list.length) waits.set(k, list);
          else waits.delete(k);
          resolve(v);
        }
        waits.set(k, [...(waits.get(k) || []), done]);
        channels.intro.post({ type: 'requestDataUrl', side, num: key });
      });
    }
    if (!rec && !dataUrl) return null;
    return {
      dataUrl, url: String(rec?.url ?? ''), path: String(rec?.path ?? ''), type: String(rec?.type ?? ''), name: String(rec?.name ?? ''),
    };
  }

  async function sendCard(side) {
    const row = sel[side];
    syncLineup(side);
    const player = entryOf(side, row);
    if (!player) return false;
    const media = await mediaOf(side, player.num);
    const boardsChanged = G.boardsOffForPlayerCard(state);
    postScene(G.oneshotMessage(side, sceneTeam(side), player, media, state.introDesign || 'style-1'));
    if (boardsChanged) commit();
    return true;
  }

  async function show(side) {
    if (page.currentScene === `show-${side}`) {
      postScene(G.clearSceneMessage());
      page.currentScene = null;
      ctx.refresh();
      return;
    }
    if (!SIDES.includes(side)) {
      await alert('Select Side');
      return;
    }
    if (sel[side] === null) {
      await alert('Select Player');
      return;
    }
    syncLineup(side);
    if (!entryOf(side, sel[side])) {
      await alert('Invalid Player');
      return;
    }
    page.currentScene = `show-${side}`;
    ctx.refresh();
    await sendCard(side);
  }

  // ------------------------------------------------------------ intro data channel

  function onIntro(m) {
    if (!m || typeof m !== 'object') return;
    const side = SIDES.includes(m.side) ? m.side : null;
    switch (m.type) {
      case 'storeDesign':
        if (typeof m.design === 'string') {
          state.introDesign = m.design;
          scheduleSave();
        }
        break;
      case 'requestSync': {
        const now = Date.now();
        if (now - lastSyncAnswer < 300) return; // the same request by page channel and event
        lastSyncAnswer = now;
        syncLineup('vis');
        syncLineup('home');
        channels.intro.post({
          type: 'syncData', visTeam: sceneTeam('vis'), homeTeam: sceneTeam('home'), visLineup: extra.visLineup, homeLineup: extra.homeLineup,
          mediaFiles: { vis: extra.introMediaCache?.vis || {}, home: extra.introMediaCache?.home || {} },
        });
        const queue = [];
        for (const s of SIDES) for (const [num, dataUrl] of Object.entries(extra.introDataUrlCache?.[s] || {})) queue.push({ side: s, num, dataUrl });
        const step = () => {
          const item = queue.shift();
          if (!item) return;
          channels.intro.post({ type: 'pushDataUrl', ...item });
          requestAnimationFrame(step);
        };
        requestAnimationFrame(step);
        break;
      }
      case 'storeMedia':
        if (side && m.files && typeof m.files === 'object') {
          extra.introMediaCache = { ...(extra.introMediaCache || {}), [side]: { ...m.files } };
          scheduleSave();
        }
        break;
      case 'storeMediaDataUrl':
        if (side && typeof m.num === 'string' && typeof m.dataUrl === 'string' && m.dataUrl.startsWith('data:image/')) {
          const key = m.num.toUpperCase();
          extra.introDataUrlCache = { ...(extra.introDataUrlCache || {}), [side]: { ...(extra.introDataUrlCache?.[side] || {}), [key]: m.dataUrl } };
          for (const done of waits.get(`${side}:${key}`) || []) done(m.dataUrl);
          scheduleSave();
        }
        break;
      case 'resetMediaDataUrls':
        if (side) {
          extra.introDataUrlCache = { ...(extra.introDataUrlCache || {}), [side]: {} };
          scheduleSave();
        }
        break;
      default:
        break;
    }
  }

  // ------------------------------------------------------------ roster import

  function setStatus(text) {
    $('roster-status').textContent = text;
  }

  function fillSelectors() {
    const prev = { vis: page.teamChoice?.vis ?? teamId('vis'), home: page.teamChoice?.home ?? teamId('home') };
    const choice = L.chooseTeams(extra.teamsData, prev);
    for (const side of SIDES) {
      const s = $(`sel-team-${side}`);
      s.replaceChildren();
      for (const t of extra.teamsData) {
        const o = el('option', '', String(t.name));
        o.value = String(t.id);
        s.append(o);
      }
      s.value = choice[side].id;
    }
    page.teamChoice = null;
    return choice;
  }

  function copyTeamNames(side, { onlyEmpty }) {
    const t = rosterTeam(side);
    if (!t) return;
    const name = $(`name-${side}`);
    const short = $(`short-${side}`);
    if (!onlyEmpty || !name.value.trim()) name.value = t.name;
    if (!onlyEmpty || !short.value.trim()) short.value = t.short;
  }

  function rosterLoaded(sourceLabel, roster) {
    extra.teamsData = roster.teams;
    extra.playersData = roster.players;
    setStatus(`Success! (${sourceLabel}) Teams:${roster.teams.length} Players:${roster.players.length}`);
    const choice = fillSelectors();
    for (const side of SIDES) {
      copyTeamNames(side, { onlyEmpty: choice[side].kept });
      refillSide(side, { emptyUnmatched: false });
    }
    commit();
  }

  async function loadWeb() {
    const field = $('sheet-id');
    const id = L.sheetIdOf(field.value);
    field.value = id;
    if (!id) {
      await alert('Sheet ID Required');
      return;
    }
    setStatus('Loading from Web...');
    try {
      const result = await api.invoke('fetch_google_sheet', { url: L.sheetEditUrl(id) });
      rosterLoaded('Web', L.rosterFromResult(result));
    } catch (e) {
      console.error('[Roster] sheet load failed:', e);
      setStatus(`❌ ${e}`);
      await alert("Load Failed. Please check if the sheet is published or shared to 'Anyone with the link'.");
    }
  }

  function showExcelName() {
    $('excel-name').textContent = page.excelPath ? String(page.excelPath).split(/[\\/]/).pop() : 'No file selected';
  }

  async function selectExcel() {
    let result;
    try {
      result = await api.invoke('read_spreadsheet', { fileType: 'excel' });
    } catch (e) {
      setStatus(`❌ File load failed: ${e}`);
      return;
    }
    if (result === null || result === undefined) return;
    page.excelPath = String(result.file_path ?? '');
    showExcelName();
    rosterLoaded('Excel', L.rosterFromResult(result));
    saveNow();
  }

  async function reloadExcel({ atStartup = false } = {}) {
    if (!page.excelPath) {
      if (!atStartup) await alert('No Excel file selected');
      return;
    }
    try {
      const result = await api.invoke('reload_spreadsheet', { filePath: page.excelPath });
      rosterLoaded('Excel', L.rosterFromResult(result));
    } catch (e) {
      console.error('[Roster] workbook reload failed:', e);
      let text = `Excel file not found:\n${page.excelPath}\n\nIt may have been moved or deleted. Please select the file again.`;
      if (atStartup) text += '\nThe data from your last session is still loaded.';
      await alert(text);
    }
  }

  async function openSheet() {
    if (page.srcMode === 'local') {
      if (!page.excelPath) {
        await alert('No Excel file loaded.\nPlease load a file first.');
        return;
      }
      try {
        await api.invoke('open_path_external', { path: page.excelPath });
      } catch (e) {
        await alert(`Could not open file: ${e}`);
      }
      return;
    }
    const v = $('sheet-id').value.trim();
    if (!v) {
      await alert('Google Sheet URL or ID is missing');
      return;
    }
    try {
      await api.invoke('open_url_external', { url: L.isWebAddress(v) ? v : L.sheetEditUrl(v) });
    } catch (e) {
      await alert(`Could not open URL: ${e}`);
    }
  }

  function setSource(mode) {
    page.srcMode = mode === 'local' ? 'local' : 'google';
    $('src-google').checked = page.srcMode === 'google';
    $('src-local').checked = page.srcMode === 'local';
    $('src-google-box').classList.toggle('hidden', page.srcMode !== 'google');
    $('src-local-box').classList.toggle('hidden', page.srcMode !== 'local');
  }

  function reload() {
    if (page.srcMode === 'local') return reloadExcel();
    return loadWeb();
  }

  // ------------------------------------------------------------ wiring

  function wire() {
    for (const side of SIDES) {
      buildGrid(side);
      $(`sel-team-${side}`).addEventListener('change', () => {
        copyTeamNames(side, { onlyEmpty: false });
        refillSide(side, { emptyUnmatched: true });
        commit();
      });
      $(`show-${side}`).addEventListener('click', () => show(side));
    }
    $('btn-load-web').addEventListener('click', loadWeb);
    $('sheet-id').addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        loadWeb();
      }
    });
    $('sheet-id').addEventListener('input', () => scheduleSave());
    $('btn-select-excel').addEventListener('click', selectExcel);
    $('btn-excel-reload').addEventListener('click', () => reloadExcel());
    $('btn-roster-reload').addEventListener('click', reload);
    $('btn-open-sheet').addEventListener('click', openSheet);
    for (const id of ['src-google', 'src-local']) {
      $(id).addEventListener('change', (e) => {
        setSource(e.target.value);
        scheduleSave();
      });
    }
    setSource('google');
  }

  // Restores rosters, choices and grids from the saved document.
  function restore(doc) {
    const dv = extra.domValues || {};
    extra.teamsData = L.teamsWithId(extra.teamsData);
    fillSelectorsFrom(dv);
    $('sheet-id').value = dv.sheetId || '';
    setSource(dv.srcMode);
    page.excelPath = dv.excelPath || '';
    showExcelName();
    restoreGrid('vis', doc?.visLineup);
    restoreGrid('home', doc?.homeLineup);
  }

  function fillSelectorsFrom(dv) {
    for (const side of SIDES) {
      const s = $(`sel-team-${side}`);
      s.replaceChildren();
      for (const t of extra.teamsData || []) {
        const o = el('option', '', String(t?.name ?? ''));
        o.value = String(t?.id ?? '');
        s.append(o);
      }
      const want = side === 'vis' ? dv.selVis : dv.selHome;
      if (want !== undefined && want !== '') s.value = String(want);
    }
  }

  function domValues() {
    return {
      selVis: teamId('vis'), selHome: teamId('home'), sheetId: $('sheet-id').value, srcMode: page.srcMode || 'google', excelPath: page.excelPath || '',
    };
  }

  function relabel() {
    document.querySelectorAll('#panel-lineup [data-t]').forEach((n) => { n.textContent = tx(n.dataset.t); });
    for (const side of SIDES) refreshPreview(side);
  }

  function selectAction(side, row) {
    return () => select(side, row);
  }

  const actions = { show_vis: () => show('vis'), show_home: () => show('home') };
  const controls = { show_vis: 'show-vis', show_home: 'show-home' };
  for (const side of SIDES) {
    for (let i = 1; i <= 9; i += 1) {
      actions[`sel_${side}_${i}`] = selectAction(side, i);
      controls[`sel_${side}_${i}`] = `lu-${side}-${i}-sel`;
    }
    actions[`sel_${side}_p`] = selectAction(side, 10);
    controls[`sel_${side}_p`] = `lu-${side}-10-sel`;
    actions[`sel_${side}_hc`] = selectAction(side, 'hc');
    controls[`sel_${side}_hc`] = `lu-${side}-hc-sel`;
  }

  return {
    wire, restore, domValues, relabel, sceneTeam, rosterShort, onIntro, refreshSelection, syncLineup, show, select,
    reloadExcel, actions, controls, selection: sel,
    lineup: (side) => { syncLineup(side); return extra[`${side}Lineup`]; },
  };
}
