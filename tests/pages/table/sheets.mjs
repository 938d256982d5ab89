// Sheet models as the import commands deliver them (SpreadsheetResult), for
// the table overlay tests.
export const T = (value) => ({ kind: 'Text', value });
export const N = (value) => ({ kind: 'Number', value });
export const E = () => ({ kind: 'Empty' });

const cellOf = (v) => (v === null ? E() : typeof v === 'number' ? N(v) : T(String(v)));

// rows: arrays of plain values (title row first, then the header row, then
// data rows); numbers become Number cells, null Empty.
export function sheet(name, rows, { colWidths = [], perPage = 20 } = {}) {
  const raw = rows.map((r) => r.map(cellOf));
  const data = raw.slice(2).map((cells, i) => ({ row_index: i + 2, cells }));
  const pages = [];
  for (let i = 0; i < data.length; i += perPage) pages.push({ page_index: pages.length, rows: data.slice(i, i + perPage) });
  return {
    sheet_name: name,
    title_row: raw.length ? { row_index: 0, cells: raw[0] } : null,
    header_row: raw.length > 1 ? { row_index: 1, cells: raw[1] } : null,
    pages,
    total_data_rows: data.length,
    col_widths: colWidths,
    raw_rows: raw,
  };
}

export function workbook(filePath, sheets) {
  return { file_path: filePath, sheets };
}

// A standings sheet of `n` data rows.
export function standings(name, n, title = `${name} standings`) {
  const rows = [[title, null, null], ['Team', 'W', 'L']];
  for (let i = 1; i <= n; i++) rows.push([`${name} team ${i}`, 10 + i, i]);
  return sheet(name, rows, { colWidths: [20, 8, 8] });
}
