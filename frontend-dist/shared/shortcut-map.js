// The keyboard-shortcut map: its six categories, the default keys, the
// editor's sections and labels, and the rules the editor and the acting pages
// share (merging a stored map with the defaults, conflicts, suggestions).
// DOM-free: node tests import it directly.
//
// The key map is a JSON object of six category objects, each mapping an
// action id to a key name (see shortcut-keys.js). It is stored under the state
// key "shortcuts", broadcast on the channel "zemlox_shortcuts" after every
// save, and written to "zvxshortcuts" files as its JSON text.
//
// Exports (stable):
//   SHORTCUTS_STATE_KEY, SHORTCUTS_CHANNEL
//   CATEGORIES                      [{ id, label }] in editor order
//   SECTIONS                        { category: [{ title, actions: [{ id, label, key }] }] }
//                                   (label null: the action has no editor field)
//   DEFAULT_SHORTCUTS               { category: { action: key } } (a frozen copy)
//   defaultMap()                    a fresh deep copy of the defaults
//   emptyMap()                      six empty categories
//   mergeWithDefaults(stored)       { map, changed }: stored categories over the empty
//                                   map, missing/empty default actions filled in
//   parseStoredMap(text)            { map, changed } or { error } (text that does not parse)
//   withDefaultKeys(stored, category) the category's stored actions plus the default key of
//                                   each action it lacks, unless a stored action holds that key
//   actionLabel(category, action)   "Baseball → Visitor +1"
//   findConflict(map, category, action, key) -> { category, action, label } or null
//   suggestKey(map, category, action, key)   -> a free key name or null
//   keyToActionIndex(categoryMap)   Map normalised key -> action id (first action wins)
//   actionForNames(categoryMap, names) -> the action bound to the first matching name, or null
import { MODIFIER_ORDER, normalizeKey, parseKey } from '../shortcut-keys.js';

export const SHORTCUTS_STATE_KEY = 'shortcuts';
export { SHORTCUTS_CHANNEL } from './channels.js';

export const CATEGORIES = Object.freeze([
  { id: 'baseball', label: 'Baseball' },
  { id: 'football', label: 'Football' },
  { id: 'output', label: 'Output' },
  { id: 'media', label: 'Media' },
  { id: 'table', label: 'Table' },
  { id: 'sponsor', label: 'Sponsor' },
]);

const a = (id, label, key) => ({ id, label, key });
const range = (from, to, fn) => Array.from({ length: to - from + 1 }, (_, i) => fn(from + i));

export const SECTIONS = deepFreeze({
  baseball: [
    { title: 'Score', actions: [a('score_vis_plus', 'Visitor +1', '1'), a('score_vis_minus', 'Visitor -1', 'Shift+1'), a('score_home_plus', 'Home +1', '2'), a('score_home_minus', 'Home -1', 'Shift+2')] },
    { title: 'Inning', actions: [a('inning_prev', '← Prev', 'ArrowLeft'), a('inning_next', 'Next →', 'ArrowRight')] },
    {
      title: 'Count',
      actions: [
        a('strike_plus', 'Strike +1', 'S'),
        a('ball_plus', 'Ball +1', 'B'),
        a('out_plus', 'Out +1', 'O'),
        a('strike_minus', '-Strike', 'Shift+S'),
        a('ball_minus', '-Ball', 'Shift+B'),
        a('out_minus', '-Out', 'Shift+O'),
        a('bso_reset', 'Reset S/B/O', 'R'),
        a('runners_reset', 'Clear Runners', 'Shift+R'),
      ],
    },
    { title: 'Animations', actions: [a('anim_strikeout', 'K Strikeout', 'K'), a('anim_homerun', 'HR Home Run', 'H')] },
    { title: 'Pitch Clock', actions: [a('clock_start', '▶ Start', 'F1'), a('clock_stop', '■ Stop', 'F2'), a('clock_reset', '↺ Reset', 'F3')] },
    {
      title: 'Scene Control',
      actions: [
        a('scene_matchup', 'Matchup', 'F5'),
        a('scene_lineup_both', 'Lineup Both', 'Shift+F5'),
        a('scene_lineup_vis', 'Lineup Top', 'F6'),
        a('scene_lineup_home', 'Lineup Bot', 'F7'),
        a('scene_defense_vis', 'Defense Top', 'Shift+F6'),
        a('scene_defense_home', 'Defense Bot', 'Shift+F7'),
        a('scene_def_s_vis', 'Def.Sm Top', 'Alt+F5'),
        a('scene_def_s_home', 'Def.Sm Bot', 'Alt+F6'),
        a('scene_bench_vis', 'Bench Top', 'Alt+F7'),
        a('scene_bench_home', 'Bench Bot', 'Alt+F8'),
        a('scene_comm', 'Commentary', 'Ctrl+M'),
        a('scene_cut_right', 'Cut/Hide', 'X'),
      ],
    },
    { title: 'Lineup — Show Player Card', actions: [a('show_vis', 'SHOW Visitor', 'F8'), a('show_home', 'SHOW Home', 'F9')] },
    {
      title: 'Lineup — Visitor SEL',
      actions: [
        ...range(1, 9, (n) => a(`sel_vis_${n}`, `Vis SEL #${n}`, `Shift+Alt+Ctrl+${n}`)),
        a('sel_vis_p', 'Vis SEL Pitcher', 'Shift+Alt+Ctrl+P'),
        a('sel_vis_hc', 'Vis SEL Manager', 'Shift+Alt+Ctrl+H'),
      ],
    },
    {
      title: 'Lineup — Home SEL',
      actions: [
        ...range(1, 9, (n) => a(`sel_home_${n}`, `Home SEL #${n}`, `⌘+Shift+Alt+${n}`)),
        a('sel_home_p', 'Home SEL Pitcher', '⌘+Shift+Alt+P'),
        a('sel_home_hc', 'Home SEL Manager', '⌘+Shift+Alt+H'),
      ],
    },
    {
      title: 'Display',
      actions: [
        a('toggle_linescore', 'Line Score', 'L'),
        a('toggle_miniscore', 'Mini Score', 'Shift+L'),
        a('toggle_bso', 'BSO', 'Ctrl+B'),
        a('toggle_bigscore', 'Big Score', 'G'),
        a('toggle_finalscore', 'Final Score', 'Shift+G'),
        a('toggle_he', 'H/E', 'E'),
        a('visibility_cut', 'Show/Hide', 'C'),
        a('visibility_fade', 'Show/Fade', 'Shift+C'),
      ],
    },
  ],
  football: [
    { title: 'Score', actions: [a('score_home_plus', 'Home +1', '1'), a('score_home_minus', 'Home -1', 'Shift+1'), a('score_away_plus', 'Away +1', '2'), a('score_away_minus', 'Away -1', 'Shift+2')] },
    { title: 'Timer', actions: [a('timer_toggle', '▶/■ Start/Stop', 'Space')] },
    {
      title: 'Period Set',
      actions: [
        a('period_1st', '1st Half', 'F1'),
        a('period_ht', 'Half Time', 'F2'),
        a('period_2nd', '2nd Half', 'F3'),
        a('period_et1', 'ET 1st', 'Shift+F1'),
        a('period_et2', 'ET 2nd', 'Shift+F2'),
        a('period_ft', 'Full Time', 'F6'),
      ],
    },
    {
      title: 'Period Graphics',
      actions: [
        a('period_g_1st', '1st Graphic', 'Alt+F1'),
        a('period_g_ht', 'HT Graphic', 'Alt+F2'),
        a('period_g_2nd', '2nd Graphic', 'Alt+F3'),
        a('period_g_et1', 'ET1 Graphic', 'Alt+Shift+F1'),
        a('period_g_et2', 'ET2 Graphic', 'Alt+Shift+F2'),
        a('period_g_ft', 'FT Graphic', 'Alt+F6'),
      ],
    },
    { title: 'Goal Effects', actions: [a('goal_home', 'GOAL Home', 'G'), a('goal_away', 'GOAL Away', 'Shift+G')] },
    {
      title: 'Scoreboard & Overlay',
      actions: [
        a('toggle_scoreboard', 'Scoreboard', 'F4'),
        a('toggle_matchup', 'Matchup', 'M'),
        a('toggle_scorers', 'Scorers', 'F5'),
        a('toggle_pk', 'PK Graphic', 'P'),
        a('toggle_stats', 'Stats', 'T'),
        a('hide_overlay', null, 'X'),
      ],
    },
    { title: 'Intro / Starting XI', actions: [a('intro_starters', 'Starters', 'Shift+F7'), a('intro_subs', 'Subs', 'Shift+F8'), a('intro_clear', 'Clear Intro', 'Shift+H')] },
    { title: 'Lineup — Show Player Card', actions: [a('show_home', 'SHOW Home', 'F8'), a('show_away', 'SHOW Away', 'F9')] },
    { title: 'Commentary', actions: [a('comm_on', 'Comm ON', 'Ctrl+M'), a('comm_off', 'Comm OFF', 'Shift+Ctrl+M')] },
    { title: 'Actions', actions: [a('exec_sub', 'Execute Sub', 'Ctrl+S'), a('exec_card', 'Execute Card', 'Ctrl+C')] },
    {
      title: 'FORMATION tab',
      actions: [a('open_formation', 'Open Formation', 'Shift+F'), a('intro_home', 'Intro Side: HOME', '⌘+Shift+ArrowLeft'), a('intro_away', 'Intro Side: AWAY', '⌘+Shift+ArrowRight')],
    },
    {
      title: 'LINEUP — HOME SEL (Starters)',
      actions: [
        ...range(1, 9, (n) => a(`sel_home_${n}`, `HOME SEL #${n}`, `Shift+Alt+Ctrl+${n}`)),
        a('sel_home_10', 'HOME SEL #10', 'Shift+Alt+Ctrl+0'),
        a('sel_home_11', 'HOME SEL #11', 'Shift+Alt+Ctrl+-'),
        a('sel_home_hc', 'HOME SEL Manager', 'Shift+Alt+Ctrl+H'),
      ],
    },
    {
      title: 'LINEUP — AWAY SEL (Starters)',
      actions: [
        ...range(1, 9, (n) => a(`sel_away_${n}`, `AWAY SEL #${n}`, `⌘+Shift+Alt+${n}`)),
        a('sel_away_10', 'AWAY SEL #10', '⌘+Shift+Alt+0'),
        a('sel_away_11', 'AWAY SEL #11', '⌘+Shift+Alt+-'),
        a('sel_away_hc', 'AWAY SEL Manager', '⌘+Shift+Alt+H'),
      ],
    },
  ],
  output: [
    {
      title: 'Stream & Recording',
      actions: [
        a('stream_toggle', 'Start/Stop Stream', 'F10'),
        a('rec_toggle', 'Start/Stop REC', 'Shift+F10'),
        a('overlay_rec_toggle', 'Overlay REC ON/OFF', '⌘+Shift+O'),
        a('overlay_png_capture', 'Save Overlay PNG', '⌘+Shift+P'),
      ],
    },
    { title: 'Camera', actions: [a('cam_toggle', 'Camera ON/OFF', 'F12'), a('cam_rotate', 'Cam Rotate', 'Shift+F12')] },
    { title: 'ZX-LINK', actions: [a('zxlink_toggle', 'ZX-LINK ON/OFF', '⌘+Shift+E')] },
    { title: 'NDI', actions: [a('ndi_toggle', 'NDI Send ON/OFF', '⌘+Shift+N')] },
    { title: 'Preview', actions: [a('preview_reload', 'Reload Preview', '⌘+Shift+R')] },
  ],
  media: [
    {
      title: 'Image Slots (60)',
      actions: range(1, 60, (n) => {
        const keys = { 10: 'Ctrl+Shift+0', 11: 'Ctrl+Shift+-', 12: 'Ctrl+Shift+=' };
        const key = n <= 9 ? `Ctrl+Shift+${n}` : keys[n] ?? '';
        return a(`ci_${n}`, `Image ${n}`, key);
      }),
    },
    { title: 'Video Slots (40)', actions: range(1, 40, (n) => a(`cv_${n}`, `Video ${n}`, n <= 8 ? `Alt+${n}` : '')) },
    { title: 'Controls', actions: [a('stop_videos', 'Stop All Videos', 'Alt+0')] },
  ],
  table: [
    { title: 'Table Telop', actions: [a('show', 'Show', 'Return'), a('hide', 'Hide', 'Backspace'), a('prev_page', '◀ Prev Page', 'ArrowLeft'), a('next_page', 'Next Page ▶', 'ArrowRight')] },
    {
      title: 'Text Overlay',
      actions: [a('show2', 'Show (Txt)', 'Shift+Return'), a('hide2', 'Hide (Txt)', 'Shift+Backspace'), a('prev_page2', '◀ Prev (Txt)', 'Shift+ArrowLeft'), a('next_page2', 'Next (Txt) ▶', 'Shift+ArrowRight')],
    },
  ],
  // "Hide All" is not Ctrl+H: that is the key that hides the application.
  sponsor: [{ title: 'Sponsor Display', actions: [a('show_a', 'Show Group A', 'Ctrl+A'), a('show_b', 'Show Group B', 'Ctrl+B'), a('hide_all', 'Hide All', 'Ctrl+Shift+H')] }],
});

function deepFreeze(v) {
  if (v && typeof v === 'object') {
    for (const k of Object.keys(v)) deepFreeze(v[k]);
    Object.freeze(v);
  }
  return v;
}

function buildDefaults() {
  const out = {};
  for (const { id } of CATEGORIES) {
    out[id] = {};
    for (const section of SECTIONS[id]) for (const act of section.actions) if (act.key) out[id][act.id] = act.key;
  }
  return out;
}

export const DEFAULT_SHORTCUTS = deepFreeze(buildDefaults());

const LABELS = (() => {
  const out = {};
  for (const { id } of CATEGORIES) {
    out[id] = {};
    for (const section of SECTIONS[id]) for (const act of section.actions) if (act.label) out[id][act.id] = act.label;
  }
  return out;
})();

const CATEGORY_LABEL = Object.fromEntries(CATEGORIES.map((c) => [c.id, c.label]));

export function defaultMap() {
  return JSON.parse(JSON.stringify(DEFAULT_SHORTCUTS));
}

export function emptyMap() {
  return Object.fromEntries(CATEGORIES.map((c) => [c.id, {}]));
}

const isPlainObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// Lays a stored map over the six empty categories and fills in every default
// action whose key is missing or empty. `changed` is true when anything was
// added or nothing was stored.
export function mergeWithDefaults(stored) {
  const map = emptyMap();
  let changed = !isPlainObject(stored);
  if (isPlainObject(stored)) {
    for (const [cat, actions] of Object.entries(stored)) {
      map[cat] = isPlainObject(actions) ? { ...actions } : actions;
    }
  }
  for (const [cat, actions] of Object.entries(DEFAULT_SHORTCUTS)) {
    if (!isPlainObject(map[cat])) {
      map[cat] = {};
      changed = true;
    }
    for (const [action, key] of Object.entries(actions)) {
      const cur = map[cat][action];
      if (cur === undefined || cur === null || cur === '') {
        map[cat][action] = key;
        changed = true;
      }
    }
  }
  return { map, changed };
}

// The stored text (or a file's text) to a map. Text that does not parse gives
// { error }; null or empty text means nothing was stored.
export function parseStoredMap(text) {
  if (text === null || text === undefined || text === '') return mergeWithDefaults(null);
  let stored;
  try {
    stored = JSON.parse(text);
  } catch (err) {
    return { error: err instanceof Error ? err.message : String(err) };
  }
  return mergeWithDefaults(stored);
}

// One category of a stored map (an object, or null when nothing is stored)
// as a page that acts on it reads it at load: the default keys work before
// the shortcut editor has ever saved a map, and a key the user gave to
// another action is never taken back by a default.
export function withDefaultKeys(stored, category) {
  const own = isPlainObject(stored) && isPlainObject(stored[category]) ? stored[category] : {};
  const out = { ...own };
  const taken = new Set(Object.values(own).filter((k) => typeof k === 'string' && k !== '').map(normalizeKey));
  for (const [action, key] of Object.entries(DEFAULT_SHORTCUTS[category] ?? {})) {
    const cur = out[action];
    if (cur !== undefined && cur !== null && cur !== '') continue;
    if (taken.has(normalizeKey(key))) continue;
    out[action] = key;
    taken.add(normalizeKey(key));
  }
  return out;
}

export function actionLabel(category, action) {
  const cat = CATEGORY_LABEL[category] ?? category;
  const label = LABELS[category]?.[action] ?? action;
  return `${cat} → ${label}`;
}

export function editorLabel(category, action) {
  return LABELS[category]?.[action] ?? null;
}

// Only one sport runs at a time, so baseball and football keys never clash.
function canClash(catA, catB) {
  const sports = new Set(['baseball', 'football']);
  return !(sports.has(catA) && sports.has(catB) && catA !== catB);
}

function categoryOrder(map, first) {
  const ids = [first, ...CATEGORIES.map((c) => c.id).filter((id) => id !== first)];
  for (const id of Object.keys(map || {})) if (!ids.includes(id)) ids.push(id);
  return ids;
}

export function findConflict(map, category, action, key) {
  if (typeof key !== 'string' || key === '') return null;
  const want = normalizeKey(key);
  for (const cat of categoryOrder(map, category)) {
    const actions = map?.[cat];
    if (!isPlainObject(actions) || !canClash(category, cat)) continue;
    for (const [other, otherKey] of Object.entries(actions)) {
      if (cat === category && other === action) continue;
      if (typeof otherKey !== 'string' || otherKey === '') continue;
      if (normalizeKey(otherKey) === want) return { category: cat, action: other, label: actionLabel(cat, other) };
    }
  }
  return null;
}

const SUGGESTION_SETS = [['Shift'], ['Ctrl'], ['Alt'], ['⌘'], ['Shift', 'Ctrl'], ['Shift', 'Alt'], ['Ctrl', 'Alt'], ['Shift', '⌘'], ['Shift', 'Ctrl', 'Alt']];

export function suggestKey(map, category, action, key) {
  if (typeof key !== 'string' || key === '') return null;
  const { mods, base } = parseKey(key);
  const present = new Set(mods);
  for (const set of SUGGESTION_SETS) {
    if (set.every((m) => present.has(m))) continue;
    const union = new Set([...present, ...set]);
    const ordered = [...MODIFIER_ORDER.filter((m) => union.has(m)), ...mods.filter((m) => !MODIFIER_ORDER.includes(m))];
    const candidate = [...ordered, base].join('+');
    if (!findConflict(map, category, action, candidate)) return candidate;
  }
  return null;
}

export function keyToActionIndex(categoryMap) {
  const index = new Map();
  if (!isPlainObject(categoryMap)) return index;
  for (const [action, key] of Object.entries(categoryMap)) {
    if (typeof key !== 'string' || key === '') continue;
    const n = normalizeKey(key);
    if (!index.has(n)) index.set(n, action);
  }
  return index;
}

export function actionForNames(categoryMap, names) {
  const index = keyToActionIndex(categoryMap);
  for (const name of names || []) {
    const hit = index.get(normalizeKey(name));
    if (hit) return hit;
  }
  return null;
}
