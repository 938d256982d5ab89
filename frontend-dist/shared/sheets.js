// Rosters from spreadsheets, as both sport controllers read them: the back
// end's import commands answer a sheet model (workbooks and shared Google
// Sheets alike); pages never load a script from the network nor parse
// workbook bytes themselves. DOM-free.
//
// Exports (stable):
//   SHEETS_ORIGIN            the Google Sheets service the sheet addresses name
//   sheetRows(result, name)  the named sheet's cells as texts, row by row (null without that sheet)
//   sheetIdOf(field)         "…/d/ID/…" -> "ID"; anything else trimmed as typed

export const SHEETS_ORIGIN = 'https://docs.google.com';

// A cell of the sheet model ({kind, value}) as text.
function cellText(c) {
  if (c === null || c === undefined) return '';
  if (typeof c !== 'object') return String(c);
  if (c.kind === 'Empty' || c.value === null || c.value === undefined) return '';
  return String(c.value);
}

export function sheetRows(result, name) {
  const sheets = result && Array.isArray(result.sheets) ? result.sheets : [];
  const sheet = sheets.find((s) => s && s.sheet_name === name);
  if (!sheet || !Array.isArray(sheet.raw_rows)) return null;
  return sheet.raw_rows.map((row) => (Array.isArray(row) ? row.map(cellText) : []));
}

// The ID is letters, digits, "-" and "_".
export function sheetIdOf(field) {
  const t = String(field ?? '').trim();
  const m = /\/d\/([A-Za-z0-9_-]+)/.exec(t);
  return m ? m[1] : t;
}
