// Collects the page assets that go into the executable: every file under
// frontend-dist, the vendored page libraries and the web fonts (with a
// generated /fonts/fonts.css with every face, and /fonts/<family>.css with one
// family's, e.g. /fonts/montserrat.css), checks that every src, href and url() of the
// embedded pages resolves to an asset, and writes
//   assets_data.S      .incbin of every file (no C++ array literals)
//   assets_index.cpp   the sorted table of paths, sizes and MIME types
// Outputs are rewritten only when their content changes.
//
//   node collect.mjs --pages DIR --node-modules DIR --out DIR

import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { checkReferences } from './refs.mjs';

// The embedded typefaces: package, CSS family name, weights, file format.
export const FONT_FAMILIES = [
  { pkg: 'noto-sans-jp', family: 'Noto Sans JP', weights: [400, 700, 900], format: 'woff' },
  { pkg: 'noto-sans-kr', family: 'Noto Sans KR', weights: [400, 700, 900], format: 'woff' },
  { pkg: 'noto-sans-tc', family: 'Noto Sans TC', weights: [700, 900], format: 'woff' },
  { pkg: 'noto-serif-jp', family: 'Noto Serif JP', weights: [700, 900], format: 'woff' },
  { pkg: 'm-plus-1p', family: 'M PLUS 1p', weights: [800], format: 'woff2' },
  { pkg: 'kaisei-tokumin', family: 'Kaisei Tokumin', weights: [700], format: 'woff2' },
  { pkg: 'montserrat', family: 'Montserrat', weights: [400, 700, 800, 900], format: 'woff' },
  { pkg: 'roboto', family: 'Roboto', weights: [400, 700], format: 'woff' },
  { pkg: 'roboto-mono', family: 'Roboto Mono', weights: [400, 700], format: 'woff' },
  { pkg: 'roboto-condensed', family: 'Roboto Condensed', weights: [400, 700, 800], format: 'woff' },
  // The free stand-in for Helvetica Neue (the football receiver's glass theme).
  { pkg: 'arimo', family: 'Arimo', weights: [400, 700], format: 'woff' },
  { pkg: 'oswald', family: 'Oswald', weights: [400, 500, 700], format: 'woff' },
  // The free stand-in for Impact (the player cards' numbers).
  { pkg: 'anton', family: 'Anton', weights: [400], format: 'woff2' },
  { pkg: 'orbitron', family: 'Orbitron', weights: [900], format: 'woff' },
  { pkg: 'audiowide', family: 'Audiowide', weights: [400], format: 'woff2' },
  { pkg: 'bangers', family: 'Bangers', weights: [400], format: 'woff2' },
  { pkg: 'black-ops-one', family: 'Black Ops One', weights: [400], format: 'woff2' },
  { pkg: 'limelight', family: 'Limelight', weights: [400], format: 'woff2' },
  { pkg: 'permanent-marker', family: 'Permanent Marker', weights: [400], format: 'woff2' },
  { pkg: 'pirata-one', family: 'Pirata One', weights: [400], format: 'woff2' },
  { pkg: 'russo-one', family: 'Russo One', weights: [400], format: 'woff2' },
  { pkg: 'shojumaru', family: 'Shojumaru', weights: [400], format: 'woff2' },
  { pkg: 'vt323', family: 'VT323', weights: [400], format: 'woff2' },
];

const PLACEHOLDER_INDEX = `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Zemlox</title>
<link rel="stylesheet" href="fonts/fonts.css">
<style>body{font-family:'Roboto',sans-serif;background:#111;color:#ddd;margin:3em}</style>
</head>
<body>
<h1>Zemlox</h1>
<p>The graphics server is running.</p>
</body>
</html>
`;

function fail(msg) {
  process.stderr.write(`[assets] ${msg}\n`);
  process.exit(1);
}

function walk(dir, base = dir, out = []) {
  for (const ent of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, ent.name);
    if (ent.isDirectory()) walk(full, base, out);
    else if (ent.isFile() || ent.isSymbolicLink()) {
      if (ent.isSymbolicLink() && !fs.statSync(full).isFile()) continue;
      out.push(path.relative(base, full).split(path.sep).join('/'));
    }
  }
  return out;
}

// One typeface: its @font-face rules (normal style) in the package's order,
// each with the chosen file, renamed to family-weight-NNN.
function collectFontFamily(nodeModules, font) {
  const dir = path.join(nodeModules, '@fontsource', font.pkg);
  if (!fs.existsSync(dir)) fail(`missing npm package @fontsource/${font.pkg} (run scripts/install.sh)`);
  const slug = font.family.toLowerCase().replace(/[^a-z0-9]/g, '');
  const rules = [];
  const files = [];
  for (const weight of font.weights) {
    const cssFile = path.join(dir, `${weight}.css`);
    if (!fs.existsSync(cssFile)) fail(`@fontsource/${font.pkg} has no weight ${weight}`);
    const css = fs.readFileSync(cssFile, 'utf8');
    const blocks = [...css.matchAll(/@font-face\s*\{([^}]*)\}/g)].map((m) => m[1]);
    let n = 0;
    for (const block of blocks) {
      if (!/font-style:\s*normal/.test(block)) continue;
      const range = /unicode-range:\s*([^;]+);/.exec(block);
      const urls = [...block.matchAll(/url\(\s*['"]?([^'")]+)['"]?\s*\)\s*format\(\s*['"]?([\w-]+)['"]?\s*\)/g)];
      const pick = urls.find((u) => u[2] === font.format) ?? urls[0];
      if (!pick) fail(`no font file in a rule of ${cssFile}`);
      const ext = pick[2] === 'woff2' ? 'woff2' : 'woff';
      const source = path.resolve(dir, pick[1]);
      if (!fs.existsSync(source)) fail(`missing font file ${source}`);
      const name = `${slug}-${weight}-${String(n).padStart(3, '0')}.${ext}`;
      ++n;
      files.push({ key: `fonts/files/${name}`, source });
      rules.push(
        `@font-face {\n` +
          `  font-family: '${font.family}';\n` +
          `  font-style: normal;\n` +
          `  font-display: swap;\n` +
          `  font-weight: ${weight};\n` +
          `  src: url(files/${name}) format('${ext}');\n` +
          (range ? `  unicode-range: ${range[1].trim()};\n` : '') +
          `}\n`,
      );
    }
    if (n === 0) fail(`no normal-style font faces in ${cssFile}`);
  }
  const licence = path.join(dir, 'LICENSE');
  if (fs.existsSync(licence)) files.push({ key: `fonts/LICENSES/${font.pkg}.txt`, source: licence });
  return { slug, rules, files };
}

// Every asset: { key (no leading "/"), source (file to embed) or text (generated) }.
export function collectAssets({ pages, nodeModules }) {
  const assets = new Map();
  const add = (a) => {
    if (assets.has(a.key)) fail(`two assets claim the path /${a.key}`);
    assets.set(a.key, a);
  };
  if (fs.existsSync(pages)) {
    for (const rel of walk(pages)) add({ key: rel, source: path.join(pages, rel) });
  }
  if (!assets.has('index.html')) add({ key: 'index.html', text: PLACEHOLDER_INDEX });

  const need = (rel) => {
    const p = path.join(nodeModules, rel);
    if (!fs.existsSync(p)) fail(`missing ${p} (run scripts/install.sh)`);
    return p;
  };
  add({ key: 'gsap.min.js', source: need('gsap/dist/gsap.min.js') });
  add({ key: 'vendor/xlsx-0.18.5/xlsx.full.min.js', source: need('xlsx/dist/xlsx.full.min.js') });
  add({ key: 'vendor/xlsx-0.18.5/LICENSE', source: need('xlsx/LICENSE') });

  let css = '/* The embedded web fonts, one rule per file. Generated at build time. */\n';
  for (const font of FONT_FAMILIES) {
    const { slug, rules, files } = collectFontFamily(nodeModules, font);
    css += rules.join('');
    // One family on its own: a page whose first picture needs only that
    // family holds its first paint for this small sheet, not for the whole
    // set (over a megabyte of rules, most of them CJK ranges).
    add({ key: `fonts/${slug}.css`, text: `/* The embedded ${font.family} faces. Generated at build time. */\n` + rules.join('') });
    for (const f of files) add(f);
  }
  add({ key: 'fonts/fonts.css', text: css });
  return [...assets.values()].sort((a, b) => (Buffer.compare(Buffer.from(a.key), Buffer.from(b.key))));
}

function writeIfChanged(file, content) {
  if (fs.existsSync(file) && fs.readFileSync(file).equals(Buffer.from(content))) return;
  fs.writeFileSync(file + '.tmp', content);
  fs.renameSync(file + '.tmp', file);
}

function asmString(p) {
  return '"' + p.replace(/\\/g, '\\\\').replace(/"/g, '\\"') + '"';
}

function cppString(s) {
  let out = '"';
  for (const b of Buffer.from(s, 'utf8')) {
    if (b === 0x22 || b === 0x5c) out += '\\' + String.fromCharCode(b);
    else if (b >= 0x20 && b < 0x7f && b !== 0x3f) out += String.fromCharCode(b);
    else out += '\\' + b.toString(8).padStart(3, '0');
  }
  return out + '"';
}

function main() {
  const args = process.argv.slice(2);
  const opt = (name) => {
    const i = args.indexOf(name);
    if (i < 0 || i + 1 >= args.length) fail(`missing ${name}`);
    return path.resolve(args[i + 1]);
  };
  const pages = opt('--pages');
  const nodeModules = opt('--node-modules');
  const out = opt('--out');
  fs.mkdirSync(path.join(out, 'generated'), { recursive: true });

  const assets = collectAssets({ pages, nodeModules });

  // Generated files live beside the outputs so the assembler can include them.
  for (const a of assets) {
    if (a.text === undefined) continue;
    a.source = path.join(out, 'generated', a.key.replace(/\//g, '__'));
    writeIfChanged(a.source, a.text);
  }

  const read = (a) => fs.readFileSync(a.source);
  const byKey = new Map(assets.map((a) => [a.key, a]));
  const problems = checkReferences([...byKey.keys()], (key) => read(byKey.get(key)).toString('utf8'));
  if (problems.length) {
    fail(`unresolved references in the embedded pages:\n  ${problems.join('\n  ')}`);
  }

  let asm = '# The embedded page assets. Generated at build time; do not edit.\n';
  asm += '\t.section .rodata.zx_assets,"a",@progbits\n';
  let idx = '// The embedded page assets. Generated at build time; do not edit.\n';
  idx += '#include "server/assets_table.hpp"\n\n';
  idx += 'extern "C" {\n';
  const rows = [];
  assets.forEach((a, i) => {
    const data = read(a);
    const hash = crypto.createHash('sha256').update(data).digest('hex').slice(0, 16);
    const sym = `zx_asset_${i}`;
    // The hash makes this file change whenever an embedded file does, so the
    // object is assembled again; the size check catches a file that changed
    // after collection.
    asm += `\t.balign 16\n\t.globl ${sym}\n\t.hidden ${sym}\n${sym}:  # /${a.key} ${hash}\n`;
    asm += `\t.incbin ${asmString(a.source)}\n${sym}_end:\n`;
    asm += `\t.if (${sym}_end - ${sym}) - ${data.length}\n\t.error "asset /${a.key.replace(/"/g, '')} changed after collection"\n\t.endif\n`;
    idx += `extern const unsigned char ${sym}[];\n`;
    rows.push(`    {${cppString(a.key)}, zx::mime_for_path_constexpr(${cppString(a.key)}), {${sym}, ${data.length}u}},\n`);
  });
  asm += '\t.byte 0\n';
  asm += '\t.section .note.GNU-stack,"",@progbits\n';
  idx += '}\n\nnamespace zx::detail {\n\n';
  idx += `constexpr Asset kAssets[] = {\n${rows.join('')}};\n\n`;
  idx += 'std::span<const Asset> asset_table() { return kAssets; }\n\n}  // namespace zx::detail\n';

  writeIfChanged(path.join(out, 'assets_data.S'), asm);
  writeIfChanged(path.join(out, 'assets_index.cpp'), idx);
  let total = 0;
  for (const a of assets) total += fs.statSync(a.source).size;
  process.stdout.write(`[assets] ${assets.length} files, ${(total / 1048576).toFixed(1)} MiB\n`);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) main();
