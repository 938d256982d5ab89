// Rules of the media controller and of the media layer in the receivers that
// need no DOM: slot paths and volumes, the media-route address, per-output
// placement, the synchronised start, the preview's rate following, the
// stall watchdog, the upload packet, and the de-duplication of video starts.
// Node tests import it directly.
//
// Exports (stable):
//   IMAGE_SLOTS, IMAGE_PAGE_SIZE, VIDEO_SLOTS, VIDEO_PAGE_SIZE, PAGE_COUNT, MAX_VOLUME
//   effectiveVolume(master, slot)      min(1.5, master × slot) (a missing slot volume counts 1)
//   elementVolume(v)                   v limited to 0..1 (1 when not a number)
//   isMts(path), isWebm(url)
//   activePath(slot), previewPath(slot)
//   mediaUrl(host, path, port)         "http://host:port/media?path=…" (port: the page's server)
//   layoutFor(layout, output)          { x, y, scale } of one output (o2 falls back to o1)
//   layoutTransform(place)             CSS transform text, '' for the identity
//   startPlan(playAt, nowMs, offsetMs) { kind: 'now' } | { kind: 'wait', ms } | { kind: 'seek', lateness }
//   lateSeekTarget(lateness, duration, loop)  seconds to seek to, or null to start from the beginning
//   previewCatchUp(progress, nowMs)    where a preview frame starts a clip, or null
//   followRate(diff, correcting)       { jump, rate, correcting } of the preview's rate following
//   Watchdog                           the stall check (sample(...) -> 'none' | 'play' | 'reload')
//   audioMixPacket(l, r, gain)         ArrayBuffer of one media-audio upload packet
//   sameStart(a, b)                    true when two video starts are the same one (repeat delivery)
//   clockOffsetOf(value)               the browser bridge's offset, 0 when not a number

import { serverPort } from '../shared/api.js';

export const IMAGE_SLOTS = 60;
export const IMAGE_PAGE_SIZE = 12;
export const VIDEO_SLOTS = 40;
export const VIDEO_PAGE_SIZE = 8;
export const PAGE_COUNT = 5;
export const MAX_VOLUME = 1.5;

const num = (v, d) => (typeof v === 'number' && Number.isFinite(v) ? v : d);

export function effectiveVolume(master, slot) {
  const m = Math.max(0, num(master, 1));
  const s = Math.max(0, num(slot, 1));
  return Math.min(MAX_VOLUME, m * s);
}

export function elementVolume(v) {
  return Math.min(1, Math.max(0, num(v, 1)));
}

export function isMts(path) {
  return typeof path === 'string' && /\.(mts|m2ts)$/i.test(path);
}

// A media-route address names its file in the `path` parameter; any other
// address by what stands before "?" or "#".
export function isWebm(url) {
  if (typeof url !== 'string') return false;
  const [bare, query = ''] = url.split('#')[0].split('?');
  if (/\.webm$/i.test(bare)) return true;
  if (!/\/media$/.test(bare)) return false;
  try {
    return /\.webm$/i.test(new URLSearchParams(query).get('path') || '');
  } catch {
    return false;
  }
}

// The path a video slot plays: the transparent conversion, else the MP4 of an
// MTS file, else the file itself.
export function activePath(slot) {
  if (!slot) return null;
  return slot.alphaConvertedPath || slot.remuxedPath || slot.filePath || null;
}

// The path thumbnails and the position editor show: an MTS file has none
// until it is converted.
export function previewPath(slot) {
  if (!slot || !slot.filePath) return null;
  if (isMts(slot.filePath)) return slot.remuxedPath || null;
  return slot.filePath;
}

export function mediaUrl(host, path, port = serverPort()) {
  return `http://${host}:${port}/media?path=${encodeURIComponent(path)}`;
}

export function layoutFor(layout, output) {
  const o1 = layout && typeof layout === 'object' ? layout.o1 : null;
  const o2 = layout && typeof layout === 'object' ? layout.o2 : null;
  const src = output === 2 && o2 && typeof o2 === 'object' ? o2 : o1 && typeof o1 === 'object' ? o1 : {};
  const scale = num(src.scale, 1);
  return { x: num(src.x, 0), y: num(src.y, 0), scale: scale > 0 ? scale : 1 };
}

export function layoutTransform(place) {
  if (!place) return '';
  const { x = 0, y = 0, scale = 1 } = place;
  if (x === 0 && y === 0 && scale === 1) return '';
  return `translate(${x}px, ${y}px) scale(${scale})`;
}

// When a clip starts, from the sender's `playAt` on the application's clock.
// A start up to 3 s ahead waits; one more than 500 ms late seeks into the clip
// by its lateness; anything else (also a clock more than 3 s off) starts now.
export function startPlan(playAt, nowMs, offsetMs) {
  const at = num(playAt, 0);
  if (!(at > 0)) return { kind: 'now' };
  const delay = at - (nowMs + num(offsetMs, 0));
  if (delay > 0 && delay < 3000) return { kind: 'wait', ms: delay };
  if (delay < -500) return { kind: 'seek', lateness: -delay / 1000 };
  return { kind: 'now' };
}

export function lateSeekTarget(lateness, duration, loop) {
  if (!(lateness > 0) || !(duration > 0) || !Number.isFinite(duration)) return null;
  const t = loop ? lateness % duration : Math.min(lateness, duration - 0.05);
  return t > 0.1 ? t : null;
}

// A preview frame joins a clip where the receivers are, by their last
// progress report plus the time since (at most 2 s).
export function previewCatchUp(progress, nowMs) {
  if (!progress || !(progress.duration > 0)) return null;
  const since = Math.min(2, Math.max(0, (nowMs - num(progress.at, nowMs)) / 1000));
  const t = num(progress.currentTime, 0) + since;
  return t > 0.05 && t < progress.duration - 0.05 ? t : null;
}

// diff = the preview's time − the receivers' time, in seconds.
export function followRate(diff, correcting) {
  if (Math.abs(diff) > 1) return { jump: true, rate: 1, correcting: false };
  if (!correcting) {
    if (diff > 0.1) return { jump: false, rate: 0.97, correcting: true };
    if (diff < -0.1) return { jump: false, rate: 1.03, correcting: true };
    return { jump: false, rate: null, correcting: false };
  }
  if (Math.abs(diff) < 0.03) return { jump: false, rate: 1, correcting: false };
  return { jump: false, rate: diff > 0 ? 0.97 : 1.03, correcting: true };
}

// The 3-second stall check of the shown player. A looping clip that paused
// by itself is played again; a time that moves less than 0.05 s on two checks
// in a row (with enough data) asks for a reload at the frozen position.
export class Watchdog {
  constructor() {
    this.last = null;
    this.still = 0;
  }

  sample({ paused, ended, loop, currentTime, readyState }) {
    if (loop && paused && !ended) return 'play';
    if (paused || ended) return 'none';
    const prev = this.last;
    this.last = currentTime;
    if (prev === null || currentTime < prev - 1) {
      this.still = 0;
      return 'none';
    }
    if (readyState < 2) return 'none';
    if (currentTime - prev < 0.05) {
      this.still += 1;
      if (this.still >= 2) {
        this.still = 0;
        this.last = null;
        return 'reload';
      }
      return 'none';
    }
    this.still = 0;
    return 'none';
  }
}

// One media-audio packet: 0xAA, 48000 (u32 LE), 2 channels, then the two
// channels interleaved as little-endian floats, each sample times `gain`.
export function audioMixPacket(l, r, gain) {
  const frames = Math.min(l.length, r.length);
  const buf = new ArrayBuffer(6 + frames * 8);
  const view = new DataView(buf);
  view.setUint8(0, 0xaa);
  view.setUint32(1, 48000, true);
  view.setUint8(5, 2);
  const g = num(gain, 1);
  let o = 6;
  for (let i = 0; i < frames; i++) {
    view.setFloat32(o, l[i] * g, true);
    view.setFloat32(o + 4, r[i] * g, true);
    o += 8;
  }
  return buf;
}

// A start message arrives up to three ways (shell event, relay, channel) and
// again from the relay's replay: the same slot, source and start time are the
// same start.
export function sameStart(a, b) {
  return !!a && !!b && a.index === b.index && a.src === b.src && num(a.playAt, 0) === num(b.playAt, 0) && num(a.playAt, 0) > 0;
}

export function clockOffsetOf(value) {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}
