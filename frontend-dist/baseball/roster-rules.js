// Rosters and lineups of the baseball controller without DOM: the roster
// read from the back end's sheet model, the sheet ID, number and position
// normalisation, duplicate marking, the head-coach lookup and the lineup
// entries built from the grid's rows. Workbooks and shared sheets are read
// by the back end's import commands; this page never loads a script from
// the network nor parses workbook bytes itself.

import { sheetRows } from '../football/roster.js';

export const SHEETS_ORIGIN = 'https://docs.google.com';

// "…/d/ID/…" → "ID" (letters, digits, "-" and "_"); anything else trimmed as typed.
export function sheetIdOf(field) {
  const t = String(field ?? '').trim();
  const m = /\/d\/([A-Za-z0-9_-]+)/.exec(t);
  return m ? m[1] : t;
}

export const isWebAddress = (v) => /^https?:\/\//i.test(String(v ?? '').trim());
// The sheet's edit address; the ID goes in percent-encoded.
export const sheetEditUrl = (id) => `${SHEETS_ORIGIN}/spreadsheets/d/${encodeURIComponent(String(id ?? ''))}/edit`;

// A team is chosen by its id and owns the players of that id: a TEAMS row
// without one can be neither, and as the selectors' empty value it would
// stand for both sides' choice when none is made.
export const teamsWithId = (teams) => (Array.isArray(teams) ? teams : []).filter((t) => t && String(t.id ?? '').trim() !== '');

// TEAMS (id, name, short, logo; rows without an id left out) and PLAYERS
// (team id, number, name, age, profile, profile2) below their header rows;
// a missing sheet gives an empty list.
export function rosterFromResult(result) {
  const col = (r, i) => (r[i] === undefined || r[i] === null ? '' : String(r[i]));
  const teams = teamsWithId((sheetRows(result, 'TEAMS') || []).slice(1)
    .map((r) => ({ id: col(r, 0), name: col(r, 1), short: col(r, 2), logo: col(r, 3) })));
  const players = (sheetRows(result, 'PLAYERS') || []).slice(1).map((r) => ({
    teamId: col(r, 0), num: col(r, 1), name: col(r, 2), age: col(r, 3), profile: col(r, 4), profile2: col(r, 5),
  }));
  return { teams, players };
}

// Full-width digits (U+FF10..U+FF19) to ASCII.
export const asciiDigits = (s) => String(s ?? '').replace(/[\uFF10-\uFF19]/g, (c) => String.fromCharCode(c.charCodeAt(0) - 0xFF10 + 48));

// Half-width (full-width ASCII range U+FF01..U+FF5E and the ideographic space).
export const halfWidth = (s) => String(s ?? '').replace(/[\uFF01-\uFF5E]/g, (c) => String.fromCharCode(c.charCodeAt(0) - 0xFEE0)).replace(/\u3000/g, ' ');

const POS_NUM = { 1: 'P', 2: 'C', 3: '1B', 4: '2B', 5: '3B', 6: 'SS', 7: 'LF', 8: 'CF', 9: 'RF', 0: 'DH', 10: 'DH' };

// The position as the grid keeps it: half-width, trimmed, upper-cased; numbers (leading zeros allowed) mapped.
export function normalisePosition(text) {
  const p = halfWidth(text).trim().toUpperCase();
  if (/^\d+$/.test(p)) {
    const n = parseInt(p, 10);
    if (Object.prototype.hasOwnProperty.call(POS_NUM, n)) return POS_NUM[n];
  }
  return p;
}

// The grid's default position of rows 1..10 (row n shows n+1, row 10 shows 1).
export const defaultPosition = (row) => (row === 10 ? '1' : String(row + 1));

// Rows (1..10) whose position or number repeats; DH may repeat.
// `rows` are { row, pos, num }; answers { pos: Set<row>, num: Set<row> }.
export function duplicates(rows) {
  const pos = new Set();
  const num = new Set();
  const by = (key, skip) => {
    const seen = new Map();
    for (const r of rows) {
      const v = String(r[key] ?? '').trim().toUpperCase();
      if (!v || skip(v)) continue;
      if (!seen.has(v)) seen.set(v, []);
      seen.get(v).push(r.row);
    }
    return [...seen.values()].filter((l) => l.length > 1).flat();
  };
  by('pos', (v) => normalisePosition(v) === 'DH').forEach((r) => pos.add(r));
  by('num', () => false).forEach((r) => num.add(r));
  return { pos, num };
}

const COACH_NUM = /^(HC|MG|MGR|MANAGER|HEAD\s*COACH|監督)$/i;
export const isCoachNumber = (num) => COACH_NUM.test(String(num ?? '').trim());

// The first player of the team whose number is a coach word.
export function headCoachOf(players, teamId) {
  return (players || []).find((p) => sameTeam(p.teamId, teamId) && isCoachNumber(p.num)) || null;
}

// Team ids compare loosely ("7" and 7, surrounding blanks).
export const sameTeam = (a, b) => String(a ?? '').trim() === String(b ?? '').trim() && String(a ?? '').trim() !== '';

// The player of the team with that number (compared as text), or null.
export function findPlayer(players, teamId, num) {
  const n = asciiDigits(num).trim();
  if (!n) return null;
  return (players || []).find((p) => sameTeam(p.teamId, teamId) && String(p.num ?? '').trim() === n) || null;
}

// The choice of team per side after a roster load: a previous choice still
// present is kept; else the visitor gets the first team, home the second.
export function chooseTeams(teams, prev) {
  const ids = teamsWithId(teams).map((t) => String(t.id));
  const keep = (v) => (v !== undefined && v !== null && ids.includes(String(v)) ? String(v) : null);
  return {
    vis: { id: keep(prev?.vis) ?? (ids[0] ?? ''), kept: keep(prev?.vis) !== null },
    home: { id: keep(prev?.home) ?? (ids.length >= 2 ? ids[1] : ''), kept: keep(prev?.home) !== null },
  };
}

// The lineup of a side from the grid's rows: rows 1..30 with a name in row
// order, then the head coach when named. `rows` = { row, pos, num, name, age,
// profile, profile2, sub }; `coach` = { num, name, age, profile, profile2 }.
export function buildLineup(rows, coach) {
  const out = [];
  for (const r of [...rows].sort((a, b) => a.row - b.row)) {
    if (!String(r.name ?? '').trim()) continue;
    const bench = r.row > 10;
    out.push({
      order: r.row,
      pos: bench ? '' : String(r.pos ?? ''),
      num: String(r.num ?? ''),
      name: String(r.name),
      age: String(r.age ?? ''),
      profile: String(r.profile ?? ''),
      profile2: String(r.profile2 ?? ''),
      sub: bench ? '' : (['H', 'R', 'D'].includes(r.sub) ? r.sub : ''),
    });
  }
  if (coach && String(coach.name ?? '').trim()) {
    out.push({
      order: 'hc', pos: 'Head Coach', num: String(coach.num ?? '') || 'HC', name: String(coach.name), age: String(coach.age ?? ''),
      profile: String(coach.profile ?? ''), profile2: String(coach.profile2 ?? ''), sub: '',
    });
  }
  return out;
}

// The preview's order text: "#" and the order, "B" and the row for the bench, "HC".
export function previewOrder(row) {
  if (row === 'hc') return 'HC';
  return row > 10 ? `B${row}` : `#${row === 10 ? 'P' : row}`;
}

// Where Enter moves from a field: { side, row, field } or null.
export function enterTarget(side, row, field) {
  if (field === 'pos') return row < 10 ? { side, row: row + 1, field: 'pos' } : { side, row: 1, field: 'num' };
  if (field === 'num') {
    if (row < 30) return { side, row: row + 1, field: 'num' };
    return side === 'vis' ? { side: 'home', row: 1, field: 'pos' } : null;
  }
  return null;
}
