// The peer of the import benchmark: SheetJS (the npm `xlsx` package the
// pages use) writing the benchmark workbooks and reading them.
//
//   node bench/import_peer.mjs make <folder> <rows> <columns>
//       writes bench.xlsx and bench.xls into <folder>, made when missing
//       (rows x columns cells: texts from a
//       small pool and unique ones, whole and fractional numbers, dates,
//       booleans)
//   node bench/import_peer.mjs read <file> <repeats>
//       reads the file `repeats` times and prints one JSON line with the
//       milliseconds of each read (readFile) and of each read with the rows
//       taken out of every sheet (sheet_to_json, header: 1)
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { performance } from 'node:perf_hooks';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const XLSX = require(path.join(here, '..', 'node_modules', 'xlsx'));

const [mode, target, a, b] = process.argv.slice(2);

if (mode === 'make') {
  const rows = Number(a);
  const cols = Number(b);
  const teams = ['Tigers', 'Giants', 'Swallows', 'Carp', 'Dragons', 'BayStars', 'Hawks', 'Lions', 'Eagles', 'Fighters'];
  const ws = {};
  for (let r = 0; r < rows; r++) {
    for (let c = 0; c < cols; c++) {
      const ref = XLSX.utils.encode_cell({ r, c });
      let cell;
      if (r === 0) cell = { t: 's', v: `Column ${c + 1}` };
      else {
        switch (c % 6) {
          case 0: cell = { t: 's', v: teams[(r + c) % teams.length] }; break;
          case 1: cell = { t: 'n', v: (r * 7 + c) % 1000 }; break;
          case 2: cell = { t: 'n', v: r / 7 + c }; break;
          case 3: cell = { t: 'n', v: 45000 + (r % 365), z: 'yyyy-mm-dd' }; break;
          case 4: cell = { t: 'b', v: r % 3 === 0 }; break;
          default: cell = { t: 's', v: `note ${r}-${c}` }; break;
        }
      }
      ws[ref] = cell;
    }
  }
  ws['!ref'] = XLSX.utils.encode_range({ s: { r: 0, c: 0 }, e: { r: rows - 1, c: cols - 1 } });
  const wb = XLSX.utils.book_new();
  XLSX.utils.book_append_sheet(wb, ws, 'Data');
  fs.mkdirSync(target, { recursive: true });
  XLSX.writeFile(wb, path.join(target, 'bench.xlsx'), { bookType: 'xlsx', bookSST: true, compression: true });
  XLSX.writeFile(wb, path.join(target, 'bench.xls'), { bookType: 'biff8' });
} else if (mode === 'read') {
  const repeats = Number(a);
  const read = [];
  const rows = [];
  for (let i = 0; i < repeats; i++) {
    const t0 = performance.now();
    const wb = XLSX.readFile(target);
    const t1 = performance.now();
    let n = 0;
    for (const name of wb.SheetNames) n += XLSX.utils.sheet_to_json(wb.Sheets[name], { header: 1, raw: true }).length;
    const t2 = performance.now();
    if (n === 0) throw new Error('no rows read');
    read.push(t1 - t0);
    rows.push(t2 - t0);
  }
  console.log(JSON.stringify({ read, rows }));
} else {
  console.error('usage: import_peer.mjs make <folder> <rows> <columns> | read <file> <repeats>');
  process.exit(2);
}
