// Decisions of the baseball receiver's sponsor graphics without DOM: the
// board slot's rotation, the placement of a sponsor group from its anchor,
// the banner key and the marquee's copy count.

export const FLASH_EVERY_S = 20;
export const MIN_ROTATE_S = 10;
export const DEFAULT_INTERVAL_S = 20;

// The board slot's plan for an update: the logos without empty entries and
// the timer, { logos, mode: 'none' | 'flash' | 'rotate', periodMs, key }.
// Two updates with the same key need no restart of the running timer.
export function boardRotation(sponsorLogos, sponsorInterval) {
  const logos = (Array.isArray(sponsorLogos) ? sponsorLogos : []).filter((x) => typeof x === 'string' && x !== '');
  const n = Number(sponsorInterval);
  const interval = Number.isFinite(n) && sponsorInterval !== null && sponsorInterval !== undefined ? n : DEFAULT_INTERVAL_S;
  const key = JSON.stringify([logos, interval]);
  if (!logos.length) return { logos, mode: 'none', periodMs: 0, key };
  if (logos.length === 1) return { logos, mode: 'flash', periodMs: FLASH_EVERY_S * 1000, key };
  return { logos, mode: 'rotate', periodMs: Math.max(MIN_ROTATE_S, interval) * 1000, key };
}

export const ANCHORS = Object.freeze({ bso_top: 'bso', full_score: 'ls-full', mini_score: 'ls-mini' });
export const BOARD_ANCHOR = Object.freeze({ bso: 'bso_top', 'ls-full': 'full_score', 'ls-mini': 'mini_score' });

const num = (v, d) => {
  const n = Number(v);
  return v === null || v === undefined || v === '' || !Number.isFinite(n) ? d : n;
};

// The message's own position for an output: { x, y, s } in stage percent and scale.
export function manualPlacement(msg, output) {
  let x = num(msg?.x, 50);
  let y = num(msg?.y, 50);
  let s = num(msg?.scale, 1);
  if (output === 2 && msg?.o2 && typeof msg.o2 === 'object') {
    x = num(msg.o2.x, x);
    y = num(msg.o2.y, y);
    s = num(msg.o2.scale, s);
  }
  return { x, y, s };
}

// Where a group goes: { x, y, s, right } (right: right-aligned at x).
// `board` is the anchored board's rectangle in stage percent
// ({ left, top, right, bottom }) or null when it has no size on screen;
// `pos` the scoreboard corner ("pos-tl", ...).
export function groupPlacement(msg, output, board, pos) {
  const manual = manualPlacement(msg, output);
  if (!ANCHORS[msg?.anchor] || !board || !(board.right > board.left) || !(board.bottom > board.top)) {
    return { ...manual, right: false };
  }
  const s = num(msg.scale, 1);
  const h = (100 * s) / 2 / 10.8;
  const topCorner = pos === 'pos-tl' || pos === 'pos-tr';
  const y = topCorner ? Math.min(94, board.bottom + h) : Math.max(h, board.top - h);
  return { x: board.right, y, s, right: true };
}

// The entrance's start for a group anchored to a board: 15 % further right, at most 102 %.
export const slideStartX = (x) => Math.min(102, x + 15);

export const bannerKey = (effect, images) => `${effect}|${(Array.isArray(images) ? images : []).join('|')}`;

// The width of one set of banner media: the sum of the widths rounded up;
// when 0, a 16:9 tile of the container height (130 px when unknown) each.
export function setWidth(widths, containerHeight, count) {
  const sum = Math.ceil((widths || []).reduce((a, w) => a + (Number(w) > 0 ? Number(w) : 0), 0));
  if (sum > 0) return sum;
  const h = containerHeight > 0 ? containerHeight : 130;
  return Math.ceil(count * h * (16 / 9));
}

// Copies of the set on the marquee track: (container width + one set) / set, rounded up.
export function marqueeCopies(containerWidth, setW) {
  const w = containerWidth > 0 ? containerWidth : 1920;
  if (!(setW > 0)) return 1;
  return Math.ceil((w + setW) / setW);
}

export const MARQUEE_PX_PER_S = 80;
export const MARQUEE_MAX_FRAME_MS = 50;

// The next track offset after a frame of `dtMs`, wrapping by the set width.
export function marqueeStep(offset, dtMs, setW) {
  const dt = Math.min(Math.max(dtMs, 0), MARQUEE_MAX_FRAME_MS);
  let o = offset - (MARQUEE_PX_PER_S * dt) / 1000;
  if (setW > 0) while (o <= -setW) o += setW;
  return o;
}

export const isClip = (src) => /\.(mp4|webm)$/i.test(String(src ?? '').split('?')[0]);
