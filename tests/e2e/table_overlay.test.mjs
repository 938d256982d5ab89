// The table overlay in the real application: the table overlay controller
// window puts a table and text slots on air, the receiver window and a
// browser receiver draw the table, and the relay keeps each text slot's own
// last message for receivers that join late. The second test imports a
// workbook through the controller page's own "Load File" (the file dialog
// answered over the control socket).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import XLSX from 'xlsx';
import { startApp, until } from './support/app.mjs';
import { openWebSocket } from './support/ws_client.mjs';

const CHROMIUM_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];
const READY_MS = 90000;
const skip = process.env.DISPLAY ? false : 'needs an X server (DISPLAY)';

const launch = () => chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });

async function serverPort(app) {
  const m = await until('the local server', () => /\[Server\] listening on [^\s]*:(\d+)/.exec(app.stderr()));
  return Number(m[1]);
}

async function browserReceiver(browser, port) {
  const page = await (await browser.newContext({ viewport: { width: 1920, height: 1080 } })).newPage();
  await page.goto(`http://127.0.0.1:${port}/baseball/receiver.html`);
  await until('a browser receiver', () => page.evaluate(() => !!window.__tableReceiver), READY_MS);
  return page;
}

// What a receiver shows: per layer its title, first data cell and page.
const SHOWN = `
  const layers = [...document.querySelectorAll('#table-telop-layer .tt-layer')];
  const hidden = document.getElementById('table-telop-layer').classList.contains('tt-hidden');
  return JSON.stringify({ hidden, layers: layers.map((l) => [
    l.querySelector('.tt-title-row')?.textContent ?? null,
    l.querySelector('.tt-data-cell')?.textContent ?? null,
    l.querySelector('.tt-page-indicator')?.textContent ?? null]) });`;

const browserShows = (page) => page.evaluate(new Function(SHOWN));
const windowShows = (app) => app.c.run('receiver', SHOWN);

// The relay's replay to a client that connects now: the payloads of one channel.
async function replay(port, channel) {
  const texts = [];
  const ws = await openWebSocket({ port, onText: (t) => texts.push(t) });
  await new Promise((r) => setTimeout(r, 500));
  ws.close();
  return texts.map((t) => JSON.parse(t)).filter((m) => m.channel === channel).map((m) => m.payload);
}

// The application with its windows (fourteen web views), for the first test.
let app;
let port;
let browser;
before(async () => {
  if (skip) return;
  app = await startApp({ args: ['--port', '0'] });
  port = await serverPort(app);
  await controllerReady(app);
  browser = await launch();
});
after(async () => {
  await browser?.close();
  if (app) {
    await app.stop();
    app.cleanup();
  }
});

async function controllerReady(app) {
  await app.c.pagesReady(['table-telop', 'receiver']);
  await until('the table overlay controller', async () => (await app.c.run('table-telop', 'return !!window.__tableController')) === true, READY_MS);
  await until('the receiver window', async () => (await app.c.run('receiver', 'return !!window.__tableReceiver')) === true, READY_MS);
}

test('the controller window reaches the receiver window and a browser; each text slot keeps its own replay', { skip }, async () => {
  const b = await browserReceiver(browser, port);

  // a table posted on the controller window's channel, by the doors its Show uses
  await app.c.run('table-telop', `
    const cells = (...v) => v.map((x) => ({ kind: typeof x === 'number' ? 'Number' : 'Text', value: x }));
    const rows = Array.from({ length: 3 }, (_, i) => ({ row_index: i + 2, cells: cells('Team ' + (i + 1), i) }));
    const sheet = { sheet_name: 'S', title_row: { row_index: 0, cells: cells('Standings') }, header_row: { row_index: 1, cells: cells('Team', 'W') },
      pages: [{ page_index: 0, rows: rows.slice(0, 2) }, { page_index: 1, rows: rows.slice(2) }], total_data_rows: 3, col_widths: [], raw_rows: [] };
    const { openChannel } = await import('/shared/channels.js');
    openChannel('table_telop_channel', { send: { browsers: true } })
      .post({ type: 'tt-show', sheets: [sheet], sheetIdx: 0, pageIdx: 0, posX: 10, posY: 10, posW: 600, posH: 300 });
    return true`);
  const want = JSON.stringify({ hidden: false, layers: [['Standings', 'Team 1', '1 / 2']] });
  await until('the table in the receiver window', async () => (await windowShows(app)) === want);
  await until('the table in the browser receiver', async () => (await browserShows(b)) === want);

  // text slots from the real text tab
  await app.c.run('table-telop', `
    document.getElementById('tab-text').click();
    const rows = document.querySelectorAll('#slot-list .slot-row');
    for (const i of [0, 1]) {
      const input = rows[i].querySelector('input');
      input.value = 'Line ' + (i + 1);
      input.dispatchEvent(new Event('input'));
      rows[i].querySelector('button').click();
    }
    return true`);
  await until('both slots in the replay', async () => {
    const slots = (await replay(port, 'overlay_channel_8')).filter((p) => p.type === 'text-overlay');
    return slots.length === 2 && slots.every((p) => p.data.active) ? slots : null;
  });

  await app.c.run('table-telop', "document.getElementById('tt-hide-all').click(); return true");
  const late = await until('every slot off air in the replay', async () => {
    const slots = (await replay(port, 'overlay_channel_8')).filter((p) => p.type === 'text-overlay');
    return slots.length === 100 ? slots : null;
  });
  assert.ok(late.every((p) => p.data.active === false), 'a receiver that joins late shows no text');
  assert.equal(new Set(late.map((p) => p.side)).size, 100);

  // "tt-hide" clears the table's replay
  await app.c.run('table-telop', `
    const { openChannel } = await import('/shared/channels.js');
    openChannel('table_telop_channel', { send: { browsers: true } }).post({ type: 'tt-hide' });
    return true`);
  await until('the table off air in the browser', async () => JSON.parse(await browserShows(b)).hidden);
  assert.deepEqual(await replay(port, 'table_telop_channel'), []);
  await app.c.run('table-telop', "document.getElementById('tab-table').click(); return true");
});

function writeWorkbook(path) {
  const wb = XLSX.utils.book_new();
  const east = [['East standings'], ['Team', 'W', 'L']];
  for (let i = 1; i <= 25; i++) east.push([`East team ${i}`, 30 - i, i]);
  XLSX.utils.book_append_sheet(wb, XLSX.utils.aoa_to_sheet(east), 'East');
  XLSX.utils.book_append_sheet(wb, XLSX.utils.aoa_to_sheet([['West standings'], ['Team', 'W'], ['West team 1', 9]]), 'West');
  XLSX.writeFile(wb, path);
}

// The controller's page interface in a browser: every invoke goes to the
// application through the control socket.
function forwardingShell() {
  window.__ZEMLOX__ = {
    invoke: (command, args = {}) => window.__e2eInvoke(command, args).then((r) => {
      if (r && 'error' in r) throw r.error;
      return r ? r.result : null;
    }),
    listen: () => Promise.resolve(() => {}),
    emit: () => Promise.resolve(),
    dialog: { ask: () => Promise.resolve(true), confirm: () => Promise.resolve(true), message: () => Promise.resolve() },
    convertFileSrc: (p) => p,
    currentWindow: () => ({ label: 'table-telop', setDecorations: () => Promise.resolve(), setFullscreen: () => Promise.resolve() }),
    path: { videoDir: () => Promise.resolve('') },
    app: { getVersion: () => Promise.resolve('') },
    opener: { openUrl: () => Promise.resolve() },
  };
}

// The table overlay controller page, served by an application without
// windows and driving its real commands (file dialog answered over the
// control socket), puts an imported workbook on air in a browser receiver.
test('a workbook imported from the table controller is on air in a browser receiver', async () => {
  const headless = await startApp({ args: ['--headless', '--port', '0'] });
  let own;
  try {
    const book = join(headless.dir, 'home', 'league.xlsx');
    writeWorkbook(book);
    const probe = await headless.c.call('reload_spreadsheet', { filePath: book });
    assert.equal(probe.error, undefined, probe.error);
    assert.deepEqual(probe.result.sheets.map((s) => s.sheet_name), ['East', 'West']);
    const hport = await serverPort(headless);
    own = await launch();
    const ctrl = await (await own.newContext({ viewport: { width: 1080, height: 800 } })).newPage();
    await ctrl.exposeFunction('__e2eInvoke', (command, args) => headless.c.call(command, args));
    await ctrl.addInitScript(forwardingShell);
    await ctrl.goto(`http://127.0.0.1:${hport}/table-telop/table-controller.html`);
    await until('the table overlay controller', () => ctrl.evaluate(() => !!window.__tableController), READY_MS);

    const dialog = headless.c.nextEvent('file-dialog');
    await ctrl.click('#btn-load');
    assert.deepEqual((await dialog).payload.filters, [{ name: 'Excel', extensions: ['xlsx', 'xls'] }]);
    assert.equal((await headless.c.query('answer_dialog', { path: book })).error, undefined);
    await until('the workbook in the controller', async () => (await ctrl.textContent('#status-badge')) === 'Loaded');
    assert.deepEqual(await ctrl.$$eval('#sheet-tabs .sheet-tab', (b) => b.map((x) => x.textContent)), ['East', 'West']);
    assert.equal(await ctrl.textContent('#page-label'), '1 / 2');

    await ctrl.click('#btn-show');
    // a browser that opens after the show gets the table from the relay's replay
    const b = await browserReceiver(own, hport);
    const want = JSON.stringify({ hidden: false, layers: [['East standings', 'East team 1', '1 / 2']] });
    await until('the imported table in the browser receiver', async () => (await browserShows(b)) === want);
    await ctrl.click('#btn-next');
    await until('the next page in the browser receiver', async () => JSON.parse(await browserShows(b)).layers[0]?.[1] === 'East team 21');
  } finally {
    await own?.close();
    await headless.stop();
    headless.cleanup();
  }
});
