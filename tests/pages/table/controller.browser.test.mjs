// The table overlay controller in headless chromium with the fake page
// interface: imports answered as the import commands document them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pageRig, waitFor, channelSpyInit, channelMessages } from '../support/index.mjs';
import { sheet, standings, workbook } from './sheets.mjs';

const rig = pageRig();
const TABLE = 'table_telop_channel';
const OVERLAY = 'overlay_channel_8';
const WB = workbook('/home/op/league/League 2025.xlsx', [standings('East', 45), standings('West', 8), standings('North', 3)]);

async function controller({ commands = {}, storage = {}, clock = false } = {}) {
  const opened = await rig.open('/table-telop/table-controller.html', {
    viewport: { width: 1080, height: 800 },
    shell: { label: 'table-telop', commands: { read_spreadsheet: WB, ...commands } },
    clock,
    init: [
      channelSpyInit([TABLE, OVERLAY]),
      { fn: (s) => { for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v); }, arg: storage },
    ],
  });
  const { page } = opened;
  page.dialogs = [];
  page.on('dialog', (d) => {
    page.dialogs.push(d.message());
    d.accept().catch(() => {});
  });
  page.shell = opened.shell;
  // The page loads its workbook reader too: on a busy machine that takes a while.
  try {
    await waitFor(() => page.evaluate(() => !!window.__tableController), { timeout: 120_000 });
  } catch (e) {
    // What the page said on its way, to tell a slow start from a broken one.
    e.message += `\npage errors: ${opened.errors.map(String).join(' | ') || 'none'}\nconsole: ${opened.console.join(' | ') || 'none'}`;
    throw e;
  }
  return page;
}

const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const tableMessages = (page) => channelMessages(page, TABLE);

async function loaded(page) {
  await page.click('#btn-load');
  await waitFor(async () => (await text(page, 'status-badge')) === 'Loaded');
}

test('the pictures a workbook names are admitted one by one, its folder is not', async () => {
  // Made-up folders under the machine's temporary folder: nothing is read.
  const league = join(tmpdir(), 'league');
  const bob = join(tmpdir(), 'pics', 'bob.JPG');
  const book = workbook(join(league, 'Cards.xlsx'), [
    sheet('Cards', [['Cards', null], ['Name', 'Photo'], ['Ann', 'photos/ann.png'], ['Bob', bob],
      ['Cy', 'https://example.com/cy.png'], ['Di', 'notes.txt'], ['Ed', 'photos/ann.png']]),
  ]);
  const page = await controller({ commands: { read_spreadsheet: book, reload_spreadsheet: book } });
  await loaded(page);
  const want = { paths: [join(league, 'photos', 'ann.png'), bob] };
  assert.deepEqual(await page.shell.argsOf('register_media_paths'), [want]);
  await page.click('#btn-reload');
  await waitFor(async () => (await page.shell.argsOf('register_media_paths')).length === 2);
  assert.deepEqual((await page.shell.argsOf('register_media_paths'))[1], want, 'a reload admits what the workbook names now');
});

test('a workbook from the dialog goes on air and off again; every post also reaches the relay', async () => {
  const page = await controller();
  assert.equal(await text(page, 'status-badge'), 'Not loaded');
  assert.equal(await page.evaluate(() => document.getElementById('btn-show').disabled), true);
  await loaded(page);
  assert.deepEqual(await page.shell.argsOf('read_spreadsheet'), [{ fileType: 'excel' }]);
  assert.deepEqual(await page.shell.argsOf('register_media_paths'), [], 'a workbook naming no picture admits nothing');
  assert.equal(await text(page, 'file-name'), 'League 2025.xlsx');
  assert.deepEqual(await page.$$eval('#sheet-tabs .sheet-tab', (b) => b.map((x) => x.textContent)), ['East', 'West', 'North']);
  assert.equal(await text(page, 'page-label'), '1 / 3');

  await page.click('#btn-show');
  await waitFor(async () => (await tableMessages(page)).length === 1);
  const [show] = await tableMessages(page);
  assert.equal(show.type, 'tt-show');
  assert.equal(show.sheets.length, 3);
  assert.deepEqual(show.activeSheets.map((a) => [a.sheetIdx, a.pageIdx]), [[0, 0]]);
  assert.equal(show.activeSheets[0].settings.animation, 'fade');
  assert.deepEqual([show.theme, show.posX, show.posY, show.posW, show.posH, show.autoPageInterval], ['metro-1', 60, 620, 900, 400, 0]);
  assert.deepEqual(show.colWidths, [20, 8, 8]);
  assert.equal(await text(page, 'status-badge'), 'On Air');
  assert.equal(await text(page, 'btn-show'), 'Hide');
  assert.equal(await text(page, 'btn-show-footer'), 'Hide');

  await page.click('#btn-show-footer');
  await waitFor(async () => (await tableMessages(page)).length === 2);
  assert.deepEqual((await tableMessages(page))[1], { type: 'tt-hide' });
  assert.equal(await text(page, 'status-badge'), 'Hidden');
  const relayed = (await page.shell.argsOf('ws_broadcast')).filter((a) => a.channel === TABLE).map((a) => JSON.parse(a.payload).type);
  assert.deepEqual(relayed, ['tt-show', 'tt-hide']);
});

test('paging: wrap-around both ways; rows per page cut again and re-send the table on air', async () => {
  const page = await controller();
  await loaded(page);
  await page.click('#btn-show');
  await page.click('#btn-prev');
  assert.equal(await text(page, 'page-label'), '3 / 3');
  await page.click('#btn-next');
  assert.equal(await text(page, 'page-label'), '1 / 3', 'next on the last page goes to the first');
  await waitFor(async () => (await tableMessages(page)).length === 3);
  assert.deepEqual((await tableMessages(page)).slice(1).map((m) => m.type), ['tt-prev-page', 'tt-next-page']);

  for (const [field, label, firstPageRows] of [['25', '1 / 3', 20], ['0', '1 / 3', 20], ['', '1 / 3', 20], ['7', '1 / 7', 7]]) {
    await page.fill('#rows-per-page', field);
    await page.dispatchEvent('#rows-per-page', 'change');
    assert.equal(await text(page, 'page-label'), label, `rows/page ${JSON.stringify(field)}`);
    const last = (await tableMessages(page)).at(-1);
    assert.equal(last.type, 'tt-show');
    assert.equal(last.sheets[0].pages[0].rows.length, firstPageRows);
    assert.equal(last.activeSheets[0].settings.animation, 'fade', 'sent again without entry animation');
  }
  // a sheet with no data rows still has one (empty) page
  await page.fill('#rows-per-page', '20');
  await page.dispatchEvent('#rows-per-page', 'change');
  const last = (await tableMessages(page)).at(-1);
  assert.deepEqual(last.sheets.map((s) => s.pages.length), [3, 1, 1]);
});

test('sheets shown together: Shift+click places a sheet without settings below the others', async () => {
  const page = await controller();
  await loaded(page);
  await page.click('#btn-show');
  await page.click('#sheet-tabs .sheet-tab:nth-child(2)', { modifiers: ['Shift'] });
  await page.click('#sheet-tabs .sheet-tab:nth-child(3)', { modifiers: ['Shift'] });
  await waitFor(async () => (await tableMessages(page)).length === 3);
  const show = (await tableMessages(page)).at(-1);
  assert.deepEqual(show.activeSheets.map((a) => [a.sheetIdx, a.settings.posY]), [[0, 620], [1, 980 - 400], [2, 580]]);
  assert.deepEqual(await page.$$eval('#pv-ghosts .pv-ghost', (g) => g.map((x) => x.textContent)), ['West', 'North']);
  assert.deepEqual(await page.$$eval('#sheet-tabs .together', (b) => b.map((x) => x.textContent)), ['East', 'West', 'North']);

  // a plain click makes another sheet current and alone on air
  await page.click('#sheet-tabs .sheet-tab:nth-child(2)');
  await waitFor(async () => (await tableMessages(page)).length === 4);
  const alone = (await tableMessages(page)).at(-1);
  assert.deepEqual(alone.activeSheets.map((a) => a.sheetIdx), [1]);
  assert.equal(alone.posY, 580, 'the tab took the settings made for it');
});

test('live style updates: one message 120 ms after the last change, none when nothing changed', async () => {
  const page = await controller({ clock: true });
  await page.click('#btn-load');
  await page.clock.runFor(100);
  await page.click('#btn-show');
  const styleUpdates = async () => (await tableMessages(page)).filter((m) => m.type === 'tt-update-style');
  await page.fill('#pos-x', '100');
  await page.clock.runFor(100);
  await page.fill('#pos-x', '140');
  await page.clock.runFor(119);
  assert.equal((await styleUpdates()).length, 0);
  await page.clock.runFor(2);
  const [one] = await styleUpdates();
  assert.equal(one.posX, 140);
  assert.equal('animation' in one, false);
  await page.fill('#pos-x', '150');
  await page.fill('#pos-x', '140');
  await page.clock.runFor(500);
  assert.equal((await styleUpdates()).length, 1, 'back to what was sent: nothing new');
  // "Update Style" sends at once
  await page.click('#btn-update-style');
  assert.equal((await styleUpdates()).length, 2);
});

test('output 2 edits its own box; the message carries both', async () => {
  const page = await controller();
  await loaded(page);
  await page.click('#win-out-2');
  assert.equal(await page.inputValue('#pos-y'), '620', 'output 2 starts from output 1\'s box');
  await page.fill('#pos-y', '100');
  await page.click('#win-out-1');
  assert.equal(await page.inputValue('#pos-y'), '620');
  await page.click('#btn-show');
  const show = (await tableMessages(page)).at(-1);
  assert.equal(show.posY, 620);
  assert.deepEqual(show.o2, { posX: 60, posY: 100, posW: 900, posH: 400 });
});

test('reload keeps the sheet of the same name, else the first; failures are shown', async () => {
  const reordered = workbook(WB.file_path, [standings('North', 3), standings('West', 9)]);
  const page = await controller({ commands: { reload_spreadsheet: { $sequence: [reordered, workbook(WB.file_path, [standings('South', 1)]), { $error: 'Failed to open file: gone' }] } } });
  await loaded(page);
  await page.click('#sheet-tabs .sheet-tab:nth-child(3)');
  await page.click('#btn-reload-unified');
  await waitFor(async () => (await text(page, 'status-badge')) === 'Reloaded');
  assert.deepEqual(await page.shell.argsOf('reload_spreadsheet'), [{ filePath: WB.file_path }]);
  assert.equal(await page.$eval('#sheet-tabs .current', (b) => b.textContent), 'North');
  await page.click('#btn-reload');
  await waitFor(async () => (await page.shell.argsOf('reload_spreadsheet')).length === 2);
  await waitFor(async () => (await page.$eval('#sheet-tabs .current', (b) => b.textContent)) === 'South');
  await page.click('#btn-reload');
  await waitFor(async () => (await text(page, 'status-badge')) === 'Reload failed');
  assert.equal(await page.$eval('#sheet-tabs .current', (b) => b.textContent), 'South', 'the page keeps the data it had');
});

test('Google Sheets: load, errors shown with their text, only https addresses opened', async () => {
  const url = 'https://docs.google.com/spreadsheets/d/1AbC/edit#gid=0';
  const gs = workbook(url, [standings('GS', 2)]);
  const page = await controller({
    commands: { fetch_google_sheet: { $byArg: 'url', cases: { [url]: gs }, default: { $error: 'Not a valid Google Sheets URL. Expected: https://docs.google.com/spreadsheets/d/...' } } },
  });
  await page.check('#src-gsheets');
  await page.fill('#gs-url', 'nonsense');
  await page.click('#btn-gs-load');
  await waitFor(async () => (await text(page, 'status-badge')).startsWith('Error: '));
  assert.equal(await text(page, 'status-badge'), 'Error: Not a valid Google Sheets URL. Expected: https://docs.google.com/spreadsheets/d/...');
  await page.fill('#gs-url', `  ${url} `);
  await page.click('#btn-gs-load');
  await waitFor(async () => (await text(page, 'status-badge')) === 'Loaded');
  assert.equal(await text(page, 'file-name'), 'Google Sheets: 1AbC…edit#gid=0');
  assert.equal(await page.evaluate(() => document.getElementById('btn-gs-reload').disabled), false);
  await page.click('#btn-open-sheet');
  await page.shell.waitForCall('open_url_external');
  assert.deepEqual(await page.shell.argsOf('open_url_external'), [{ url }]);
  assert.deepEqual(await page.shell.argsOf('open_path_external'), []);
  const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('tt_telop_state')));
  assert.deepEqual([stored.v, stored.source, stored.gsUrl, stored.filePath], [2, 'gsheets', url, url]);
});

test('"Open Sheet" opens only a workbook this page has read: a project cannot point it elsewhere', async () => {
  const cases = [
    // stored file path, reload answer, opened?
    ['/home/op/league.xlsx', WB, true],
    ['/usr/bin/xterm', { $error: 'Failed to open file: Cannot detect file format' }, false],
    ['/home/op/evil.desktop', WB, false],
  ];
  for (const [filePath, answer, opened] of cases) {
    const state = { v: 2, source: 'excel', filePath, gsUrl: '', sheetIdx: 0, tabSettings: {}, psdTemplates: [] };
    const page = await controller({ storage: { tt_telop_state: JSON.stringify(state) }, commands: { reload_spreadsheet: answer } });
    await waitFor(async () => ['Restored', 'Ready'].includes(await text(page, 'status-badge')));
    await page.click('#btn-open-sheet');
    await page.waitForTimeout(50);
    assert.deepEqual(await page.shell.argsOf('open_path_external'), opened ? [{ path: filePath }] : [], filePath);
  }
  // a stored http address is not opened either
  const state = { v: 2, source: 'gsheets', filePath: 'http://docs.google.com/x', gsUrl: 'http://docs.google.com/x', sheetIdx: 0, tabSettings: {}, psdTemplates: [] };
  const page = await controller({ storage: { tt_telop_state: JSON.stringify(state) }, commands: { fetch_google_sheet: WB } });
  await waitFor(async () => (await text(page, 'status-badge')) === 'Restored');
  await page.click('#btn-open-sheet');
  await page.waitForTimeout(50);
  assert.deepEqual(await page.shell.argsOf('open_url_external'), []);
});

test('start-up restores the stored workbook, sheet and settings; nothing goes on air', async () => {
  const state = {
    v: 2, source: 'excel', filePath: WB.file_path, gsUrl: '', sheetIdx: 7,
    tabSettings: { 2: { themeGroup: 'luxe', themeVariant: 3, posX: 5, posY: 6, posW: 700, posH: 300 } }, psdTemplates: [],
  };
  const page = await controller({ storage: { tt_telop_state: JSON.stringify(state) }, commands: { reload_spreadsheet: WB } });
  await waitFor(async () => (await text(page, 'status-badge')) === 'Restored');
  assert.equal(await page.$eval('#sheet-tabs .current', (b) => b.textContent), 'North', 'the stored sheet, limited to the sheets present');
  assert.equal(await page.inputValue('#theme-group'), 'luxe');
  assert.equal(await page.$eval('#theme-variants .active', (b) => b.textContent), 'Velvet');
  assert.equal(await page.inputValue('#pos-w'), '700');
  assert.deepEqual(await tableMessages(page), []);
  // a failed restore leaves the stored source in place for a later reload
  const failing = await controller({ storage: { tt_telop_state: JSON.stringify(state) }, commands: { reload_spreadsheet: { $error: 'x' } } });
  await waitFor(async () => (await text(failing, 'status-badge')) === 'Ready');
  await failing.waitForTimeout(100);
  const kept = JSON.parse(await failing.evaluate(() => localStorage.getItem('tt_telop_state')));
  assert.equal(kept.filePath, WB.file_path);
  assert.equal(kept.tabSettings[2].themeGroup, 'luxe');
});

test('system fonts: loaded once, names escaped for CSS; a failure goes back to the default font', async () => {
  const page = await controller({ commands: { get_system_fonts: { $sequence: [{ $error: 'no fontconfig' }, ["Evil'); } body{display:none", 'Arial']] } } });
  await page.selectOption('#font-select', '__LOAD_SYSTEM_FONTS__');
  await waitFor(() => page.dialogs.length === 1);
  assert.deepEqual(page.dialogs, ['Failed to load system fonts.']);
  assert.equal(await page.inputValue('#font-select'), "'Noto Sans JP', sans-serif");
  await page.selectOption('#font-select', '__LOAD_SYSTEM_FONTS__');
  await waitFor(() => page.dialogs.length === 2);
  assert.equal(page.dialogs[1], '2 system fonts loaded.');
  const options = await page.$$eval('#font-select option', (o) => o.map((x) => [x.textContent, x.value]));
  assert.ok(!options.some(([, v]) => v === '__LOAD_SYSTEM_FONTS__'), 'the entry is gone');
  const evil = options.find(([label]) => label.startsWith('Evil'));
  assert.equal(evil[1], "'Evil\\27 ); } body{display:none', sans-serif");
  assert.ok((await page.$$eval('#tt-font option', (o) => o.map((x) => x.textContent))).includes('Arial'), 'the text tab lists them too');
  await page.selectOption('#font-select', evil[1]);
  await page.waitForTimeout(120);
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).display), 'flex', 'the name stayed inside its string');
});

test('a text slot: Show sends it on both paths with its own relay key; Hide All sends all 100 off air', async () => {
  const page = await controller();
  await page.click('#tab-text');
  const row = (n) => `#slot-list .slot-row:nth-child(${n})`;
  await page.fill(`${row(2)} input`, 'Final score');
  await page.click(`${row(2)} button`);
  await waitFor(async () => (await channelMessages(page, OVERLAY)).length === 1);
  const [shown] = await channelMessages(page, OVERLAY);
  assert.equal(shown.type, 'text-overlay');
  assert.equal(shown.side, 'slot-2');
  assert.deepEqual([shown.data.id, shown.data.text, shown.data.active], [2, 'Final score', true]);
  assert.deepEqual(Object.keys(shown.data.config).sort(), ['animIn', 'animLoop', 'bg', 'bgColor', 'bgOpacity', 'bgRadius', 'color', 'font', 'neonColor', 'size', 'style']);
  const emitted = (await page.shell.argsOf('emit_event')).filter((a) => a.event === OVERLAY).map((a) => JSON.parse(a.payload));
  assert.deepEqual(emitted, [shown]);
  assert.equal(await page.$eval(`${row(2)} button`, (b) => b.textContent), 'Hide');
  // typing into a slot on air sends it again; the preview draws it
  await page.fill(`${row(2)} input`, 'Final score 3-1');
  await waitFor(async () => (await channelMessages(page, OVERLAY)).length === 2);
  await waitFor(async () => (await page.$$eval('#pv-text-layer .pv-slot', (s) => s.map((x) => x.textContent))).join() === 'Final score 3-1');

  await page.click('#tt-hide-all');
  await waitFor(async () => (await channelMessages(page, OVERLAY)).length === 102);
  const all = (await channelMessages(page, OVERLAY)).slice(2);
  assert.deepEqual(all.map((m) => m.data.id), Array.from({ length: 100 }, (_, i) => i + 1));
  assert.ok(all.every((m) => m.data.active === false && m.side === `slot-${m.data.id}`));
  const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('zemlox_text_slots_v1')));
  assert.equal(stored.length, 100);
  assert.ok(stored.every((s) => s.active === false));
  assert.equal(stored[1].text, 'Final score 3-1');
});

test('text slots: output 2 keeps its own position; selecting from the preview turns the list page', async () => {
  const slots = Array.from({ length: 100 }, (_, i) => ({ id: i + 1, text: i === 11 ? 'twelve' : '', x: 50, y: 50, active: i === 11, config: {} }));
  const page = await controller({ storage: { zemlox_text_slots_v1: JSON.stringify(slots) } });
  await page.click('#tab-text');
  assert.equal(await text(page, 'tt-page-info'), '1 / 20');
  await page.waitForTimeout(100);
  await page.click('#pv-text-layer .pv-slot[data-id="12"]');
  assert.equal(await text(page, 'tt-page-info'), '3 / 20');
  assert.equal(await page.$eval('#slot-list .selected .num', (n) => n.textContent), '12');

  await page.click('#win-out-2');
  await page.click('#tt-presets button:nth-child(5)'); // Ticker
  const last = (await channelMessages(page, OVERLAY)).at(-1);
  assert.deepEqual([last.data.x, last.data.y, last.data.o2], [50, 50, { x: 50, y: 93 }]);
  await page.fill('#tt-size', '120');
  await waitFor(async () => (await channelMessages(page, OVERLAY)).at(-1).data.o2.size === 120);
  assert.equal((await channelMessages(page, OVERLAY)).at(-1).data.config.size, 60);
  await page.click('#win-out-1');
  assert.equal(await page.inputValue('#tt-pos-y'), '50.0');
  assert.equal(await page.inputValue('#tt-size'), '60');
  // a click on the preview places the selected slot there (output 1)
  const box = await page.$eval('#pv-text-layer', (l) => { const r = l.getBoundingClientRect(); return { x: r.left, y: r.top, w: r.width, h: r.height }; });
  await page.mouse.click(box.x + box.w * 0.25, box.y + box.h * 0.75);
  // The placement is sent once the click is handled, not before the click returns.
  await waitFor(async () => {
    const placed = (await channelMessages(page, OVERLAY)).at(-1);
    return placed.data.x === 25 && placed.data.y === 75;
  }, { message: 'the slot was not placed where the preview was clicked' });
});

test('Photoshop templates: a re-import replaces by source, the box takes the canvas, delete asks first', async () => {
  const tpl = (bg, layers) => ({
    template_id: 'psd_1', source_name: 'Score Board', source_path: '/home/op/Score Board.psd', canvas_width: 1600, canvas_height: 400,
    cell_layers: layers, background_path: bg,
  });
  const styled = [{ name: 'A3', x: 1, y: 2, width: 3, height: 4, opacity: 1, style: { size: 20, color: '#000000', font: 'Arial', align: 'left', anchor_x: 1, anchor_y: 2, is_box: false } }];
  const page = await controller({
    commands: { import_psd_file: { $sequence: [tpl('/d/psd_templates/Score Board_1.png', []), { ...tpl('/d/psd_templates/Score Board_2.png', styled), template_id: 'psd_2' }] } },
  });
  await loaded(page);
  await page.click('#btn-psd-import');
  await waitFor(async () => (await page.$$('#psd-list .psd-item')).length === 1);
  assert.equal(await page.isChecked('#psd-use'), true);
  assert.deepEqual(await Promise.all(['#pos-x', '#pos-y', '#pos-w', '#pos-h'].map((s) => page.inputValue(s))), ['0', '0', '1600', '400']);
  assert.equal(await page.isHidden('#page-controls'), true);
  assert.equal(await page.isDisabled('#theme-group'), true);
  assert.equal(await page.isDisabled('#font-select'), false, 'no styled layer: the font stays free');

  await page.click('#btn-psd-import');
  await waitFor(async () => (await page.shell.argsOf('delete_psd_template_background')).length === 1);
  assert.deepEqual(await page.shell.argsOf('delete_psd_template_background'), [{ backgroundPath: '/d/psd_templates/Score Board_1.png' }]);
  assert.equal((await page.$$('#psd-list .psd-item')).length, 1, 'the same source replaces the template');
  assert.equal(await page.isDisabled('#font-select'), true, 'styled layers lock the text style');
  assert.equal(await page.isVisible('#psd-note'), true);
  // typing W keeps the template's ratio
  await page.fill('#pos-w', '800');
  assert.equal(await page.inputValue('#pos-h'), '200');

  await page.click('#btn-show');
  const show = (await tableMessages(page)).at(-1);
  assert.equal(show.psd.template_id, 'psd_1', 'the known template keeps its id');
  assert.equal(show.psd.image_base, '/home/op/league');
  assert.equal(show.autoPageInterval, 0);

  await page.click('#btn-psd-delete');
  await waitFor(async () => (await page.shell.argsOf('delete_psd_template_background')).length === 2);
  assert.deepEqual((await page.shell.dialogs('confirm')).map((d) => d.message), ['Delete PSD template "Score Board"? This cannot be undone.']);
  assert.equal((await page.$$('#psd-list .psd-item')).length, 0);
  assert.equal(await page.isChecked('#psd-use'), false);
  assert.equal(await text(page, 'psd-hint'), 'No PSD templates imported yet.');
});

test('the preview: dragging moves the box in frame pixels, a handle sizes it, text slots drag together', async () => {
  const page = await controller();
  await loaded(page);
  const frame = await page.$eval('#pv-frame', (f) => { const r = f.getBoundingClientRect(); return { x: r.left, y: r.top, w: r.width, h: r.height }; });
  // 10 px and 5 px in the preview are 32 and 16 px of the frame
  await page.mouse.move(frame.x + frame.w / 2, frame.y + frame.h / 2);
  await page.mouse.down();
  await page.mouse.move(frame.x + frame.w / 2 + 10, frame.y + frame.h / 2 + 5, { steps: 3 });
  await page.mouse.up();
  assert.deepEqual(await Promise.all(['#pos-x', '#pos-y', '#pos-w', '#pos-h'].map((s) => page.inputValue(s))), ['92', '636', '900', '400']);
  const se = await page.$eval('.pv-handle[data-h="se"]', (h) => { const r = h.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; });
  await page.mouse.move(se.x, se.y);
  await page.mouse.down();
  await page.mouse.move(se.x - 500, se.y - 500, { steps: 4 });
  await page.mouse.up();
  assert.deepEqual(await Promise.all(['#pos-w', '#pos-h'].map((s) => page.inputValue(s))), ['100', '60'], 'never below 100 × 60');
  await waitFor(async () => (await page.textContent('#pv-coords')).includes('W: 100'));

  // text tab: two selected slots on air move together and stop at the edge
  await page.click('#tab-text');
  for (const n of [1, 2]) {
    await page.fill(`#slot-list .slot-row:nth-child(${n}) input`, `T${n}`);
    await page.click(`#slot-list .slot-row:nth-child(${n}) button`);
  }
  await page.click('#slot-list .slot-row:nth-child(1) .num');
  await page.click('#slot-list .slot-row:nth-child(2) .num', { modifiers: ['Control'] });
  await waitFor(async () => (await page.$$('#pv-text-layer .pv-slot')).length === 2);
  const slot = await page.$eval('#pv-text-layer .pv-slot[data-id="2"]', (s) => { const r = s.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; });
  await page.mouse.move(slot.x, slot.y);
  await page.mouse.down();
  await page.mouse.move(slot.x + 600, slot.y, { steps: 5 });
  await page.mouse.up();
  // The moves reach the channel's other windows a while later (a busy
  // machine delivers them late): the last post of each slot is waited for.
  const finals = async () => {
    const posts = (await channelMessages(page, OVERLAY)).filter((m) => m.type === 'text-overlay');
    const final = (id) => posts.filter((m) => m.data.id === id).at(-1)?.data;
    return [final(1)?.x, final(1)?.y, final(2)?.x, final(2)?.y];
  };
  await waitFor(async () => (await finals()).join() === '100,50,100,50').catch(() => {});
  assert.deepEqual(await finals(), [100, 50, 100, 50]);
  const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('zemlox_text_slots_v1')));
  assert.deepEqual([stored[0].x, stored[1].x], [100, 100], 'stored when the button is released');
});
