// The layout editor's tables and geometry, without a DOM (node tests import
// it directly; layout-editor.js owns the effects).
//
// An override moves and scales one graphic of a receiver: x, y in pixels of
// the 1920 × 1080 frame and a scale factor, applied about the graphic's
// centre. The editor's stage shows the frame at a third of its size.
//
// Exports (stable):
//   STAGE_RATIO                  3 (frame pixels per stage pixel)
//   SPORTS                       { baseball, football }: label, page, channel, stateKey, mirrored, graphics
//   sportSetup(answer)           the set-up of get_current_sport's answer (anything but "football" is baseball)
//   stateKey(setup, output)      the state key of one output's overrides
//   storedKey(key)               the key an override is stored and sent under
//   isChanged(override)
//   overrideOf(overrides, key)   { x, y, scale } (defaults for none)
//   parseOverrides(text)         the `elements` map of a stored text ({} when unusable)
//   previewTransform(override)   the preview element's transform ('' when unchanged)
//   mapBox(rect, override)       the selection box on the stage for a measured rect (stage pixels)
//   fieldsToOverride(xText, yText, scaleText)
//   dragOverride(start, dx, dy, shift)
//   handleScale(startScale, startDist, dist)
//   groupChange(overrides, selected, key, next)  [{ key, override }] for a change of the selected graphic
//   applyLayoutMessage(map, msg, output)  a receiver's overrides after a layout message (null: not one for it)

export const STAGE_RATIO = 3;
const STAGE_W = 640;
const STAGE_H = 360;

const g = (key, label, moved, measured, storeAs) => Object.freeze({ key, label, moved, measured, storeAs: storeAs ?? key });

export const SPORTS = Object.freeze({
  baseball: Object.freeze({
    label: 'Baseball',
    page: 'baseball/receiver.html',
    channel: 'baseball_layout_channel',
    stateKey: 'baseball_layout',
    mirrored: Object.freeze(['score_channel_34', 'baseball_pro_channel']),
    graphics: Object.freeze([
      g('scoreboard', 'Scoreboard (BSO)', '#score-pos-bso', ['.scoreboard', '#bso-board']),
      g('scoreboard-line', 'Running Score (Line/Full Score)', '#score-pos-line', ['.line-score-wrapper', '#ls-wrapper']),
      g('scoreboard-mini', 'Mini Score', '#score-pos-mini', ['.mini-score-wrapper', '#mini-wrapper']),
      g('scoreboard-big', 'Big Score / Final Result', '#score-pos-big', ['.big-score-wrapper', '#big-wrapper']),
      g('scene-matchup', 'Matchup Card', '#scene-matchup', ['.matchup-container']),
      g('scene-stamen', 'Lineup (Both Teams)', '#scene-stamen', ['#st-card-vis', '#st-card-home']),
      g('scene-stamen-single', 'Lineup (Single Team)', '#scene-stamen', ['#st-card-vis', '#st-card-home'], 'scene-stamen'),
      g('scene-defense', 'Defense Formation', '#scene-defense', ['.def-header-group']),
      g('scene-bench', 'Bench', '#scene-bench', ['#card-bench']),
      g('scene-oneshot', 'One-Shot (Player Card)', '#scene-oneshot', ['#os-card']),
      g('scene-defense-small', 'Defense Formation (Small)', '#scene-defense-small', ['#def-s-wrapper']),
      g('scene-commentary', 'Commentary', '#scene-commentary', ['#comm-box']),
    ]),
  }),
  football: Object.freeze({
    label: 'Football',
    page: 'football/receiver_football.html',
    channel: 'football_layout_channel',
    stateKey: 'football_layout',
    mirrored: Object.freeze(['zemlox_global_control', 'score_channel_34']),
    graphics: Object.freeze([
      g('score-bug', 'Scoreboard', '#layout-pos-score-bug', ['#score-bug']),
      g('matchup', 'Matchup Card', '#layout-pos-matchup', ['#matchup-overlay']),
      g('pk-board', 'Penalty Shootout', '#layout-pos-pk', ['#pk-board']),
      g('stats-board', 'Match Stats', '#layout-pos-stats', ['#stats-board']),
      g('commentary', 'Commentary', '#layout-pos-commentary', ['#comm-box', '#scene-commentary']),
      g('oneshot', 'One-Shot (Player Card)', '#layout-pos-oneshot', ['#os-tc-frame-ft', '#os-bg']),
    ]),
  }),
});

// Graphics measured as the box around several elements (rather than the
// first of alternative selectors).
export const BOX_AROUND = Object.freeze(new Set(['scene-stamen', 'scene-stamen-single', 'oneshot']));

export function sportSetup(answer) {
  return answer === 'football' ? SPORTS.football : SPORTS.baseball;
}

export function stateKey(setup, output) {
  return output === 2 ? `${setup.stateKey}_o2` : setup.stateKey;
}

export function storedKey(setup, key) {
  const gr = setup.graphics.find((x) => x.key === key);
  return gr ? gr.storeAs : key;
}

const finite = (v) => typeof v === 'number' && Number.isFinite(v);

export function overrideOf(overrides, key) {
  const o = overrides && overrides[key];
  if (!o || typeof o !== 'object') return { x: 0, y: 0, scale: 1 };
  return { x: finite(o.x) ? o.x : 0, y: finite(o.y) ? o.y : 0, scale: finite(o.scale) && o.scale > 0 ? o.scale : 1 };
}

export function isChanged(o) {
  if (!o || typeof o !== 'object') return false;
  const v = overrideOf({ k: o }, 'k');
  return v.x !== 0 || v.y !== 0 || v.scale !== 1;
}

export function parseOverrides(text) {
  let doc = text;
  if (typeof text === 'string') {
    try {
      doc = JSON.parse(text);
    } catch {
      return {};
    }
  }
  if (!doc || typeof doc !== 'object' || !doc.elements || typeof doc.elements !== 'object' || Array.isArray(doc.elements)) return {};
  return { ...doc.elements };
}

export function previewTransform(o) {
  if (!isChanged(o)) return '';
  const v = overrideOf({ k: o }, 'k');
  return `translate(${v.x}px, ${v.y}px) scale(${v.scale})`;
}

// rect: the graphic measured without its override, in stage pixels
// ({ left, top, width, height }). Each corner p maps to
// centre + scale × (p − centre) + offset / 3, centre being the rect's own
// centre (the override scales about it); the result is at least 20 × 20.
export function mapBox(rect, o) {
  const v = overrideOf({ k: o }, 'k');
  const cx = rect.left + rect.width / 2;
  const cy = rect.top + rect.height / 2;
  const map = (px, py) => [cx + v.scale * (px - cx) + v.x / STAGE_RATIO, cy + v.scale * (py - cy) + v.y / STAGE_RATIO];
  const [x1, y1] = map(rect.left, rect.top);
  const [x2, y2] = map(rect.left + rect.width, rect.top + rect.height);
  let left = Math.min(x1, x2);
  let top = Math.min(y1, y2);
  let width = Math.abs(x2 - x1);
  let height = Math.abs(y2 - y1);
  if (width < 20) {
    left -= (20 - width) / 2;
    width = 20;
  }
  if (height < 20) {
    top -= (20 - height) / 2;
    height = 20;
  }
  return { left, top, width, height };
}

export function fieldsToOverride(xText, yText, scaleText) {
  const n = (t) => {
    const v = parseFloat(t);
    return Number.isFinite(v) ? v : 0;
  };
  const pct = parseFloat(scaleText);
  let scale = !Number.isFinite(pct) || pct === 0 ? 1 : pct / 100;
  if (scale < 0) scale = 0.01;
  return { x: n(xText), y: n(yText), scale };
}

export function dragOverride(start, dx, dy, shift) {
  let mx = dx;
  let my = dy;
  if (shift) {
    if (Math.abs(dx) >= Math.abs(dy)) my = 0;
    else mx = 0;
  }
  return { x: Math.round(start.x + mx * STAGE_RATIO), y: Math.round(start.y + my * STAGE_RATIO), scale: start.scale };
}

// The round handle scales by the pointer's distance from the stage centre,
// limited to 0.1 … 5 and rounded to whole percent.
export function handleScale(startScale, startDist, dist) {
  const s = Math.min(5, Math.max(0.1, startScale * (Math.max(1, dist) / Math.max(1, startDist))));
  return Math.round(s * 100) / 100;
}

export function stageCentre() {
  return { x: STAGE_W / 2, y: STAGE_H / 2 };
}

// A change of the selected graphic from its current override to `next`:
// every other selected graphic moves by the same x and y difference and has
// its scale multiplied by the same ratio (limited to 0.1 … 5). Returns the
// overrides to store and send, the selected graphic's last.
export function groupChange(setup, overrides, selected, key, next) {
  const k = storedKey(setup, key);
  const cur = overrideOf(overrides, k);
  const dx = next.x - cur.x;
  const dy = next.y - cur.y;
  const ratio = cur.scale > 0 ? next.scale / cur.scale : 1;
  const out = [];
  const done = new Set([k]);
  for (const other of selected) {
    const ok = storedKey(setup, other);
    if (done.has(ok)) continue;
    done.add(ok);
    const o = overrideOf(overrides, ok);
    out.push({ key: ok, override: { x: o.x + dx, y: o.y + dy, scale: Math.min(5, Math.max(0.1, o.scale * ratio)) } });
  }
  out.push({ key: k, override: { x: next.x, y: next.y, scale: next.scale } });
  return out;
}

// The receivers' side: the overrides map of the page of `output` after a
// layout message ("layout-set", "layout-reset", "layout-reset-all",
// "layout-sync"); null when the message is not for this output or is no
// layout message.
export function applyLayoutMessage(map, msg, output) {
  if (!msg || typeof msg !== 'object') return null;
  if ((msg.output === 2 ? 2 : 1) !== output) return null;
  const next = { ...map };
  const val = (v, d) => (v === undefined || v === null ? d : v);
  switch (msg.type) {
    case 'layout-set':
      if (typeof msg.key !== 'string') return null;
      next[msg.key] = { x: val(msg.x, 0), y: val(msg.y, 0), scale: val(msg.scale, 1) };
      return next;
    case 'layout-reset':
      delete next[msg.key];
      return next;
    case 'layout-reset-all':
      return {};
    case 'layout-sync':
      return msg.elements && typeof msg.elements === 'object' && !Array.isArray(msg.elements) ? { ...msg.elements } : {};
    default:
      return null;
  }
}
