// The baseball lineup road in the real application: the controller loads a
// small workbook as its roster through the back end's import (the file
// dialog answered over the control socket), a number typed into the lineup
// fills the player's name, and the lineup scene shows on the receiver window
// and on a browser receiver over /ws.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import XLSX from 'xlsx';
import { launchSport, startApp, until } from './support/app.mjs';

const CHROMIUM_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];
const READY_MS = 60000;

async function serverBase(app) {
  const m = await until('the local server', () => /\[Server\] listening on [^\s]*:(\d+)/.exec(app.stderr()));
  return `http://127.0.0.1:${Number(m[1])}`;
}

function rosterBook() {
  const wb = XLSX.utils.book_new();
  XLSX.utils.book_append_sheet(wb, XLSX.utils.aoa_to_sheet([['id', 'name', 'short', 'logo'], ['1', 'Road Tigers', 'RTG', ''], ['2', 'Road Bears', 'RBR', '']]), 'TEAMS');
  XLSX.utils.book_append_sheet(wb, XLSX.utils.aoa_to_sheet([['team', 'no', 'name', 'age', 'profile', 'profile2'],
    ['1', 6, 'Short Stop', 23, 'Leadoff', ''], ['1', 18, 'Ace Arm', 29, '', ''], ['1', 'MGR', 'Skip Per', 58, '', '']]), 'PLAYERS');
  return wb;
}

const lineupNames = () => [...document.querySelectorAll('#scene-stamen .lu-card[data-side="vis"] .lu-pname')].map((n) => n.textContent);

test('a workbook roster fills the lineup; the lineup scene shows on the receiver window and in a browser', {
  skip: process.env.DISPLAY ? false : 'needs an X server (DISPLAY)',
}, async () => {
  const app = await startApp({ args: ['--port', '0'] });
  let browser;
  try {
    const base = await serverBase(app);
    await launchSport(app, 'baseball', { controller: ['controller.html', 'controllerReady'], receiver: ['receiver.html', 'receiverReady'] }, READY_MS);

    browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
    const r1 = await (await browser.newContext({ viewport: { width: 1920, height: 1080 } })).newPage();
    await r1.goto(`${base}/baseball/receiver.html`);
    await until('a browser receiver', () => r1.evaluate(() => document.documentElement.dataset.receiverReady === '1'), READY_MS);

    const book = join(app.dir, 'home', 'roster.xlsx');
    XLSX.writeFile(rosterBook(), book);
    const dialog = app.c.nextEvent('file-dialog');
    await app.c.run('controller', `document.getElementById('src-local').click(); document.getElementById('btn-select-excel').click(); return true`);
    await dialog;
    assert.equal((await app.c.query('answer_dialog', { path: book })).error, undefined);
    await until('the workbook roster', async () => (await app.c.run('controller',
      `return document.getElementById('roster-status').textContent`)) === 'Success! (Excel) Teams:2 Players:3');
    assert.equal(await app.c.run('controller', `return document.getElementById('lu-vis-hc-name').value`), 'Skip Per');

    await app.c.run('controller', `
      const n = document.getElementById('lu-vis-1-num'); n.value = '6'; n.dispatchEvent(new Event('input'));
      const p = document.getElementById('lu-vis-10-num'); p.value = '18'; p.dispatchEvent(new Event('input'));
      return true`);
    await until('the roster name filled in', async () => (await app.c.run('controller',
      `return document.getElementById('lu-vis-1-name').value`)) === 'Short Stop');
    await app.c.run('controller', `document.getElementById('scn-lineup-vis').click(); return true`);

    const want = JSON.stringify(['Short Stop', 'Ace Arm', 'Skip Per']);
    await until('the lineup on the receiver window', async () => JSON.stringify(await app.c.run('receiver', `return (${lineupNames.toString()})()`)) === want);
    await until('the lineup on the browser receiver', async () => JSON.stringify(await r1.evaluate(lineupNames)) === want);
  } finally {
    await browser?.close();
    await app.stop();
    app.cleanup();
  }
});
