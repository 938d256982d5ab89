// Holds every #include "folder/..." of the C++ sources to the layer table of
// src/CMakeLists.txt (app -> shell -> subsystems -> core -> common, the
// platform layers native/ and capture_engine/ beside them, and the process
// entry main/ above all three), so an upward include fails the tests even
// where the linker would not notice it.
//
//   node scripts/check-layers.mjs <project root> <layer:below,below>...
//
// A layer may include its own folder and, transitively, the layers it
// names. A layer is a folder below src/, or a folder of the project root
// when its name is not one of src/.
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative, sep } from 'node:path';

const [root, ...entries] = process.argv.slice(2);
if (!root || entries.length === 0) {
  console.error('usage: check-layers.mjs <project root> <layer:below,...>...');
  process.exit(2);
}

const below = new Map();
for (const entry of entries) {
  const [name, list = ''] = entry.split(':');
  below.set(name, list.split(',').filter(Boolean));
}

function reachable(layer, seen = new Set()) {
  if (seen.has(layer)) return seen;
  seen.add(layer);
  for (const b of below.get(layer) ?? []) reachable(b, seen);
  return seen;
}

function* sources(dir) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) yield* sources(path);
    else if (/\.(cpp|hpp|h)$/.test(name)) yield path;
  }
}

// The layer of a file: its folder below src/, or the platform folder.
function layerOf(file) {
  const parts = relative(root, file).split(sep);
  return parts[0] === 'src' ? parts[1] : parts[0];
}

const faults = [];
let checked = 0;
const srcLayers = new Set(readdirSync(join(root, 'src')).filter((n) => statSync(join(root, 'src', n)).isDirectory()));
const tops = ['src', ...[...below.keys()].filter((n) => !srcLayers.has(n) && existsSync(join(root, n)))];
for (const top of tops) {
  for (const file of sources(join(root, top))) {
    const layer = layerOf(file);
    if (!below.has(layer)) {
      faults.push(`${relative(root, file)}: folder "${layer}" has no row in the layer table`);
      continue;
    }
    const allowed = reachable(layer);
    const lines = readFileSync(file, 'utf8').split('\n');
    lines.forEach((line, i) => {
      const m = /^\s*#\s*include\s+"([a-z_]+)\//.exec(line);
      if (!m) return;
      checked++;
      if (!below.has(m[1])) return;  // not a layer (a generated or local header)
      if (!allowed.has(m[1])) {
        faults.push(`${relative(root, file)}:${i + 1}: ${layer} may not include ${m[1]}/ ("${line.trim()}")`);
      }
    });
  }
}

if (faults.length) {
  console.error(faults.join('\n'));
  console.error(`${faults.length} include(s) against the layer table`);
  process.exit(1);
}
console.log(`layers: ${checked} includes follow the layer table`);
