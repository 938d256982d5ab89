// The media controller's slots, stored state, messages and playback rules,
// without a DOM (node tests import it directly). The page
// (media-controller.js) owns the effects: drawing, commands, channel posts.
//
// Exports (stable):
//   defaultImage(i), defaultVideo(i), defaultTextSlots()
//   parseMediaState(text)        { images, videos, textSlots, paths, reconvert } or null (nothing usable stored)
//   serializeMediaState({ images, videos, textSlots, playing })   the JSON text of state key "media"
//   updateSingleMessage(slot, i) updateVideoMessage(slot, i, master, nowMs, toFileSrc)
//   stopVideoMessage(i)          updateVideoConfigMessage(slot, i, master)
//   createPlayback()             { playing, next, earlyAt, endedAt }
//   videoClick(videos, pb, i)    what one click on a video button does ({ kind })
//   progressStep(pb, msg, nowMs) { remaining, earlyStart } for one "videoProgress"
//   endedStep(pb, nowMs)         { kind: 'ignore' | 'start' | 'stop', idx } for one "videoEnded"
//   remainingText(currentTime, duration)
//   conversionFor(path)          'webm' | 'mov' | 'mts' | null
//   movAlpha(info)               'native' | 'convert' | null from probe_video_info's answer
//   alphaPathIsCurrent(path)     a transparent conversion of the current format
//   videoStateLine(slot, i, pb)  { text, pulsing, on }
//   videoTagLine(slot, t)        the tag under a video button ('' when none); t(key) translates
//   editorPlace(layout, output)  { x, y, scale } shown in the position editor
//   withPlace(layout, output, place)   a new layout with one output's entry set
//   dragPlace(start, dx, dy, shift)    the place after dragging by (dx, dy) stage pixels
//   cornerScale(startScale, startDist, dist)
//   scaleFromField(text)         scale from the "Scale (%)" field
//   olderInstance(a, b)          true when instance a is older than b (one-instance rule)
import { IMAGE_SLOTS, VIDEO_SLOTS, effectiveVolume, activePath, isMts, layoutFor } from './media-rules.js';

export const EARLY_START_S = 0.4;
export const ENDED_REPEAT_MS = 500;
export const AFTER_EARLY_START_MS = 2000;
export const PLAY_AHEAD_MS = 800;

const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const str = (v) => (typeof v === 'string' && v ? v : null);
const modeOf = (v) => (typeof v === 'string' && v ? v : 'full-front');

export function defaultImage(i) {
  return { name: `Image ${i + 1}`, src: null, filePath: null, active: false, mode: 'full-front', layout: null };
}

export function defaultVideo(i) {
  return {
    name: `Video ${i + 1}`,
    loaded: false,
    filePath: null,
    active: false,
    mode: 'full-front',
    loop: false,
    mute: false,
    volume: 1,
    alphaConvertedPath: null,
    alphaConverting: false,
    nativeAlpha: false,
    remuxedPath: null,
    remuxing: false,
    remuxProgress: 0,
    remuxDeclined: false,
    layout: null,
  };
}

const TEXT_POSITIONS = [
  [50, 85],
  [50, 50],
  [50, 15],
  [10, 10],
  [90, 10],
];

export function defaultTextSlots() {
  return TEXT_POSITIONS.map(([x, y], i) => ({ id: i + 1, text: '', x, y, active: false, config: {} }));
}

function layoutOf(v) {
  return isObj(v) ? v : null;
}

export function alphaPathIsCurrent(path) {
  return typeof path === 'string' && /_alpha_v3(_prores)?\.mov$/i.test(path);
}

// Reads the stored text of key "media". Videos never come back playing; a
// WebM whose transparent conversion is of an older format is listed in
// `reconvert` (0-based) and loses that path.
export function parseMediaState(text) {
  let doc = text;
  if (typeof text === 'string') {
    try {
      doc = JSON.parse(text);
    } catch {
      return null;
    }
  }
  if (!isObj(doc)) return null;
  const images = Array.from({ length: IMAGE_SLOTS }, (_, i) => defaultImage(i));
  const videos = Array.from({ length: VIDEO_SLOTS }, (_, i) => defaultVideo(i));
  const paths = [];
  const reconvert = [];
  if (Array.isArray(doc.images)) {
    doc.images.slice(0, IMAGE_SLOTS).forEach((s, i) => {
      if (!isObj(s)) return;
      const img = images[i];
      if (typeof s.name === 'string' && s.name) img.name = s.name;
      img.filePath = str(s.filePath);
      img.src = img.filePath ? null : str(s.src);
      img.active = s.active === true && !!(img.filePath || img.src);
      img.mode = modeOf(s.mode);
      img.layout = layoutOf(s.layout);
      if (img.filePath) paths.push(img.filePath);
    });
  }
  if (Array.isArray(doc.videos)) {
    doc.videos.slice(0, VIDEO_SLOTS).forEach((s, i) => {
      if (!isObj(s)) return;
      const v = videos[i];
      if (typeof s.name === 'string' && s.name) v.name = s.name;
      v.filePath = str(s.filePath);
      v.alphaConvertedPath = str(s.alphaConvertedPath);
      v.remuxedPath = str(s.remuxedPath);
      v.mode = modeOf(s.mode);
      v.loop = s.loop === true;
      v.mute = s.mute === true;
      v.volume = typeof s.volume === 'number' && Number.isFinite(s.volume) ? Math.min(1.5, Math.max(0, s.volume)) : 1;
      v.layout = layoutOf(s.layout);
      v.loaded = !!v.filePath;
      for (const p of [v.filePath, v.alphaConvertedPath, v.remuxedPath]) if (p) paths.push(p);
      if (v.filePath && /\.webm$/i.test(v.filePath) && !alphaPathIsCurrent(v.alphaConvertedPath)) {
        v.alphaConvertedPath = null;
        reconvert.push(i);
      }
    });
  }
  let textSlots = defaultTextSlots();
  if (Array.isArray(doc.textSlots)) textSlots = doc.textSlots.map((t) => (isObj(t) ? { ...t, active: false } : t));
  return { images, videos, textSlots, paths, reconvert };
}

export function serializeMediaState({ images, videos, textSlots, playing = -1 }) {
  return JSON.stringify({
    images: images.map((s) => ({
      name: s.name,
      src: s.filePath ? null : s.src ?? null,
      filePath: s.filePath ?? null,
      active: !!s.active,
      mode: s.mode,
      layout: s.layout ?? null,
    })),
    videos: videos.map((s) => ({
      name: s.name,
      filePath: s.filePath ?? null,
      alphaConvertedPath: s.alphaConvertedPath ?? null,
      remuxedPath: s.remuxedPath ?? null,
      mode: s.mode,
      loop: !!s.loop,
      mute: !!s.mute,
      volume: s.volume,
      active: !!s.active,
      layout: s.layout ?? null,
    })),
    textSlots: textSlots ?? defaultTextSlots(),
    currentPlayingIdx: playing,
  });
}

// ---------------------------------------------------------------- messages

export function updateSingleMessage(slot, i) {
  return {
    type: 'updateSingle',
    index: i + 1,
    active: !!slot.active,
    filePath: slot.filePath || null,
    src: slot.filePath ? null : slot.src || null,
    mode: slot.mode,
    layout: slot.layout || null,
  };
}

export function updateVideoMessage(slot, i, master, nowMs, toFileSrc = (p) => p) {
  const path = activePath(slot);
  return {
    type: 'updateVideo',
    index: i + 1,
    active: true,
    file: null,
    playAt: nowMs + PLAY_AHEAD_MS,
    config: { mode: slot.mode, loop: !!slot.loop, mute: !!slot.mute, volume: effectiveVolume(master, slot.volume) },
    layout: slot.layout || null,
    fileSrc: path ? toFileSrc(path) : null,
    filePath: path,
    isAlpha: !!(slot.alphaConvertedPath || slot.nativeAlpha),
  };
}

export function stopVideoMessage(i, slot = null) {
  return {
    type: 'updateVideo',
    index: i + 1,
    active: false,
    file: null,
    playAt: 0,
    config: slot ? { mode: slot.mode, loop: !!slot.loop, mute: !!slot.mute, volume: slot.volume } : null,
    layout: slot ? slot.layout || null : null,
    fileSrc: null,
    filePath: null,
    isAlpha: false,
  };
}

export function updateVideoConfigMessage(slot, i, master) {
  return {
    type: 'updateVideoConfig',
    index: i + 1,
    volume: slot.mute ? 0 : effectiveVolume(master, slot.volume),
    loop: !!slot.loop,
    mute: !!slot.mute,
    mode: slot.mode,
  };
}

// ---------------------------------------------------------------- playback

export function createPlayback() {
  return { playing: -1, next: -1, earlyAt: null, endedAt: null };
}

const converting = (v) => !!(v.alphaConverting || v.remuxing);

export function videoClick(videos, pb, i) {
  const v = videos[i];
  if (!v || !v.filePath) return { kind: 'none' };
  if (!v.active) {
    if (converting(v)) return { kind: 'wait-notice' };
    if (isMts(v.filePath) && !v.remuxedPath && !v.remuxDeclined) return { kind: 'convert-mts' };
    if (v.remuxDeclined && !v.remuxedPath) return { kind: 'declined-notice' };
  }
  if (v.active) return { kind: 'stop' };
  if (pb.playing >= 0 && pb.playing !== i) return { kind: pb.next === i ? 'unqueue' : 'queue' };
  return { kind: 'start' };
}

export function remainingText(currentTime, duration) {
  const left = Math.round(Math.max(0, duration - currentTime));
  const m = Math.floor(left / 60);
  const s = left % 60;
  return `-${m}:${String(s).padStart(2, '0')}`;
}

// One progress report of the receivers: the playing slot's remaining time,
// and the queued clip to start now, 0.4 s before the playing one ends, so it
// is ready when the old one runs out.
export function progressStep(pb, msg, nowMs) {
  const cur = Number(msg && msg.currentTime);
  const dur = Number(msg && msg.duration);
  if (pb.playing < 0 || !Number.isFinite(cur) || !Number.isFinite(dur)) return { remaining: null, earlyStart: null };
  const remaining = remainingText(cur, dur);
  if (pb.next >= 0 && dur > 0 && cur > 0 && dur - cur < EARLY_START_S) {
    const idx = pb.next;
    pb.next = -1;
    pb.earlyAt = nowMs;
    return { remaining, earlyStart: idx };
  }
  return { remaining, earlyStart: null };
}

// One "videoEnded". Every receiver reports it, most of them two ways, so the
// reports of one end arrive several times: a repeat within 500 ms of an
// accepted one is dropped, and so is every report within 2 s of an early
// start (those belong to the clip that was replaced).
export function endedStep(pb, nowMs) {
  if (pb.endedAt !== null && nowMs - pb.endedAt < ENDED_REPEAT_MS) return { kind: 'ignore' };
  if (pb.earlyAt !== null) {
    if (nowMs - pb.earlyAt < AFTER_EARLY_START_MS) return { kind: 'ignore' };
    pb.earlyAt = null;
  }
  if (pb.playing < 0) return { kind: 'ignore' };
  pb.endedAt = nowMs;
  if (pb.next >= 0) {
    const idx = pb.next;
    pb.next = -1;
    return { kind: 'start', idx };
  }
  return { kind: 'stop', idx: pb.playing };
}

export function conversionFor(path) {
  if (typeof path !== 'string') return null;
  if (/\.webm$/i.test(path)) return 'webm';
  if (/\.mov$/i.test(path)) return 'mov';
  if (isMts(path)) return 'mts';
  return null;
}

export function movAlpha(info) {
  const fmt = info && typeof info.pix_fmt === 'string' ? info.pix_fmt : '';
  if (!/yuva|argb|rgba|bgra|abgr/.test(fmt)) return null;
  return info.codec === 'hevc' ? 'native' : 'convert';
}

export function videoStateLine(slot, i, pb) {
  if (slot.active) return { text: '■ STOP', pulsing: false, on: true };
  if (pb.next === i) return { text: '⏳ NEXT', pulsing: true, on: false };
  if (slot.remuxing) return { text: `⟳ ${Math.round(slot.remuxProgress || 0)}%`, pulsing: true, on: false };
  if (slot.alphaConverting) return { text: '⟳ WAIT', pulsing: true, on: false };
  return { text: '▶ PLAY', pulsing: false, on: false };
}

export function videoTagLine(slot, t = (k) => k) {
  if (slot.alphaConverting) return t('alpha-converting');
  if (slot.alphaConvertedPath) return t('alpha-ready');
  if (slot.nativeAlpha) return 'α native';
  if (slot.remuxing) return `⟳ ${Math.round(slot.remuxProgress || 0)}%`;
  if (slot.remuxedPath) return 'MP4 Ready';
  // an MTS clip the web view cannot play until it has its MP4 (declined, or
  // not yet converted: a stored state does not keep the refusal)
  if (isMts(slot.filePath)) return 'Not converted (unplayable)';
  return '';
}

// ---------------------------------------------------------------- position editor

export function editorPlace(layout, output) {
  return layoutFor(layout, output);
}

export function withPlace(layout, output, place) {
  const next = isObj(layout) ? { ...layout } : {};
  next[output === 2 ? 'o2' : 'o1'] = { x: place.x, y: place.y, scale: place.scale };
  if (!next.o1) next.o1 = { x: 0, y: 0, scale: 1 };
  return next;
}

// The editor's stage is a third of the frame: pointer pixels count three.
export function dragPlace(start, dx, dy, shift) {
  let mx = dx;
  let my = dy;
  if (shift) {
    if (Math.abs(dx) >= Math.abs(dy)) my = 0;
    else mx = 0;
  }
  return { x: Math.round(start.x + mx * 3), y: Math.round(start.y + my * 3), scale: start.scale };
}

export function cornerScale(startScale, startDist, dist) {
  const ratio = Math.max(1, dist) / Math.max(1, startDist);
  const s = Math.min(5, Math.max(0.05, startScale * ratio));
  return Math.round(s * 1000) / 1000;
}

export function scaleFromField(text) {
  const v = parseFloat(text);
  if (!Number.isFinite(v) || v === 0) return 1;
  const s = v / 100;
  return s < 0 ? 0.01 : s;
}

// ---------------------------------------------------------------- one instance

// Instances announce their birth time and a random id; of two, the older one
// stays (ties go to the smaller id), so two pages opened together never close
// each other both.
export function olderInstance(a, b) {
  if (!a || !b) return false;
  if (a.born !== b.born) return a.born < b.born;
  return String(a.id) < String(b.id);
}

