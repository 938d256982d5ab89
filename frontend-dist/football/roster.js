// Roster sources of the football controller. The back end reads workbooks
// and shared Google Sheets (its import commands answer the sheet model);
// this page never loads a script from the network nor parses workbook bytes
// itself. `rosterFromSheets` is DOM-free; the source functions take the
// page's `invoke`.

import { SHEETS_ORIGIN, sheetIdOf, sheetRows } from '../shared/sheets.js';

export { sheetIdOf };

// TEAMS (id, name, short, logo) and PLAYERS (team id, number, name, age,
// profile, second profile) below their header rows. A workbook drops team
// rows without id and player rows without team id; a Google sheet keeps
// every row. Throws when a sheet is missing.
export function rosterFromSheets(result, { source = 'local' } = {}) {
  const teamsRows = sheetRows(result, 'TEAMS');
  const playerRows = sheetRows(result, 'PLAYERS');
  if (!teamsRows || !playerRows) throw new Error('the workbook needs the sheets TEAMS and PLAYERS');
  const col = (r, i) => (r[i] === undefined ? '' : r[i]);
  let teams = teamsRows.slice(1).map((r) => ({ id: col(r, 0), name: col(r, 1), short: col(r, 2), logo: col(r, 3) }));
  let players = playerRows.slice(1).map((r) => ({
    teamId: col(r, 0), num: col(r, 1), name: col(r, 2), age: col(r, 3), profile: col(r, 4), profile2: col(r, 5),
  }));
  if (source !== 'google') {
    teams = teams.filter((t) => String(t.id).trim() !== '');
    players = players.filter((p) => String(p.teamId).trim() !== '');
  }
  return { teams, players };
}

export const sheetEditUrl = (id) => `${SHEETS_ORIGIN}/spreadsheets/d/${id}/edit`;
export const isWebAddress = (v) => /^https?:\/\//i.test(String(v ?? ''));

// Loads the roster of a shared sheet through the back end.
export async function loadGoogleRoster(invoke, sheetField) {
  const id = sheetIdOf(sheetField);
  const url = isWebAddress(sheetField) ? String(sheetField).trim() : sheetEditUrl(id);
  const result = await invoke('fetch_google_sheet', { url });
  return rosterFromSheets(result, { source: 'google' });
}

// Picks a workbook (null when cancelled) and reads its roster.
export async function pickWorkbookRoster(invoke) {
  const result = await invoke('read_spreadsheet', { fileType: 'excel' });
  if (result === null || result === undefined) return null;
  return { path: String(result.file_path ?? ''), ...rosterFromSheets(result, { source: 'local' }) };
}

// Reads the workbook at `path` again.
export async function reloadWorkbookRoster(invoke, path) {
  const result = await invoke('reload_spreadsheet', { filePath: path });
  return { path, ...rosterFromSheets(result, { source: 'local' }) };
}
