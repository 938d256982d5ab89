// Decisions of the football receiver's player graphics without DOM: the
// per-side formation store and its merge rules (photos kept per position
// and number), the conversion of the controller's squad, the slim copy
// kept in local storage, the stage point of a formation point, role
// classes, the intro's targets and order, the trigger gate, the one-shot
// message memory, name fitting, lineup-mat rows and sizes, and the
// one-shot profile sequence with its goal styles.

export const SIDES = Object.freeze(['home', 'away']);
export const STORE_KEY_PREFIX = 'zemlox_fdata_';
export const TRIGGER_REPEAT_MS = 2000;
export const REFRESH_GUARD_MS = 2500;
export const MAT_ENTRANCE_GUARD_MS = 1500;
export const CARD_W = 450;
export const CARD_H = 650;
export const REST_SCALE = 0.279;
export const QUICK_SCALE = 0.279;
export const MSG_IDS_MAX = 60;
export const MSG_IDS_DROP = 30;
export const LIGHT_DESIGNS = Object.freeze(['style-2', 'style-7', 'style-8']);
export const DESIGN_IDS = Object.freeze(Array.from({ length: 10 }, (_, i) => `style-${i + 1}`));

const text = (v) => (v === undefined || v === null ? '' : String(v));
const trimmed = (v) => text(v).trim();
const hasImg = (v) => typeof v === 'string' && v.length > 0;

// ---------------------------------------------------------------- stage points

// A formation point (percent of the pitch drawing) as percent of the stage:
// the drawing in formation mode is 51% wide and 75% high, 10.5% from the
// left and 22% from the top. Missing or unparsable values count as 50.
export function stagePoint(top, left) {
  const num = (v) => {
    const n = typeof v === 'number' ? v : parseFloat(text(v));
    return Number.isFinite(n) ? n : 50;
  };
  const r = (x) => Math.round(x * 10) / 10;
  return { top: r(22 + num(top) * 0.75), left: r(10.5 + num(left) * 0.51) };
}

// ---------------------------------------------------------------- roles

const ROLE_LISTS = Object.freeze({
  DF: ['DF', 'CB', 'SB', 'LB', 'RB', 'SW'],
  MF: ['MF', 'CH', 'SH', 'VO', 'OH', 'DH', 'LMF', 'RMF', 'CMF', 'AMF', 'DMF', 'OMF', 'WB', 'LWB', 'RWB', 'CDM', 'CAM', 'LM', 'RM', 'CM'],
  FW: ['FW', 'CF', 'ST', 'WG', 'LW', 'RW', 'LF', 'RF'],
});

function listClass(role) {
  const r = text(role).toUpperCase();
  if (r === 'GK') return 'GK';
  for (const cls of ['DF', 'MF', 'FW']) if (ROLE_LISTS[cls].some((k) => r.includes(k))) return cls;
  return null;
}

// The intro group a position belongs to: by its role, else by its posId.
export function roleClass(role, posId) {
  const c = listClass(role);
  if (c) return c;
  const id = Number(posId);
  if (id === 1) return 'GK';
  if (id >= 2 && id <= 5) return 'DF';
  if (id >= 6 && id <= 8) return 'MF';
  if (id >= 9 && id <= 11) return 'FW';
  return null;
}

// The role shown on the mat and the cards.
export function simplifiedRole(role) {
  if (!trimmed(role)) return 'FP';
  return listClass(role) ?? 'FP';
}

// ---------------------------------------------------------------- the store

function findPhoto(stored, posId, number) {
  if (!stored || !Array.isArray(stored.positions)) return '';
  const n = trimmed(number);
  if (!n) return '';
  const same = stored.positions.find((p) => p && p.posId === posId && p.player && trimmed(p.player.number) === n);
  if (same && hasImg(same.player.img)) return same.player.img;
  const any = stored.positions.find((p) => p && p.player && trimmed(p.player.number) === n && hasImg(p.player.img));
  return any ? any.player.img : '';
}

// Merges incoming formation data of one side into what is stored. Returns
// the new store of the side, or null when the data names no side.
//  - stored substitutes (posId 12+) the new data lacks are kept (a photo
//    of the image map fills one without);
//  - a missing manager keeps the stored one; a manager without a photo
//    keeps the stored photo;
//  - a player without a photo takes the image map's photo for its number,
//    else the stored photo of the same position and number, else of the
//    same number anywhere.
export function mergeStore(stored, incoming) {
  if (!incoming || typeof incoming !== 'object' || !SIDES.includes(incoming.side)) return null;
  const map = incoming.imageMap && typeof incoming.imageMap === 'object' ? incoming.imageMap : {};
  const mapPhoto = (n) => {
    const k = trimmed(n);
    return k && hasImg(map[k]) ? map[k] : '';
  };
  const positions = (Array.isArray(incoming.positions) ? incoming.positions : [])
    .filter((p) => p && typeof p === 'object')
    .map((p) => {
      const out = { posId: Number(p.posId), role: text(p.role), top: p.top, left: p.left, player: null };
      if (p.player && typeof p.player === 'object') {
        const pl = { name: text(p.player.name), number: text(p.player.number), img: hasImg(p.player.img) ? p.player.img : '' };
        if (!pl.img) pl.img = mapPhoto(pl.number) || findPhoto(stored, out.posId, pl.number);
        out.player = pl;
      }
      return out;
    });
  if (stored && Array.isArray(stored.positions)) {
    const ids = new Set(positions.map((p) => p.posId));
    for (const p of stored.positions) {
      if (!p || p.posId < 12 || ids.has(p.posId)) continue;
      const fresh = p.player && !hasImg(p.player.img) ? mapPhoto(p.player.number) : '';
      positions.push(fresh ? { ...p, player: { ...p.player, img: fresh } } : p);
    }
  }
  let manager;
  if (incoming.manager && typeof incoming.manager === 'object') {
    const m = incoming.manager;
    manager = { name: text(m.name), img: hasImg(m.img) ? m.img : mapPhoto('HC') || '', pos: m.pos && typeof m.pos === 'object' ? m.pos : {} };
    if (!manager.img && stored?.manager && hasImg(stored.manager.img)) manager.img = stored.manager.img;
  } else {
    manager = stored?.manager ?? null;
  }
  return { formationName: text(incoming.formationName || stored?.formationName), side: incoming.side, positions, manager };
}

// The controller's squad ("sync_full_roster") as formation data: positions
// 1 to 21 with the stored points, the message's photo when it carries one,
// else the stored one (position and number, then number).
export function rosterToFormation(msg, stored) {
  if (!msg || typeof msg !== 'object' || !SIDES.includes(msg.side)) return null;
  const players = Array.isArray(msg.players) ? msg.players : [];
  const positions = players.map((p, i) => {
    const posId = i + 1;
    const at = stored?.positions?.find((s) => s && s.posId === posId);
    const e = p && typeof p === 'object' ? p : {};
    const number = text(e.number);
    return {
      posId,
      role: text(e.pos),
      top: at?.top ?? '50%',
      left: at?.left ?? '50%',
      player: { name: text(e.name), number, img: hasImg(e.img) ? e.img : findPhoto(stored, posId, number) },
    };
  });
  const m = msg.manager && typeof msg.manager === 'object' ? msg.manager : {};
  const sm = stored?.manager ?? null;
  const manager = {
    name: m.name !== undefined && m.name !== null ? text(m.name) : text(sm?.name),
    img: hasImg(m.img) ? m.img : hasImg(sm?.img) ? sm.img : '',
    pos: sm?.pos && typeof sm.pos === 'object' ? sm.pos : {},
  };
  return { formationName: stored?.formationName ?? '', side: msg.side, positions, manager };
}

// The copy kept in local storage: no images.
export function slimCopy(store) {
  return {
    side: store.side,
    manager: store.manager ? { name: text(store.manager.name), pos: store.manager.pos ?? {} } : null,
    positions: (store.positions ?? []).map((p) => ({
      posId: p.posId,
      role: p.role,
      top: p.top,
      left: p.left,
      player: p.player ? { name: text(p.player.name), number: text(p.player.number) } : null,
    })),
  };
}

export function readSlimCopy(raw) {
  try {
    const v = JSON.parse(raw);
    return v && typeof v === 'object' && SIDES.includes(v.side) ? v : null;
  } catch {
    return null;
  }
}

export function placeholderStore(side) {
  const positions = [];
  for (let posId = 1; posId <= 11; posId += 1) {
    positions.push({ posId, role: 'POS', top: '50%', left: '50%', player: { name: 'NO DATA', number: '--', img: '' } });
  }
  return { formationName: '', side, positions, manager: { name: 'HEAD COACH', img: '', pos: {} }, placeholder: true };
}

// ---------------------------------------------------------------- intro targets

const byPosId = (a, b) => a.posId - b.posId;
const asTarget = (p) => ({ kind: 'player', posId: p.posId, role: p.role, top: p.top, left: p.left, player: p.player ?? { name: '', number: '', img: '' } });

// The cards an intro group plays, in order: [{ kind: 'player', posId, ... }
// or { kind: 'manager', manager }].
export function introTargets(store, group) {
  const g = text(group).toUpperCase();
  const positions = (store?.positions ?? []).filter((p) => p && Number.isFinite(p.posId));
  const manager = store?.manager ? [{ kind: 'manager', manager: store.manager }] : [];
  if (g === 'MGR') return manager;
  const taken = new Set();
  const ofClass = (cls) => {
    const out = positions.filter((p) => !taken.has(p.posId) && roleClass(p.role, p.posId) === cls).sort(byPosId);
    out.forEach((p) => taken.add(p.posId));
    return out.map(asTarget);
  };
  if (g === 'SEQUENCE') return [...ofClass('GK'), ...ofClass('DF'), ...ofClass('MF'), ...ofClass('FW'), ...manager];
  if (['GK', 'DF', 'MF', 'FW'].includes(g)) return ofClass(g);
  return [];
}

export const starters = (store) => (store?.positions ?? []).filter((p) => p && p.posId >= 1 && p.posId <= 11).sort(byPosId);

// "trigger_intro" of the same group and side within 2 s plays once.
export class TriggerGate {
  constructor(windowMs = TRIGGER_REPEAT_MS) {
    this.windowMs = windowMs;
    this.last = new Map();
  }

  accept(group, side, now) {
    const key = `${text(group).toUpperCase()}|${side}`;
    const prev = this.last.get(key);
    if (prev !== undefined && now - prev < this.windowMs) return false;
    this.last.set(key, now);
    return true;
  }
}

// One-shot messages arrive up to three times; each `msgId` plays once.
export class MsgIdMemory {
  constructor(max = MSG_IDS_MAX, drop = MSG_IDS_DROP) {
    this.max = max;
    this.drop = drop;
    this.ids = [];
    this.set = new Set();
  }

  // true when the id is new (and now remembered); messages without an id pass.
  accept(id) {
    if (id === undefined || id === null || id === '') return true;
    const k = String(id);
    if (this.set.has(k)) return false;
    this.ids.push(k);
    this.set.add(k);
    if (this.ids.length > this.max) for (const old of this.ids.splice(0, this.drop)) this.set.delete(old);
    return true;
  }
}

// ---------------------------------------------------------------- name fitting

export function playerNameBase(name, designSize) {
  const n = [...text(name)].length;
  if (n > 20) return 22;
  if (n > 16) return 28;
  if (n > 13) return 34;
  return designSize;
}

// The player name's font size: from the base, 2 px smaller while the name
// is more than 1 px wider than its box or taller than two lines, at most 20
// steps, never below 16. measure(size) -> { width, height, box, lineHeight }.
export function fitPlayerName(name, designSize, measure) {
  let size = playerNameBase(name, designSize);
  for (let i = 0; i < 20; i += 1) {
    const m = measure(size);
    const line = m.lineHeight > 0 ? m.lineHeight : 1.2 * size;
    const tooWide = m.width > m.box + 1;
    const tooTall = m.height > line * 2 + 2;
    if (!(tooWide || tooTall) || size <= 16) break;
    size = Math.max(16, size - 2);
  }
  return size;
}

const CJK = /[\u3000-\u9fff]/;

export function estimateWidth(name, perChar) {
  const t = text(name);
  return [...t].length * perChar;
}

const round3 = (x) => Math.round(x * 1000) / 1000;

// The horizontal squeeze of the team name on a card header.
export function teamNameSqueeze({ cardWidth, logoWidth, width, name }) {
  const avail = cardWidth > 0 ? Math.max(60, cardWidth * 0.75 - (logoWidth > 0 ? logoWidth : 36) - 7 - 14) : 281;
  const w = width > 0 ? width : estimateWidth(name, CJK.test(text(name)) ? 16 : 13);
  return w > avail ? round3(Math.max(0.4, avail / w)) : 1;
}

// The horizontal squeeze of the player name on the one-shot mini card.
export function miniNameSqueeze({ plateWidth, width, name }) {
  const avail = plateWidth > 0 ? Math.max(60, plateWidth - 30) : 400;
  const w = width > 0 ? width : estimateWidth(name, 26);
  return w > avail ? round3(Math.max(0.4, avail / w)) : 1;
}

// The scale of a card in flight at the stage's centre-left.
export const flyScale = (w, h) => Math.min((0.64 * w) / CARD_W, (0.88 * h) / CARD_H);

// ---------------------------------------------------------------- lineup mat

export function matRows(store, type) {
  const positions = store?.positions ?? [];
  if (text(type).toUpperCase() === 'SUBS') {
    return positions
      .filter((p) => p && p.posId >= 12 && p.posId <= 25 && p.player && trimmed(p.player.name))
      .sort(byPosId)
      .map((p) => ({ posId: p.posId, num: text(p.player.number), name: text(p.player.name), pos: 'SUB', coach: false }));
  }
  const rows = [];
  for (let i = 1; i <= 11; i += 1) {
    const p = positions.find((x) => x && x.posId === i);
    if (p && p.player) rows.push({ posId: i, num: text(p.player.number) || '--', name: text(p.player.name), pos: simplifiedRole(p.role), coach: false });
    else rows.push({ posId: i, num: String(i), name: '', pos: 'POS', coach: false });
  }
  if (store?.manager) rows.push({ posId: 'MGR', num: '', name: text(store.manager.name) || 'HEAD COACH', pos: 'HC', coach: true });
  return rows;
}

export function matNameSize(name, coach = false) {
  const n = [...text(name)].length;
  const sizes = coach ? [17, 19, 22, 25, 28] : [11, 13, 16, 19, 22];
  if (n > 28) return sizes[0];
  if (n > 22) return sizes[1];
  if (n > 18) return sizes[2];
  if (n > 12) return sizes[3];
  return sizes[4];
}

export function subsNameSize(name) {
  const n = [...text(name)].length;
  if (n > 18) return 16;
  if (n > 12) return 19;
  return 22;
}

export function headerNameSize(name) {
  const n = [...text(name)].length;
  if (n > 30) return 20;
  if (n > 24) return 24;
  if (n > 18) return 30;
  if (n > 12) return 38;
  return 49;
}

export const matTeamName = (team, side) => trimmed(team?.name) && !['HOME', 'AWAY'].includes(trimmed(team?.name)) ? text(team.name) : (side === 'away' ? 'AWAY TEAM' : 'HOME TEAM');

// ---------------------------------------------------------------- one-shot

export function profileSequence(p) {
  const player = p && typeof p === 'object' ? p : {};
  const goals = Number(player.goalCount) || 0;
  const seq = [];
  if (goals > 0) {
    seq.push(`${goals} ${goals > 1 ? 'GOALS' : 'GOAL'} TODAY`);
    seq.push(text(player.profile));
    if (player.profile2) seq.push(text(player.profile2));
    return seq;
  }
  if (player.profile) seq.push(text(player.profile));
  if (player.profile2) seq.push(text(player.profile2));
  return seq.length ? seq : [''];
}

// A goal line's style by its leading integer: 'hattrick', 'brace' or
// 'normal'; null for a line without "GOAL".
export function goalStyle(line) {
  const t = text(line);
  if (!/goal/i.test(t)) return null;
  const m = /^\s*(\d+)/.exec(t);
  const n = m ? Number(m[1]) : 0;
  if (n >= 3) return 'hattrick';
  if (n === 2) return 'brace';
  return 'normal';
}

// The mini card's photo: the message's, else the stored player's with the
// same number.
export function oneShotImage(player, store) {
  if (player && hasImg(player.img)) return player.img;
  const n = trimmed(player?.num ?? player?.number);
  if (!n || !store) return '';
  if (n.toUpperCase() === 'HC' && hasImg(store.manager?.img)) return store.manager.img;
  const p = (store.positions ?? []).find((x) => x && x.player && trimmed(x.player.number) === n && hasImg(x.player.img));
  return p ? p.player.img : '';
}
