// Intro controller: loads players' photos and clips from a folder per side,
// keeps the card design, and plays or hides the intro card on the receivers.
// Teams, lineups and photos come from the baseball controller over
// "intro_data_channel"; picked files are announced back to it.

import * as api from '../shared/api.js';
import { openChannel } from '../shared/channels.js';
import * as I from './intro-rules.js';

const $ = (id) => document.getElementById(id);
const SIDES = ['vis', 'home'];

const page = {
  teams: { vis: null, home: null },
  lineups: { vis: [], home: [] },
  files: { vis: {}, home: {} }, // number -> { file?, still?, record? }
  dataUrls: { vis: {}, home: {} },
  current: null,
  design: 'style-1',
  redrawTimer: null,
};

const sendDoors = { event: true, browsers: true };
const intro = openChannel('intro_data_channel', { send: sendDoors, onMessage: onIntroData });
const score = openChannel('score_channel_34', { send: sendDoors });
openChannel('baseball_pro_channel', { send: sendDoors });

const str = (v) => (v === null || v === undefined ? '' : String(v));
// the local server on the loopback address, at the port the shell reports
const mediaAddress = (path) => (path ? `http://127.0.0.1:${api.serverPort()}/media?path=${encodeURIComponent(path)}` : '');

// A JPEG data URL of a photo: at most 1600 x 2240, never enlarged.
export function photoDataUrl(blob) {
  return new Promise((resolve) => {
    const url = URL.createObjectURL(blob);
    const img = new Image();
    img.onload = () => {
      try {
        const scale = Math.min(1, 1600 / img.naturalWidth, 2240 / img.naturalHeight);
        const w = Math.max(1, Math.round(img.naturalWidth * scale));
        const h = Math.max(1, Math.round(img.naturalHeight * scale));
        const c = document.createElement('canvas');
        c.width = w;
        c.height = h;
        const ctx = c.getContext('2d');
        ctx.imageSmoothingEnabled = true;
        ctx.imageSmoothingQuality = 'high';
        ctx.drawImage(img, 0, 0, w, h);
        resolve(c.toDataURL('image/jpeg', 0.95));
      } catch (e) {
        console.warn('[Intro] photo could not be read:', blob.name, e);
        resolve('');
      } finally {
        URL.revokeObjectURL(url);
      }
    };
    img.onerror = () => {
      URL.revokeObjectURL(url);
      console.warn('[Intro] photo could not be decoded:', blob.name);
      resolve('');
    };
    img.src = url;
  });
}

const filePath = (f) => (f && typeof f.path === 'string' ? f.path : '');

function record(f) {
  const path = filePath(f);
  return { path, url: mediaAddress(path), type: str(f.type), name: str(f.name) };
}

// ------------------------------------------------------------ messages

function onIntroData(m) {
  if (!m || typeof m !== 'object') return;
  switch (m.type) {
    case 'syncData': {
      for (const side of SIDES) {
        page.teams[side] = m[`${side}Team`] || page.teams[side];
        const l = m[`${side}Lineup`];
        if (Array.isArray(l)) page.lineups[side] = l;
        const media = m.mediaFiles && m.mediaFiles[side];
        if (media && typeof media === 'object') {
          page.files[side] = {};
          for (const [num, rec] of Object.entries(media)) page.files[side][num] = { record: rec };
          setStatus(side);
        }
      }
      $('tab-vis').textContent = str(page.teams.vis?.name) || 'VISITOR';
      $('tab-home').textContent = str(page.teams.home?.name) || 'HOME';
      scheduleRedraw(150);
      break;
    }
    case 'pushDataUrl':
      if (SIDES.includes(m.side) && typeof m.num === 'string' && typeof m.dataUrl === 'string') {
        page.dataUrls[m.side][m.num] = m.dataUrl;
        scheduleRedraw(300);
      }
      break;
    case 'requestDataUrl':
      answerDataUrl(m.side, str(m.num).toUpperCase());
      break;
    default:
      break;
  }
}

async function answerDataUrl(side, num) {
  if (!SIDES.includes(side)) return;
  let d = page.dataUrls[side][num];
  if (!d) {
    const entry = page.files[side][num];
    const f = entry && entry.file;
    if (!f || I.isVideoFile(f)) return;
    d = await photoDataUrl(f);
    if (!d) return;
    page.dataUrls[side][num] = d;
  }
  intro.post({ type: 'storeMediaDataUrl', side, num, dataUrl: d });
}

// ------------------------------------------------------------ folders

function setStatus(side) {
  const n = Object.keys(page.files[side]).length;
  const s = $(`status-${side}`);
  s.textContent = n ? `${n} files ready.` : 'No media loaded.';
  s.classList.toggle('ready', n > 0);
}

async function pickFolder(side, fileList) {
  const picked = I.pickFolderMedia([...fileList]);
  page.files[side] = {};
  page.dataUrls[side] = {};
  const files = {};
  const paths = [];
  for (const [num, { file, still }] of Object.entries(picked)) {
    page.files[side][num] = { file, still };
    files[num] = record(file);
    if (filePath(file)) paths.push(filePath(file));
    if (still && filePath(still)) paths.push(filePath(still));
  }
  // receivers load the picked files through the local server's allow-list
  if (paths.length && api.hasShell()) {
    try {
      await api.invoke('register_media_paths', { paths });
    } catch (e) {
      console.warn('[Intro] media folder not registered:', e);
    }
  }
  setStatus(side);
  intro.post({ type: 'storeMedia', side, files });
  redraw();
  setTimeout(() => makeDataUrls(side), 500);
}

async function makeDataUrls(side) {
  for (const [num, entry] of Object.entries(page.files[side])) {
    const src = entry.file && !I.isVideoFile(entry.file) ? entry.file : entry.still;
    if (!src || page.dataUrls[side][num]) continue;
    const d = await photoDataUrl(src);
    if (page.files[side][num] !== entry) return; // the folder changed meanwhile
    if (d) {
      page.dataUrls[side][num] = d;
      if (src === entry.file) intro.post({ type: 'storeMediaDataUrl', side, num, dataUrl: d });
      redraw();
    }
    await new Promise((r) => setTimeout(r, 100));
  }
}

function resetSide(side) {
  page.files[side] = {};
  page.dataUrls[side] = {};
  $(`folder-${side}`).value = '';
  setStatus(side);
  intro.post({ type: 'storeMedia', side, files: {} });
  intro.post({ type: 'resetMediaDataUrls', side });
  redraw();
}

// ------------------------------------------------------------ lists

function rowsOf(side) {
  const lineup = page.lineups[side] || [];
  const coach = lineup.find((e) => e && e.order === 'hc' && str(e.name));
  const starters = lineup.filter((e) => e && (e.order === 'P' || (Number(e.order) >= 1 && Number(e.order) <= 10)) && str(e.name));
  return [...(coach ? [coach] : []), ...starters];
}

const keyOf = (side, order) => `${side}:${order}`;
const numKey = (entry) => str(entry.num).toUpperCase();

function mediaEntry(side, entry) {
  return page.files[side][numKey(entry)] || null;
}

function scheduleRedraw(ms) {
  clearTimeout(page.redrawTimer);
  page.redrawTimer = setTimeout(redraw, ms);
}

function redraw() {
  for (const side of SIDES) {
    const list = $(`list-${side}`);
    list.replaceChildren();
    $(`bar-${side}`).style.background = str(page.teams[side]?.color) || '#333';
    const rows = rowsOf(side);
    if (!rows.length) {
      const e = document.createElement('div');
      e.className = 'empty';
      e.textContent = 'No Lineup Data';
      list.append(e);
    }
    for (const entry of rows) {
      const r = document.createElement('div');
      r.className = 'row';
      const order = entry.order === 'hc' ? 'HC' : (String(entry.order) === '10' || entry.order === 'P' ? 'P' : String(entry.order));
      const cell = (t) => {
        const c = document.createElement('div');
        c.textContent = t;
        return c;
      };
      const thumbBox = document.createElement('div');
      const num = numKey(entry);
      const d = page.dataUrls[side][num];
      const m = mediaEntry(side, entry);
      let thumb;
      if (d) {
        thumb = document.createElement('img');
        thumb.src = d;
      } else if (m && m.file) {
        if (I.isVideoFile(m.file)) {
          thumb = document.createElement('video');
          thumb.muted = true;
          thumb.src = `${URL.createObjectURL(m.file)}#t=0.1`;
        } else {
          thumb = document.createElement('img');
          thumb.src = URL.createObjectURL(m.file);
        }
      } else {
        thumb = document.createElement('div');
      }
      thumb.className = 'thumb';
      thumbBox.append(thumb);
      const play = document.createElement('button');
      play.className = 'play';
      play.textContent = 'PLAY';
      play.dataset.order = String(entry.order);
      play.classList.toggle('has-media', !!(d || m));
      play.classList.toggle('on', page.current === keyOf(side, entry.order));
      play.addEventListener('click', () => playIntro(side, entry.order));
      r.append(cell(order), cell(str(entry.pos)), thumbBox, cell(`${str(entry.name)} #${str(entry.num)}`), play);
      list.append(r);
    }
    const hide = document.createElement('button');
    hide.className = 'hide-card';
    hide.textContent = '✖ HIDE CARD';
    hide.addEventListener('click', hideCard);
    list.append(hide);
  }
}

// ------------------------------------------------------------ play / hide

async function mediaFor(side, entry) {
  const num = numKey(entry);
  const m = mediaEntry(side, entry);
  let dataUrl = page.dataUrls[side][num] || '';
  if (!dataUrl && m && m.file && !I.isVideoFile(m.file)) {
    dataUrl = await photoDataUrl(m.file);
    if (dataUrl) {
      page.dataUrls[side][num] = dataUrl;
      intro.post({ type: 'storeMediaDataUrl', side, num, dataUrl });
    }
  }
  if (!m && !dataUrl) return null;
  const rec = m ? (m.file ? record(m.file) : { ...m.record }) : {};
  const clip = m && m.file && I.isVideoFile(m.file);
  let fallback = '';
  if (clip && m.still) {
    fallback = page.dataUrls[side][`${num}:still`] || await photoDataUrl(m.still);
    if (fallback) page.dataUrls[side][`${num}:still`] = fallback;
  }
  // a clip the receivers cannot reach (no path on this platform) gives way to its still
  if (clip && !rec.url && fallback) return { dataUrl: fallback, url: '', path: '', type: 'image/jpeg', name: str(m.still.name) };
  return {
    dataUrl: clip ? '' : dataUrl, url: rec.url || str(m?.record?.url), path: str(rec.path), type: str(rec.type), name: str(rec.name),
    ...(fallback ? { fallbackDataUrl: fallback } : {}),
  };
}

async function playIntro(side, order) {
  const key = keyOf(side, order);
  if (page.current === key) {
    hideCard();
    return;
  }
  const entry = (page.lineups[side] || []).find((e) => e && String(e.order) === String(order));
  if (!entry) {
    window.alert('Player data not found.');
    return;
  }
  page.current = key;
  redraw();
  const media = await mediaFor(side, entry);
  score.post({ type: 'triggerIntro', side, player: entry, team: page.teams[side] || {}, media, design: page.design });
}

function hideCard() {
  page.current = null;
  score.post({ type: 'hideIntro' });
  redraw();
}

// ------------------------------------------------------------ start

function showTab(side) {
  for (const s of SIDES) {
    $(`tab-${s}`).classList.toggle('active', s === side);
    $(`side-${s}`).classList.toggle('active', s === side);
  }
}

function start() {
  const sel = $('design');
  for (const [value, label] of I.DESIGNS) {
    const o = document.createElement('option');
    o.value = value;
    o.textContent = label;
    sel.append(o);
  }
  page.design = I.designOf(localStorage.getItem('introDesign'));
  sel.value = page.design;
  sel.addEventListener('change', () => {
    page.design = I.designOf(sel.value);
    localStorage.setItem('introDesign', page.design);
    intro.post({ type: 'storeDesign', design: page.design });
  });
  intro.post({ type: 'storeDesign', design: page.design });
  for (const side of SIDES) {
    $(`tab-${side}`).addEventListener('click', () => showTab(side));
    $(`folder-${side}`).addEventListener('change', (e) => pickFolder(side, e.target.files || []));
    $(`reset-${side}`).addEventListener('click', () => resetSide(side));
  }
  showTab(new URLSearchParams(location.search).get('tab') === 'home' ? 'home' : 'vis');
  document.addEventListener('keydown', (e) => {
    if ((e.metaKey || e.ctrlKey) && e.code === 'KeyW') {
      e.preventDefault();
      window.close();
    }
  });
  redraw();
  intro.post({ type: 'requestSync' });
  document.documentElement.dataset.introReady = '1';
}

window.__introController = { page, pickFolder, playIntro };

start();
