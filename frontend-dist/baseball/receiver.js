// Baseball receiver: message intake, the five scoreboards, board animations,
// themes, layout overrides and the placement of the media video layer.
// Scenes, sponsor graphics and the intro card hook in through `hooks` below.

import { hasShell, invoke, convertFileSrc, serverPort } from '../shared/api.js';
import { openChannel, parsePayload as parse } from '../shared/channels.js';
import { Intake } from '../shared/intake.js';
import { el, isTopLevel, startReceiver } from '../shared/receiver-kit.js';
import { inningText, finalText, inningNumber } from './texts.js';
import {
  nextBoard, bsoActive, carriesContents, normalizeName, scoreValue, plateLayout, squeeze, plateBackground,
  safeColour, lineScoreColumns, cellText, changedInningCells, totalColours, LAYOUT_ELEMENTS, overrideTransform,
  applyLayoutMessage, videoPlacement, SceneDeduper, receiverStateKey,
} from './board-rules.js';
import { createScenes } from './scenes.js';
import { createSponsors } from './sponsors.js';
import { createIntroCard } from './intro-card.js';
import { startNameSpin } from './name-spin.js';

const $ = (id) => document.getElementById(id);

const OUTPUT = new URLSearchParams(location.search).get('output') === '2' ? 2 : 1;

// Page state
const page = {
  gsap: null,
  active: 'none',
  first: true,
  prevMsg: null, // last message that carried contents
  prevScores: { vis: -1, home: -1 },
  lang: 'en',
  fullNames: { vis: '', home: '' }, // last full team names seen (score or scene messages)
  names: { vis: null, home: null },
  nameSpins: { vis: null, home: null }, // stop() of each name's character spin
  overrides: {},
  externalSponsor: false,
  sponsorHasLogos: false,
  shutdown: false,
  video: { active: false, mode: 'full-front' },
  lsShape: null, // { cols, he } of the built line score
  lsCells: null,
  bigKind: null,
  bigCells: null,
  anim: null,
  flips: { vis: null, home: null }, // the running flip of each score box
};

// Later parts (scenes, sponsor graphics, intro) attach here.
export const hooks = {
  scene: (msg) => rememberSceneNames(msg),
  sponsorGroup: () => {},
  boardSponsor: () => {},
  boardLeft: () => {},
  intro: () => {},
};

function rememberSceneNames(msg) {
  const d = msg && msg.type === 'changeScene' && msg.payload && typeof msg.payload === 'object' ? msg.payload : msg;
  if (!d || typeof d !== 'object') return;
  if (Array.isArray(d.teams)) {
    if (d.teams[0] && typeof d.teams[0].name === 'string') page.fullNames.vis = d.teams[0].name;
    if (d.teams[1] && typeof d.teams[1].name === 'string') page.fullNames.home = d.teams[1].name;
  }
  if (d.vis && typeof d.vis.name === 'string') page.fullNames.vis = d.vis.name;
  if (d.home && typeof d.home.name === 'string') page.fullNames.home = d.home.name;
}

// ---------------------------------------------------------------- helpers

function setText(el, text) {
  const t = text === null || text === undefined ? '' : String(text);
  if (el.textContent !== t) el.textContent = t;
}

function setImage(img, src) {
  if (src) {
    if (img.getAttribute('src') !== src) img.src = src;
    img.classList.remove('hidden');
    return true;
  }
  img.removeAttribute('src');
  img.classList.add('hidden');
  return false;
}

// Squeezes a text element horizontally into `avail` pixels.
function fitText(node, avail) {
  node.style.transform = 'none';
  const w = node.offsetWidth;
  const s = squeeze(w, avail);
  node.style.transform = s < 1 ? `scaleX(${s})` : '';
}

// ---------------------------------------------------------------- BSO board

function setBsoName(side, raw) {
  if (raw === undefined) return false;
  const name = normalizeName(raw);
  if (!name || name === page.names[side]) return false;
  page.names[side] = name;
  const node = $(`bso-name-${side}`);
  page.nameSpins[side]?.();
  node.replaceChildren();
  Array.from(name).forEach((ch) => node.appendChild(el('span', 'ch', ch)));
  page.nameSpins[side] = startNameSpin(node.children);
  return true;
}

function layoutPlates(msg) {
  const logos = {
    vis: !!$('bso-logo-vis').getAttribute('src'),
    home: !!$('bso-logo-home').getAttribute('src'),
  };
  const nameVis = $('bso-name-vis');
  const nameHome = $('bso-name-home');
  nameVis.style.transform = 'none';
  nameHome.style.transform = 'none';
  const widths = { vis: nameVis.offsetWidth, home: nameHome.offsetWidth };
  const layout = plateLayout({ visWidth: widths.vis, homeWidth: widths.home, visLogo: logos.vis, homeLogo: logos.home });
  for (const side of ['vis', 'home']) {
    const plate = $(`bso-plate-${side}`);
    const l = layout[side];
    plate.style.width = `${l.width}px`;
    plate.dataset.align = l.align;
    const colour = safeColour(msg[`${side}Color`], page[`colour_${side}`] || '#333');
    if (msg[`${side}Color`] !== undefined) page[`colour_${side}`] = colour;
    plate.style.background = plateBackground(colour);
    plate.style.borderColor = colour;
    const s = squeeze(widths[side], l.avail);
    $(`bso-name-${side}`).style.transform = s < 1 ? `scaleX(${s})` : '';
  }
}

// The running flip of a score box ends before another begins: the whole
// timeline, not only its tweens (a timeline whose tweens are killed under it
// runs its value callback again, and the older score came back on air after
// the newer one).
function stopFlip(side) {
  page.flips[side]?.kill();
  page.flips[side] = null;
}

function flipScore(side, value) {
  const g = page.gsap;
  const num = $(`bso-score-${side}`);
  const flash = $(`bso-flash-${side}`);
  stopFlip(side);
  g.killTweensOf([num, flash]);
  g.fromTo(flash, { opacity: 1 }, { opacity: 0, duration: 0.5 });
  const tl = g.timeline();
  page.flips[side] = tl;
  tl.to(num, { rotationX: 90, duration: 0.15, ease: 'power2.in' });
  tl.add(() => {
    if (page.flips[side] !== tl) return;
    setText(num, value);
    g.set(num, { color: '#ffff00', textShadow: '0 0 20px #ffff00' });
  });
  tl.to(num, { rotationX: 0, scale: 1.2, duration: 0.2, ease: 'back.out(1.7)' });
  tl.to(num, { scale: 1, duration: 0.3 });
  tl.to(num, { color: '#ffffff', textShadow: '0 0 0px rgba(255,255,0,0)', duration: 0.5, delay: 0.5 });
}

function setBsoScore(side, raw) {
  if (raw === undefined) return;
  const num = $(`bso-score-${side}`);
  const v = scoreValue(raw);
  if (page.first || v === null) {
    stopFlip(side);
    if (page.first) {
      page.gsap.killTweensOf(num);
      page.gsap.set(num, { color: '#ffffff', textShadow: 'none', rotationX: 0, scale: 1 });
    }
    setText(num, raw);
    return;
  }
  const prev = page.prevScores[side];
  if (v !== prev) flipScore(side, String(v));
  else setText(num, String(v));
}

function updateBso(msg) {
  const g = page.gsap;
  const changedVis = setBsoName('vis', msg.visName);
  const changedHome = setBsoName('home', msg.homeName);
  let logoChanged = false;
  for (const side of ['vis', 'home']) {
    const key = `${side}LogoSrc`;
    if (key in msg) {
      const img = $(`bso-logo-${side}`);
      const before = img.getAttribute('src') || '';
      const shown = setImage(img, msg[key]);
      $(`bso-logo-box-${side}`).style.display = shown ? '' : 'none';
      if ((img.getAttribute('src') || '') !== before) logoChanged = true;
    }
  }
  if (changedVis || changedHome || logoChanged || msg.visColor !== undefined || msg.homeColor !== undefined) layoutPlates(msg);

  setBsoScore('vis', msg.visScore);
  setBsoScore('home', msg.homeScore);

  if (msg.inning !== undefined) {
    const n = inningNumber(msg.inning);
    setText($('bso-inning-num'), n === null ? '' : n);
  }
  if (msg.topBottom !== undefined) {
    const top = msg.topBottom !== 'bottom';
    $('bso-arrow-up').classList.toggle('on', top);
    $('bso-arrow-down').classList.toggle('on', !top);
  }

  if (msg.bsoMode !== undefined) {
    const board = $('bso-board');
    const lamp = msg.bsoMode === 'lamp';
    board.classList.toggle('count-lamp', lamp);
    board.classList.toggle('count-numeric', !lamp);
  }
  const count = (k) => (Number.isInteger(msg[k]) ? msg[k] : null);
  const ball = count('ball');
  const strike = count('strike');
  const out = count('out');
  if (ball !== null) {
    setText($('cnt-ball'), ball);
    document.querySelectorAll('#bso-board .lamp-ball').forEach((l) => l.classList.toggle('on', +l.dataset.ball < ball));
  }
  if (strike !== null) {
    setText($('cnt-strike'), strike);
    document.querySelectorAll('#bso-board .lamp-strike').forEach((l) => l.classList.toggle('on', +l.dataset.strike < strike));
  }
  if (out !== null) {
    document.querySelectorAll('#bso-board .lamp-out').forEach((l) => l.classList.toggle('on', +l.dataset.out < out));
  }
  for (const b of [1, 2, 3]) {
    if (msg[`base${b}`] !== undefined) $(`bso-base${b}`).classList.toggle('on', !!msg[`base${b}`]);
  }

  if (msg.showPitch !== undefined || msg.showClock !== undefined) {
    const bar = $('bso-pc-bar');
    const wasOpen = bar.classList.contains('open');
    const open = !!(msg.showPitch || msg.showClock);
    bar.classList.toggle('open', open);
    $('bso-pitch').classList.toggle('on', !!msg.showPitch);
    $('bso-clock').classList.toggle('on', !!msg.showClock);
    if (wasOpen !== open) hooks.boardSponsor({ pitchBarChanged: true });
  }
  if (msg.pitchCount !== undefined) setText($('bso-pitch-num'), msg.pitchCount);
  if (msg.clockTime !== undefined) {
    const c = $('bso-clock-num');
    setText(c, msg.clockTime);
    const v = Number(msg.clockTime);
    c.classList.toggle('urgent', Number.isFinite(v) && v >= 0 && v <= 3);
  }
  void g;
}

const ORIGINS = {
  'pos-br': 'bottom right',
  'pos-bl': 'bottom left',
  'pos-bc': 'bottom center',
  'pos-tl': 'top left',
  'pos-tr': 'top right',
};

// ---------------------------------------------------------------- line score

function teamCell(side, prefix) {
  const td = el('td', `${prefix}-team`);
  const inner = el('div', `${prefix}-team-inner`);
  const img = el('img', 'hidden');
  img.alt = '';
  const name = el('span', `${prefix}-name`);
  inner.append(img, name);
  td.append(inner);
  td.dataset.side = side;
  return { td, img, name };
}

function buildLineScore(msg, cols, he) {
  const table = $('ls-table');
  table.replaceChildren();
  const head = el('tr');
  head.append(el('th', 'ls-team-h', 'Team'));
  for (let i = 1; i <= cols; i += 1) head.append(el('th', 'ls-inn-h', String(i)));
  head.append(el('th', 'ls-r-h', 'R'));
  if (he) head.append(el('th', 'ls-h-h', 'H'), el('th', 'ls-e-h', 'E'));
  const thead = el('thead');
  thead.append(head);
  const tbody = el('tbody');
  const cells = {};
  for (const side of ['vis', 'home']) {
    const tr = el('tr');
    tr.dataset.side = side;
    const team = teamCell(side, 'ls');
    tr.append(team.td);
    const inn = [];
    for (let i = 0; i < cols; i += 1) {
      const td = el('td', 'ls-inn');
      td.dataset.inning = String(i + 1);
      const span = el('span', 'ls-cell-text');
      td.append(span);
      tr.append(td);
      inn.push({ td, span });
    }
    const r = el('td', 'ls-r');
    const rSpan = el('span', 'ls-cell-text');
    r.append(rSpan);
    tr.append(r);
    let h = null;
    let e = null;
    if (he) {
      h = el('td', 'ls-h');
      e = el('td', 'ls-e');
      h.append(el('span', 'ls-cell-text'));
      e.append(el('span', 'ls-cell-text'));
      tr.append(h, e);
    }
    tbody.append(tr);
    cells[side] = { team, inn, r: { td: r, span: rSpan }, h, e };
  }
  table.append(thead, tbody);
  page.lsShape = { cols, he };
  page.lsCells = cells;
}

function fillLineScore(msg) {
  const cells = page.lsCells;
  const cur = inningNumber(msg.inning);
  const visBats = msg.topBottom !== 'bottom';
  for (const side of ['vis', 'home']) {
    const c = cells[side];
    const colour = safeColour(msg[`${side}Color`]);
    c.team.td.style.background = plateBackground(colour);
    setImage(c.team.img, msg[`${side}LogoSrc`]);
    setText(c.team.name, msg[`${side}Name`] ?? page.names[side] ?? '');
    const list = msg[`${side}Innings`];
    c.inn.forEach((cell, i) => {
      setText(cell.span, cellText(list, i, cur));
      cell.td.classList.toggle('active', cur === i + 1 && (side === 'vis') === visBats);
    });
    setText(c.r.span, msg[`${side}Score`] ?? 0);
    if (c.h) setText(c.h.querySelector('span'), msg[`${side}Hits`] ?? 0);
    if (c.e) setText(c.e.querySelector('span'), msg[`${side}Errors`] ?? 0);
  }
  // squeeze the names into their cells once laid out
  for (const side of ['vis', 'home']) {
    const c = cells[side].team;
    const hasLogo = !c.img.classList.contains('hidden');
    const avail = Math.max(60, c.td.clientWidth - 24 - (hasLogo ? c.img.offsetWidth + 12 : 0));
    fitText(c.name, avail);
  }
}

function lineScoreCellsForEntrance() {
  const cells = page.lsCells;
  const inn = [];
  const rhe = [];
  for (const side of ['vis', 'home']) {
    cells[side].inn.forEach((c) => inn.push(c.td));
    rhe.push(cells[side].r.td);
    if (cells[side].h) rhe.push(cells[side].h, cells[side].e);
  }
  return { inn, rhe };
}

function enterLineScore(msg) {
  const g = page.gsap;
  const wrap = $('ls-wrapper');
  buildLineScore(msg, lineScoreColumns(msg), msg.showHE !== false);
  fillLineScore(msg);
  const { inn, rhe } = lineScoreCellsForEntrance();
  g.killTweensOf(wrap);
  g.set([...inn, ...rhe], { opacity: 0, scale: 0.5 });
  const tl = g.timeline();
  tl.to(wrap, { autoAlpha: 1, y: 0, duration: 0.4 }, 0.1);
  tl.to(inn, { opacity: 1, scale: 1, duration: 0.25, stagger: 0.04, ease: 'back.out(1.5)' });
  tl.to(rhe, { opacity: 1, scale: 1, duration: 0.3, stagger: 0.06, ease: 'power2.out' }, '-=0.1');
}

function stayLineScore(msg) {
  const g = page.gsap;
  const cols = lineScoreColumns(msg);
  const he = msg.showHE !== false;
  const prev = page.prevMsg;
  if (!page.lsShape || page.lsShape.cols !== cols || page.lsShape.he !== he) {
    buildLineScore(msg, cols, he);
    fillLineScore(msg);
    return;
  }
  fillLineScore(msg);
  const cur = inningNumber(msg.inning);
  const pops = [];
  for (const { side, index } of changedInningCells(prev, msg)) {
    if (cur !== null && index + 1 > cur) continue;
    const cell = page.lsCells[side].inn[index];
    if (cell) pops.push(cell.span);
  }
  if (prev) {
    for (const side of ['vis', 'home']) {
      if (msg[`${side}Score`] !== undefined && String(msg[`${side}Score`]) !== String(prev[`${side}Score`])) {
        pops.push(page.lsCells[side].r.span);
      }
    }
  }
  if (pops.length) {
    g.killTweensOf(pops);
    const tl = g.timeline();
    tl.fromTo(pops, { scale: 2, color: '#ffff00', opacity: 0 },
      { scale: 1, color: '#ffffff', opacity: 1, duration: 0.6, ease: 'bounce.out', stagger: 0.08 });
    tl.to(pops, { color: '#ffd700', duration: 0.3 });
  }
}

// ---------------------------------------------------------------- mini score

function buildMini(msg) {
  const table = $('mini-table');
  table.replaceChildren();
  const top = msg.topBottom !== 'bottom';
  const head = el('tr');
  head.append(el('th', 'mini-inning', inningText(page.lang, msg.inning, top)), el('th', '', 'R'), el('th', '', 'H'), el('th', '', 'E'));
  table.append(head);
  for (const side of ['vis', 'home']) {
    const tr = el('tr');
    tr.dataset.side = side;
    const team = teamCell(side, 'mini');
    team.td.style.background = plateBackground(safeColour(msg[`${side}Color`]));
    setImage(team.img, msg[`${side}LogoSrc`]);
    const full = msg[`${side}FullName`] || page.fullNames[side] || msg[`${side}Name`] || '';
    setText(team.name, full);
    tr.append(team.td);
    tr.append(el('td', 'mini-r', String(msg[`${side}Score`] ?? 0)));
    tr.append(el('td', 'mini-h', String(msg[`${side}Hits`] ?? 0)));
    tr.append(el('td', 'mini-e', String(msg[`${side}Errors`] ?? 0)));
    table.append(tr);
  }
}

// ---------------------------------------------------------------- big / final

function buildBig(msg, kind) {
  const table = $('big-table');
  table.replaceChildren();
  const head = el('tr');
  const th = el('th', 'big-header');
  th.colSpan = 2;
  head.append(th);
  table.append(head);
  const cells = { header: th };
  for (const side of ['vis', 'home']) {
    const tr = el('tr');
    tr.dataset.side = side;
    const team = teamCell(side, 'big');
    const total = el('td', 'big-total');
    const num = el('span', 'big-total-num');
    total.append(num);
    tr.append(team.td, total);
    table.append(tr);
    cells[side] = { team, total: num };
  }
  page.bigCells = cells;
  page.bigKind = kind;
  fillBig(msg, kind);
}

function fillBig(msg, kind) {
  const c = page.bigCells;
  setText(c.header, kind === 'ls-final' ? finalText(page.lang) : inningText(page.lang, msg.inning, msg.topBottom !== 'bottom'));
  const colours = totalColours(kind, msg);
  for (const side of ['vis', 'home']) {
    const s = c[side];
    s.team.td.style.background = plateBackground(safeColour(msg[`${side}Color`]));
    setImage(s.team.img, msg[`${side}LogoSrc`]);
    setText(s.team.name, msg[`${side}Name`] ?? page.names[side] ?? '');
    setText(s.total, msg[`${side}Score`] ?? 0);
    s.total.style.color = colours[side];
  }
}

function popBigTotal(msg, delay) {
  const side = msg.topBottom === 'bottom' ? 'home' : 'vis';
  const num = page.bigCells[side].total;
  page.gsap.killTweensOf(num);
  page.gsap.fromTo(num, { scale: 0.5, opacity: 0, color: '#ffff00' },
    { scale: 1, opacity: 1, color: '#ffd700', duration: 0.6, ease: 'bounce.out', delay });
}

// ---------------------------------------------------------------- board switching

const BOARD_EL = { bso: 'bso-board', 'ls-full': 'ls-wrapper', 'ls-mini': 'mini-wrapper', 'ls-big': 'big-wrapper', 'ls-final': 'big-wrapper' };

function leaveBoard(board) {
  const g = page.gsap;
  if (board === 'none') return;
  const node = $(BOARD_EL[board]);
  g.killTweensOf(node);
  if (board === 'bso') g.to(node, { opacity: 0, y: 30, duration: 0.3 });
  else g.to(node, { autoAlpha: 0, y: 30, duration: 0.3 });
  hooks.boardLeft(board);
}

function enterBoard(board, msg) {
  const g = page.gsap;
  switch (board) {
    case 'bso': {
      const node = $('bso-board');
      g.killTweensOf(node);
      g.to(node, { opacity: 1, y: 0, duration: 0.5, delay: 0.3 });
      break;
    }
    case 'ls-full':
      enterLineScore(msg);
      break;
    case 'ls-mini': {
      const node = $('mini-wrapper');
      buildMini(msg);
      g.killTweensOf(node);
      g.to(node, { autoAlpha: 1, y: 0, duration: 0.5, delay: 0.3 });
      break;
    }
    case 'ls-big':
    case 'ls-final': {
      const node = $('big-wrapper');
      buildBig(msg, board);
      g.killTweensOf(node);
      g.to(node, { autoAlpha: 1, y: 0, duration: 0.5, delay: 0.1 });
      if (board === 'ls-big') popBigTotal(msg, 0.3);
      break;
    }
    default:
      break;
  }
}

function stayBoard(board, msg) {
  switch (board) {
    case 'ls-full':
      stayLineScore(msg);
      break;
    case 'ls-mini':
      buildMini(msg);
      break;
    case 'ls-big':
    case 'ls-final': {
      if (!page.bigCells || page.bigKind !== board) {
        buildBig(msg, board);
        break;
      }
      const prev = page.prevMsg;
      fillBig(msg, board);
      if (board === 'ls-big' && prev && (String(prev.visScore) !== String(msg.visScore) || String(prev.homeScore) !== String(msg.homeScore))) {
        popBigTotal(msg, 0);
      }
      break;
    }
    default:
      break;
  }
}

// ---------------------------------------------------------------- board animation

function playBoardAnim(kind) {
  if (kind !== 'strikeout' && kind !== 'homerun') return;
  const g = page.gsap;
  const host = $('bso-anim-host');
  if (page.anim) {
    page.anim.kill();
    page.anim = null;
  }
  host.replaceChildren();
  const banner = el('div', `bso-anim-banner ${kind}`);
  banner.append(el('div', 'bso-anim-band'));
  const text = el('div', 'bso-anim-text', kind === 'strikeout' ? 'STRIKEOUT' : 'HOME RUN');
  banner.append(text);
  host.append(banner);
  const tl = g.timeline({
    onComplete: () => {
      banner.remove();
      if (page.anim === tl) page.anim = null;
    },
  });
  tl.fromTo(banner, { clipPath: 'inset(0% 0% 0% 100%)' }, { clipPath: 'inset(0% 0% 0% 0%)', duration: 0.3, ease: 'power2.out' });
  tl.fromTo(text, { scale: 0.5, opacity: 0, skewX: 30, x: 50 },
    { scale: 1, opacity: 1, skewX: -10, x: 0, duration: 0.4, ease: 'back.out(1.7)' }, '-=0.15');
  tl.to(text, { scale: 1.05, duration: 1.8, ease: 'none' });
  tl.to(banner, { clipPath: 'inset(0% 100% 0% 0%)', duration: 0.25, ease: 'power2.in' }, '-=0.2');
  page.anim = tl;
}

// ---------------------------------------------------------------- score handler

function layers() {
  return [$('layer-score'), $('layer-scenes')];
}

function setTheme(design) {
  const body = document.body;
  for (const c of Array.from(body.classList)) if (c.startsWith('theme-')) body.classList.remove(c);
  const d = typeof design === 'string' && /^[a-z0-9-]+$/i.test(design) ? design : 'a';
  body.classList.add(`theme-${d}`);
}

export function handleScore(raw) {
  const msg = parse(raw);
  if (!msg || typeof msg !== 'object' || Array.isArray(msg)) return;
  if (!page.gsap) {
    // held until the animation library is there; the newest ones matter
    pending.push(msg);
    if (pending.length > 50) pending.shift();
    return;
  }
  if (page.shutdown) return;
  switch (msg.type) {
    case 'shutdown':
      page.shutdown = true;
      layers().forEach((l) => { page.gsap.killTweensOf(l); l.style.display = 'none'; });
      return;
    case 'sponsor':
      hooks.sponsorGroup(msg);
      return;
    case 'triggerIntro':
    case 'hideIntro':
      hooks.intro(msg);
      return;
    case 'updateSponsor':
      page.externalSponsor = true;
      updateBoardSponsor(msg);
      return;
    case 'anim':
      playBoardAnim(msg.kind);
      return;
    default:
      applyScore(msg);
  }
}

function updateBoardSponsor(msg) {
  const logos = Array.isArray(msg.sponsorLogos) ? msg.sponsorLogos.filter((x) => x) : [];
  page.sponsorHasLogos = logos.length > 0;
  hooks.boardSponsor({ logos, interval: msg.sponsorInterval });
  placeVideo();
}

function applyScore(msg) {
  const g = page.gsap;
  const contents = carriesContents(msg);
  const body = document.body;
  if (typeof msg.posMode === 'string' && msg.posMode) body.setAttribute('data-pos', msg.posMode);
  if (contents || msg.designMode !== undefined) setTheme(msg.designMode || 'a');
  if (contents || msg.lang !== undefined) page.lang = typeof msg.lang === 'string' && msg.lang ? msg.lang : 'en';
  if (!page.externalSponsor && (contents || msg.sponsorLogos !== undefined)) updateBoardSponsor(msg);
  for (const side of ['vis', 'home']) {
    if (typeof msg[`${side}FullName`] === 'string' && msg[`${side}FullName`]) page.fullNames[side] = msg[`${side}FullName`];
  }

  const ls = layers();
  if (msg.visibilityMode === 'cut') {
    g.killTweensOf(ls, 'opacity,visibility');
    g.set(ls, { autoAlpha: 0 });
    return;
  }
  if (msg.visibilityMode === 'fade') {
    g.killTweensOf(ls, 'opacity,visibility');
    g.to(ls, { autoAlpha: 0, duration: 0.5 });
    return;
  }
  g.killTweensOf(ls, 'opacity,visibility');
  g.set(ls, { visibility: 'visible' });
  g.to(ls, { opacity: 1, duration: 0.5 });

  body.classList.toggle('bso-active', bsoActive(msg));
  const next = nextBoard(msg);

  if (contents) updateBso(msg);

  if (typeof msg.posMode === 'string' && ORIGINS[msg.posMode]) {
    $('layer-score').className = msg.posMode;
    g.set($('bso-board'), { transformOrigin: ORIGINS[msg.posMode] });
  }

  if (next !== page.active) {
    leaveBoard(page.active);
    // a message without contents brings a board in with the contents on air
    enterBoard(next, contents || !page.prevMsg ? msg : { ...page.prevMsg, ...msg });
  } else if (contents) {
    stayBoard(next, msg);
  }

  if (contents) {
    const vs = scoreValue(msg.visScore);
    const hs = scoreValue(msg.homeScore);
    if (msg.visScore !== undefined) page.prevScores.vis = vs === null ? -1 : vs;
    if (msg.homeScore !== undefined) page.prevScores.home = hs === null ? -1 : hs;
    page.prevMsg = msg;
    page.first = false;
  }
  page.active = next;
  placeVideo();
}

// ---------------------------------------------------------------- layout overrides

function applyOverrides() {
  for (const [key, id] of Object.entries(LAYOUT_ELEMENTS)) {
    const node = $(id);
    if (!node) continue;
    const t = overrideTransform(page.overrides[key]);
    if (t) {
      node.style.transformOrigin = 'center';
      node.style.transform = t;
    } else {
      node.style.transform = '';
      node.style.transformOrigin = '';
    }
  }
}

export function handleLayout(raw) {
  const msg = parse(raw);
  const next = applyLayoutMessage(page.overrides, msg, OUTPUT);
  if (!next) return;
  page.overrides = next;
  applyOverrides();
}

async function loadOverrides() {
  if (!hasShell()) return;
  try {
    const text = await invoke('load_app_state', { sport: OUTPUT === 2 ? 'baseball_layout_o2' : 'baseball_layout' });
    const doc = parse(text);
    if (doc && typeof doc === 'object' && doc.elements && typeof doc.elements === 'object') {
      page.overrides = { ...doc.elements, ...page.overrides };
      applyOverrides();
    }
  } catch {
    // no overrides
  }
}

// ---------------------------------------------------------------- video placement

export function handleVideoUpdate(raw) {
  const msg = parse(raw);
  if (!msg || typeof msg !== 'object') return;
  if (msg.type === 'updateVideo') {
    page.video.active = msg.active !== false;
    page.video.mode = (msg.config && typeof msg.config.mode === 'string' && msg.config.mode) || 'full-front';
  } else if (msg.type === 'videoEnded') {
    page.video.active = false;
  } else {
    return;
  }
  placeVideo();
}

function placeVideo() {
  const layer = $('layer-video');
  const player = $('custom-video-player');
  // the transform is the media layer's (the clip's own placement per output)
  for (const p of ['left', 'top', 'width', 'height', 'objectFit', 'objectPosition']) player.style[p] = '';
  if (!page.video.active) player.style.display = 'none';
  else player.style.display = 'block';
  const place = videoPlacement(page.video.mode, page.active, page.sponsorHasLogos);
  layer.style.zIndex = String(place.zIndex);
  Object.assign(player.style, place.player);
}

// ---------------------------------------------------------------- intake

const pending = [];
const deduper = new SceneDeduper();

const pendingScenes = [];

function handleScene(raw, dedup) {
  const msg = parse(raw);
  if (!msg || typeof msg !== 'object') return;
  if (dedup && !deduper.admit(msg)) return;
  if (page.shutdown) return;
  if (!page.gsap) {
    pendingScenes.push(msg);
    if (pendingScenes.length > 20) pendingScenes.shift();
    return;
  }
  hooks.scene(msg);
}

// A file path as an address this page may load: the shell's file URL in the
// application, the local server's media route in a browser; addresses and
// data URLs stay as they are.
export function mediaUrl(src) {
  const s = typeof src === 'string' ? src : '';
  if (!s || /^(data:|blob:|https?:|zemlox:|file:)/i.test(s)) return s;
  if (hasShell()) {
    try {
      return convertFileSrc(s);
    } catch {
      return s;
    }
  }
  return `http://${location.hostname}:${serverPort()}/media?path=${encodeURIComponent(s)}`;
}

function stageRect() {
  const r = $('app-scaler').getBoundingClientRect();
  return { left: r.left, top: r.top, width: r.width || 1920, height: r.height || 1080 };
}

// Scenes, sponsor graphics and the intro card, once the animation library is there.
function attachGraphics() {
  const g = page.gsap;
  const fileSrc = hasShell() ? (p) => convertFileSrc(p) : null;
  const port = serverPort();
  const scenes = createScenes({
    gsap: g, getLang: () => page.lang, fileSrc, host: hasShell() ? '' : location.hostname, port,
    isBsoActive: () => document.body.classList.contains('bso-active'),
  });
  const sponsors = createSponsors({ gsap: g, output: OUTPUT, toUrl: mediaUrl, stage: stageRect, activeBoard: () => page.active });
  const intro = createIntroCard({ gsap: g, fileSrc, host: hasShell() ? '' : location.hostname, port, stage: stageRect });
  hooks.scene = (msg) => {
    rememberSceneNames(msg);
    scenes.handle(msg);
    intro.onScene(msg);
  };
  hooks.sponsorGroup = sponsors.group;
  hooks.boardSponsor = sponsors.board;
  hooks.boardLeft = sponsors.boardLeft;
  hooks.intro = intro.handle;
  window.__baseballReceiver.scenes = scenes;
  window.__baseballReceiver.sponsors = sponsors;
  window.__baseballReceiver.intro = intro;
}

function onVideo(payload, from) {
  if (from === 'window' && payload && typeof payload === 'object' && payload.type === 'updateVideo' && payload.file
    && typeof payload.file.path === 'string' && !payload.file.url && hasShell()) {
    // the media layer plays a URL the web view may load
    payload.file.url = window.__ZEMLOX__.convertFileSrc(payload.file.path);
  }
  handleVideoUpdate(payload);
}

// Inside the application the top-level receiver takes the controllers' shell
// events and the output manager's relay; in a browser the page channels (fed
// by the browser relay); everywhere the `app-relay` window messages, which
// are all a receiver inside a frame gets. One post arriving by several of
// these is applied once, and never an older score or scene over a newer.
function openIntake() {
  const top = isTopLevel();
  const browser = top && !hasShell();
  if (browser) document.documentElement.classList.add('ext-browser-mode');
  const ways = { local: browser, window: true, intake: new Intake({ stateKey: receiverStateKey }) };
  openChannel('score_channel_34', { ...ways, events: true, onMessage: (m) => handleScore(m) });
  openChannel('baseball_pro_channel', {
    ...ways, events: true, output: !browser, onMessage: (m, from) => handleScene(m, from === 'event' || from === 'output'),
  });
  openChannel('video_channel_1', { ...ways, onMessage: onVideo });
  openChannel('baseball_layout_channel', { ...ways, events: true, onMessage: (m) => handleLayout(m) });
}

// ---------------------------------------------------------------- start

function initialBoardStates() {
  const g = page.gsap;
  g.set($('bso-board'), { scale: 1.3, transformOrigin: 'bottom right', opacity: 0, y: 30 });
  g.set($('ls-wrapper'), { autoAlpha: 0, y: 30, xPercent: -50 });
  g.set([$('mini-wrapper'), $('big-wrapper')], { autoAlpha: 0, y: 30 });
  g.set($('mini-wrapper'), { scale: 0.9, transformOrigin: '100% 100%' });
}

async function start() {
  window.handleVideoUpdate = handleVideoUpdate;
  page.gsap = await startReceiver({ output: OUTPUT, commonChannel: 'baseball_pro_channel', openIntake, loadOverrides });
  if (!page.gsap) return;
  initialBoardStates();
  try {
    attachGraphics();
  } catch (e) {
    console.error('[Receiver] scenes failed:', e);
  }
  placeVideo();
  for (const m of pending.splice(0)) handleScore(m);
  for (const m of pendingScenes.splice(0)) hooks.scene(m);
  document.documentElement.dataset.receiverReady = '1';
}

// Exposed for the page's own later scripts and for tests.
window.__baseballReceiver = { page, hooks, handleScore, handleLayout, handleVideoUpdate, output: OUTPUT };

start();
