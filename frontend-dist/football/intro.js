// Football receiver: the lineup mat, the formation intro (cards flown one
// by one or placed at once on the pitch drawing) and the one-shot player
// card. Hooks into receiver.js: it handles "trigger_intro", "clear_intro"
// and "oneShotProfileSwap" from global control, and "formation_sync",
// "sync_full_roster", "trigger_oneshot" and "oneShotProfileSwap" from the
// score channel. Keeps the per-side formation store (a slim copy without
// photos in local storage). All outside text goes in as text.

import { serverPort } from '../shared/api.js';
import { hooks, page as receiver, imageUrl } from './receiver.js';
import { drawPitch } from './pitch.js';
import { squeeze } from './board-rules.js';
import {
  SIDES, STORE_KEY_PREFIX, REFRESH_GUARD_MS, MAT_ENTRANCE_GUARD_MS, CARD_W, REST_SCALE, LIGHT_DESIGNS,
  stagePoint, simplifiedRole, mergeStore, rosterToFormation, slimCopy, readSlimCopy, placeholderStore,
  introTargets, starters, TriggerGate, MsgIdMemory, fitPlayerName, teamNameSqueeze, miniNameSqueeze, flyScale,
  matRows, matNameSize, subsNameSize, headerNameSize, matTeamName, profileSequence, goalStyle, oneShotImage,
} from './intro-rules.js';

const $ = (id) => document.getElementById(id);
const gsap = () => receiver.gsap;

const S = {
  store: { home: null, away: null },
  side: 'home',
  design: 'style-1', // "STARTERS" while the lineup mat is the main graphic
  lineupType: 'STARTERS',
  matVisible: false,
  mainTl: null,
  cardTl: null,
  cardDone: null,
  cancel: false,
  guardUntil: 0,
  gate: new TriggerGate(),
  run: 0,
  os: { player: null, side: 'home', seq: [], idx: 0, visible: false, swapping: false, swapTl: null },
  msgIds: new MsgIdMemory(),
};

// ---------------------------------------------------------------- helpers

function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

const str = (v) => (v === undefined || v === null ? '' : String(v));
const designClass = (d) => (typeof d === 'string' && /^[a-z0-9-]{1,24}$/i.test(d) ? d : 'style-1');
const frames = (n) => new Promise((resolve) => {
  const step = (k) => (k <= 0 ? resolve() : requestAnimationFrame(() => step(k - 1)));
  step(n);
});

// Photos: data URLs and http(s) addresses as they are; a /media address of
// the local server on the receiving machine's server; other forms by the
// receiver's own rules.
export function photoUrl(src) {
  if (typeof src !== 'string' || !src) return '';
  if (src.startsWith('/media?')) {
    const host = /^https?:$/.test(location.protocol) ? location.hostname : '127.0.0.1';
    return `http://${host}:${serverPort()}${src}`;
  }
  return imageUrl(src);
}

function teamOf(side) {
  return receiver.teams[side] ?? { name: '', color: '#222', logo: '' };
}

function teamColour(side) {
  const c = teamOf(side).color;
  return c && c !== '#222' ? c : '#005580';
}

// ---------------------------------------------------------------- the store

function readStores() {
  for (const side of SIDES) {
    try {
      const v = readSlimCopy(localStorage.getItem(STORE_KEY_PREFIX + side));
      if (v && v.side === side) S.store[side] = v;
    } catch {
      // no local storage: start empty
    }
  }
}

function keepStore(side, data) {
  S.store[side] = data;
  try {
    localStorage.setItem(STORE_KEY_PREFIX + side, JSON.stringify(slimCopy(data)));
  } catch {
    // a full or missing local storage only loses the copy
  }
}

function takeFormation(data) {
  const side = data?.side;
  const merged = mergeStore(S.store[side], data);
  if (!merged) return;
  keepStore(merged.side, merged);
  afterStore(merged.side);
}

function takeRoster(msg) {
  const converted = rosterToFormation(msg, S.store[msg?.side]);
  if (!converted) return;
  const merged = mergeStore(S.store[converted.side], converted);
  keepStore(merged.side, merged);
  afterStore(merged.side);
}

// A lineup change while the mat is the main graphic redraws it, unless the
// mat's entrance is still running.
function afterStore(side) {
  if (S.matVisible && S.design === 'STARTERS' && S.side === side && Date.now() >= S.guardUntil) drawMat(S.lineupType);
}

const storeOf = (side) => S.store[side] ?? placeholderStore(side);

// ---------------------------------------------------------------- layers

function showLayer() {
  const layer = $('intro-layer');
  if (!layer) return;
  const g = gsap();
  g.killTweensOf(layer);
  if (layer.style.display !== 'block') {
    layer.style.display = 'block';
    g.fromTo(layer, { opacity: 0 }, { opacity: 1, duration: 0.3 });
  } else {
    g.to(layer, { opacity: 1, duration: 0.3 });
  }
}

function fieldMode(formation, bare = false) {
  const field = $('field-bg');
  field.classList.toggle('formation', formation);
  field.classList.toggle('full', !formation);
  field.classList.toggle('bare', formation && bare);
  if (!formation) gsap().set(field, { opacity: 0 });
}

function killIntroAnimations() {
  const g = gsap();
  S.cancel = true;
  if (S.mainTl) S.mainTl.kill();
  if (S.cardTl) S.cardTl.kill();
  S.mainTl = null;
  S.cardTl = null;
  const done = S.cardDone;
  S.cardDone = null;
  if (done) done();
  const box = $('intro-cards-container');
  if (box) g.killTweensOf(box.querySelectorAll('*'));
  g.killTweensOf($('field-bg'));
}

// ---------------------------------------------------------------- lineup mat

function drawHeader(side) {
  const t = teamOf(side);
  const name = matTeamName(t, side);
  const mat = $('lineup-mat');
  mat.style.setProperty('--mat-color', t.color || '#222');
  const team = $('mat-team');
  team.textContent = name;
  team.style.fontSize = `${headerNameSize(name)}px`;
  const logo = $('mat-logo');
  const url = photoUrl(t.logo);
  if (url) {
    logo.src = url;
    logo.classList.add('on');
    logo.onerror = () => logo.classList.remove('on');
  } else {
    logo.removeAttribute('src');
    logo.classList.remove('on');
  }
}

function rowEl(r, i, subsSizes) {
  const row = el('div', `mat-row${r.coach ? ' coach' : ''}`);
  row.id = `lineup-row-${i}`;
  row.dataset.posId = String(r.posId);
  const num = el('div', `mat-num${r.num ? ' has' : ''}`, r.num);
  const name = el('div', 'mat-name', r.name);
  name.style.fontSize = `${subsSizes ? subsNameSize(r.name) : matNameSize(r.name, r.coach)}px`;
  row.append(el('div', 'mat-pos', r.pos), num, name);
  return row;
}

function buildRows(type, subsSizes = false) {
  const rows = matRows(storeOf(S.side), type);
  // the head coach's row is number 11 whatever the number of players
  return rows.map((r, i) => rowEl(r, r.coach ? 11 : i, subsSizes));
}

// Names are never cut: a row's name wider than its cell is squeezed.
function squeezeNames(rows) {
  for (const row of rows) {
    const name = row.querySelector('.mat-name');
    name.style.transform = 'none';
    const s = squeeze(name.scrollWidth, name.clientWidth);
    name.style.transform = s < 1 ? `scaleX(${s})` : '';
  }
}

// Draws the mat of a lineup type; returns the timeline of its entrance.
function drawMat(type) {
  const g = gsap();
  const mat = $('lineup-mat');
  const list = $('mat-list');
  if (!mat || !list) return g.timeline();
  S.lineupType = type === 'SUBS' ? 'SUBS' : 'STARTERS';
  const tl = g.timeline();
  const rows = buildRows(S.lineupType);
  if (!S.matVisible) {
    S.guardUntil = Math.max(S.guardUntil, Date.now() + MAT_ENTRANCE_GUARD_MS);
    drawHeader(S.side);
    list.replaceChildren(...rows);
    mat.style.display = 'flex';
    S.matVisible = true;
    squeezeNames(rows);
    const logo = $('mat-logo');
    tl.fromTo(mat, { opacity: 0 }, { opacity: 1, duration: 0.25, ease: 'power2.out' });
    tl.fromTo($('mat-header'), { x: 40, opacity: 0 }, { x: 0, opacity: 1, duration: 0.4, ease: 'power3.out' }, '-=0.1');
    tl.fromTo(logo, { scale: 0, rotation: -200, opacity: 0 }, { scale: 1, rotation: 0, opacity: 1, duration: 0.7, ease: 'back.out(1.8)' }, '-=0.35');
    tl.fromTo(rows, { x: 40, opacity: 0 }, { x: 0, opacity: 1, duration: 0.45, ease: 'power3.out', stagger: 0.08 }, '-=0.2');
    return tl;
  }
  drawHeader(S.side);
  g.set(mat, { opacity: 1 });
  const old = Array.from(list.children);
  if (old.length) tl.to(old, { x: 30, opacity: 0, duration: 0.22, ease: 'power2.in', stagger: 0.03 });
  tl.add(() => {
    list.replaceChildren(...rows);
    squeezeNames(rows);
  });
  tl.fromTo(rows, { x: 40, opacity: 0 }, { x: 0, opacity: 1, duration: 0.45, ease: 'power3.out', stagger: 0.08, immediateRender: false });
  return tl;
}

function swapToSubs() {
  const g = gsap();
  const list = $('mat-list');
  S.lineupType = 'SUBS';
  const rows = buildRows('SUBS', true);
  const old = Array.from(list.children);
  const tl = g.timeline();
  if (old.length) tl.to(old, { x: 20, opacity: 0, duration: 0.22, ease: 'power2.in', stagger: 0.03 });
  tl.add(() => {
    list.replaceChildren(...rows);
    squeezeNames(rows);
  });
  tl.fromTo(rows, { x: 30, opacity: 0 }, { x: 0, opacity: 1, duration: 0.45, ease: 'power3.out', stagger: 0.08, immediateRender: false });
}

// ---------------------------------------------------------------- cards

// A card of the intro: { card, parts } (parts: name, num, plate, shine, img).
function buildCard(id, design, target, side) {
  const t = teamOf(side);
  const coach = target.kind === 'manager';
  const card = el('div', `player-card ${designClass(design)}`);
  card.id = id;
  const grid = el('div', 'pc-grid');
  const photo = el('div', `pc-photo${coach ? ' coach' : ''}`);
  const img = el('img');
  img.alt = '';
  const src = photoUrl(coach ? target.manager?.img : target.player?.img);
  if (src) img.src = src;
  img.onerror = () => img.removeAttribute('src');
  photo.append(img);
  const shine = el('div', 'pc-shine');
  const info = el('div', 'pc-info');
  const header = el('div', 'pc-header');
  const logo = el('img', 'pc-logo');
  logo.alt = '';
  const logoUrl = photoUrl(t.logo);
  if (logoUrl) logo.src = logoUrl;
  logo.onerror = () => logo.removeAttribute('src');
  const team = el('span', 'pc-team', matTeamName(t, side));
  header.append(logo, team);
  const num = el('div', 'pc-num', coach ? '' : str(target.player?.number));
  const plate = el('div', 'pc-plate');
  const name = el('div', 'pc-name', coach ? str(target.manager?.name) || 'HEAD COACH' : str(target.player?.name));
  const pos = el('div', 'pc-pos', coach ? 'MANAGER' : simplifiedRole(target.role));
  plate.append(name, pos);
  info.append(header, num, plate);
  card.append(grid, photo, el('div', 'pc-scan'), el('div', 'pc-frame'), shine, info);
  return { card, name, team, logo, num, plate, shine, img, pos };
}

// Name fitting: the player name by font size from its design's size, the
// team name by horizontal squeeze. Repeated once the fonts have loaded.
function fitCardNames(parts) {
  const { name, team, logo, card } = parts;
  name.style.fontSize = '';
  const designSize = parseFloat(getComputedStyle(name).fontSize) || 42;
  const fitName = () => {
    const size = fitPlayerName(name.textContent, designSize, (s) => {
      name.style.fontSize = `${s}px`;
      return { width: name.scrollWidth, box: name.clientWidth, height: name.offsetHeight, lineHeight: parseFloat(getComputedStyle(name).lineHeight) || 0 };
    });
    name.style.fontSize = `${size}px`;
  };
  const fitTeam = () => {
    team.style.transform = 'none';
    const s = teamNameSqueeze({ cardWidth: card.offsetWidth, logoWidth: logo.offsetWidth, width: team.scrollWidth, name: team.textContent });
    team.style.transform = s < 1 ? `scaleX(${s})` : '';
  };
  fitName();
  fitTeam();
  if (document.fonts && document.fonts.status !== 'loaded') {
    document.fonts.ready.then(() => {
      if (!card.isConnected) return;
      name.style.fontSize = '';
      fitName();
      fitTeam();
    }).catch(() => {});
  }
}

function rowCentre(id) {
  const row = $(id);
  const box = $('intro-cards-container');
  if (!row || !box || !row.isConnected || row.offsetParent === null) return null;
  const r = row.getBoundingClientRect();
  const b = box.getBoundingClientRect();
  if (!b.width || !b.height) return null;
  return { leftPx: r.left - b.left, centreY: r.top + r.height / 2 - b.top, centreX: r.left + r.width / 2 - b.left, scale: box.offsetWidth / b.width, b };
}

// Percent of the card container from a point in screen px against it.
function asPercent(xPx, yPx, m) {
  return { left: (xPx / m.b.width) * 100, top: (yPx / m.b.height) * 100 };
}

function startPoint(target) {
  const id = target.kind === 'manager' ? 'lineup-row-11' : `lineup-row-${target.posId - 1}`;
  const m = rowCentre(id);
  if (!m) return { left: 150, top: 50 };
  return asPercent(m.centreX, m.centreY, m);
}

function managerPlace(manager, cardScale, extraPx) {
  const m = rowCentre('lineup-row-11');
  if (m) {
    // px of the stage (unscaled) beside the row's left edge
    const offset = (CARD_W * cardScale) / 2 + extraPx;
    const x = m.leftPx - offset / m.scale;
    return asPercent(x, m.centreY, m);
  }
  const pos = manager?.pos && typeof manager.pos === 'object' ? manager.pos : {};
  const pct = (v) => {
    const n = parseFloat(str(v));
    return Number.isFinite(n) ? n : null;
  };
  let top = pct(pos.top);
  let left = pct(pos.left);
  if (top === null && pct(pos.bottom) !== null) top = 100 - pct(pos.bottom);
  if (left === null && pct(pos.right) !== null) left = 100 - pct(pos.right);
  return { top: top ?? 50, left: left ?? 50 };
}

function placeOf(target) {
  if (target.kind === 'manager') return managerPlace(target.manager, 0.28, 20);
  return stagePoint(target.top, target.left);
}

function decode(url) {
  if (!url) return Promise.resolve();
  const img = new Image();
  img.src = url;
  return (img.decode ? img.decode() : Promise.resolve()).catch(() => {});
}

function rowOf(target) {
  return $(target.kind === 'manager' ? 'lineup-row-11' : `lineup-row-${target.posId - 1}`);
}

// Plays one card; resolves when the next may start (0.35 s before this
// card's move to its place ends), or at once when interrupted.
function playCard(target, start, design, side) {
  return new Promise((resolve) => {
    const g = gsap();
    const box = $('intro-cards-container');
    if (!box) {
      resolve();
      return;
    }
    const id = target.kind === 'manager' ? 'card-MGR' : `card-${target.posId}`;
    $(id)?.remove();
    const parts = buildCard(id, design, target, side);
    const { card, shine, num, plate } = parts;
    box.append(card);
    fitCardNames(parts);
    const light = LIGHT_DESIGNS.includes(designClass(design));
    g.set(shine, { opacity: light ? 0.4 : 1, rotation: 25, xPercent: -150 });
    const place = placeOf(target);
    const row = rowOf(target);
    const scale = flyScale(box.offsetWidth || 1920, box.offsetHeight || 1080);
    g.set(card, {
      left: `${start.left}%`, top: `${start.top}%`, xPercent: -50, yPercent: -50,
      scale: 0, opacity: 0, rotationY: -120, rotation: -20, rotationX: 15, transformPerspective: 800,
    });
    g.set(num, { scale: 3, opacity: 0 });
    g.set(plate, { opacity: 0 });
    let settled = false;
    const done = () => {
      if (settled) return;
      settled = true;
      if (S.cardDone === done) S.cardDone = null;
      resolve();
    };
    const resetRow = () => {
      if (row) g.to(row, { scale: 1, backgroundColor: '', duration: 0.3, ease: 'power2.in', clearProps: 'backgroundColor' });
    };
    frames(2).then(() => {
      if (S.cancel || !card.isConnected) {
        done();
        return;
      }
      const tl = g.timeline({ onInterrupt: () => { resetRow(); done(); } });
      S.cardTl = tl;
      S.cardDone = done;
      tl.to(card, { left: '34%', top: '50%', scale, opacity: 1, rotationY: 0, rotation: 0, rotationX: 0, duration: 0.6, ease: 'power3.out' });
      if (row) tl.to(row, { scale: 1.15, transformOrigin: 'left center', backgroundColor: 'rgba(255,255,255,0.12)', duration: 0.3, ease: 'power2.out' }, '<');
      tl.fromTo(shine, { xPercent: -150 }, { xPercent: 350, duration: 0.7, ease: 'power1.inOut' });
      tl.to(num, { scale: 1, opacity: 1, duration: 0.35, ease: 'back.out(1.5)' }, '-=0.4');
      tl.to(plate, { opacity: 1, duration: 0.2 }, '-=0.2');
      tl.addLabel('move', '+=2.25');
      tl.to(card, { left: `${place.left}%`, top: `${place.top}%`, scale: REST_SCALE, duration: 0.5, ease: 'power3.inOut' }, 'move');
      tl.add(resetRow, 'move');
      tl.add(done, 'move+=0.15');
    });
  });
}

async function runSequence(targets, design, side, run) {
  const starts = targets.map(startPoint);
  const urls = new Set([photoUrl(teamOf(side).logo)]);
  for (const t of targets) {
    const src = t.kind === 'manager' ? t.manager?.img : t.player?.img;
    if (typeof src === 'string' && src.length > 5) urls.add(photoUrl(src));
  }
  await Promise.all([...urls].filter(Boolean).map(decode));
  await frames(2);
  for (let i = 0; i < targets.length; i += 1) {
    if (S.cancel || S.run !== run) return;
    await playCard(targets[i], starts[i], design, side);
    if (S.cancel || S.run !== run) return;
  }
}

// "ALL_QUICK": every starter at its point at once, then the head coach.
function placeAll(side, design) {
  const g = gsap();
  const box = $('intro-cards-container');
  if (!box) return;
  const store = storeOf(side);
  const list = starters(store);
  list.forEach((p, i) => {
    const target = { kind: 'player', posId: p.posId, role: p.role, top: p.top, left: p.left, player: p.player ?? { name: '', number: '', img: '' } };
    const id = `card-${p.posId}`;
    $(id)?.remove();
    const parts = buildCard(id, design, target, side);
    box.append(parts.card);
    fitCardNames(parts);
    const pt = stagePoint(p.top, p.left);
    g.set(parts.num, { opacity: 1 });
    g.set(parts.plate, { opacity: 1 });
    g.set(parts.shine, { display: 'none' });
    g.fromTo(parts.card, { left: `${pt.left}%`, top: `${pt.top}%`, xPercent: -50, yPercent: -50, scale: 0, opacity: 0 },
      { scale: REST_SCALE, opacity: 1, duration: 0.75, ease: 'power2.out', delay: i * 0.105 });
  });
  if (store.manager) {
    const target = { kind: 'manager', manager: { ...store.manager, name: str(store.manager.name) || 'HEAD COACH' } };
    $('card-MGR')?.remove();
    const parts = buildCard('card-MGR', design, target, side);
    parts.pos.textContent = 'HEAD COACH';
    box.append(parts.card);
    fitCardNames(parts);
    g.set(parts.num, { opacity: 1 });
    g.set(parts.plate, { opacity: 1 });
    g.set(parts.shine, { display: 'none' });
    const m = rowCentre('lineup-row-11');
    let place = { left: 5, top: 80 };
    if (m) {
      const w = CARD_W * 0.31;
      place = asPercent(m.leftPx - (w / 2 + (w * 0.6 + 20)) / m.scale, m.centreY, m);
    }
    g.fromTo(parts.card, { left: `${place.left}%`, top: `${place.top}%`, xPercent: -50, yPercent: -50, scale: 0, opacity: 0 },
      { scale: 0.31, opacity: 1, duration: 0.9, ease: 'power3.out', delay: list.length * 0.12 + 0.22 });
  }
}

// ---------------------------------------------------------------- intro

function triggerIntro(p) {
  const msg = p && typeof p === 'object' ? p : {};
  const group = str(msg.group).toUpperCase();
  const side = SIDES.includes(msg.side) ? msg.side : 'home';
  const now = Date.now();
  if (!S.gate.accept(group, side, now)) return;
  S.guardUntil = now + REFRESH_GUARD_MS;
  setTimeout(() => runIntro(group, side, msg.design), 0);
}

function runIntro(groupIn, side, designIn) {
  const g = gsap();
  const layer = $('intro-layer');
  const box = $('intro-cards-container');
  if (!g || !layer || !box) return;
  let group = groupIn;
  S.side = side;
  S.design = group === 'STARTERS' || group === 'SUBS' ? 'STARTERS' : designClass(designIn || 'style-1');
  if (group === 'SUBS_ONLY') {
    if (S.matVisible) {
      swapToSubs();
      return;
    }
    group = 'SUBS';
    S.design = 'STARTERS';
  }
  if (group === 'STARTERS' || group === 'SUBS') {
    killIntroAnimations();
    S.run += 1;
    box.replaceChildren();
    fieldMode(false);
    showLayer();
    drawMat(group);
    return;
  }
  if (group === 'ALL_QUICK') {
    killIntroAnimations();
    S.run += 1;
    box.replaceChildren();
    showLayer();
    const design = S.design;
    const tl = g.timeline();
    S.mainTl = tl;
    tl.add(drawMat('STARTERS'), 0);
    fieldMode(true);
    tl.fromTo($('field-bg'), { opacity: 0 }, { opacity: 1, duration: 0.6 }, 0);
    tl.add(() => placeAll(side, design), 0.9);
    return;
  }
  showLayer();
  fieldMode(true, true);
  const targets = introTargets(storeOf(side), group);
  if (!targets.length) return;
  for (const t of targets) $(t.kind === 'manager' ? 'card-MGR' : `card-${t.posId}`)?.remove();
  S.cancel = false;
  if (S.mainTl) S.mainTl.kill();
  S.run += 1;
  const run = S.run;
  const design = S.design;
  const tl = g.timeline();
  S.mainTl = tl;
  const field = $('field-bg');
  if (!S.matVisible) {
    tl.add(drawMat('STARTERS'), 0);
    tl.fromTo(field, { opacity: 0 }, { opacity: 1, duration: 0.6 }, 0);
  } else {
    tl.to({}, { duration: 0.1 });
    tl.fromTo(field, { opacity: Number(getComputedStyle(field).opacity) || 0 }, { opacity: 1, duration: 0.6 });
  }
  tl.to({}, { duration: 0.6 });
  tl.add(() => { runSequence(targets, design, side, run); });
}

function clearIntro() {
  const g = gsap();
  killIntroAnimations();
  S.run += 1;
  const layer = $('intro-layer');
  const mat = $('lineup-mat');
  S.matVisible = false;
  if (!layer) return;
  g.killTweensOf(layer);
  g.to(layer, {
    opacity: 0,
    duration: 0.5,
    onComplete: () => {
      if (S.matVisible) return; // a new intro started meanwhile
      layer.style.display = 'none';
      layer.style.opacity = '1';
      $('intro-cards-container')?.replaceChildren();
      if (mat) {
        mat.style.display = 'none';
        mat.style.opacity = '0';
      }
    },
  });
}

// ---------------------------------------------------------------- one-shot

function setGoalStyle(node, line) {
  node.classList.remove('goal-hattrick', 'goal-brace', 'goal-normal');
  const st = goalStyle(line);
  if (st) {
    void node.offsetWidth; // restart the flip
    node.classList.add(`goal-${st}`);
  }
}

function miniCard(msg, p, side, img) {
  const frame = $('os-card-frame');
  frame.replaceChildren();
  const g = gsap();
  g.killTweensOf(frame);
  const target = { kind: 'player', role: str(p.pos), player: { name: str(p.name), number: str(p.num ?? p.number), img } };
  const parts = buildCard('os-card', designClass(msg.introTheme || 'style-1'), target, side);
  const { card, name, team, logo, shine, pos } = parts;
  shine.remove();
  pos.textContent = str(p.pos);
  card.classList.add('pc-static');
  card.style.setProperty('--intro-cyan', teamColour(side));
  const logoSrc = typeof msg.teamLogo === 'string' && msg.teamLogo ? msg.teamLogo : teamOf(side).logo;
  if (typeof logoSrc === 'string' && logoSrc.length > 10) logo.src = photoUrl(logoSrc);
  else logo.removeAttribute('src');
  frame.append(card);
  team.style.transform = 'none';
  const ts = teamNameSqueeze({ cardWidth: card.offsetWidth, logoWidth: logo.offsetWidth, width: team.scrollWidth, name: team.textContent });
  team.style.transform = ts < 1 ? `scaleX(${ts})` : '';
  name.style.transform = 'none';
  const ns = miniNameSqueeze({ plateWidth: parts.plate.offsetWidth, width: name.scrollWidth, name: name.textContent });
  name.style.transformOrigin = 'left center';
  name.style.transform = ns < 1 ? `skewX(-10deg) scaleX(${ns})` : '';
  if (typeof img === 'string' && img.length > 20) {
    const pic = parts.img;
    let failed = false;
    pic.onerror = () => {
      failed = true;
      frame.style.display = 'none';
    };
    const reveal = () => {
      if (failed || !frame.contains(card)) return;
      frame.style.display = 'block';
      g.fromTo(frame, { y: 18, opacity: 0 }, { y: 0, opacity: 1, duration: 0.55, ease: 'power3.inOut', delay: 0.25 });
    };
    (pic.decode ? pic.decode() : Promise.resolve()).then(reveal, () => {
      if (!failed) reveal();
    });
  } else {
    frame.style.display = 'none';
  }
}

function showOneShot(msg) {
  const g = gsap();
  const panel = $('oneshot-profile-panel');
  if (!panel) return;
  const p = msg.player && typeof msg.player === 'object' ? msg.player : {};
  const side = SIDES.includes(msg.side) ? msg.side : 'home';
  const os = S.os;
  os.player = p;
  os.side = side;
  os.seq = profileSequence(p);
  os.idx = 0;
  os.visible = true;
  os.swapping = false;
  const theme = typeof msg.theme === 'string' && /^[a-z0-9-]{1,24}$/i.test(msg.theme) ? msg.theme : 'default';
  const nameEl = $('os-name');
  for (const node of [panel, nameEl]) {
    for (const c of ['default', 'dynamic', 'broadcaster', 'glass']) node.classList.remove(c);
    if (node.dataset.theme) node.classList.remove(node.dataset.theme);
    node.dataset.theme = theme;
    node.classList.add(theme);
  }
  nameEl.style.color = '#fff';
  const colour = teamColour(side);
  panel.style.setProperty('--os-color', colour);
  const logoSrc = typeof msg.teamLogo === 'string' && msg.teamLogo ? msg.teamLogo : teamOf(side).logo;
  const img = oneShotImage(p, S.store[side]);

  const number = str(p.num ?? p.number);
  $('os-num').textContent = number ? `#${number}` : '';
  nameEl.textContent = str(p.name);
  $('os-pos').textContent = str(p.pos);
  $('os-age').textContent = str(p.age);
  const line = $('os-profile');
  line.textContent = os.seq[0] ?? '';
  setGoalStyle(line, line.textContent);
  $('os-profile-box').style.width = '';
  const bg = $('os-bg');
  const logoBox = $('os-logo-box');
  const logo = $('os-logo');
  if (os.swapTl) os.swapTl.kill();
  os.swapTl = null;
  g.killTweensOf([panel, line, logo, $('os-profile-box')]);
  const withLogo = typeof logoSrc === 'string' && logoSrc.length > 10;
  bg.classList.toggle('no-logo', !withLogo);
  if (withLogo) {
    logo.src = photoUrl(logoSrc);
    logoBox.style.display = '';
    g.fromTo(logo, { scale: 0 }, { scale: 1, duration: 0.5, ease: 'power2.out', delay: 0.2 });
  } else {
    logo.removeAttribute('src');
    logoBox.style.display = 'none';
  }
  panel.style.display = 'flex';
  miniCard(msg, p, side, img);
  // the name is squeezed into the room the box leaves it
  nameEl.style.transform = 'none';
  const room = Math.max(120, bg.clientWidth - (withLogo ? 160 : 0) - 60 - $('os-num').offsetWidth - $('os-age').offsetWidth - 32);
  const s = squeeze(nameEl.scrollWidth, room);
  nameEl.style.transform = s < 1 ? `scaleX(${s})` : '';
  g.fromTo(line, { opacity: 0 }, { opacity: 1, duration: 0.3, delay: 0.35 });
  g.fromTo(panel, { x: 50, opacity: 0 }, { x: 0, opacity: 1, duration: 0.5, ease: 'power2.out' });
}

function hideOneShot() {
  const g = gsap();
  const panel = $('oneshot-profile-panel');
  S.os.player = null;
  S.os.visible = false;
  S.os.swapping = false;
  if (!panel) return;
  g.killTweensOf(panel);
  g.to(panel, { opacity: 0, duration: 0.5, ease: 'power2.inOut', onComplete: () => { if (!S.os.visible) panel.style.display = 'none'; } });
}

function oneShot(msg) {
  if (!S.msgIds.accept(msg.msgId)) return;
  if (msg.action === 'hide') hideOneShot();
  else showOneShot(msg);
}

function profileSwap() {
  const os = S.os;
  if (!os.visible || !os.seq.length || os.swapping) return;
  const g = gsap();
  const line = $('os-profile');
  const box = $('os-profile-box');
  if (!line || !box) return;
  os.swapping = true;
  os.idx = (os.idx + 1) % os.seq.length;
  const next = os.seq[os.idx];
  // measure the new text at its natural width while the box keeps its own
  const width = box.offsetWidth;
  box.style.width = `${width}px`;
  const probe = line.cloneNode(false);
  probe.removeAttribute('id');
  probe.style.cssText = 'position:absolute;visibility:hidden;white-space:nowrap;animation:none';
  probe.textContent = next;
  setGoalStyle(probe, next);
  box.parentElement.append(probe);
  const natural = probe.offsetWidth;
  probe.remove();
  const tl = g.timeline({ onComplete: () => { os.swapping = false; }, onInterrupt: () => { os.swapping = false; } });
  os.swapTl = tl;
  tl.to(line, { rotationX: 90, opacity: 0, transformPerspective: 500, duration: 0.16, ease: 'power1.inOut' });
  tl.add(() => {
    line.textContent = next;
    setGoalStyle(line, next);
  });
  tl.to(box, { width: natural, duration: 0.32, ease: 'power2.inOut' });
  tl.fromTo(line, { rotationX: -90, opacity: 0 }, { rotationX: 0, opacity: 1, transformPerspective: 500, duration: 0.18, ease: 'power1.inOut', delay: 0.05 });
}

// ---------------------------------------------------------------- intake

function onControl(type, p) {
  if (!gsap()) return;
  if (type === 'trigger_intro') triggerIntro(p);
  else if (type === 'clear_intro') clearIntro();
  else if (type === 'oneShotProfileSwap') profileSwap();
}

function onScore(msg) {
  if (!gsap()) return;
  switch (msg.type) {
    case 'formation_sync': {
      const data = msg.payload && typeof msg.payload === 'object' ? msg.payload : null;
      if (data) takeFormation(data.side ? data : { ...data, side: msg.side });
      break;
    }
    case 'sync_full_roster': takeRoster(msg); break;
    case 'trigger_oneshot': oneShot(msg); break;
    case 'oneShotProfileSwap': profileSwap(); break;
    default: break;
  }
}

function setUp() {
  drawPitch($('field-bg'));
  $('field-bg')?.classList.add('full');
  readStores();
  hooks.control = onControl;
  hooks.score = onScore;
}

window.__footballIntro = { state: S, photoUrl };

setUp();
