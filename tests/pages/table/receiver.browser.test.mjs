// The receivers' table layer in headless chromium: the baseball receiver
// page as a browser on the network sees it (messages on its local channel).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageRig, waitFor, postOnChannel, postAppRelay } from '../support/index.mjs';
import { gsapRoute } from '../baseball/libs.mjs';
import { defaultTabSettings, settingsFields } from '../../../frontend-dist/table-telop/table-model.js';
import { sheet, standings } from './sheets.mjs';

const rig = pageRig({ routes: gsapRoute });
const CH = 'table_telop_channel';

async function receiver(query = '', options = {}) {
  // loaded from the application's server, as a browser on the network does
  const { page } = await rig.open(rig.appUrl(`/baseball/receiver.html${query}`), { viewport: { width: 1920, height: 1080 }, ...options });
  await waitFor(() => page.evaluate(() => !!window.__tableReceiver));
  return page;
}

const fields = (over = {}, ctx = {}) => ({ ...settingsFields({ ...defaultTabSettings(), ...over }, ctx), animation: 'fade' });

// What is on air: each layer's box in frame pixels and its visible texts.
function onAir(page) {
  return page.evaluate(() => {
    const stage = document.getElementById('app-scaler').getBoundingClientRect();
    const container = document.getElementById('table-telop-layer');
    return {
      hidden: container.classList.contains('tt-hidden') || getComputedStyle(container).display === 'none',
      layers: [...container.querySelectorAll('.tt-layer')].map((l) => {
        const r = l.getBoundingClientRect();
        const text = (sel) => [...l.querySelectorAll(sel)].map((e) => e.textContent);
        return {
          sheet: Number(l.dataset.sheet),
          box: [r.left - stage.left, r.top - stage.top, r.width, r.height].map(Math.round),
          classes: l.className,
          title: text('.tt-title-row'),
          header: text('.tt-header-cell'),
          firstColumn: [...l.querySelectorAll('.tt-data-row')].map((row) => row.querySelector('.tt-data-cell').textContent),
          page: text('.tt-page-indicator')[0] ?? null,
        };
      }),
    };
  });
}

async function settle(page) {
  // layers move with a 0.3 s transition and enter with animations up to ~1.5 s
  await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finish?.())));
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

test('two sheets on air as two layers at their boxes; output 2 takes its own boxes', async () => {
  const sheets = [standings('East', 3), standings('West', 25)];
  const east = fields({ posX: 60, posY: 100, posW: 800, posH: 300, themeGroup: 'cyber', themeVariant: 1 }, { colWidths: sheets[0].col_widths });
  east.o2 = { posX: 1000, posY: 500, posW: 600, posH: 240 };
  const west = fields({ posX: 960, posY: 600, posW: 900, posH: 420 }, { colWidths: sheets[1].col_widths });
  const show = {
    type: 'tt-show', sheets, sheetIdx: 0, pageIdx: 0, ...east,
    activeSheets: [{ sheetIdx: 0, pageIdx: 0, settings: east }, { sheetIdx: 1, pageIdx: 1, settings: west }],
  };

  const one = await receiver();
  const two = await receiver('?output=2');
  assert.equal((await onAir(one)).hidden, true, 'nothing on air at load');
  for (const p of [one, two]) {
    await postOnChannel(p, CH, show);
    await settle(p);
  }
  const a = await onAir(one);
  assert.equal(a.hidden, false);
  assert.deepEqual(a.layers.map((l) => [l.sheet, l.box]), [[0, [60, 100, 800, 300]], [1, [960, 600, 900, 420]]]);
  assert.deepEqual(a.layers[0].title, ['East standings']);
  assert.deepEqual(a.layers[0].header, ['Team', 'W', 'L']);
  assert.deepEqual(a.layers[0].firstColumn, ['East team 1', 'East team 2', 'East team 3']);
  assert.equal(a.layers[0].page, null, 'one page: no page indicator');
  assert.match(a.layers[0].classes, /theme-cyber-1/);
  assert.equal(a.layers[1].firstColumn[0], 'West team 21', 'the second sheet at its own page');
  assert.equal(a.layers[1].page, '2 / 2');

  const b = await onAir(two);
  assert.deepEqual(b.layers.map((l) => [l.sheet, l.box]), [[0, [1000, 500, 600, 240]], [1, [960, 600, 900, 420]]]);

  // a style update reaches the primary sheet only; the hide takes both off
  await postOnChannel(one, CH, { type: 'tt-update-style', ...fields({ posX: 70, posY: 110, posW: 800, posH: 300, themeGroup: 'luxe', themeVariant: 2 }) });
  await settle(one);
  const c = await onAir(one);
  assert.deepEqual(c.layers.map((l) => [l.box[0], /theme-luxe-2/.test(l.classes)]), [[70, true], [960, false]]);
  await postOnChannel(one, CH, { type: 'tt-hide' });
  assert.deepEqual(await onAir(one), { hidden: true, layers: [] });
});

test('paging: next on the last page wraps to the first; a style update with nothing shown changes nothing', async () => {
  const page = await receiver();
  await postOnChannel(page, CH, { type: 'tt-update-style', ...fields() });
  await postOnChannel(page, CH, { type: 'tt-next-page' });
  assert.deepEqual(await onAir(page), { hidden: true, layers: [] });

  const sheets = [standings('East', 45)];
  await postOnChannel(page, CH, { type: 'tt-show', sheets, sheetIdx: 0, pageIdx: 2, ...fields() });
  await settle(page);
  let layer = (await onAir(page)).layers[0];
  assert.equal(layer.page, '3 / 3');
  assert.deepEqual(layer.firstColumn, ['East team 41', 'East team 42', 'East team 43', 'East team 44', 'East team 45']);
  assert.match(layer.classes, /anim-fade/);

  await postOnChannel(page, CH, { type: 'tt-next-page' });
  layer = (await onAir(page)).layers[0];
  assert.equal(layer.page, '1 / 3');
  assert.equal(layer.firstColumn[0], 'East team 1');
  assert.match(layer.classes, /anim-stagger/, 'a page change enters row by row');
  assert.doesNotMatch(layer.classes, /anim-fade/);
  await postOnChannel(page, CH, { type: 'tt-prev-page' });
  assert.equal((await onAir(page)).layers[0].page, '3 / 3');

  // frames take the channel as app-relay window messages
  await postAppRelay(page, CH, JSON.stringify({ type: 'tt-prev-page' }));
  assert.equal((await onAir(page)).layers[0].page, '2 / 3');
});

test('automatic paging steps the primary sheet until the table is hidden', async () => {
  const { page } = await rig.open('/baseball/receiver.html', { viewport: { width: 1920, height: 1080 }, clock: true });
  await waitFor(() => page.evaluate(() => !!window.__tableReceiver));
  await postOnChannel(page, CH, { type: 'tt-show', sheets: [standings('East', 30)], sheetIdx: 0, pageIdx: 0, ...fields({ autoPage: true, autoInterval: 4 }) });
  await page.clock.runFor(3900);
  assert.equal((await onAir(page)).layers[0].page, '1 / 2');
  await page.clock.runFor(200);
  assert.equal((await onAir(page)).layers[0].page, '2 / 2');
  await page.clock.runFor(4000);
  assert.equal((await onAir(page)).layers[0].page, '1 / 2');
  await postOnChannel(page, CH, { type: 'tt-hide' });
  await page.clock.runFor(10000);
  assert.deepEqual((await onAir(page)).layers, []);
});

test('a long cell is squeezed into its cell, never wrapped or cut; cell text stays text', async () => {
  const page = await receiver();
  const long = 'Internationale Sportvereinigung Borussia Mönchengladbach Amateure';
  const s = sheet('S', [['Title'], ['Club', 'P'], [long, 3], ['<img src=x onerror="window.__pwned=1">', 1]], { colWidths: [10, 10] });
  await postOnChannel(page, CH, { type: 'tt-show', sheets: [s], sheetIdx: 0, pageIdx: 0, ...fields({ posW: 600, posH: 300 }, { colWidths: s.col_widths }) });
  await settle(page);
  const cells = await page.evaluate(() => [...document.querySelectorAll('#table-telop-layer .tt-data-row:first-child .tt-data-cell')].map((cell) => {
    const span = cell.querySelector('.tt-cell-text');
    const c = cell.getBoundingClientRect();
    const t = span.getBoundingClientRect();
    const cs = getComputedStyle(cell);
    return {
      text: span.textContent,
      transform: span.style.transform,
      fits: t.left >= c.left + parseFloat(cs.paddingLeft) - 0.5 && t.right <= c.right - parseFloat(cs.paddingRight) + 0.5,
      oneLine: t.height < parseFloat(getComputedStyle(span).fontSize) * 2,
      width: Math.round(c.width),
    };
  }));
  assert.equal(cells[0].text, long);
  assert.match(cells[0].transform, /^scaleX\(0\.\d+\)$/);
  assert.ok(cells[0].fits && cells[0].oneLine, JSON.stringify(cells[0]));
  assert.equal(cells[1].transform, '', 'a short text is left as it is');
  assert.ok(Math.abs(cells[0].width - cells[1].width) <= 1, `equal widths give equal columns: ${cells[0].width}, ${cells[1].width}`);
  const markup = await page.evaluate(() => ({
    text: document.querySelectorAll('#table-telop-layer .tt-data-row')[1].querySelector('.tt-cell-text').textContent,
    images: document.querySelectorAll('#table-telop-layer img').length,
    pwned: window.__pwned ?? null,
  }));
  assert.deepEqual(markup, { text: '<img src=x onerror="window.__pwned=1">', images: 0, pwned: null });
});

test('a template layer: cells by address, pictures through /media or the web, the box scaled', async () => {
  const page = await receiver();
  const s = sheet('T', [['Title', null, null], ['h', 'h', 'h'], ['Home', 3, 'logo.png'], ['Away', 1, 'javascript:alert(1)'],
    ['https://example.invalid/a.png', null, '/Users/u/pics/b.png']]);
  const psd = {
    template_id: 't1', source_name: 'board', source_path: '/Users/u/board.psd', canvas_width: 1000, canvas_height: 500,
    background_path: '/Users/u/.data/psd_templates/board_1.png', image_base: '/Users/u/book',
    cell_layers: [
      { name: 'A3', x: 100, y: 50, width: 200, height: 40, opacity: 1, style: { size: 30, color: '#ff0000', font: 'Arial-BoldMT', align: 'left', anchor_x: 100, anchor_y: 80, is_box: false } },
      { name: 'B3', x: 400, y: 50, width: 100, height: 40, opacity: 0.5 },
      { name: 'IMG_c3', x: 600, y: 20, width: 100, height: 100, opacity: 1 },
      { name: 'img_C4', x: 700, y: 20, width: 100, height: 100, opacity: 1 },
      { name: 'img_A5', x: 800, y: 20, width: 100, height: 100, opacity: 1 },
      { name: 'IMG_C5', x: 900, y: 20, width: 100, height: 100, opacity: 1 },
      { name: 'Total', x: 0, y: 0, width: 10, height: 10, opacity: 1 },
    ],
  };
  const settings = fields({ posX: 0, posY: 0, posW: 500, posH: 250 }, { psd });
  await postOnChannel(page, CH, { type: 'tt-show', sheets: [s], sheetIdx: 0, pageIdx: 0, ...settings });
  await settle(page);
  const drawn = await page.evaluate(() => {
    const wrap = document.querySelector('#table-telop-layer .tt-psd-wrap');
    return {
      background: wrap.style.backgroundImage,
      texts: [...wrap.querySelectorAll('.tt-psd-text')].map((e) => [e.textContent, e.style.left, e.style.fontSize, e.style.fontWeight, e.style.opacity]),
      images: [...wrap.querySelectorAll('img')].map((i) => [i.getAttribute('src'), i.style.left, i.style.width]),
    };
  });
  const media = (p) => `http://127.0.0.1:8080/media?path=${encodeURIComponent(p)}`;
  assert.equal(drawn.background, `url("${media('/Users/u/.data/psd_templates/board_1.png')}")`);
  assert.deepEqual(drawn.texts, [['Home', '50px', '15px', '700', '1'], ['3', '200px', '7px', '', '0.5']]);
  assert.deepEqual(drawn.images, [
    [media('/Users/u/book/logo.png'), '300px', '50px'],
    ['https://example.invalid/a.png', '400px', '50px'],
    [media('/Users/u/pics/b.png'), '450px', '50px'],
  ]);
  // a template layer does not page
  await postOnChannel(page, CH, { type: 'tt-next-page' });
  assert.equal(await page.evaluate(() => document.querySelector('#table-telop-layer .tt-layer').className.includes('anim-stagger')), false);
});

test('a replayed style update or page change of an older show is not laid over a newer show', async () => {
  const page = await receiver();
  const sheets = [standings('East', 30)];
  // what the relay replays to a receiver that reconnects: the newer show, then the older show's update
  await postOnChannel(page, CH, { type: 'tt-show', showId: 'b', sheets, sheetIdx: 0, pageIdx: 0, ...fields({ posX: 300 }) });
  await postOnChannel(page, CH, { type: 'tt-update-style', showId: 'a', ...fields({ posX: 900, themeGroup: 'vogue' }) });
  await postOnChannel(page, CH, { type: 'tt-next-page', showId: 'a' });
  await settle(page);
  let layer = (await onAir(page)).layers[0];
  assert.deepEqual([layer.box[0], /theme-metro-1/.test(layer.classes), layer.page], [300, true, '1 / 2']);
  await postOnChannel(page, CH, { type: 'tt-update-style', showId: 'b', ...fields({ posX: 310 }) });
  await postOnChannel(page, CH, { type: 'tt-next-page', showId: 'b' });
  await postOnChannel(page, CH, { type: 'tt-prev-page' });
  await postOnChannel(page, CH, { type: 'tt-next-page' });
  await settle(page);
  layer = (await onAir(page)).layers[0];
  assert.deepEqual([layer.box[0], layer.page], [310, '2 / 2'], 'messages of this show, and messages naming no show, apply');
});

test('the football receiver carries the same table layer', async () => {
  const { page } = await rig.open(rig.appUrl('/football/receiver_football.html'), { viewport: { width: 1920, height: 1080 } });
  await waitFor(() => page.evaluate(() => !!window.__tableReceiver));
  await postOnChannel(page, CH, { type: 'tt-show', sheets: [standings('East', 3)], sheetIdx: 0, pageIdx: 0, ...fields({ posX: 200, posY: 100, posW: 700, posH: 350 }) });
  await settle(page);
  const a = await onAir(page);
  assert.deepEqual(a.layers.map((l) => [l.box, l.title]), [[[200, 100, 700, 350], ['East standings']]]);
});
