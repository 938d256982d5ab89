// The sponsor display's groups, messages and link rules, without a DOM
// (node tests import it directly; sponsor-display.js owns the effects).
//
// Exports (stable):
//   GROUP_IDS, LINK_DELAYS_MS, PRESETS, CAROUSEL_EFFECTS, BANNER_EFFECTS, ANCHORS
//   defaultGroup()                    a group with every default
//   parseSponsorState(text)           { a, b } laid over the defaults, never on air
//   serializeSponsorState(groups)     the JSON text of state key "sponsor"
//   setImages(group)                  the set entries in slot order
//   carouselPeriodMs(group)           max(2, interval) seconds in ms
//   nextPosition(pos, count)          the carousel position after one step (wraps to 0)
//   showMessage(group, grpId, pos)    the "sponsor" show message, or null without images
//   hideMessage(grpId)
//   createLinkStatus()                { bso, full_score, mini_score, posMode, showPitch, showClock }
//   linkStep(status, msg)             { status, changed } after one "score_channel_34" message
//   scoreStateKey(channel, msg)       the scoreboard state a "score_channel_34" message sets (shared/intake.js)
//   linkWants(anchor, status)         true / false for a linked anchor, null for "manual"
//   linkDelayMs(anchor)
//   placeFor(group, output)           { x, y, scale } shown for one output
//   applySettings(group, fields, output)  a new group with the edited settings stored
//   dragPoint(xPct, yPct)             the preview drag point, limited and rounded

import { stateKeyByType } from '../shared/intake.js';

export const GROUP_IDS = Object.freeze(['a', 'b']);
export const LINK_DELAYS_MS = Object.freeze({ bso_top: 850, full_score: 600, mini_score: 900 });
export const PRESETS = Object.freeze({
  'Top-Left': [15, 10],
  'Top-Right': [86.5, 10],
  'Btm-Left': [15, 90],
  'Btm-Right': [86.5, 90],
});
export const CAROUSEL_EFFECTS = Object.freeze([
  ['Fade (Basic)', 'fade'],
  ['Slide In', 'slide'],
  ['Zoom In', 'zoom'],
  ['Flip', 'flip'],
]);
export const BANNER_EFFECTS = Object.freeze([
  ['Scroll (Left Scroll)', 'marquee'],
  ['Static (Side by Side)', 'static'],
]);
export const ANCHORS = Object.freeze([
  ['Manual (Free Position)', 'manual'],
  ['Link: Baseball BSO', 'bso_top'],
  ['Link: Baseball FULL SCORE', 'full_score'],
  ['Link: Baseball MINI SCORE', 'mini_score'],
]);

const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const finite = (v) => typeof v === 'number' && Number.isFinite(v);

export function defaultGroup() {
  return {
    images: [null, null, null, null, null],
    mode: 'carousel',
    effect: 'fade',
    interval: 10,
    anchor: 'manual',
    x: 86.5,
    y: 10,
    scale: 1.5,
    autoLink: true,
    isLive: false,
  };
}

function groupFrom(stored) {
  const g = defaultGroup();
  if (!isObj(stored)) return g;
  Object.assign(g, stored);
  const imgs = Array.isArray(stored.images) ? stored.images : [];
  g.images = Array.from({ length: 5 }, (_, i) => (typeof imgs[i] === 'string' && imgs[i] ? imgs[i] : null));
  if (g.mode !== 'banner') g.mode = 'carousel';
  if (g.mode === 'banner') g.anchor = 'manual';
  if (!isObj(g.o2)) delete g.o2;
  g.isLive = false;
  return g;
}

export function parseSponsorState(text) {
  let doc = text;
  if (typeof text === 'string') {
    try {
      doc = JSON.parse(text);
    } catch {
      doc = null;
    }
  }
  const groups = isObj(doc) && isObj(doc.groups) ? doc.groups : {};
  return { a: groupFrom(groups.a), b: groupFrom(groups.b) };
}

export function serializeSponsorState(groups) {
  return JSON.stringify({ groups: { a: groups.a, b: groups.b } });
}

export function setImages(group) {
  return (group.images || []).filter((p) => typeof p === 'string' && p);
}

export function carouselPeriodMs(group) {
  const n = Number(group.interval);
  return Math.max(2, Number.isFinite(n) ? n : 10) * 1000;
}

export function nextPosition(pos, count) {
  if (!(count > 0)) return 0;
  const n = pos + 1;
  return n >= count ? 0 : n;
}

export function showMessage(group, grpId, pos = 0) {
  const images = setImages(group);
  if (!images.length) return null;
  const msg = {
    type: 'sponsor',
    action: 'show',
    grpId,
    mode: group.mode,
    anchor: group.mode === 'banner' ? 'manual' : group.anchor,
    x: group.x,
    y: group.y,
    scale: group.scale,
    o2: isObj(group.o2) ? group.o2 : null,
    effect: group.anim || group.effect || 'fade',
    interval: group.interval,
  };
  if (group.mode === 'banner') msg.images = images;
  else msg.src = images[pos < images.length ? pos : 0];
  return msg;
}

export function hideMessage(grpId) {
  return { type: 'sponsor', action: 'hide', grpId };
}

export function createLinkStatus() {
  return { bso: false, full_score: false, mini_score: false, posMode: undefined, showPitch: undefined, showClock: undefined };
}

// The scoreboards' visibility comes whole with every score message (no type)
// and every "bso" message: a late copy of an older one never turns a link back.
export const scoreStateKey = stateKeyByType({ score_channel_34: { '': 'scoreboard', bso: 'scoreboard' } });

// Follows the scoreboards' visibility on "score_channel_34".
export function linkStep(status, msg) {
  if (!isObj(msg)) return { status, changed: false };
  const next = { ...status };
  if (msg.type === 'bso') {
    if (msg.action === 'show' || msg.active === true) next.bso = true;
    else if (msg.action === 'hide' || msg.active === false) next.bso = false;
  }
  if ('visibilityMode' in msg) {
    next.bso =
      msg.visibilityMode === 'visible' &&
      msg.showLineScore !== true &&
      msg.showMiniScore !== true &&
      msg.showBigScore !== true &&
      msg.showFinalScore !== true &&
      msg.showBSO !== false;
  }
  if ('showLineScore' in msg) next.full_score = !!msg.showLineScore;
  if ('showMiniScore' in msg) next.mini_score = !!msg.showMiniScore;
  for (const k of ['posMode', 'showPitch', 'showClock']) if (k in msg) next[k] = msg[k];
  const changed = next.bso !== status.bso || next.full_score !== status.full_score || next.mini_score !== status.mini_score;
  return { status: next, changed };
}

export function linkWants(anchor, status) {
  if (typeof anchor !== 'string' || anchor === 'manual') return null;
  if (anchor.startsWith('bso_')) return !!status.bso;
  if (anchor === 'full_score') return !!status.full_score;
  if (anchor === 'mini_score') return !!status.mini_score;
  return null;
}

export function linkDelayMs(anchor) {
  return LINK_DELAYS_MS[anchor] ?? 850;
}

export function placeFor(group, output) {
  const o2 = output === 2 && isObj(group.o2) ? group.o2 : {};
  return {
    x: finite(o2.x) ? o2.x : group.x,
    y: finite(o2.y) ? o2.y : group.y,
    scale: finite(o2.scale) ? o2.scale : group.scale,
  };
}

const numOr = (v, d) => {
  const n = typeof v === 'string' ? parseFloat(v) : v;
  return finite(n) ? n : d;
};

// fields: any of mode, effect, interval, anchor, x, y, scale (as typed)
export function applySettings(group, fields, output) {
  const g = { ...group, images: [...group.images] };
  if (fields.mode !== undefined) g.mode = fields.mode === 'banner' ? 'banner' : 'carousel';
  if (fields.effect !== undefined) {
    g.effect = fields.effect;
    g.anim = fields.effect;
  }
  if (fields.interval !== undefined) {
    const n = parseInt(fields.interval, 10);
    g.interval = Number.isFinite(n) ? n : 10;
  }
  if (fields.anchor !== undefined) g.anchor = fields.anchor;
  if (g.mode === 'banner') {
    g.anchor = 'manual';
    const banner = BANNER_EFFECTS.map((e) => e[1]);
    if (!banner.includes(g.anim || g.effect)) {
      g.effect = 'marquee';
      g.anim = 'marquee';
    }
  } else if (fields.mode !== undefined) {
    const carousel = CAROUSEL_EFFECTS.map((e) => e[1]);
    if (!carousel.includes(g.anim || g.effect)) {
      g.effect = 'fade';
      g.anim = 'fade';
    }
  }
  const place = {};
  if (fields.x !== undefined) place.x = numOr(fields.x, 0);
  if (fields.y !== undefined) place.y = numOr(fields.y, 0);
  if (fields.scale !== undefined) place.scale = numOr(fields.scale, 1);
  if (output === 2) {
    if (Object.keys(place).length) g.o2 = { ...(isObj(g.o2) ? g.o2 : {}), ...place };
  } else Object.assign(g, place);
  return g;
}

export function dragPoint(xPct, yPct) {
  const lim = (v) => Math.round(Math.min(97.5, Math.max(2.5, v)) * 10) / 10;
  return { x: lim(xPct), y: lim(yPct) };
}
