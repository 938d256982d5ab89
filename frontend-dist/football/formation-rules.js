// Decisions of the formation utility without DOM: the formation presets and
// card designs, the per-side squad and markers, drag-and-drop assignment,
// the release of a moved marker (swap or move), the formation packet the
// page sends, the intro packet, folder photo grouping, the loading figure
// and the head coaches kept in local storage.
//
// Units: marker points are percentages of the pitch drawing (top from the
// goal line, left from the left touch line); pointer positions are CSS px.

export const SIDES = Object.freeze(['home', 'away']);
export const DEFAULT_FORMATION = '4-4-2';
export const SQUAD_SIZE = 21;
export const STARTERS = 11;
export const SEND_DELAY_MS = 400;
export const SWAP_RADIUS_PX = 30;
export const TRIGGER_AFTER_SYNC_MS = 30;
export const LOADING_SAFETY_MS = 8000;
export const SYNC_REQUEST_DELAY_MS = 100;
export const LOADING_GIVE_UP_MS = 2000;
export const PHOTO_BATCH = 4;
export const PHOTO_MAX_SIDE = 900;
export const HEAD_COACH_KEY = 'zemlox_fb_formation_v1';

const P = (top, left, role) => Object.freeze({ top, left, role });

// Position id i + 1 is entry i. The goal is at the top.
export const PRESETS = Object.freeze({
  '4-4-2': [P(2, 50, 'GK'), P(30, 80, 'LB'), P(28, 60, 'CB'), P(28, 40, 'CB'), P(30, 20, 'RB'), P(55, 80, 'LMF'), P(50, 60, 'CMF'), P(50, 40, 'CMF'), P(55, 20, 'RMF'), P(75, 60, 'FW'), P(75, 40, 'FW')],
  '4-3-3': [P(2, 50, 'GK'), P(30, 80, 'LB'), P(28, 60, 'CB'), P(28, 40, 'CB'), P(30, 20, 'RB'), P(50, 70, 'CMF'), P(45, 50, 'DMF'), P(50, 30, 'CMF'), P(75, 80, 'LW'), P(80, 50, 'CF'), P(75, 20, 'RW')],
  '4-2-3-1': [P(2, 50, 'GK'), P(30, 80, 'LB'), P(28, 60, 'CB'), P(28, 40, 'CB'), P(30, 20, 'RB'), P(40, 65, 'DMF'), P(40, 35, 'DMF'), P(63, 80, 'LMF'), P(63, 50, 'OMF'), P(63, 20, 'RMF'), P(86, 50, 'CF')],
  '4-2-2-2': [P(2, 50, 'GK'), P(30, 80, 'LB'), P(28, 60, 'CB'), P(28, 40, 'CB'), P(30, 20, 'RB'), P(38, 65, 'DMF'), P(38, 35, 'DMF'), P(62, 75, 'OMF'), P(62, 25, 'OMF'), P(85, 60, 'FW'), P(85, 40, 'FW')],
  '4-1-4-1': [P(2, 50, 'GK'), P(30, 80, 'LB'), P(28, 60, 'CB'), P(28, 40, 'CB'), P(30, 20, 'RB'), P(35, 50, 'DMF'), P(60, 80, 'LMF'), P(60, 60, 'CMF'), P(60, 40, 'CMF'), P(60, 20, 'RMF'), P(85, 50, 'FW')],
  '3-5-2': [P(2, 50, 'GK'), P(28, 70, 'CB'), P(28, 50, 'CB'), P(28, 30, 'CB'), P(50, 85, 'WB'), P(45, 65, 'DMF'), P(45, 35, 'DMF'), P(50, 15, 'WB'), P(60, 50, 'OMF'), P(83, 60, 'FW'), P(83, 40, 'FW')],
  '3-4-3': [P(2, 50, 'GK'), P(28, 70, 'CB'), P(28, 50, 'CB'), P(28, 30, 'CB'), P(50, 80, 'LMF'), P(45, 60, 'CMF'), P(45, 40, 'CMF'), P(50, 20, 'RMF'), P(75, 80, 'LW'), P(80, 50, 'CF'), P(75, 20, 'RW')],
  '3-4-2-1': [P(2, 50, 'GK'), P(28, 70, 'CB'), P(28, 50, 'CB'), P(28, 30, 'CB'), P(40, 85, 'LWB'), P(40, 60, 'DMF'), P(40, 40, 'DMF'), P(40, 15, 'RWB'), P(65, 65, 'OMF'), P(65, 35, 'OMF'), P(88, 50, 'CF')],
  '5-4-1': [P(2, 50, 'GK'), P(30, 85, 'LWB'), P(28, 70, 'CB'), P(28, 50, 'CB'), P(28, 30, 'CB'), P(30, 15, 'RWB'), P(50, 75, 'LMF'), P(45, 60, 'CMF'), P(45, 40, 'CMF'), P(50, 25, 'RMF'), P(75, 50, 'CF')],
});

export const FORMATION_LABELS = Object.freeze({ '4-4-2': '4-4-2 (Flat)', '4-2-2-2': '4-2-2-2 (Box)' });
export const formationLabel = (id) => FORMATION_LABELS[id] ?? id;

export const DESIGNS = Object.freeze([
  ['style-1', '1. Cyber Industrial'],
  ['style-2', '2. Retro Prism'],
  ['style-3', '3. Ancient Voyager'],
  ['style-4', '4. Elemental Burst'],
  ['style-5', '5. Street Graffiti'],
  ['style-6', '6. Luxury Art Deco'],
  ['style-7', '7. Japan Modern'],
  ['style-8', '8. Comic Pop'],
  ['style-9', '9. Digital Glitch'],
  ['style-10', '10. Cosmic Universe'],
]);

// The markers' design class: unknown values give the first design.
export const markerDesign = (v) => (DESIGNS.some(([id]) => id === v) ? v : 'style-1');

// Intro buttons and the groups they start.
export const INTRO_GROUPS = Object.freeze({ intro: 'SEQUENCE', all: 'ALL_QUICK', sub: 'SUBS_ONLY' });

// ---------------------------------------------------------------- squad and markers

export function newSide(formation = DEFAULT_FORMATION) {
  const roster = [];
  for (let id = 1; id <= SQUAD_SIZE; id += 1) {
    roster.push({ id, name: '', number: '', img: '', assignedTo: id <= STARTERS ? id : null });
  }
  return { formation, roster, manager: null, markers: presetMarkers(formation) };
}

export function presetMarkers(formation) {
  const preset = PRESETS[formation] ?? PRESETS[DEFAULT_FORMATION];
  return preset.map((p, i) => ({ posId: i + 1, top: p.top, left: p.left, role: p.role }));
}

// Rebuilds the markers at the preset's points and roles; an unassigned
// squad entry whose id is a preset position takes that position.
export function rebuildMarkers(side, formation) {
  side.formation = PRESETS[formation] ? formation : DEFAULT_FORMATION;
  side.markers = presetMarkers(side.formation);
  for (const entry of side.roster) {
    if (entry.assignedTo == null && side.markers.some((m) => m.posId === entry.id)) {
      const taken = side.roster.some((e) => e.assignedTo === entry.id);
      if (!taken) entry.assignedTo = entry.id;
    }
  }
  return side;
}

export const occupantOf = (side, posId) => side.roster.find((e) => e.assignedTo === posId) ?? null;

// Dropping a squad entry on a marker: the occupant leaves, the dropped
// player leaves its previous position.
export function assignToMarker(side, playerId, posId) {
  const player = side.roster.find((e) => e.id === playerId);
  if (!player) return false;
  for (const e of side.roster) if (e !== player && e.assignedTo === posId) e.assignedTo = null;
  player.assignedTo = posId;
  return true;
}

// The players of two positions change places.
export function swapPositions(side, a, b) {
  const pa = occupantOf(side, a);
  const pb = occupantOf(side, b);
  if (pa) pa.assignedTo = b;
  if (pb) pb.assignedTo = a;
}

// A pointer position (px, against the pitch drawing's box) as a marker
// point clamped to the drawing.
export function pointFromPointer(x, y, box) {
  const clamp = (v) => Math.min(100, Math.max(0, v));
  const w = box.width || 1;
  const h = box.height || 1;
  return { left: clamp(((x - box.left) / w) * 100), top: clamp(((y - box.top) / h) * 100) };
}

// The other marker to swap with: the nearest centre less than 30 px from
// the pointer, or null (the marker moves).
export function swapTarget(pointer, centres, radius = SWAP_RADIUS_PX) {
  let best = null;
  let bestD = Infinity;
  for (const c of centres) {
    const d = Math.hypot(c.x - pointer.x, c.y - pointer.y);
    if (d < radius && d < bestD) {
      best = c.posId;
      bestD = d;
    }
  }
  return best;
}

// Ends a marker drag: a swap returns the marker to its start and swaps the
// players; otherwise the marker keeps its new point.
export function releaseMarker(side, posId, { pointer, centres, start, point }) {
  const marker = side.markers.find((m) => m.posId === posId);
  if (!marker) return { kind: 'none' };
  const other = swapTarget(pointer, centres.filter((c) => c.posId !== posId));
  if (other !== null) {
    marker.top = start.top;
    marker.left = start.left;
    swapPositions(side, posId, other);
    return { kind: 'swap', with: other };
  }
  marker.top = point.top;
  marker.left = point.left;
  return { kind: 'move' };
}

// The squad card's position label.
export function squadLabel(side, entry) {
  if (entry.id > STARTERS) return `SUB${entry.id - STARTERS}`;
  const m = entry.assignedTo == null ? null : side.markers.find((x) => x.posId === entry.assignedTo);
  return m ? m.role : `P${entry.id}`;
}

export const squadPlaceholder = (id) => (id <= STARTERS ? `Starter ${id}` : `Sub ${id - STARTERS}`);

// ---------------------------------------------------------------- the controller's squad

// "sync_full_roster" for one side: entry i fills squad card i + 1; a photo
// only when the entry carries one. Returns whether any photo changed.
export function applyRoster(side, msg) {
  const players = Array.isArray(msg?.players) ? msg.players : [];
  let photos = false;
  players.slice(0, SQUAD_SIZE).forEach((p, i) => {
    if (!p || typeof p !== 'object') return;
    const e = side.roster[i];
    e.number = text(p.number);
    e.name = text(p.name);
    if (typeof p.img === 'string' && p.img) {
      if (e.img !== p.img) photos = true;
      e.img = p.img;
    }
  });
  const m = msg?.manager;
  if (m && typeof m === 'object') {
    side.manager = side.manager ?? { name: '', img: '' };
    if (m.name !== undefined && m.name !== null) side.manager.name = text(m.name);
    if (typeof m.img === 'string' && m.img) side.manager.img = m.img;
  }
  return photos;
}

const text = (v) => (v === undefined || v === null ? '' : String(v));


// ---------------------------------------------------------------- packets

const pct = (n) => `${Math.round(Number(n) * 100) / 100}%`;

function positionsOf(side, photo) {
  return side.markers
    .filter((m) => m.posId >= 1 && m.posId <= STARTERS)
    .map((m) => {
      const p = occupantOf(side, m.posId);
      return {
        posId: m.posId,
        top: pct(m.top),
        left: pct(m.left),
        role: (PRESETS[side.formation] ?? PRESETS[DEFAULT_FORMATION])[m.posId - 1]?.role ?? m.role,
        // squadId: the controller's lineup row behind the player (entry i is row i,
        // 12 to 21 the substitutes), so the controller can follow its own rows
        player: p ? { name: p.name, number: p.number, img: photo(p), squadId: p.id } : null,
      };
    });
}

// The packet of a scheduled sending. `state` = { imagesChanged } is cleared
// here: the photos travel once after they change, then receivers keep them.
export function formationPacket(sideName, side, { managerName, managerPreview }, state) {
  const changed = !!state.imagesChanged;
  const positions = positionsOf(side, (p) => (changed ? p.img || '' : ''));
  positions.sort((a, b) => parseFloat(a.left) - parseFloat(b.left));
  let img = null;
  if (changed) img = typeof managerPreview === 'string' && managerPreview.length > 10 ? managerPreview : side.manager?.img || null;
  const imageMap = {};
  if (changed) {
    for (const e of side.roster) {
      const n = e.number.trim();
      if (n && e.img) imageMap[n] = e.img;
    }
  }
  state.imagesChanged = false;
  return {
    formationName: side.formation,
    side: sideName,
    positions,
    manager: { name: text(managerName), img, pos: {} },
    imageMap,
  };
}

// The packet sent before an intro: every photo, no image map, no sorting,
// the head coach's photo from the preview only.
export function introPacket(sideName, side, { managerName, managerPreview }) {
  return {
    formationName: side.formation,
    side: sideName,
    positions: positionsOf(side, (p) => p.img || ''),
    manager: { name: text(managerName), img: typeof managerPreview === 'string' && managerPreview ? managerPreview : null, pos: {} },
  };
}

// ---------------------------------------------------------------- photos

// Stills first: a clip gives no picture on a card, so a name with only a
// clip sets nothing. Other extensions are ignored.
export const PHOTO_EXTENSIONS = Object.freeze(['png', 'jpg', 'jpeg']);
export const CLIP_EXTENSIONS = Object.freeze(['webm', 'mp4']);

// Groups a folder's files by name without the last extension and picks one
// still per name. Returns { hc, byNumber: Map(name -> file), clipsOnly: [names] }.
export function groupFolder(files) {
  const groups = new Map();
  for (const f of files) {
    const name = String(f?.name ?? '');
    const dot = name.lastIndexOf('.');
    if (dot <= 0) continue;
    const base = name.slice(0, dot).trim();
    const ext = name.slice(dot + 1).toLowerCase();
    if (!PHOTO_EXTENSIONS.includes(ext) && !CLIP_EXTENSIONS.includes(ext)) continue;
    if (!groups.has(base)) groups.set(base, new Map());
    const g = groups.get(base);
    if (!g.has(ext)) g.set(ext, f);
  }
  let hc = null;
  const byNumber = new Map();
  const clipsOnly = [];
  for (const [base, g] of groups) {
    const ext = PHOTO_EXTENSIONS.find((x) => g.has(x));
    if (!ext) {
      clipsOnly.push(base);
      continue;
    }
    if (base.toUpperCase() === 'HC') hc = hc ?? g.get(ext);
    else byNumber.set(base, g.get(ext));
  }
  return { hc, byNumber, clipsOnly };
}

// The squad entries of a side that a folder's photos fill, by trimmed number.
export function matchFolder(side, byNumber) {
  const hits = [];
  for (const e of side.roster) {
    const n = e.number.trim();
    if (n && byNumber.has(n)) hits.push({ entry: e, file: byNumber.get(n) });
  }
  return hits;
}

// The size a picture is reduced to before it travels (never enlarged).
export function fitInto(w, h, max = PHOTO_MAX_SIDE) {
  if (!(w > 0 && h > 0)) return { width: 0, height: 0 };
  const s = Math.min(1, max / w, max / h);
  return { width: Math.max(1, Math.round(w * s)), height: Math.max(1, Math.round(h * s)) };
}

// A picked file's address for the receivers: a /media address when the
// platform tells the file's path (its folder is then registered with the
// media allow-list), else null (the caller reads a data URL). Never a
// file:// address: browser receivers on other machines cannot load one.
export function mediaAddress(path) {
  if (typeof path !== 'string' || !path.startsWith('/')) return null;
  return `/media?path=${encodeURIComponent(path)}`;
}

export const loadingPercent = (loaded, total) => (total > 0 ? Math.min(100, Math.round((loaded * 100) / total)) : 100);

// ---------------------------------------------------------------- head coaches in local storage

export function readHeadCoaches(raw) {
  const out = { home: null, away: null };
  let doc = null;
  try {
    doc = typeof raw === 'string' ? JSON.parse(raw) : null;
  } catch {
    doc = null;
  }
  for (const s of SIDES) {
    const m = doc && typeof doc === 'object' ? doc[s]?.manager : null;
    if (m && typeof m === 'object') out[s] = { name: text(m.name), img: typeof m.img === 'string' ? m.img : '' };
  }
  return out;
}

export function writeHeadCoaches(sides) {
  const out = {};
  for (const s of SIDES) out[s] = { manager: sides[s].manager ? { name: sides[s].manager.name ?? '', img: sides[s].manager.img ?? '' } : null };
  return JSON.stringify(out);
}
