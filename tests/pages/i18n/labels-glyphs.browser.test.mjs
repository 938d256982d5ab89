// The baseball controller in every language the settings offer, and the
// output manager in the languages it has texts for: their labels
// change to that language, CJK text is drawn with the embedded faces (not
// with whatever the system has), and no label shows a missing-glyph box.
// The page server carries the embedded fonts as the application does.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { readFile } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import { pageRig, waitFor } from '../support/index.mjs';
import { gsapRoute } from '../baseball/libs.mjs';
import { collectAssets } from '../../../scripts/assets/collect.mjs';
import { CONTROLLER_PANEL_TEXTS, CONTROLLER_TEXTS } from '../../../frontend-dist/baseball/texts.js';

const ROOT = fileURLToPath(new URL('../../../', import.meta.url));

// /fonts/fonts.css and its files, generated as the build does.
function fontRoutes() {
  const routes = {};
  const fonts = collectAssets({ pages: path.join(ROOT, 'frontend-dist'), nodeModules: path.join(ROOT, 'node_modules') })
    .filter((a) => a.key.startsWith('fonts/'));
  for (const a of fonts) {
    const type = a.key.endsWith('.css') ? 'text/css; charset=utf-8' : a.key.endsWith('.woff2') ? 'font/woff2' : 'font/woff';
    routes[`/${a.key}`] = async (req, res) => {
      res.writeHead(200, { 'content-type': type });
      res.end(a.text ?? (await readFile(a.source)));
    };
  }
  return routes;
}

const rig = pageRig({ routes: { ...gsapRoute, ...fontRoutes() } });

// Offered language -> the controller's table and a telling label of it.
const LANGS = [
  ['en-us', 'en'], ['en-gb', 'en'], ['es', 'es'], ['de', 'en'], ['fr', 'en'], ['it', 'en'], ['pt', 'en'],
  ['ja', 'ja'], ['ko', 'ko'], ['zh-TW', 'zh-TW'],
];

const CONTROLLER_LABELS = '[data-t], [data-ts], h3, .tab-btn';
const OUTPUT_LABELS = '[data-ui], [id$="-label"], .btn, h3';

const CJK = /[\u3040-\u30ff\u3400-\u9fff\uac00-\ud7af\uff00-\uffef]/u;

// Runs in the page: for every label, each of its characters drawn in the
// label's own font, compared pixel for pixel with a code point no font has
// (its .notdef box). Identical pixels mean a box. Returns the boxes found.
async function findBoxes(page, selector) {
  return page.evaluate(async (selector) => {
    const canvas = document.createElement('canvas');
    canvas.width = 80;
    canvas.height = 80;
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    const draw = (font, ch) => {
      ctx.clearRect(0, 0, 80, 80);
      ctx.font = font;
      ctx.fillStyle = '#000';
      ctx.textBaseline = 'top';
      ctx.fillText(ch, 8, 8);
      // A cheap fingerprint of the pixels: equal images give equal sums.
      const px = ctx.getImageData(0, 0, 80, 80).data;
      let a = 0;
      let b = 0;
      for (let i = 3; i < px.length; i += 4) {
        a = (a + px[i]) % 65521;
        b = (b + a) % 65521;
      }
      return `${a}:${b}`;
    };
    const MISSING = '\u{10FFFD}';
    const boxes = [];
    const checked = new Set();
    // The method itself: two code points no font has draw the same box.
    const probeFont = `400 40px ${getComputedStyle(document.body).fontFamily}`;
    if (draw(probeFont, '\u{10FFFC}') !== draw(probeFont, MISSING)) boxes.push('(the box comparison does not hold)');
    for (const el of document.querySelectorAll(selector)) {
      const cs = getComputedStyle(el);
      const font = `${cs.fontWeight} 40px ${cs.fontFamily}`;
      const text = el.textContent;
      await document.fonts.load(font, text);
      const box = draw(font, MISSING);
      for (const ch of new Set([...text])) {
        if (/\s/u.test(ch) || checked.has(font + ch)) continue;
        checked.add(font + ch);
        if (draw(font, ch) === box) boxes.push(`${ch} (U+${ch.codePointAt(0).toString(16)}) in "${text}"`);
      }
    }
    return boxes;
  }, selector);
}

// The fonts the page really drew each label's CJK characters with (through
// the browser's own report): a label whose CJK text came from a system font
// instead of an embedded face is listed.
async function cjkFromSystemFonts(page, selector) {
  const count = await page.evaluate(([source, selector]) => {
    const cjk = new RegExp(source, 'u');
    let n = 0;
    for (const el of document.querySelectorAll(selector)) {
      const chars = [...el.textContent].filter((c) => cjk.test(c)).join('');
      if (!chars) continue;
      const cs = getComputedStyle(el);
      const probe = document.createElement('span');
      probe.id = `glyph-probe-${n++}`;
      probe.textContent = chars;
      probe.style.cssText = `position:fixed;left:0;top:0;font-family:${cs.fontFamily};font-weight:${cs.fontWeight};font-size:20px`;
      document.body.appendChild(probe);
    }
    return n;
  }, [CJK.source, selector]);
  await page.evaluate(() => document.fonts.ready);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('DOM.enable');
  await cdp.send('CSS.enable');
  const { root } = await cdp.send('DOM.getDocument');
  const wrong = [];
  for (let i = 0; i < count; i += 1) {
    const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector: `#glyph-probe-${i}` });
    const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
    const text = await page.textContent(`#glyph-probe-${i}`);
    for (const f of fonts) if (!f.isCustomFont) wrong.push(`${text}: ${f.familyName}`);
  }
  await cdp.detach();
  return { count, wrong };
}

for (const [offered, table] of LANGS) {
  test(`${offered}: the controller's labels in that language, embedded CJK faces, no boxes`, async () => {
    const { page } = await rig.open('/baseball/controller.html', {
      viewport: { width: 1150, height: 1000 },
      shell: { label: 'controller', appState: { io_settings: JSON.stringify({ language: offered }) } },
    });
    await waitFor(() => page.evaluate(() => document.documentElement.dataset.controllerReady === '1'));
    await waitFor(async () => (await page.evaluate(() => document.documentElement.lang)) === table, { message: offered });

    // Each keyed label shows its language's text; the panel titles are no
    // longer English outside English.
    const shown = await page.$$eval('[data-t], [data-ts]', (els) => els.map((e) => [e.dataset.t ? 't' : 's', e.dataset.t ?? e.dataset.ts, e.textContent]));
    for (const [kind, key, text] of shown) {
      const want = (kind === 't' ? CONTROLLER_TEXTS : CONTROLLER_PANEL_TEXTS)[table][key];
      assert.equal(text, want, `${offered}: ${key}`);
    }
    const titles = await page.$$eval('h3', (els) => els.map((e) => e.textContent));
    for (const english of ['Line Score Editor', 'Scene Control', 'Stats Correction', 'MEDIA CONTROL']) {
      assert.equal(titles.includes(english), table === 'en', `${offered}: "${english}"`);
    }

    assert.deepEqual(await findBoxes(page, CONTROLLER_LABELS), [], `${offered}: labels drawn as boxes`);
    if (['ja', 'ko', 'zh-TW'].includes(table)) {
      const { count, wrong } = await cjkFromSystemFonts(page, CONTROLLER_LABELS);
      assert.ok(count > 20, `${offered}: CJK labels probed (${count})`);
      assert.deepEqual(wrong, [], `${offered}: CJK drawn with a system font`);
    }
  });
}

// The output manager (opened without a sport: it starts nothing) in the
// languages with texts of their own: buttons and panels relabelled, the same
// font checks.
const OUTPUT_LANGS = [['en-us', 'en'], ['ja', 'ja'], ['es', 'es'], ['ko', 'ko'], ['zh-TW', 'zh-TW'], ['de', 'en']];
for (const [offered, table] of OUTPUT_LANGS) {
  test(`${offered}: the output manager's labels in that language, embedded CJK faces, no boxes`, async () => {
    const { page } = await rig.open('/output.html', {
      viewport: { width: 420, height: 1000 },
      shell: { label: 'output', appState: { io_settings: JSON.stringify({ language: offered }) } },
    });
    await waitFor(async () => (await page.evaluate(() => window.__zemloxCurrentLang)) === offered, { message: offered });
    const texts = await page.evaluate(() => Object.fromEntries(
      ['btn-rec', 'btn-stream', 'btn-cam', 'btn-overlay-rec', 'rec-panel-label', 'btn-preview-reload'].map((id) => [id, document.getElementById(id).textContent]),
    ));
    const want = {
      en: { 'btn-rec': '● REC START', 'btn-stream': 'Start Stream', 'btn-cam': 'Start Camera', 'btn-overlay-rec': '● OVERLAY REC', 'rec-panel-label': 'Recording', 'btn-preview-reload': '⟳ Reload Preview' },
      ja: { 'btn-rec': '● 録画開始', 'btn-stream': '配信開始', 'btn-cam': 'カメラ開始', 'btn-overlay-rec': '● オーバーレイ録画', 'rec-panel-label': '録画', 'btn-preview-reload': '⟳ プレビュー再読み込み' },
      es: { 'btn-rec': '● INICIAR GRABACIÓN', 'btn-stream': 'Iniciar Stream', 'btn-cam': 'Iniciar Cámara', 'btn-overlay-rec': '● GRABAR OVERLAY', 'rec-panel-label': 'Grabación', 'btn-preview-reload': '⟳ Recargar Vista Previa' },
      ko: { 'btn-rec': '● 녹화 시작', 'btn-stream': '송출 시작', 'btn-cam': '카메라 시작', 'btn-overlay-rec': '● 오버레이 녹화', 'rec-panel-label': '녹화', 'btn-preview-reload': '⟳ 미리보기 새로고침' },
      'zh-TW': { 'btn-rec': '● 開始錄影', 'btn-stream': '開始串流', 'btn-cam': '開啟相機', 'btn-overlay-rec': '● 疊加錄影', 'rec-panel-label': '錄影', 'btn-preview-reload': '⟳ 重新載入預覽' },
    }[table];
    assert.deepEqual(texts, want, offered);
    assert.deepEqual(await findBoxes(page, OUTPUT_LABELS), [], `${offered}: labels drawn as boxes`);
    if (['ja', 'ko', 'zh-TW'].includes(table)) {
      const { count, wrong } = await cjkFromSystemFonts(page, OUTPUT_LABELS);
      assert.ok(count > 10, `${offered}: CJK labels probed (${count})`);
      assert.deepEqual(wrong, [], `${offered}: CJK drawn with a system font`);
    }
  });
}

// The settings page's language list: flags (regional-indicator pairs) and
// the CJK names drawn, none as a box, in a dark list.
test('the language choices of the settings page show their flags and names', async () => {
  const { page } = await rig.open('/settings.html', { viewport: { width: 720, height: 700 }, shell: { label: 'settings' } });
  await waitFor(() => page.evaluate(() => window.__settingsReady === true), { message: 'settings page ready' });
  const names = await page.$$eval('#language option', (els) => els.map((e) => e.textContent));
  assert.ok(names.includes('🇯🇵 日本語') && names.includes('🇰🇷 한국어'), names.join(', '));
  assert.deepEqual(await findBoxes(page, '#language option'), []);
  // A flag is one picture: drawn apart, its two letters would be twice as wide.
  const ratio = await page.evaluate(async () => {
    const font = `400 40px ${getComputedStyle(document.getElementById('language')).fontFamily}`;
    await document.fonts.load(font, '🇯🇵');
    const ctx = document.createElement('canvas').getContext('2d');
    ctx.font = font;
    return ctx.measureText('🇯🇵').width / ctx.measureText('🇯').width;
  });
  assert.ok(ratio < 1.5, `flag drawn as two letters (width ratio ${ratio})`);
  assert.equal(await page.$eval('#language', (el) => getComputedStyle(el).colorScheme), 'dark');
});
