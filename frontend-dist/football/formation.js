// Formation utility page: one side's formation on the pitch drawing. The
// squad comes from the football controller ("request_sync" at start, then
// every lineup change); the operator drags players onto the markers, moves
// markers, swaps players, attaches photos and the head coach, picks the
// card design and starts the intros. The layout leaves as a formation
// packet on the score channel, 400 ms after the last change.
//
// Photos travel as data URLs (or /media addresses of an allow-listed
// folder), never as file:// addresses, so that browser receivers on other
// machines can show them. All outside text goes in as text.

import { hasShell, invoke, dialog, serverPort } from '../shared/api.js';
import { openChannel, GLOBAL_CONTROL } from '../shared/channels.js';
import { drawPitch } from './pitch.js';
import * as F from './formation-rules.js';

const $ = (id) => document.getElementById(id);

const page = {
  sides: { home: F.newSide(), away: F.newSide() },
  current: 'home',
  send: { imagesChanged: false },
  sendTimer: null,
  lit: null,
  loading: { active: true, total: 0, loaded: 0, safety: null, giveUp: null },
  drag: null, // a marker being moved
  cardDrag: false, // a squad card being dragged
  photoQueue: [],
  photoPump: false,
};

const side = () => page.sides[page.current];

const channels = {
  score: openChannel('score_channel_34', { send: { browsers: true }, onMessage: onScore }),
  global: openChannel(GLOBAL_CONTROL, { send: { browsers: true }, onMessage: onGlobal }),
};

const postScore = (m) => channels.score.post(m);
const postGlobal = (type, payload) => channels.global.post({ type, payload });

// ---------------------------------------------------------------- head coaches

function readCoaches() {
  let raw = null;
  try {
    raw = localStorage.getItem(F.HEAD_COACH_KEY);
  } catch {
    raw = null;
  }
  const coaches = F.readHeadCoaches(raw);
  for (const s of F.SIDES) if (coaches[s]) page.sides[s].manager = coaches[s];
}

function storeCoaches() {
  try {
    localStorage.setItem(F.HEAD_COACH_KEY, F.writeHeadCoaches(page.sides));
  } catch {
    // a full or missing local storage only loses the head coaches
  }
}

// ---------------------------------------------------------------- loading overlay

function setIntroEnabled(on) {
  for (const id of ['btn-intro', 'btn-all', 'btn-sub', 'btn-clear']) $(id).disabled = !on;
}

function drawLoading() {
  const n = F.loadingPercent(page.loading.loaded, page.loading.total);
  $('loading-text').textContent = `LOADING ${n}%`;
  $('loading-bar').style.width = `${n}%`;
  if (n >= 100) endLoading();
}

function startLoading(total) {
  const L = page.loading;
  L.active = true;
  L.total = total;
  L.loaded = 0;
  const o = $('loading-overlay');
  o.classList.remove('fade', 'gone');
  setIntroEnabled(false);
  clearTimeout(L.safety);
  L.safety = setTimeout(endLoading, F.LOADING_SAFETY_MS);
  drawLoading();
}

function photoSettled() {
  if (!page.loading.active) return;
  page.loading.loaded += 1;
  drawLoading();
}

function endLoading() {
  const L = page.loading;
  if (!L.active) return;
  L.active = false;
  clearTimeout(L.safety);
  clearTimeout(L.giveUp);
  const o = $('loading-overlay');
  o.classList.add('fade');
  setTimeout(() => { if (!page.loading.active) o.classList.add('gone'); }, 500);
  setIntroEnabled(true);
}

// Photos are attached four per animation frame; each batch waits until its
// pictures have loaded or failed.
function queuePhoto(img, src, counted) {
  page.photoQueue.push({ img, src, counted });
  if (!page.photoPump) {
    page.photoPump = true;
    requestAnimationFrame(pumpPhotos);
  }
}

function pumpPhotos() {
  const batch = page.photoQueue.splice(0, F.PHOTO_BATCH);
  if (!batch.length) {
    page.photoPump = false;
    return;
  }
  Promise.all(batch.map(({ img, src, counted }) => new Promise((resolve) => {
    const settle = () => {
      img.onload = null;
      img.onerror = null;
      if (counted) photoSettled();
      resolve();
    };
    if (!src) {
      img.removeAttribute('src');
      settle();
      return;
    }
    if (img.getAttribute('src') === src && img.complete) {
      settle();
      return;
    }
    img.onload = settle;
    img.onerror = () => {
      img.removeAttribute('src');
      settle();
    };
    img.src = photoSrc(src);
  }))).then(() => requestAnimationFrame(pumpPhotos));
}

// The page itself loads a /media address from the local server.
function photoSrc(src) {
  if (src.startsWith('/media?')) return `http://${/^https?:$/.test(location.protocol) ? location.hostname : '127.0.0.1'}:${serverPort()}${src}`;
  return src;
}

// ---------------------------------------------------------------- drawing

function squadCard(entry) {
  const s = side();
  const card = document.createElement('div');
  card.className = `squad-card${entry.assignedTo != null ? ' assigned' : ''}`;
  card.draggable = true;
  card.dataset.id = String(entry.id);
  const label = document.createElement('span');
  label.className = 'sq-label';
  label.textContent = F.squadLabel(s, entry);
  const num = document.createElement('input');
  num.className = 'sq-num';
  num.placeholder = '#';
  num.value = entry.number;
  num.addEventListener('input', () => {
    entry.number = num.value;
    drawMarkers();
    scheduleSend();
  });
  const name = document.createElement('input');
  name.className = 'sq-name';
  name.placeholder = F.squadPlaceholder(entry.id);
  name.value = entry.name;
  name.addEventListener('input', () => {
    entry.name = name.value;
    drawMarkers();
    scheduleSend();
  });
  const box = document.createElement('label');
  box.className = 'sq-img';
  const img = document.createElement('img');
  img.alt = '';
  const txt = document.createElement('span');
  txt.textContent = 'IMG';
  const file = document.createElement('input');
  file.type = 'file';
  file.accept = 'image/*';
  file.hidden = true;
  file.addEventListener('change', async () => {
    const f = file.files && file.files[0];
    file.value = '';
    if (!f) return;
    entry.img = await photoOf(f, { allowAddress: true });
    page.send.imagesChanged = true;
    queuePhoto(img, entry.img, false);
    drawMarkers();
    scheduleSend();
  });
  box.append(img, txt, file);
  card.append(label, num, name, box);
  for (const input of [num, name]) input.addEventListener('mousedown', (e) => e.stopPropagation());
  card.addEventListener('dragstart', (e) => {
    page.cardDrag = true;
    e.dataTransfer.setData('text/plain', String(entry.id));
    e.dataTransfer.effectAllowed = 'move';
  });
  card.addEventListener('dragend', () => {
    page.cardDrag = false;
    scheduleSend();
  });
  return { card, img, src: entry.img };
}

function drawSquad(counted = false) {
  const list = $('squad-list');
  const built = side().roster.map(squadCard);
  list.replaceChildren(...built.map((b) => b.card));
  for (const b of built) queuePhoto(b.img, b.src, counted && !!b.src);
}

function marker(m) {
  const s = side();
  const p = F.occupantOf(s, m.posId);
  const el = document.createElement('div');
  el.className = `marker ${$('style-select').value ? F.markerDesign($('style-select').value) : 'style-1'}${p ? ' has-player' : ''}`;
  el.dataset.posId = String(m.posId);
  el.style.left = `${m.left}%`;
  el.style.top = `${m.top}%`;
  const photo = document.createElement('img');
  photo.className = 'mk-photo';
  photo.alt = '';
  const ghost = document.createElement('div');
  ghost.className = 'mk-ghost';
  ghost.textContent = p ? p.number : '';
  const band = document.createElement('div');
  band.className = 'mk-band';
  const role = document.createElement('div');
  role.className = 'mk-role';
  role.textContent = m.role;
  const num = document.createElement('div');
  num.className = 'mk-num';
  num.textContent = p ? p.number : '';
  const name = document.createElement('div');
  name.className = 'mk-name';
  name.textContent = p ? p.name : '';
  band.append(role, num, name);
  el.append(photo, ghost, band);
  el.addEventListener('dragover', (e) => {
    if (!page.cardDrag) return;
    e.preventDefault();
    el.classList.add('drop-target');
  });
  el.addEventListener('dragleave', () => el.classList.remove('drop-target'));
  el.addEventListener('drop', (e) => {
    e.preventDefault();
    el.classList.remove('drop-target');
    const id = Number(e.dataTransfer.getData('text/plain'));
    if (F.assignToMarker(side(), id, m.posId)) {
      drawSquad();
      drawMarkers();
    }
  });
  el.addEventListener('pointerdown', (e) => startMarkerDrag(e, el, m));
  return { el, photo, src: p ? p.img : '' };
}

function drawMarkers(counted = false) {
  const pitch = $('pitch');
  pitch.querySelectorAll('.marker').forEach((n) => n.remove());
  const built = side().markers.map(marker);
  pitch.append(...built.map((b) => b.el));
  for (const b of built) queuePhoto(b.photo, b.src, counted && !!b.src);
}

function applyDesign() {
  const d = F.markerDesign($('style-select').value);
  $('pitch').querySelectorAll('.marker').forEach((n) => {
    for (const [id] of F.DESIGNS) n.classList.remove(id);
    n.classList.add(d);
  });
}

function drawCoach() {
  const s = side();
  const zone = $('hc-zone');
  zone.classList.toggle('home', page.current === 'home');
  zone.classList.toggle('away', page.current === 'away');
  const img = s.manager?.img || '';
  const zoneImg = $('hc-zone-img');
  const preview = $('hc-img-preview');
  if (img) {
    zoneImg.src = photoSrc(img);
    preview.src = photoSrc(img);
  } else {
    zoneImg.removeAttribute('src');
    preview.removeAttribute('src');
  }
  zone.classList.toggle('has-photo', !!img);
  $('hc-zone-name').textContent = $('hc-name').value;
}

// ---------------------------------------------------------------- marker moves

function startMarkerDrag(e, el, m) {
  if (e.button !== 0 || page.cardDrag) return;
  e.preventDefault();
  const pitch = $('pitch');
  const box = pitch.getBoundingClientRect();
  // measured once per drag: the pitch and the other markers' centres
  const centres = Array.from(pitch.querySelectorAll('.marker'))
    .filter((n) => n !== el)
    .map((n) => {
      const r = n.getBoundingClientRect();
      return { posId: Number(n.dataset.posId), x: r.left + r.width / 2, y: r.top + r.height / 2, el: n };
    });
  page.drag = { el, posId: m.posId, box, centres, start: { top: m.top, left: m.left }, point: { top: m.top, left: m.left }, pointer: { x: e.clientX, y: e.clientY }, moved: false };
  el.classList.add('dragging');
  el.setPointerCapture?.(e.pointerId);
  el.addEventListener('pointermove', moveMarker);
  el.addEventListener('pointerup', endMarkerDrag);
  el.addEventListener('pointercancel', endMarkerDrag);
}

function moveMarker(e) {
  const d = page.drag;
  if (!d) return;
  d.moved = true;
  d.pointer = { x: e.clientX, y: e.clientY };
  d.point = F.pointFromPointer(e.clientX, e.clientY, d.box);
  d.el.style.left = `${d.point.left}%`;
  d.el.style.top = `${d.point.top}%`;
  const near = F.swapTarget(d.pointer, d.centres);
  for (const c of d.centres) c.el.classList.toggle('swap-target', c.posId === near);
}

function endMarkerDrag(e) {
  const d = page.drag;
  if (!d) return;
  page.drag = null;
  d.el.releasePointerCapture?.(e.pointerId);
  d.el.removeEventListener('pointermove', moveMarker);
  d.el.removeEventListener('pointerup', endMarkerDrag);
  d.el.removeEventListener('pointercancel', endMarkerDrag);
  d.el.classList.remove('dragging');
  for (const c of d.centres) c.el.classList.remove('swap-target');
  if (!d.moved) return;
  const r = F.releaseMarker(side(), d.posId, d);
  if (r.kind === 'swap') drawSquad();
  drawMarkers();
  scheduleSend();
}

// ---------------------------------------------------------------- formation and side

function fillSelectors() {
  const fs = $('formation-select');
  for (const id of Object.keys(F.PRESETS)) fs.append(new Option(F.formationLabel(id), id));
  fs.value = F.DEFAULT_FORMATION;
  const ss = $('style-select');
  for (const [id, label] of F.DESIGNS) ss.append(new Option(label, id));
  ss.value = 'style-1';
}

// Rebuilds the shown side's markers from the selector's formation; posts
// the id unless it came from the controller.
function changeFormation({ tell = true } = {}) {
  const id = $('formation-select').value;
  const s = side();
  if (tell) postScore({ type: 'update_formation_type', side: page.current, formation: id });
  F.rebuildMarkers(s, id);
  drawSquad();
  drawMarkers();
  applyDesign();
  scheduleSend();
}

function showSide(name) {
  if (!F.SIDES.includes(name)) return;
  page.current = name;
  $('btn-side-home').classList.toggle('on', name === 'home');
  $('btn-side-away').classList.toggle('on', name === 'away');
  $('formation-select').value = side().formation;
  // each side keeps its own head coach's name
  $('hc-name').value = side().manager?.name ?? '';
  changeFormation();
  drawCoach();
}

async function resetPositions() {
  const d = dialog();
  const ok = d ? await d.confirm('Reset marker positions to default?', { title: 'Confirm' }).catch(() => false) : window.confirm('Reset marker positions to default?');
  if (ok) changeFormation();
}

// ---------------------------------------------------------------- photos

function readAsDataUrl(file) {
  return new Promise((resolve) => {
    const r = new FileReader();
    r.onload = () => resolve(typeof r.result === 'string' ? r.result : '');
    r.onerror = () => resolve('');
    r.readAsDataURL(file);
  });
}

// A picture reduced to 900 x 900 at most (never enlarged), as WebP at 0.95
// (JPEG where the engine writes no WebP). A file that fails to read gives
// the empty text.
async function reducedDataUrl(file) {
  const raw = await readAsDataUrl(file);
  if (!raw || !/^data:image\//.test(raw)) return '';
  try {
    const img = new Image();
    img.src = raw;
    await img.decode();
    const size = F.fitInto(img.naturalWidth, img.naturalHeight);
    if (!size.width) return '';
    const canvas = document.createElement('canvas');
    canvas.width = size.width;
    canvas.height = size.height;
    const ctx = canvas.getContext('2d');
    ctx.imageSmoothingEnabled = true;
    ctx.imageSmoothingQuality = 'high';
    ctx.drawImage(img, 0, 0, size.width, size.height);
    let out = canvas.toDataURL('image/webp', 0.95);
    if (!out.startsWith('data:image/webp')) out = canvas.toDataURL('image/jpeg', 0.95);
    return out;
  } catch {
    return '';
  }
}

// A player's photo: an allow-listed /media address when the platform tells
// the file's path, else a reduced data URL.
async function photoOf(file, { allowAddress }) {
  const path = typeof file.path === 'string' ? file.path : '';
  const address = allowAddress ? F.mediaAddress(path) : null;
  if (address && hasShell()) {
    try {
      await invoke('register_media_paths', { paths: [path] });
      return address;
    } catch {
      // not registered: fall back to the picture itself
    }
  }
  return reducedDataUrl(file);
}

async function coachPhoto(file) {
  const s = side();
  const img = await reducedDataUrl(file);
  s.manager = s.manager ?? { name: $('hc-name').value, img: '' };
  s.manager.img = img;
  page.send.imagesChanged = true;
  drawCoach();
  storeCoaches();
  scheduleSend();
}

async function importFolder(files) {
  const s = side();
  const { hc, byNumber } = F.groupFolder(files);
  let set = 0;
  if (hc) {
    const img = await reducedDataUrl(hc);
    if (img) {
      s.manager = s.manager ?? { name: $('hc-name').value, img: '' };
      s.manager.img = img;
      set += 1;
    }
  }
  for (const { entry, file } of F.matchFolder(s, byNumber)) {
    const img = await photoOf(file, { allowAddress: true });
    if (img) {
      entry.img = img;
      set += 1;
    }
  }
  if (!set) {
    const d = dialog();
    if (d) await d.message('No matching player numbers found in folder.').catch(() => {});
    else window.alert('No matching player numbers found in folder.');
    return;
  }
  page.send.imagesChanged = true;
  drawSquad();
  drawMarkers();
  drawCoach();
  scheduleSend();
  storeCoaches();
}

// ---------------------------------------------------------------- sending

function coachArgs() {
  const s = side();
  return { managerName: $('hc-name').value, managerPreview: s.manager?.img || '' };
}

function scheduleSend() {
  clearTimeout(page.sendTimer);
  page.sendTimer = setTimeout(sendNow, F.SEND_DELAY_MS);
}

function sendNow() {
  page.sendTimer = null;
  const payload = F.formationPacket(page.current, side(), coachArgs(), page.send);
  postScore({ type: 'update_formation', payload });
  postScore({ type: 'formation_sync', payload, side: page.current });
  storeCoaches();
}

const INTRO_BUTTONS = { 'btn-intro': F.INTRO_GROUPS.intro, 'btn-all': F.INTRO_GROUPS.all, 'btn-sub': F.INTRO_GROUPS.sub };

function light(id) {
  page.lit = id;
  for (const b of Object.keys(INTRO_BUTTONS)) $(b).classList.toggle('lit', b === id);
}

function introPress(id) {
  if (page.lit === id) {
    clearPress();
    return;
  }
  light(id);
  const sideName = page.current;
  const payload = F.introPacket(sideName, side(), coachArgs());
  postScore({ type: 'formation_sync', payload, side: sideName });
  const design = F.markerDesign($('style-select').value);
  setTimeout(() => postGlobal('trigger_intro', { side: sideName, group: INTRO_BUTTONS[id], design }), F.TRIGGER_AFTER_SYNC_MS);
}

function clearPress() {
  light(null);
  postGlobal('clear_intro', {});
}

// ---------------------------------------------------------------- messages

function onScore(m) {
  if (!m || typeof m !== 'object') return;
  if (m.type === 'sync_full_roster' && F.SIDES.includes(m.side)) {
    const s = page.sides[m.side];
    F.applyRoster(s, m);
    if (m.side !== page.current) return;
    if (s.manager) $('hc-name').value = s.manager.name ?? '';
    drawCoach();
    startLoading(s.roster.filter((e) => e.img).length);
    drawSquad(true);
    drawMarkers();
    // the layout the controller and the receivers hold carries the squad's
    // names: it follows the controller's new rows
    scheduleSend();
  } else if (m.type === 'update_formation_type' && F.SIDES.includes(m.side) && F.PRESETS[m.formation]) {
    page.sides[m.side].formation = m.formation;
    if (m.side !== page.current) {
      F.rebuildMarkers(page.sides[m.side], m.formation);
      return;
    }
    $('formation-select').value = m.formation;
    changeFormation({ tell: false });
  }
}

function onGlobal(m) {
  if (!m || typeof m !== 'object') return;
  if (m.type === 'trigger_intro' || m.type === 'clear_intro') light(null);
}

// ---------------------------------------------------------------- start

function wire() {
  $('btn-side-home').addEventListener('click', () => showSide('home'));
  $('btn-side-away').addEventListener('click', () => showSide('away'));
  $('formation-select').addEventListener('change', () => changeFormation());
  $('style-select').addEventListener('change', applyDesign);
  for (const id of Object.keys(INTRO_BUTTONS)) $(id).addEventListener('click', () => introPress(id));
  $('btn-clear').addEventListener('click', clearPress);
  $('btn-reset-pos').addEventListener('click', resetPositions);
  $('folder-input').addEventListener('change', async (e) => {
    const files = Array.from(e.target.files || []);
    e.target.value = '';
    if (files.length) await importFolder(files);
  });
  $('hc-img-input').addEventListener('change', async (e) => {
    const f = e.target.files && e.target.files[0];
    e.target.value = '';
    if (f) await coachPhoto(f);
  });
  $('hc-name').addEventListener('input', () => {
    const s = side();
    s.manager = s.manager ?? { name: '', img: '' };
    s.manager.name = $('hc-name').value;
    $('hc-zone-name').textContent = $('hc-name').value;
    scheduleSend();
  });
}

function start() {
  drawPitch($('pitch'));
  fillSelectors();
  wire();
  // the overlay shows "LOADING 0%" until the squad's photos have loaded, or
  // 2 s after asking for the squad, or 8 s at most
  page.loading.safety = setTimeout(endLoading, F.LOADING_SAFETY_MS);
  readCoaches();
  $('hc-name').value = side().manager?.name ?? '';
  F.rebuildMarkers(side(), $('formation-select').value);
  drawSquad();
  drawMarkers();
  drawCoach();
  setTimeout(() => {
    postScore({ type: 'request_sync' });
    page.loading.giveUp = setTimeout(endLoading, F.LOADING_GIVE_UP_MS);
  }, F.SYNC_REQUEST_DELAY_MS);
  document.documentElement.dataset.formationReady = '1';
}

window.__formationUtility = { page, sendNow, scheduleSend };

start();
