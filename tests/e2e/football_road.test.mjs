// The launcher's football road in the real application: launching football
// puts the football controller and receiver pages in their windows; a goal
// scored in the controller reaches the receiver window and a browser
// receiver over /ws, and a browser opened later gets it from the replay.
// Then the controller loads its roster through the back end's import: a
// workbook picked in the file dialog (answered over the control socket) and
// a shared sheet downloaded from a loopback stand-in of the sheet service.
// On this fresh data folder the default shortcut keys act without the
// shortcut editor ever shown.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import XLSX from 'xlsx';
import { startApp, until } from './support/app.mjs';

const CHROMIUM_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];
const READY_MS = 60000;

async function serverBase(app) {
  const m = await until('the local server', () => /\[Server\] listening on [^\s]*:(\d+)/.exec(app.stderr()));
  return `http://127.0.0.1:${Number(m[1])}`;
}

async function browserReceiver(browser, base) {
  const page = await (await browser.newContext({ viewport: { width: 1920, height: 1080 } })).newPage();
  await page.goto(`${base}/football/receiver_football.html`);
  await until('a browser receiver', () => page.evaluate(() => document.documentElement.dataset.receiverReady === '1'), READY_MS);
  return page;
}

const bug = () => ({
  name: document.getElementById('name-home').textContent,
  score: document.getElementById('score-home').textContent,
  shown: !document.getElementById('score-bug').classList.contains('sb-hidden'),
});
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

// A roster workbook: TEAMS (id, name, short, logo) and PLAYERS (team id,
// number, name, age, profile, second profile), each below a header row.
function rosterBook(teams, players) {
  const wb = XLSX.utils.book_new();
  XLSX.utils.book_append_sheet(wb, XLSX.utils.aoa_to_sheet([['id', 'name', 'short', 'logo'], ...teams]), 'TEAMS');
  XLSX.utils.book_append_sheet(wb, XLSX.utils.aoa_to_sheet([['team', 'no', 'name', 'age', 'profile', 'profile2'], ...players]), 'PLAYERS');
  return wb;
}

// The loopback sheet service: answers the export of one sheet id.
async function sheetService(id, bytes) {
  const requests = [];
  const server = createServer((req, res) => {
    requests.push(req.url);
    if (req.url !== `/spreadsheets/d/${id}/export?format=xlsx`) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet' }).end(bytes);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { base: `http://127.0.0.1:${server.address().port}`, requests, close: () => new Promise((r) => server.close(r)) };
}

const teamOptions = `return [...document.querySelectorAll('#sel-home option')].map((o) => o.textContent)`;
const dataStatus = `return document.getElementById('data-status').textContent`;

test('launch football, score a goal: the receiver window and browser receivers show it', {
  skip: process.env.DISPLAY ? false : 'needs an X server (DISPLAY)',
}, async () => {
  const sheetId = '1AbC-d_9';
  const service = await sheetService(sheetId, XLSX.write(rosterBook(
    [['7', 'Web Reds', 'WRD', ''], ['', 'No Id', '', ''], ['8', 'Web Blues', 'WBL', '']],
    [['7', 9, 'Web Striker', 24, 'FW', '']]), { type: 'buffer', bookType: 'xlsx' }));
  const app = await startApp({ args: ['--port', '0'], env: { ZEMLOX_SHEETS_BASE_URL: service.base } });
  let browser;
  try {
    const base = await serverBase(app);
    await app.c.pagesReady(['main', 'controller', 'receiver']);
    const launched = await app.c.call('launch_app', { sport: 'football' });
    if (launched.error) throw new Error(`launch_app: ${launched.error}`);
    const ready = (label, file, flag) => until(`the football ${label} page`, async () => (await app.c.run(label,
      `return location.pathname.endsWith('/${file}') && document.documentElement.dataset.${flag} === '1'`)) === true, READY_MS);
    await ready('controller', 'controller_football.html', 'controllerReady');
    await ready('receiver', 'receiver_football.html', 'receiverReady');

    browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
    const r1 = await browserReceiver(browser, base);

    await app.c.run('controller', `
      const short = document.getElementById('short-home');
      short.value = 'E2E';
      short.dispatchEvent(new Event('input'));
      document.getElementById('btn-scorebug').click();
      document.getElementById('btn-goal-home').click();
      return true`);

    const want = { name: 'E2E', score: '1', shown: true };
    await until('the goal in the receiver window', async () => same(await app.c.run('receiver', `return (${bug.toString()})()`), want));
    await until('the goal in the browser receiver', async () => same(await r1.evaluate(bug), want));
    const r2 = await browserReceiver(browser, base);
    await until('the goal in a browser receiver opened later', async () => same(await r2.evaluate(bug), want));

    // A fresh data folder holds no key map and the shortcut editor was never
    // shown: the default score key ("1", Home +1) acts all the same.
    assert.equal((await app.c.call('load_app_state', { sport: 'shortcuts' })).result, null);
    await app.c.run('controller', `document.body.dispatchEvent(new KeyboardEvent('keydown', { key: '1', code: 'Digit1', bubbles: true }));
      return true`);
    await until('the score key in the receiver window', async () => (await app.c.run('receiver', `return (${bug.toString()})()`)).score === '2');
    assert.equal((await app.c.windows()).find((w) => w.label === 'shortcuts-config').visible, false);

    // A workbook roster: rows without a team id are dropped.
    const book = join(app.dir, 'home', 'roster.xlsx');
    XLSX.writeFile(rosterBook([['1', 'Reds', 'RED', ''], ['', 'Nobody', '', ''], ['2', 'Blues', 'BLU', '']],
      [['1', 10, 'Kai', 20, 'MF', 'Captain'], ['', 11, 'Ghost', '', '', ''], ['2', 1, 'Lee', 31, 'GK', '']]), book);
    const dialog = app.c.nextEvent('file-dialog');
    await app.c.run('controller', `document.getElementById('src-local').click(); document.getElementById('btn-load').click(); return true`);
    assert.deepEqual((await dialog).payload.filters, [{ name: 'Excel', extensions: ['xlsx', 'xls'] }]);
    assert.equal((await app.c.query('answer_dialog', { path: book })).error, undefined);
    const status = await until('the workbook roster', async () => {
      const text = await app.c.run('controller', dataStatus);
      return text.startsWith('Loading') ? null : text;
    });
    assert.match(status, /^Success! Excel Updated \(/);
    assert.deepEqual(await app.c.run('controller', teamOptions), ['(Select Team)', 'Reds', 'Blues']);
    assert.equal(await app.c.run('controller', `return document.getElementById('excel-name').textContent`), 'roster.xlsx');
    await app.c.run('controller', `const s = document.getElementById('sel-home'); s.value = '1'; s.dispatchEvent(new Event('change'));
      const n = document.querySelector('#rows-home .lineup-row input[data-field="num"]'); n.value = '10'; n.dispatchEvent(new Event('input'));
      n.dispatchEvent(new Event('blur')); return true`);
    await until('the roster name filled in', async () => (await app.c.run('controller',
      `return document.querySelector('#rows-home .lineup-row input[data-field="name"]').value`)) === 'Kai');

    // A shared sheet pasted as its editor address: the id goes to the
    // service's export; a sheet keeps rows without an id.
    await app.c.run('controller', `document.getElementById('src-google').click();
      document.getElementById('sheet-id').value = 'https://docs.google.com/spreadsheets/d/${sheetId}/edit#gid=0';
      document.getElementById('btn-gs-load').click(); return true`);
    await until('the sheet roster', async () => (await app.c.run('controller', dataStatus)) === 'Success! (Web) Teams:3 Players:1');
    assert.deepEqual(service.requests, [`/spreadsheets/d/${sheetId}/export?format=xlsx`]);
    assert.deepEqual(await app.c.run('controller', teamOptions), ['(Select Team)', 'Web Reds', 'No Id', 'Web Blues']);
    assert.equal(await app.c.run('controller', `return document.getElementById('sheet-id').value`), sheetId);
  } finally {
    await service.close();
    await browser?.close();
    await app.stop();
    app.cleanup();
  }
});
