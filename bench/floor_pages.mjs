// Lays the application's embedded page assets out as a folder: the very
// files the application serves (its pages, the vendored page libraries and
// the generated font sheet with its fonts), so that the bare-view floor
// serves the same pages. Sources are linked, generated files written.
//
//   node bench/floor_pages.mjs --out DIR
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { collectAssets } from '../scripts/assets/collect.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const i = process.argv.indexOf('--out');
if (i < 0 || !process.argv[i + 1]) {
  process.stderr.write('usage: node bench/floor_pages.mjs --out DIR\n');
  process.exit(2);
}
const out = path.resolve(process.argv[i + 1]);
const assets = collectAssets({ pages: path.join(root, 'frontend-dist'), nodeModules: path.join(root, 'node_modules') });
for (const a of assets) {
  const dest = path.join(out, a.key);
  fs.mkdirSync(path.dirname(dest), { recursive: true });
  if (a.text !== undefined) fs.writeFileSync(dest, a.text);
  else fs.symlinkSync(path.resolve(a.source), dest);
}
process.stdout.write(`[floor pages] ${assets.length} files in ${out}\n`);
