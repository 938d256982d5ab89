// The project file (`zvx`) of a sport controller: what a save puts in it
// and what a load writes back. DOM-free.
//
// Exports (stable):
//   LOCAL_SETTINGS_KEYS       the local-storage keys a project may carry and write back
//   ProjectError              a project refused, with the alert text
//   sportProject(sport, { stripLogos(doc), stripPhotos(doc) }) ->
//     { PROJECT_STATE_KEYS, buildProject(stored, local, opts), planProjectLoad(text, storedIoText) }

// Nothing else of a project's `local_settings` reaches local storage.
export const LOCAL_SETTINGS_KEYS = ['introDesign', 'zemlox_fb_formation_v1', 'zemlox_fillkey_output'];

export class ProjectError extends Error {}

const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const asText = (v) => (typeof v === 'string' ? v : JSON.stringify(v));

// A project without a stream key keeps the one stored now.
function keepStoredStreamKey(projectIoText, storedIoText) {
  let proj;
  try {
    proj = JSON.parse(projectIoText);
  } catch {
    return projectIoText;
  }
  if (!isObj(proj) || 'rtmpKey' in proj) return projectIoText;
  let stored = null;
  try {
    stored = storedIoText ? JSON.parse(storedIoText) : null;
  } catch {
    stored = null;
  }
  if (isObj(stored) && typeof stored.rtmpKey === 'string') {
    proj.rtmpKey = stored.rtmpKey;
    return JSON.stringify(proj);
  }
  return projectIoText;
}

// The rules of one sport. `stripLogos` and `stripPhotos` change the sport's
// own saved document (an object) for a project saved without them.
export function sportProject(sport, { stripLogos, stripPhotos }) {
  const PROJECT_STATE_KEYS = {
    sport_data: sport,
    io_settings: 'io_settings',
    media_data: 'media',
    layout_data: `${sport}_layout`,
    sponsor_data: 'sponsor',
    layout_o2_data: `${sport}_layout_o2`,
  };

  // The project text. `stored` holds the state texts by key (the values of
  // PROJECT_STATE_KEYS), `local` the local-storage values by key, `opts` the
  // three check boxes of the save dialog.
  function buildProject(stored, local, opts = {}) {
    const { includeLogos = true, includePhotos = true, includeStreamKey = false } = opts;
    let sportData = stored[sport] ?? null;
    if (sportData !== null && (!includeLogos || !includePhotos)) {
      const doc = JSON.parse(sportData);
      if (isObj(doc)) {
        if (!includeLogos) stripLogos(doc);
        if (!includePhotos) stripPhotos(doc);
        sportData = JSON.stringify(doc);
      }
    }
    let io = stored.io_settings ?? null;
    if (io !== null && !includeStreamKey) {
      const obj = JSON.parse(io);
      if (isObj(obj)) delete obj.rtmpKey;
      io = JSON.stringify(obj);
    }
    const localSettings = {};
    for (const k of LOCAL_SETTINGS_KEYS) if (local[k] !== undefined && local[k] !== null) localSettings[k] = local[k];
    return JSON.stringify({
      version: 1,
      sport,
      sport_data: sportData,
      io_settings: io,
      media_data: stored.media ?? null,
      layout_data: stored[PROJECT_STATE_KEYS.layout_data] ?? null,
      sponsor_data: stored.sponsor ?? null,
      text_slots: local.zemlox_text_slots_v1 ?? null,
      tt_state: local.tt_telop_state ?? null,
      layout_o2_data: stored[PROJECT_STATE_KEYS.layout_o2_data] ?? null,
      local_settings: localSettings,
    });
  }

  // The writes a project load makes: { stateWrites: [{ key, text }],
  // localWrites: [{ key, value }] }. `storedIoText` is the settings text
  // stored now. A project of another sport, or no project, is refused with
  // the alert text.
  function planProjectLoad(projectText, storedIoText = null) {
    let p;
    try {
      p = JSON.parse(projectText);
    } catch {
      throw new ProjectError('This file is not a valid project.');
    }
    if (!isObj(p)) throw new ProjectError('This file is not a valid project.');
    if (p.sport !== sport) throw new ProjectError(`This project is for "${String(p.sport)}", not ${sport}.`);
    const stateWrites = [];
    for (const [member, key] of Object.entries(PROJECT_STATE_KEYS)) {
      if (p[member] === undefined || p[member] === null) continue;
      let text = asText(p[member]);
      if (member === 'io_settings') text = keepStoredStreamKey(text, storedIoText);
      stateWrites.push({ key, text });
    }
    const localWrites = [];
    if (p.text_slots !== undefined && p.text_slots !== null) localWrites.push({ key: 'zemlox_text_slots_v1', value: asText(p.text_slots) });
    if (p.tt_state !== undefined && p.tt_state !== null) localWrites.push({ key: 'tt_telop_state', value: asText(p.tt_state) });
    const ls = p.local_settings;
    if (isObj(ls)) {
      for (const k of LOCAL_SETTINGS_KEYS) {
        if (Object.prototype.hasOwnProperty.call(ls, k) && ls[k] !== null && ls[k] !== undefined) localWrites.push({ key: k, value: asText(ls[k]) });
      }
    }
    return { stateWrites, localWrites };
  }

  return { PROJECT_STATE_KEYS, buildProject, planProjectLoad };
}
