// Decisions the baseball receiver makes from a score message, without DOM.

import { inningNumber } from './texts.js';
import { Deduper } from '../shared/channels.js';
import { byMember, stateKeyByType } from '../shared/intake.js';
import { applyLayoutMessage } from '../layout-rules.js';

// Board chosen by a score message, in priority order.
export function nextBoard(msg) {
  if (msg.showFinalScore) return 'ls-final';
  if (msg.showBigScore) return 'ls-big';
  if (msg.showLineScore) return 'ls-full';
  if (msg.showMiniScore) return 'ls-mini';
  if (msg.showBSO) return 'bso';
  return 'none';
}

// The body class "bso-active": visible, no table board, BSO not switched off.
export function bsoActive(msg) {
  return msg.visibilityMode === 'visible'
    && !msg.showLineScore && !msg.showMiniScore && !msg.showBigScore && !msg.showFinalScore
    && msg.showBSO !== false;
}

// A message carries the scoreboard contents when it has any of these; the
// bridge's clear messages ({visibilityMode: "hidden"}, {type: "hideAll"})
// carry none and leave the contents as they are.
const CONTENT_FIELDS = ['visName', 'homeName', 'visScore', 'homeScore', 'inning', 'ball', 'strike', 'out',
  'visInnings', 'homeInnings'];
export function carriesContents(msg) {
  return CONTENT_FIELDS.some((k) => msg[k] !== undefined);
}

// Runs of white space become one blank; trimmed.
export function normalizeName(name) {
  return String(name ?? '').replace(/\s+/g, ' ').trim();
}

// The integer value of a score field, or null when it is not a number.
export function scoreValue(v) {
  if (typeof v === 'number') return Number.isFinite(v) ? Math.trunc(v) : null;
  if (typeof v === 'string' && /^\s*-?\d+\s*$/.test(v)) return parseInt(v, 10);
  return null;
}

// Name plates of the BSO board from the measured name widths.
export function plateLayout({ visWidth, homeWidth, visLogo, homeLogo }) {
  const base = Math.max(visWidth, homeWidth) + 10;
  const clamp = (w) => Math.min(380, Math.max(100, w));
  const centre = Math.abs(visWidth - homeWidth) <= 20;
  const plate = (width, logo) => {
    const w = clamp(base + (logo ? 66 : 0));
    const avail = w - (logo ? 66 : 0) - 10;
    return { width: w, align: logo ? 'left' : (centre ? 'center' : 'left'), avail };
  };
  return { vis: plate(visWidth, visLogo), home: plate(homeWidth, homeLogo) };
}

// Horizontal squeeze of a text of `width` into `avail` pixels (1 when it fits).
export function squeeze(width, avail) {
  if (!(width > 0) || !(avail > 0) || width <= avail) return 1;
  return avail / width;
}

export function plateBackground(colour) {
  const c = colour || '#333';
  return 'linear-gradient(110deg, transparent 30%, rgba(255,255,255,0.3) 40%, transparent 45%), '
    + 'linear-gradient(290deg, transparent 40%, rgba(0,0,0,0.4) 100%), '
    + `linear-gradient(150deg, ${c} 0%, #050505 100%)`;
}

// A colour we put into CSS: #rgb or #rrggbb only, else the fallback.
export function safeColour(c, fallback = '#333') {
  return typeof c === 'string' && /^#(?:[0-9a-fA-F]{3}|[0-9a-fA-F]{6})$/.test(c.trim()) ? c.trim() : fallback;
}

// Number of inning columns of the line score.
export function lineScoreColumns(msg) {
  const reg = Number.isInteger(msg.regulationInnings) && msg.regulationInnings > 0 ? msg.regulationInnings : 9;
  const vis = Array.isArray(msg.visInnings) ? msg.visInnings.length : 0;
  const home = Array.isArray(msg.homeInnings) ? msg.homeInnings.length : 0;
  const cur = inningNumber(msg.inning) || 0;
  return Math.max(reg, vis, home, cur);
}

export function entryText(entry) {
  return entry === null || entry === undefined ? '' : String(entry);
}

// Text of an inning cell: empty when missing or after the current inning.
export function cellText(list, index, currentInning) {
  if (currentInning !== null && index + 1 > currentInning) return '';
  return entryText(Array.isArray(list) ? list[index] : undefined);
}

// Inning cells (by side and index) whose entry is not empty and differs, as
// text, from the previous message's entry.
export function changedInningCells(prevMsg, msg) {
  const out = [];
  if (!prevMsg) return out;
  for (const side of ['vis', 'home']) {
    const now = msg[`${side}Innings`] || [];
    const before = prevMsg[`${side}Innings`] || [];
    for (let i = 0; i < now.length; i += 1) {
      const t = entryText(now[i]);
      if (t !== '' && t !== entryText(before[i])) out.push({ side, index: i });
    }
  }
  return out;
}

// Total colours of the big and final boards.
export function totalColours(kind, msg) {
  const gold = '#ffd700';
  const white = '#ffffff';
  if (kind === 'ls-final') {
    const v = scoreValue(msg.visScore) ?? 0;
    const h = scoreValue(msg.homeScore) ?? 0;
    if (v === h) return { vis: white, home: white };
    return v > h ? { vis: gold, home: white } : { vis: white, home: gold };
  }
  const visBats = msg.topBottom !== 'bottom';
  return { vis: visBats ? gold : white, home: visBats ? white : gold };
}

// Layout overrides -------------------------------------------------------

export const LAYOUT_ELEMENTS = {
  scoreboard: 'score-pos-bso',
  'scoreboard-line': 'score-pos-line',
  'scoreboard-mini': 'score-pos-mini',
  'scoreboard-big': 'score-pos-big',
  'scene-matchup': 'scene-matchup',
  'scene-stamen': 'scene-stamen',
  'scene-defense': 'scene-defense',
  'scene-bench': 'scene-bench',
  'scene-oneshot': 'scene-oneshot',
  'scene-defense-small': 'scene-defense-small',
  'scene-commentary': 'scene-commentary',
};

// The transform of an override, or null when the value is not one.
export function overrideTransform(o) {
  if (!o || typeof o !== 'object') return null;
  const { x, y, scale } = o;
  if (![x, y, scale].every((v) => typeof v === 'number' && Number.isFinite(v)) || !(scale > 0)) return null;
  return `translate(${x}px, ${y}px) scale(${scale})`;
}

// Layout messages: the layout editor's rule (layout-rules.js).
export { applyLayoutMessage };

// Video placement ----------------------------------------------------------

// Where the media video sits for a mode and the active board.
export function videoPlacement(mode, activeBoard, sponsorHasLogos) {
  switch (mode) {
    case 'fit': {
      let player;
      if (activeBoard === 'ls-full') {
        player = { left: '20px', top: '20px', width: 'calc(100% - 40px)', height: sponsorHasLogos ? '65%' : '75%', objectFit: 'contain', objectPosition: 'center top' };
      } else if (activeBoard === 'ls-mini' || activeBoard === 'ls-big' || activeBoard === 'ls-final') {
        player = { left: '20px', top: '20px', width: '65%', height: 'calc(100% - 40px)', objectFit: 'contain', objectPosition: 'left center' };
      } else if (activeBoard === 'bso') {
        player = { left: '20px', top: '20px', width: 'calc(100% - 40px)', height: '80%', objectFit: 'contain', objectPosition: 'center top' };
      } else {
        player = { left: '20px', top: '20px', width: 'calc(100% - 40px)', height: 'calc(100% - 40px)', objectFit: 'contain', objectPosition: 'center center' };
      }
      return { zIndex: 50, player };
    }
    case 'overlay':
      return { zIndex: 150, player: { left: '0px', top: '0px', width: '100%', height: '100%', objectFit: 'contain' } };
    case 'full-back':
      return { zIndex: 0, player: { left: '0px', top: '0px', width: '100%', height: '100%', objectFit: 'contain' } };
    case 'full-front':
    default:
      return { zIndex: 10000, player: { left: '0px', top: '0px', width: '100%', height: '100%', objectFit: 'cover' } };
  }
}

// Scene de-duplication key of a message from the shell event or the output relay.
export function sceneDedupKey(msg) {
  let key = `${msg.type}|${msg.scene ?? ''}|`;
  if (msg.player && typeof msg.player === 'object') key += `${msg.player.num}|${msg.player.name}`;
  // each press of the controller has its own sequence id: the same press by
  // two paths is one, a show, clear and show again are three
  if (typeof msg.seq === 'string' || typeof msg.seq === 'number') key += `|#${msg.seq}`;
  return key;
}

// Scene messages from the shell event and the output relay: a key seen less
// than 1 s ago is dropped; above 100 keys the map starts afresh.
export class SceneDeduper extends Deduper {
  constructor(now = () => Date.now()) {
    super({ windowMs: 1000, key: (_c, msg) => sceneDedupKey(msg), maxKeys: 100, now });
  }

  // true when the message should be handled
  admit(msg) {
    return this.accept(null, msg);
  }
}

// The states among the receiver's messages (shared/intake.js): a later post
// of one replaces an earlier one whole, so an older copy never comes back
// over it. The score message (no type) is the whole scoreboard; a scene
// change replaces the scene shown. Board animations, profile swaps and the
// fade toggle are events.
export const receiverStateKey = stateKeyByType({
  score_channel_34: {
    '': 'score',
    updateSponsor: 'board-sponsor',
    sponsor: byMember('sponsor', 'grpId'),
    triggerIntro: 'intro',
    hideIntro: 'intro',
  },
  baseball_pro_channel: { changeScene: 'scene' },
});
