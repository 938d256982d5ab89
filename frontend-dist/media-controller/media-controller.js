// Media controller page: 60 image slots and 40 video slots (5 pages each),
// put on air in every receiver through "overlay_channel_8" and
// "video_channel_1"; one video at a time with one queued "next" clip started
// just before the playing one ends; transparent and MTS conversions; a
// position editor per slot and output. Slots are kept under state key "media".
// The rules live in controller-model.js and media-rules.js.
import { hasShell, invoke, listen, convertFileSrc } from '../shared/api.js';
import { openChannel } from '../shared/channels.js';
import { startKeyActions } from '../shared/shortcut-actor.js';
import { followHighlights } from '../shared/highlight-ring.js';
import { IMAGE_SLOTS, IMAGE_PAGE_SIZE, VIDEO_SLOTS, VIDEO_PAGE_SIZE, PAGE_COUNT, activePath, previewPath, mediaUrl, effectiveVolume } from './media-rules.js';
import * as M from './controller-model.js';

const OVERLAY = 'overlay_channel_8';
const VIDEO = 'video_channel_1';
const WINDOW_MGR = 'window_mgr_channel';
const SAVE_SOON_MS = 800;
const SAVE_LAYOUT_MS = 400;
const NOTICE_MS = 6000;

const $ = (id) => document.getElementById(id);
const t = (key) => (typeof window.__t === 'function' ? window.__t(key) : { 'alpha-converting': '⟳ Converting...', 'alpha-ready': 'α Ready' }[key] ?? key);

const page = {
  images: Array.from({ length: IMAGE_SLOTS }, (_, i) => M.defaultImage(i)),
  videos: Array.from({ length: VIDEO_SLOTS }, (_, i) => M.defaultVideo(i)),
  textSlots: M.defaultTextSlots(),
  pb: M.createPlayback(),
  master: 1,
  ciPage: 0,
  cvPage: 0,
  saveTimer: null,
  noticeTimer: null,
  me: { born: Date.now(), id: Math.random().toString(36).slice(2) },
  closing: false,
  editor: null,
  channels: {},
};

// ---------------------------------------------------------------- channels

// A post reaches the other windows on the page channel, the receiver windows
// as the shell event of the channel's name (its JSON text) and the browsers
// on the network through the local server's relay.
function openChannels() {
  const send = { browsers: true, event: 'text' };
  page.channels[OVERLAY] = openChannel(OVERLAY, { send });
  page.channels[VIDEO] = openChannel(VIDEO, { send, events: true, onMessage: onVideoMessage });
}

function send(channel, msg) {
  page.channels[channel]?.post(msg);
}

function postWindowMgr(msg) {
  page.channels[WINDOW_MGR]?.post(msg);
}

// ---------------------------------------------------------------- saving

function stateText() {
  return M.serializeMediaState({ images: page.images, videos: page.videos, textSlots: page.textSlots, playing: page.pb.playing });
}

function saveNow() {
  clearTimeout(page.saveTimer);
  page.saveTimer = null;
  if (!hasShell()) return Promise.resolve();
  return invoke('save_app_state', { sport: 'media', data: stateText() }).catch((err) => console.error('[Media] save failed:', err));
}

function saveSoon(ms = SAVE_SOON_MS) {
  clearTimeout(page.saveTimer);
  page.saveTimer = setTimeout(saveNow, ms);
}

// ---------------------------------------------------------------- notices

function notice(text) {
  const n = $('notice');
  n.textContent = text;
  n.classList.remove('hidden');
  clearTimeout(page.noticeTimer);
  page.noticeTimer = setTimeout(() => n.classList.add('hidden'), NOTICE_MS);
}

// ---------------------------------------------------------------- helpers

function el(tag, props = {}, children = []) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = v;
    else if (k in e) e[k] = v;
    else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c);
  return e;
}

const lastComponent = (p) => String(p).split(/[\\/]/).filter(Boolean).pop() || String(p);
const thumbUrl = (path) => mediaUrl('127.0.0.1', path);

function option(value, label, selected) {
  const o = el('option', { value, text: label });
  o.selected = value === selected;
  return o;
}

function modeSelect(id, value, onChange) {
  const s = el('select', { id }, [option('full-front', 'Full(Front)', value), option('full-back', 'Full(Back)', value)]);
  s.addEventListener('change', () => onChange(s.value));
  return s;
}

function pageRange(pageNo, size) {
  return Array.from({ length: size }, (_, k) => pageNo * size + k);
}

// ---------------------------------------------------------------- images

function imageStatus(i) {
  const s = page.images[i];
  return s.filePath || s.src ? 'OK' : 'Empty';
}

function renderImages() {
  $('ci-page-label').textContent = `${page.ciPage + 1} / ${PAGE_COUNT}`;
  $('ci-page-prev').disabled = page.ciPage === 0;
  $('ci-page-next').disabled = page.ciPage === PAGE_COUNT - 1;
  const buttons = $('ci-buttons-container');
  const rows = $('ci-settings-container');
  buttons.replaceChildren();
  rows.replaceChildren();
  for (const i of pageRange(page.ciPage, IMAGE_PAGE_SIZE)) {
    const s = page.images[i];
    const has = !!(s.filePath || s.src);
    const b = el('button', { id: `btn-ci-${i}`, class: `slot-btn${has ? '' : ' empty'}${s.active ? ' status-on' : ''}`, text: s.name });
    b.addEventListener('click', () => toggleImage(i));
    buttons.append(b);

    const name = el('input', { id: `ci-name-${i}`, type: 'text', value: s.name });
    name.addEventListener('change', () => {
      s.name = name.value.trim() || `Image ${i + 1}`;
      name.value = s.name;
      b.textContent = s.name;
      saveSoon();
    });
    const thumb = el('img', { id: `ci-thumb-${i}`, class: `thumb${has ? '' : ' hidden'}`, alt: '' });
    if (has) thumb.src = s.filePath ? thumbUrl(s.filePath) : s.src;
    const status = el('span', { id: `ci-status-${i}`, class: `status${has ? ' ok' : ''}`, text: imageStatus(i) });
    const load = el('button', { text: 'Load' });
    load.addEventListener('click', () => loadImage(i));
    const edit = el('button', { text: 'Edit' });
    edit.addEventListener('click', () => openEditor('image', i));
    const clear = el('button', { text: '×' });
    clear.addEventListener('click', () => clearImage(i));
    const mode = modeSelect(`ci-mode-${i}`, s.mode, (v) => {
      s.mode = v;
      if (s.active) send(OVERLAY, M.updateSingleMessage(s, i));
      saveSoon();
    });
    rows.append(el('div', { class: 'row' }, [el('span', { class: 'num', text: String(i + 1) }), name, load, thumb, status, mode, edit, clear]));
  }
}

function toggleImage(i) {
  const s = page.images[i];
  if (!(s.filePath || s.src)) return;
  s.active = !s.active;
  send(OVERLAY, M.updateSingleMessage(s, i));
  $(`btn-ci-${i}`)?.classList.toggle('status-on', s.active);
  saveSoon();
}

async function loadImage(i) {
  let path;
  try {
    path = await invoke('select_image_file');
  } catch (err) {
    console.error('[Media] image picker failed:', err);
    return;
  }
  if (typeof path !== 'string' || !path) return;
  const s = page.images[i];
  s.filePath = path;
  s.src = null;
  s.name = lastComponent(path);
  renderImages();
  saveNow();
}

function clearImage(i) {
  const s = page.images[i];
  if (s.active) {
    s.active = false;
    send(OVERLAY, M.updateSingleMessage(s, i));
  }
  page.images[i] = M.defaultImage(i);
  renderImages();
  saveNow();
}

function clearAllImages() {
  page.images.forEach((s, i) => {
    if (!s.active) return;
    s.active = false;
    send(OVERLAY, M.updateSingleMessage(s, i));
  });
  renderImages();
  saveNow();
}

// ---------------------------------------------------------------- videos

function renderVideoButton(i) {
  const s = page.videos[i];
  const b = $(`btn-cv-${i}`);
  if (!b) return;
  const st = M.videoStateLine(s, i, page.pb);
  b.classList.toggle('status-on', st.on);
  b.classList.toggle('empty', !s.filePath);
  b.querySelector('.v-name').textContent = s.name;
  const line = b.querySelector('.v-state');
  line.textContent = st.text;
  line.classList.toggle('status-next', st.pulsing);
  b.querySelector('.v-tag').textContent = M.videoTagLine(s, t);
}

function renderVideoButtons() {
  for (const i of pageRange(page.cvPage, VIDEO_PAGE_SIZE)) renderVideoButton(i);
}

function videoThumb(i) {
  const s = page.videos[i];
  const p = previewPath(s);
  const v = el('video', { id: `cv-thumb-${i}`, class: `thumb${p ? '' : ' hidden'}`, muted: true, preload: 'metadata', playsInline: true });
  v.muted = true;
  if (p) v.src = `${thumbUrl(p)}#t=0.1`;
  return v;
}

function renderVideos() {
  $('cv-page-label').textContent = `${page.cvPage + 1} / ${PAGE_COUNT}`;
  $('cv-page-prev').disabled = page.cvPage === 0;
  $('cv-page-next').disabled = page.cvPage === PAGE_COUNT - 1;
  const buttons = $('cv-buttons-container');
  const rows = $('cv-settings-container');
  buttons.replaceChildren();
  rows.replaceChildren();
  for (const i of pageRange(page.cvPage, VIDEO_PAGE_SIZE)) {
    const s = page.videos[i];
    const b = el('button', { id: `btn-cv-${i}`, class: 'slot-btn' }, [
      el('span', { class: 'v-name' }),
      el('span', { class: 'v-state' }),
      el('span', { class: 'v-tag' }),
      el('span', { id: `cv-time-${i}`, class: 'v-time', text: '' }),
    ]);
    b.addEventListener('click', () => clickVideo(i));
    const mode = modeSelect(`cv-mode-${i}`, s.mode, (v) => {
      s.mode = v;
      slotSettingChanged(i);
    });
    const loop = el('input', { id: `cv-loop-${i}`, type: 'checkbox', checked: s.loop });
    loop.addEventListener('change', () => {
      s.loop = loop.checked;
      slotSettingChanged(i);
    });
    const audio = el('input', { id: `cv-audio-${i}`, type: 'checkbox', checked: !s.mute });
    audio.addEventListener('change', () => {
      s.mute = !audio.checked;
      slotSettingChanged(i);
    });
    const vol = el('input', { id: `cv-vol-${i}`, type: 'range', min: '0', max: '1.5', step: '0.01', value: String(s.volume) });
    const volLbl = el('span', { id: `cv-vol-lbl-${i}`, text: `${Math.round(s.volume * 100)}%` });
    vol.addEventListener('input', () => {
      s.volume = Number(vol.value);
      volLbl.textContent = `${Math.round(s.volume * 100)}%`;
      slotSettingChanged(i);
    });
    const opts = el('div', { class: 'v-opts' }, [mode, el('label', {}, [loop, ' Loop']), el('label', {}, [audio, ' Audio']), vol, volLbl]);
    buttons.append(el('div', { class: 'vslot' }, [b, opts]));
    renderVideoButton(i);

    const name = el('input', { id: `cv-name-${i}`, type: 'text', value: s.name });
    name.addEventListener('change', () => {
      s.name = name.value.trim() || `Video ${i + 1}`;
      name.value = s.name;
      renderVideoButton(i);
      saveSoon();
    });
    const load = el('button', { text: 'Load' });
    load.addEventListener('click', () => loadVideo(i));
    const edit = el('button', { text: 'Edit' });
    edit.addEventListener('click', () => openEditor('video', i));
    const clear = el('button', { text: '×' });
    clear.addEventListener('click', () => clearVideo(i));
    rows.append(el('div', { class: 'row' }, [el('span', { class: 'num', text: String(i + 1) }), name, load, videoThumb(i), edit, clear]));
  }
}

function refreshThumb(i) {
  const old = $(`cv-thumb-${i}`);
  if (old) old.replaceWith(videoThumb(i));
}

function slotSettingChanged(i) {
  const s = page.videos[i];
  if (s.active) {
    send(VIDEO, M.updateVideoConfigMessage(s, i, page.master));
    const th = $(`cv-thumb-${i}`);
    if (th) th.loop = s.loop;
  }
  saveSoon();
}

function resetConversions(s) {
  Object.assign(s, { alphaConvertedPath: null, alphaConverting: false, nativeAlpha: false, remuxedPath: null, remuxing: false, remuxProgress: 0, remuxDeclined: false });
}

async function loadVideo(i) {
  let path;
  try {
    path = await invoke('select_video_file');
  } catch (err) {
    console.error('[Media] video picker failed:', err);
    return;
  }
  if (typeof path !== 'string' || !path) return;
  const s = page.videos[i];
  s.filePath = path;
  s.loaded = true;
  s.name = lastComponent(path);
  resetConversions(s);
  renderVideos();
  saveNow();
  const kind = M.conversionFor(path);
  if (kind === 'webm') convertAlpha(i, null);
  else if (kind === 'mov') {
    try {
      const info = await invoke('probe_video_info', { inputPath: path });
      const alpha = M.movAlpha(info);
      if (page.videos[i].filePath !== path) return;
      if (alpha === 'native') {
        s.nativeAlpha = true;
        renderVideoButton(i);
        saveSoon();
      } else if (alpha === 'convert') convertAlpha(i, parentFolder(path));
    } catch (err) {
      console.error('[Media] probe failed:', err);
    }
  } else if (kind === 'mts') convertMts(i);
}

function parentFolder(path) {
  const k = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return k > 0 ? path.slice(0, k) : k === 0 ? '/' : null;
}

async function convertAlpha(i, outputDir) {
  const s = page.videos[i];
  const path = s.filePath;
  s.alphaConverting = true;
  renderVideoButton(i);
  try {
    const out = await invoke('convert_alpha_video', { inputPath: path, outputDir });
    if (page.videos[i].filePath !== path) return;
    s.alphaConvertedPath = typeof out === 'string' && out ? out : null;
    s.alphaConverting = false;
    refreshThumb(i);
    renderVideoButton(i);
    saveNow();
  } catch (err) {
    if (page.videos[i].filePath !== path) return;
    s.alphaConverting = false;
    renderVideoButton(i);
    if (String(err).includes('READ_ONLY')) notice('⚠️ This folder is read-only, so conversion failed.\nPlease move the file to a writable location (e.g. Desktop) and try again.');
    else console.error('[Media] transparency conversion failed:', err);
  }
}

async function convertMts(i) {
  const s = page.videos[i];
  const path = s.filePath;
  Object.assign(s, { remuxing: true, remuxProgress: 0, remuxDeclined: false });
  renderVideoButton(i);
  try {
    const out = await invoke('convert_mts_video', { inputPath: path, idx: i });
    if (page.videos[i].filePath !== path) return;
    s.remuxing = false;
    s.remuxedPath = typeof out === 'string' && out ? out : null;
    refreshThumb(i);
    renderVideoButton(i);
    saveNow();
  } catch (err) {
    if (page.videos[i].filePath !== path) return;
    s.remuxing = false;
    const text = String(err);
    if (text.includes('USER_DECLINED')) {
      s.remuxDeclined = true;
      notice('MP4 conversion was cancelled. MTS/M2TS files cannot be played without converting.');
    } else if (text.includes('READ_ONLY')) notice('⚠️ The output folder is read-only, so conversion failed.\nPlease choose a different writable location and try again.');
    else {
      console.error('[Media] MTS conversion failed:', err);
      notice('MP4 conversion failed. Please check the console for details.');
    }
    renderVideoButton(i);
  }
}

function onMtsProgress(payload) {
  const p = typeof payload === 'string' ? safeParse(payload) : payload;
  if (!p || typeof p !== 'object') return;
  const s = page.videos[p.idx];
  if (!s || !s.remuxing) return;
  if (typeof p.percent === 'number' && Number.isFinite(p.percent)) s.remuxProgress = p.percent;
  renderVideoButton(p.idx);
}

function resetVideoView(i) {
  const th = $(`cv-thumb-${i}`);
  if (th) {
    th.pause();
    try {
      th.currentTime = 0;
    } catch {
      // not loaded
    }
  }
  const time = $(`cv-time-${i}`);
  if (time) time.textContent = '';
}

function stopVideo(i) {
  const s = page.videos[i];
  s.active = false;
  send(VIDEO, M.stopVideoMessage(i, s));
  resetVideoView(i);
  if (page.pb.playing === i) page.pb.playing = -1;
}

function startVideo(i) {
  page.videos.forEach((v, k) => {
    if (k !== i && v.active) {
      v.active = false;
      resetVideoView(k);
    }
  });
  const s = page.videos[i];
  s.active = true;
  page.pb.playing = i;
  if (page.pb.next === i) page.pb.next = -1;
  send(VIDEO, M.updateVideoMessage(s, i, page.master, Date.now(), (p) => convertFileSrc(p)));
  const th = $(`cv-thumb-${i}`);
  if (th) {
    th.loop = s.loop;
    try {
      th.currentTime = 0;
    } catch {
      // not loaded
    }
    th.play().catch(() => {});
  }
  renderVideoButtons();
  saveSoon();
}

function clickVideo(i) {
  const r = M.videoClick(page.videos, page.pb, i);
  switch (r.kind) {
    case 'wait-notice':
      notice('⟳ Please wait for the conversion to finish (a few seconds to a minute).');
      return;
    case 'convert-mts':
      convertMts(i);
      return;
    case 'declined-notice':
      notice('MTS/M2TS files cannot be played without converting to MP4 first. Reload the file to convert it.');
      return;
    case 'stop':
      stopVideo(i);
      page.pb.playing = -1;
      page.pb.next = -1;
      renderVideoButtons();
      saveSoon();
      return;
    case 'queue':
      page.pb.next = i;
      renderVideoButtons();
      return;
    case 'unqueue':
      page.pb.next = -1;
      renderVideoButtons();
      return;
    case 'start':
      startVideo(i);
      return;
    default:
  }
}

function clearVideo(i) {
  const s = page.videos[i];
  if (s.active) stopVideo(i);
  resetVideoView(i);
  if (page.pb.playing === i) page.pb.playing = -1;
  if (page.pb.next === i) page.pb.next = -1;
  page.videos[i] = M.defaultVideo(i);
  renderVideos();
  saveNow();
}

function stopAllVideos() {
  page.videos.forEach((s, i) => {
    if (s.active) stopVideo(i);
    resetVideoView(i);
  });
  page.pb.playing = -1;
  page.pb.next = -1;
  renderVideoButtons();
  saveSoon();
}

function onMasterVolume() {
  page.master = Number($('master-video-vol').value);
  $('master-video-vol-label').textContent = page.master.toFixed(2);
  send(VIDEO, { type: 'updateVolume', volume: page.master });
  const i = page.pb.playing;
  if (i >= 0) {
    const v = page.videos[i];
    send(VIDEO, { type: 'updateVolume', volume: effectiveVolume(page.master, v.volume) });
  }
}

// ---------------------------------------------------------------- receiver feedback

function safeParse(text) {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

function onVideoMessage(raw) {
  const m = typeof raw === 'string' ? safeParse(raw) : raw;
  if (!m || typeof m !== 'object') return;
  if (m.type === 'videoProgress') {
    const playing = page.pb.playing;
    const r = M.progressStep(page.pb, m, Date.now());
    if (r.remaining !== null && playing >= 0) {
      const box = $(`cv-time-${playing}`);
      if (box) box.textContent = r.remaining;
    }
    if (r.earlyStart !== null) startVideo(r.earlyStart);
  } else if (m.type === 'videoEnded') {
    const r = M.endedStep(page.pb, Date.now());
    if (r.kind === 'start') startVideo(r.idx);
    else if (r.kind === 'stop') {
      stopVideo(r.idx);
      page.pb.playing = -1;
      renderVideoButtons();
      saveSoon();
    }
  }
}

// ---------------------------------------------------------------- position editor

function editorSlot() {
  const ed = page.editor;
  return ed ? (ed.kind === 'image' ? page.images : page.videos)[ed.i] : null;
}

function openEditor(kind, i) {
  const s = (kind === 'image' ? page.images : page.videos)[i];
  const path = kind === 'image' ? s.filePath || s.src : previewPath(s) || activePath(s);
  if (!path) {
    window.alert('Load a file first.');
    return;
  }
  page.editor = { kind, i, output: 1, drag: null, saveTimer: null };
  $('editor-title').textContent = `${kind === 'image' ? 'Image ' : 'Video '}${i + 1} — ${s.name}`;
  const media = $('editor-media');
  media.replaceChildren();
  if (kind === 'image') {
    media.append(el('img', { src: s.filePath ? thumbUrl(s.filePath) : s.src, alt: '' }));
  } else {
    const v = el('video', { muted: true, preload: 'auto', playsInline: true });
    v.muted = true;
    v.addEventListener('loadedmetadata', () => {
      v.currentTime = Math.min(1, (v.duration || 0) / 2);
    }, { once: true });
    v.src = thumbUrl(previewPath(s) || activePath(s));
    media.append(v);
  }
  chooseOutput(1);
  $('editor-backdrop').classList.remove('hidden');
}

function closeEditor() {
  const ed = page.editor;
  if (!ed) return;
  if (ed.saveTimer) {
    clearTimeout(ed.saveTimer);
    saveNow();
  }
  page.editor = null;
  $('editor-backdrop').classList.add('hidden');
  $('editor-media').replaceChildren();
}

function chooseOutput(n) {
  page.editor.output = n;
  $('editor-out-1').classList.toggle('on', n === 1);
  $('editor-out-2').classList.toggle('on', n === 2);
  drawEditor(true);
}

function editorPlace() {
  const s = editorSlot();
  return M.editorPlace(s.layout, page.editor.output);
}

function drawEditor(fields) {
  const p = editorPlace();
  const media = $('editor-media');
  media.style.transform = `translate(${p.x / 3}px, ${p.y / 3}px) scale(${p.scale})`;
  const w = 640 * p.scale;
  const h = 360 * p.scale;
  const frame = $('editor-frame');
  Object.assign(frame.style, { width: `${w}px`, height: `${h}px`, left: `${320 + p.x / 3 - w / 2}px`, top: `${180 + p.y / 3 - h / 2}px` });
  const set = (id, v) => {
    const f = $(id);
    if (fields || document.activeElement !== f) f.value = String(v);
  };
  set('editor-x', Math.round(p.x));
  set('editor-y', Math.round(p.y));
  set('editor-scale', Math.round(p.scale * 100));
}

function setEditorPlace(place) {
  const ed = page.editor;
  const s = editorSlot();
  s.layout = M.withPlace(s.layout, ed.output, place);
  send(OVERLAY, { type: 'updateMediaLayout', kind: ed.kind, index: ed.i + 1, layout: s.layout });
  drawEditor(false);
  clearTimeout(ed.saveTimer);
  ed.saveTimer = setTimeout(() => {
    if (page.editor) page.editor.saveTimer = null;
    saveNow();
  }, SAVE_LAYOUT_MS);
}

function stagePoint(e) {
  const r = $('editor-stage').getBoundingClientRect();
  return { x: e.clientX - r.left, y: e.clientY - r.top };
}

function wireEditor() {
  $('editor-out-1').addEventListener('click', () => chooseOutput(1));
  $('editor-out-2').addEventListener('click', () => chooseOutput(2));
  $('editor-done').addEventListener('click', closeEditor);
  $('editor-backdrop').addEventListener('click', (e) => {
    if (e.target === $('editor-backdrop')) closeEditor();
  });
  $('editor-reset').addEventListener('click', () => setEditorPlace({ x: 0, y: 0, scale: 1 }));
  const fromFields = () => {
    const x = parseFloat($('editor-x').value);
    const y = parseFloat($('editor-y').value);
    setEditorPlace({ x: Number.isFinite(x) ? x : 0, y: Number.isFinite(y) ? y : 0, scale: M.scaleFromField($('editor-scale').value) });
  };
  for (const id of ['editor-x', 'editor-y', 'editor-scale']) $(id).addEventListener('input', fromFields);
  const frame = $('editor-frame');
  frame.addEventListener('pointerdown', (e) => {
    const ed = page.editor;
    if (!ed) return;
    e.preventDefault();
    frame.setPointerCapture(e.pointerId);
    const start = editorPlace();
    const corner = e.target.classList.contains('corner');
    const pt = stagePoint(e);
    const cx = 320 + start.x / 3;
    const cy = 180 + start.y / 3;
    ed.drag = { corner, start, x: e.clientX, y: e.clientY, dist: Math.hypot(pt.x - cx, pt.y - cy), cx, cy };
  });
  frame.addEventListener('pointermove', (e) => {
    const d = page.editor?.drag;
    if (!d) return;
    if (d.corner) {
      const pt = stagePoint(e);
      const scale = M.cornerScale(d.start.scale, d.dist, Math.hypot(pt.x - d.cx, pt.y - d.cy));
      setEditorPlace({ x: d.start.x, y: d.start.y, scale });
    } else {
      setEditorPlace(M.dragPlace(d.start, e.clientX - d.x, e.clientY - d.y, e.shiftKey));
    }
  });
  const end = () => {
    if (page.editor) page.editor.drag = null;
  };
  frame.addEventListener('pointerup', end);
  frame.addEventListener('pointercancel', end);
}

// ---------------------------------------------------------------- state

async function loadState() {
  let text = null;
  if (hasShell()) {
    try {
      text = await invoke('load_app_state', { sport: 'media' });
    } catch (err) {
      console.error('[Media] load failed:', err);
    }
  }
  const st = text ? M.parseMediaState(text) : null;
  if (st) {
    page.images = st.images;
    page.videos = st.videos;
    page.textSlots = st.textSlots;
    if (st.paths.length && hasShell()) invoke('register_media_paths', { paths: st.paths }).catch((err) => console.error('[Media] registering paths failed:', err));
  }
  page.pb = M.createPlayback();
  renderImages();
  renderVideos();
  if (st) for (const i of st.reconvert) convertAlpha(i, null);
}

function restoreState(state) {
  if (!state || typeof state !== 'object') return;
  const st = M.parseMediaState({ images: state.images, videos: state.videos, textSlots: page.textSlots });
  if (!st) return;
  page.images = st.images;
  page.videos = st.videos;
  page.pb = M.createPlayback();
  renderImages();
  renderVideos();
}

// ---------------------------------------------------------------- one instance

function onWindowMgr(m) {
  if (!m || typeof m !== 'object') return;
  const other = { born: Number(m.born), id: m.id };
  switch (m.type) {
    case 'check-duplicate':
      // a page that does not say when it was born is newer than any of us
      if (!Number.isFinite(other.born) || M.olderInstance(page.me, other)) {
        postWindowMgr({ type: 'i-am-alive', ...page.me });
        window.focus();
      }
      return;
    case 'i-am-alive':
      if (Number.isFinite(other.born) && !M.olderInstance(other, page.me)) return;
      page.closing = true;
      window.close();
      return;
    case 'ping-media-ctrl':
      postWindowMgr({ type: 'pong-media-ctrl' });
      window.focus();
      return;
    case 'focus-media-ctrl':
      window.focus();
      return;
    case 'restore-media-state':
      restoreState(m.state);
      return;
    default:
  }
}

// ---------------------------------------------------------------- wiring

function foldable(titleId, panelId) {
  const title = $(titleId);
  title.addEventListener('click', (e) => {
    if (e.target.closest('button')) return;
    const panel = $(panelId);
    const folded = panel.classList.toggle('folded');
    title.querySelector('.fold').textContent = folded ? '▷ ' : '▽ ';
  });
}

async function closeWindow() {
  await saveNow();
  try {
    await invoke('close_window', { label: 'media-controller' });
  } catch {
    window.close();
  }
}

function wireKeys() {
  window.addEventListener('keydown', (e) => {
    if ((e.metaKey || e.ctrlKey) && !e.altKey && !e.shiftKey && (e.key === 'w' || e.key === 'W')) {
      e.preventDefault();
      closeWindow();
    }
  });
  const actions = {};
  for (let n = 1; n <= IMAGE_SLOTS; n++) actions[`ci_${n}`] = () => $(`btn-ci-${n - 1}`)?.click();
  for (let n = 1; n <= VIDEO_SLOTS; n++) actions[`cv_${n}`] = () => $(`btn-cv-${n - 1}`)?.click();
  actions.stop_videos = () => $('btn-stop-all-videos').click();
  startKeyActions({ category: 'media', actions });
  followHighlights('media', (action) => {
    if (action === 'stop_videos') return $('btn-stop-all-videos');
    const m = /^(ci|cv)_(\d+)$/.exec(action || '');
    return m ? $(`btn-${m[1]}-${Number(m[2]) - 1}`) : null;
  });
}

function wire() {
  foldable('ci-title', 'ci-panel');
  foldable('cv-title', 'cv-panel');
  $('ci-page-prev').addEventListener('click', () => {
    page.ciPage = Math.max(0, page.ciPage - 1);
    renderImages();
  });
  $('ci-page-next').addEventListener('click', () => {
    page.ciPage = Math.min(PAGE_COUNT - 1, page.ciPage + 1);
    renderImages();
  });
  $('cv-page-prev').addEventListener('click', () => {
    page.cvPage = Math.max(0, page.cvPage - 1);
    renderVideos();
  });
  $('cv-page-next').addEventListener('click', () => {
    page.cvPage = Math.min(PAGE_COUNT - 1, page.cvPage + 1);
    renderVideos();
  });
  $('btn-clear-all-images').addEventListener('click', clearAllImages);
  $('btn-stop-all-videos').addEventListener('click', stopAllVideos);
  $('master-video-vol').addEventListener('input', onMasterVolume);
  wireEditor();
  wireKeys();
  openChannels();
  if (hasShell()) {
    listen('mts-progress', (e) => onMtsProgress(e.payload)).catch(() => {});
    listen('zvx-loaded', () => location.reload()).catch(() => {});
  }
  window.addEventListener('pagehide', () => {
    if (!page.closing && page.saveTimer) saveNow();
    for (const ch of Object.values(page.channels)) ch?.close();
  });
}

// The duplicate check goes out as soon as the script runs.
page.channels[WINDOW_MGR] = openChannel(WINDOW_MGR, { send: { browsers: true }, onMessage: onWindowMgr });
postWindowMgr({ type: 'check-duplicate', ...page.me });

async function start() {
  wire();
  renderImages();
  renderVideos();
  await loadState();
  document.body.dataset.ready = '1';
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
else start();

// For diagnostics and tests.
window.__mediaController = page;
