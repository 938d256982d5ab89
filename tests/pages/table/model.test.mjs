// Table overlay rules without DOM: cell text, pages, columns, template cell
// addresses, picture sources, settings and the controller's arithmetic.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as m from '../../../frontend-dist/table-telop/table-model.js';

const T = (value) => ({ kind: 'Text', value });
const N = (value) => ({ kind: 'Number', value });

test('cell text: integers unchanged, other numbers to 10 significant digits without trailing zeros', () => {
  const cases = [
    [N(3), '3'], [N(0.1 + 0.2), '0.3'], [N(-42), '-42'], [N(12345678901), '12345678901'], [N(2.5), '2.5'],
    [N(1 / 3), '0.3333333333'], [N(123456.7891234), '123456.7891'], [N(1.23456789012e-7), '1.23456789e-7'],
    [N(null), ''], [N(Number.NaN), ''], [T('a < b & c'), 'a < b & c'], [T(''), ''], [{ kind: 'Empty' }, ''],
    [null, ''], [undefined, ''], [{ kind: 'Boolean', value: true }, ''],
  ];
  for (const [cell, want] of cases) assert.equal(m.cellText(cell), want, JSON.stringify(cell));
});

test('rows per page and page cutting', () => {
  for (const [field, want] of [['25', 20], ['0', 20], ['', 20], ['abc', 20], ['7', 7], ['1', 1], ['-3', 1], [12, 12], [undefined, 20]]) {
    assert.equal(m.rowsPerPageOf(field), want, String(field));
  }
  const rows = Array.from({ length: 47 }, (_, i) => ({ row_index: i + 2, cells: [N(i)] }));
  const pages = m.cutPages(rows, 20);
  assert.deepEqual(pages.map((p) => [p.page_index, p.rows.length]), [[0, 20], [1, 20], [2, 7]]);
  assert.equal(pages[2].rows.at(-1).row_index, 48);
  assert.deepEqual(m.cutPages(rows, '25').map((p) => p.rows.length), [20, 20, 7]);
  assert.deepEqual(m.cutPages([], 5), [{ page_index: 0, rows: [] }], 'no data: one empty page');
  assert.deepEqual(m.cutPages(rows.slice(0, 6), 3).map((p) => p.rows[0].row_index), [2, 5]);
  const sheet = { pages: [{ page_index: 0, rows: rows.slice(0, 20) }, { page_index: 1, rows: rows.slice(20) }] };
  assert.equal(m.allDataRows(sheet).length, 47);
});

test('paging wraps both ways', () => {
  const cases = [[0, 3, 1, 1], [2, 3, 1, 0], [0, 3, -1, 2], [0, 1, 1, 0], [0, 1, -1, 0], [5, 3, 1, 0]];
  for (const [i, n, step, want] of cases) assert.equal(m.wrapPage(i, n, step), want, `${i}/${n}/${step}`);
});

test('column ratios', () => {
  const three = [T('a'), T('b'), T('c')];
  const cases = [
    [[8.43, 16.86], three, null, [1, 2, 1]],
    [[], three, three, null],
    [undefined, three, three, null],
    [[10, 15, 33.3], null, null, [1, 1.5, 3.3]],
    [[20, null, 5], null, null, [4, 1, 1]],
    [[0, 10], null, null, [0, 1], 'a zero width (a hidden column) stays zero'],
    [[0, 0], three, null, null, 'no positive width: equal columns'],
    [[12], null, [T('a'), T('b')], [1, 1]],
  ];
  for (const [widths, header, first, want, why] of cases) {
    assert.deepEqual(m.columnRatios(widths, header, first), want, why ?? JSON.stringify(widths));
  }
  assert.equal(m.columnCount(null, [T('a')], three), 3);
  assert.equal(m.columnCount([1, 2], three, three), 2);
  assert.equal(m.columnCount(null, null, null), 1);
});

test('template cell addresses', () => {
  const cases = [
    ['B3', { image: false, col: 1, row: 2 }],
    ['IMG_c12', { image: true, col: 2, row: 11 }],
    ['img_C12', { image: true, col: 2, row: 11 }],
    ['Img_AA1', { image: true, col: 26, row: 0 }],
    ['aa12', { image: false, col: 26, row: 11 }],
    ['Total', null], ['B', null], ['3', null], ['B3x', null], ['B 3', null], ['B0', null], ['IMG_', null], ['IMGC3', { image: false, col: 167156, row: 2 }], ['IMG_C3 copy', null], ['ＢＣ3', null], ['', null],
    [null, null],
  ];
  for (const [name, want] of cases) assert.deepEqual(m.parseCellAddress(name), want, String(name));
});

test('picture sources: remote over http(s), local files only through /media, nothing else', () => {
  const media = 'http://127.0.0.1:8080';
  const via = (p) => `${media}/media?path=${encodeURIComponent(p)}`;
  const cases = [
    ['https://example.com/a.png', '/wb', 'https://example.com/a.png'],
    ['  http://example.com/a b.png ', '/wb', 'http://example.com/a%20b.png'],
    ['HTTPS://Example.com/x.png', '/wb', 'https://example.com/x.png'],
    ['/Users/a/logo.png', '/wb', via('/Users/a/logo.png')],
    ['logo.png', '/Users/a/book', via('/Users/a/book/logo.png')],
    ['pics/logo #1.png', '/Users/a/book/', via('/Users/a/book/pics/logo #1.png')],
    ['logo.png', '', null, 'a relative name without a workbook folder (Google Sheets)'],
    ['data:image/png;base64,AAAA', '/wb', 'data:image/png;base64,AAAA'],
    ['data:text/html,<script>x</script>', '/wb', null],
    ['file:///etc/passwd', '/wb', null],
    ['javascript:alert(1)', '/wb', null],
    ['ftp://host/x.png', '/wb', null],
    ['http:', '/wb', null],
    ['', '/wb', null],
    ['   ', '/wb', null],
  ];
  for (const [text, base, want, why] of cases) assert.equal(m.imageSource(text, base, media), want, why ?? text);
});

test('the picture files a workbook names', () => {
  const sheets = [
    { raw_rows: [[T('Name'), T('Photo')], [T('Ann'), T(' photos/ann.png ')], [T('Bob'), T('/srv/b.JPEG')], [{ kind: 'Number', value: 3 }]] },
    { raw_rows: [[T('https://example.com/c.png'), T('data:image/png;base64,AA'), T('file:///etc/d.png'), T('notes.txt')]] },
    { raw_rows: [[T('photos/ann.png'), T('e.svg')]] },
    { raw_rows: 'not rows' },
    null,
  ];
  assert.deepEqual(m.workbookPicturePaths(sheets, '/wb/'), ['/wb/photos/ann.png', '/srv/b.JPEG', '/wb/e.svg']);
  assert.deepEqual(m.workbookPicturePaths(sheets, ''), ['/srv/b.JPEG'], 'relative names need the workbook folder');
  const many = [{ raw_rows: Array.from({ length: 3000 }, (_, i) => [T(`p${i}.png`)]) }];
  assert.equal(m.workbookPicturePaths(many, '/wb').length, 2000);
  assert.deepEqual(m.workbookPicturePaths(undefined, '/wb'), []);
});

test('font names and strings for CSS', () => {
  assert.equal(m.cssFontFamily('Helvetica Neue'), "'Helvetica Neue', sans-serif");
  const hostile = "X'; } body { display: none } /*";
  const css = m.cssFontFamily(hostile);
  assert.ok(!/[^\\]'/.test(css.slice(1, css.indexOf(', sans-serif') - 1)), `an unescaped quote inside: ${css}`);
  assert.ok(css.startsWith("'X\\27 ;"), css);
  assert.equal(m.cssString('a\\b\n"c"'), "'a\\5c b\\a \\22 c\\22 '");
  assert.equal(m.psdFontStack('HiraginoSans-W6'), "'HiraginoSans-W6', 'HiraginoSans', sans-serif");
  assert.equal(m.psdFontStack(''), 'sans-serif');
  for (const [name, bold] of [['Arial-BoldMT', true], ['NotoSansJP-Black', true], ['HiraKakuProN-W6', true], ['HiraKakuProN-W3', false],
    ['Roboto-Regular', false], ['Montserrat-SemiBold', true], ['Futura-DemiBold', true]]) assert.equal(m.isBoldFontName(name), bold, name);
});

test('settings fields of a tab', () => {
  const tab = m.defaultTabSettings();
  const f = m.settingsFields(tab, { colWidths: [8.43, 20] });
  assert.deepEqual(f, {
    theme: 'metro-1', font: "'Noto Sans JP', sans-serif", showTitle: true, showHeader: true, showPageIndicator: true,
    posX: 60, posY: 620, posW: 900, posH: 400, o2: null, fontSize: { title: 22, header: 14, data: 14 }, customColors: {},
    autoPageInterval: 0, colWidths: [8.43, 20], psd: null,
  });
  const custom = m.settingsFields({ ...tab, useCustomColors: true, bgMode: 'gradient', autoPage: true, autoInterval: 9, themeGroup: 'cyber', themeVariant: 2 });
  assert.equal(custom.theme, 'cyber-2');
  assert.deepEqual(custom.customColors, {
    accent: '#00c8ff', bg: 'rgba(10,20,40,0.93)', bgMode: 'gradient', bg2: 'rgba(0,26,51,0.93)', text: '#e8f4ff', textMode: 'solid',
    text2: '#ff6ec7', shadow: false, shadowColor: '#000000', shadowBlur: 4,
  });
  assert.equal(custom.autoPageInterval, 9);
  assert.equal(m.settingsFields({ ...tab, autoPage: true }, { psd: { canvas_width: 10 } }).autoPageInterval, 0, 'no auto paging with a template');
  assert.equal(m.settingsFields({ ...tab, useCustomColors: true }).customColors.bg2, null, 'solid background: no second colour');

  // another sheet shown together, with partial stored settings
  const other = m.showEntrySettings({ themeGroup: 'luxe', showHeader: false, useCustomColors: true, colBg: '' }, { currentFont: "'Oswald', sans-serif", colWidths: [1] });
  assert.equal(other.theme, 'luxe-1');
  assert.equal(other.animation, 'fade');
  assert.equal(other.font, "'Oswald', sans-serif");
  assert.equal(other.showHeader, false);
  assert.equal(other.showTitle, true);
  assert.deepEqual([other.posX, other.posY, other.posW, other.posH], [0, 0, 900, 400]);
  assert.deepEqual(other.fontSize, { title: 22, header: 14, data: 14 });
  assert.equal(other.customColors.bg, 'rgba(10,20,40,0.93)');
});

test('receiver: show entries, boxes per output, auto paging', () => {
  const msg = { type: 'tt-show', sheets: [], sheetIdx: 2, pageIdx: 1, theme: 'vogue-1', posX: 5, side: 'x' };
  assert.deepEqual(m.showEntries(msg), [{ sheetIdx: 2, pageIdx: 1, settings: { theme: 'vogue-1', posX: 5 } }]);
  assert.deepEqual(m.showEntries({ activeSheets: [{ sheetIdx: 1, pageIdx: 0, settings: { a: 1 } }, null, { sheetIdx: 'x' }] }),
    [{ sheetIdx: 1, pageIdx: 0, settings: { a: 1 } }, { sheetIdx: 0, pageIdx: 0, settings: {} }]);
  const s = { posX: 10, posY: 20, posW: 300, posH: 200, o2: { posX: 1, posY: 2, posW: 3, posH: null } };
  assert.deepEqual(m.layerBox(s, 1), { x: 10, y: 20, w: 300, h: 200 });
  assert.deepEqual(m.layerBox(s, 2), { x: 1, y: 2, w: 3, h: 200 });
  assert.deepEqual(m.layerBox({ posW: 'x' }, 2), { x: 0, y: 0, w: 900, h: 400 });
  for (const [settings, want] of [[{ autoPageInterval: 5 }, 5], [{ autoPageInterval: 2.5 }, 0], [{ autoPageInterval: '5' }, 0],
    [{ autoPageInterval: 0 }, 0], [{ autoPageInterval: 5, psd: {} }, 0], [{}, 0]]) assert.equal(m.autoPageSeconds(settings), want, JSON.stringify(settings));
  assert.deepEqual([1, 2, 20, 21, 40].map(m.staggerDelay), [0.04, 0.11, 1.37, 1.44, 1.44]);
});

test('a sheet added to those shown together goes below them, never below 980 − height', () => {
  assert.equal(m.addedSheetY({ posY: 620, posH: 400 }, 2), 580);
  assert.equal(m.addedSheetY({ posY: 60, posH: 200 }, 1), 280);
  assert.equal(m.addedSheetY({ posY: 60, posH: 200 }, 3), 720);
});

test('preview boxes: moving and resizing in frame pixels', () => {
  const box = { x: 60, y: 620, w: 900, h: 400 };
  assert.deepEqual(m.moveBox(box, 10, 5), { x: 92, y: 636, w: 900, h: 400 });
  assert.deepEqual(m.moveBox(box, 10, 20, { shift: true }), { x: 60, y: 684, w: 900, h: 400 });
  const cases = [
    ['e', 31.25, 0, {}, { x: 60, y: 620, w: 1000, h: 400 }],
    ['w', 31.25, 0, {}, { x: 160, y: 620, w: 800, h: 400 }],
    ['n', 0, -31.25, {}, { x: 60, y: 520, w: 900, h: 500 }],
    ['s', 0, -1000, {}, { x: 60, y: 620, w: 900, h: 60 }],
    ['w', 1000, 0, {}, { x: 860, y: 620, w: 100, h: 400 }],
    ['se', 90, 0, { shift: true }, { x: 60, y: 620, w: 1188, h: 528 }],
    ['se', 90, 0, {}, { x: 60, y: 620, w: 1188, h: 400 }],
    ['s', 0, 31.25, { ratio: 2 }, { x: 60, y: 620, w: 1000, h: 500 }],
    ['e', 31.25, 0, { ratio: 2 }, { x: 60, y: 620, w: 1000, h: 500 }],
    ['nw', -31.25, 0, { ratio: 2 }, { x: -40, y: 520, w: 1000, h: 500 }],
  ];
  for (const [handle, dx, dy, opts, want] of cases) assert.deepEqual(m.resizeBox(box, handle, dx, dy, opts), want, `${handle} ${JSON.stringify(opts)}`);
  assert.equal(m.fitRatio(1920, 16 / 9, 'w'), 1080);
  assert.equal(m.fitRatio(540, 16 / 9, 'h'), 960);
  assert.equal(m.fitRatio(540, 0, 'h'), null);
});

test('sources: file names, reload sheet, what may be opened', () => {
  assert.equal(m.displayFileName('https://docs.google.com/spreadsheets/d/1AbC/edit#gid=0'), 'Google Sheets: 1AbC…edit#gid=0');
  assert.equal(m.displayFileName('https://docs.google.com/spreadsheets/d/1AbC'), 'Google Sheets: 1AbC');
  assert.equal(m.displayFileName('/Users/a/League 2025.xlsx'), 'League 2025.xlsx');
  const sheets = [{ sheet_name: 'B' }, { sheet_name: 'A' }];
  assert.equal(m.reloadSheetIndex('A', sheets), 1);
  assert.equal(m.reloadSheetIndex('C', sheets), 0);
  for (const [path, ok] of [['/u/a.xlsx', true], ['/u/a.XLSM', true], ['/u/a.xlsb', true], ['/u/a.xls', true], ['/u/a.ods', true],
    ['/u/evil.desktop', false], ['/usr/bin/xterm', false], ['/u/.xlsx', false], ['relative.xlsx', false], ['/u/a.xlsx.sh', false], [null, false]]) {
    assert.equal(m.isWorkbookPath(path), ok, String(path));
  }
  for (const [url, ok] of [['https://docs.google.com/spreadsheets/d/x', true], ['http://docs.google.com/x', false], ['file:///etc/passwd', false],
    ['javascript:alert(1)', false], ['https://user:pw@host/x', false], ['HTTPS://host/x', false], ['https://', false], ['  https://host/', false]]) {
    assert.equal(m.isHttpsUrl(url), ok, url);
  }
  assert.equal(m.workbookFolder('/Users/a/book.xlsx'), '/Users/a');
  assert.equal(m.workbookFolder('https://docs.google.com/x'), '');
});
