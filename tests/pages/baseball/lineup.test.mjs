// The baseball controller's rosters, lineup grids, player selection and the
// intro controller, in headless chromium with the fake page interface and
// the fake clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageRig, waitFor } from '../support/index.mjs';
import { gsapRoute } from './libs.mjs';

const rig = pageRig({ routes: gsapRoute });

const cell = (v) => (v === '' ? { kind: 'Empty', value: null } : { kind: 'Text', value: v });
const sheet = (name, rows) => ({ sheet_name: name, raw_rows: rows.map((r) => r.map(cell)) });

// Two teams; team 2's head coach has the number MGR.
function workbook({ teams = [['1', 'Tigers', 'TIG', ''], ['2', 'Bears', 'BRS', '']], extra = [] } = {}) {
  return {
    file_path: '/data/roster.xlsx',
    sheets: [
      sheet('TEAMS', [['id', 'name', 'short', 'logo'], ...teams]),
      sheet('PLAYERS', [['team', 'num', 'name', 'age', 'profile', 'profile2'],
        ['1', '7', 'Tora Seven', '24', 'Leadoff', '.310'], ['1', '07', 'Tora Oh-Seven', '30', '', ''], ['1', '18', 'Ace Tiger', '28', 'Righty', '12 wins'],
        ['2', '7', 'Bear Seven', '22', '', ''], ['2', 'MGR', 'Papa Bear', '61', '', ''], ...extra]),
    ],
  };
}

async function controller(shell = {}) {
  const { page, shell: handle } = await rig.open('/baseball/controller.html', {
    clock: true, viewport: { width: 1400, height: 1000 }, shell: { label: 'controller', ...shell },
  });
  await waitFor(() => page.evaluate(() => document.documentElement.dataset.controllerReady === '1'));
  page.shell = handle;
  return page;
}

const relayed = async (page, channel) => (await page.shell.argsOf('ws_broadcast'))
  .filter((a) => a.channel === channel).map((a) => JSON.parse(a.payload));
const value = (page, id) => page.evaluate((i) => document.getElementById(i).value, id);

async function settle(page) {
  for (let i = 0; i < 4; i += 1) {
    await page.evaluate(() => new Promise((r) => {
      const ch = new MessageChannel();
      ch.port1.onmessage = () => r();
      ch.port2.postMessage(0);
    }));
  }
}

test('workbook roster: teams mapped, numbers looked up (full-width too), MGR coach filled, duplicates marked', async () => {
  const page = await controller({ commands: { read_spreadsheet: workbook() } });
  await page.evaluate(() => document.querySelector('[data-tab="tab-settings"]').click());
  await page.check('#src-local');
  await page.click('#btn-select-excel');
  await settle(page);
  assert.equal(await page.textContent('#roster-status'), 'Success! (Excel) Teams:2 Players:5');
  assert.equal(await page.textContent('#excel-name'), 'roster.xlsx');
  assert.deepEqual([await value(page, 'sel-team-vis'), await value(page, 'sel-team-home')], ['1', '2']);
  assert.deepEqual([await value(page, 'name-vis'), await value(page, 'short-home')], ['Tigers', 'BRS']);
  assert.equal(await value(page, 'lu-home-hc-name'), 'Papa Bear');
  assert.deepEqual((await page.shell.argsOf('read_spreadsheet'))[0], { fileType: 'excel' });
  // the workbook was saved at once
  await settle(page);
  assert.ok((await page.shell.argsOf('save_app_state')).length >= 1);

  await page.fill('#lu-vis-1-num', '０７');
  assert.deepEqual([await value(page, 'lu-vis-1-num'), await value(page, 'lu-vis-1-name'), await value(page, 'lu-vis-1-age')], ['07', 'Tora Oh-Seven', '30']);
  await page.fill('#lu-vis-2-num', '99');
  assert.equal(await value(page, 'lu-vis-2-name'), '');
  await page.fill('#lu-vis-3-pos', '6');
  await page.press('#lu-vis-3-pos', 'Tab');
  assert.equal(await value(page, 'lu-vis-3-pos'), 'SS');
  await page.fill('#lu-vis-4-pos', 'ss');
  await page.press('#lu-vis-4-pos', 'Enter');
  const focused = await page.evaluate(() => document.activeElement.id);
  assert.equal(focused, 'lu-vis-5-pos');
  const dup = (id) => page.evaluate((i) => document.getElementById(i).classList.contains('dup'), id);
  assert.deepEqual([await dup('lu-vis-3-pos'), await dup('lu-vis-4-pos')], [true, true]);
  await page.fill('#lu-vis-3-pos', 'DH');
  await page.press('#lu-vis-3-pos', 'Tab');
  await page.fill('#lu-vis-4-pos', '0');
  await page.press('#lu-vis-4-pos', 'Tab');
  assert.deepEqual([await dup('lu-vis-3-pos'), await dup('lu-vis-4-pos')], [false, false]);
  await page.focus('#lu-vis-30-num');
  await page.press('#lu-vis-30-num', 'Enter');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'lu-home-1-pos');
});

test('a roster reload keeps the chosen teams and the typed names', async () => {
  const three = workbook({ teams: [['1', 'Tigers', 'TIG', ''], ['2', 'Bears', 'BRS', ''], ['3', 'Hawks', 'HWK', '']] });
  const page = await controller({ commands: { fetch_google_sheet: three } });
  await page.evaluate(() => document.querySelector('[data-tab="tab-settings"]').click());
  await page.fill('#sheet-id', 'https://docs.google.com/spreadsheets/d/Sheet_ID-1/edit#gid=0');
  await page.press('#sheet-id', 'Enter');
  await settle(page);
  assert.equal(await value(page, 'sheet-id'), 'Sheet_ID-1');
  assert.deepEqual((await page.shell.argsOf('fetch_google_sheet')).at(-1), { url: 'https://docs.google.com/spreadsheets/d/Sheet_ID-1/edit' });
  await page.selectOption('#sel-team-vis', '3');
  await page.selectOption('#sel-team-home', '1');
  await page.fill('#name-vis', 'Hawks of the Sky');
  await page.fill('#lu-home-1-num', '18');
  await page.fill('#lu-home-2-name', 'Typed Walk-on');
  await page.click('#btn-load-web');
  await settle(page);
  assert.equal(await page.textContent('#roster-status'), 'Success! (Web) Teams:3 Players:5');
  assert.deepEqual([await value(page, 'sel-team-vis'), await value(page, 'sel-team-home')], ['3', '1']);
  assert.equal(await value(page, 'name-vis'), 'Hawks of the Sky');
  assert.deepEqual([await value(page, 'lu-home-1-name'), await value(page, 'lu-home-2-name')], ['Ace Tiger', 'Typed Walk-on']);
});

test('a failed sheet load alerts and keeps the loaded roster; an empty field asks for the ID', async () => {
  const page = await controller({ commands: { fetch_google_sheet: { $sequence: [workbook(), { $error: 'HTTP 404 Not Found' }] } } });
  await page.evaluate(() => document.querySelector('[data-tab="tab-settings"]').click());
  await page.click('#btn-load-web');
  await settle(page);
  const messages = async () => (await page.evaluate(() => window.__fakeShell.dialogs)).map((d) => d.message);
  assert.deepEqual(await messages(), ['Sheet ID Required']);
  await page.fill('#sheet-id', 'abc');
  await page.click('#btn-load-web');
  await settle(page);
  await page.click('#btn-load-web');
  await settle(page);
  assert.equal((await messages()).at(-1), "Load Failed. Please check if the sheet is published or shared to 'Anyone with the link'.");
  assert.equal(await page.evaluate(() => document.querySelectorAll('#sel-team-vis option').length), 2);
});

test('SEL, SHOW and the profile swap; a live switch while the card shows; SHOW again clears', async () => {
  const page = await controller({ commands: { read_spreadsheet: workbook() } });
  await page.evaluate(() => document.querySelector('[data-tab="tab-settings"]').click());
  await page.check('#src-local');
  await page.click('#btn-select-excel');
  await settle(page);
  await page.fill('#lu-vis-1-num', '7');
  await page.fill('#lu-vis-10-num', '18');
  await page.click('#show-vis');
  await settle(page);
  assert.equal((await page.evaluate(() => window.__fakeShell.dialogs)).at(-1).message, 'Select Player');

  await page.click('#lu-vis-1-sel');
  assert.equal(await page.textContent('#pv-vis-name'), 'Tora Seven');
  assert.equal(await page.textContent('#pv-vis-order'), '#1');
  await page.click('#show-vis');
  await settle(page);
  let scenes = await relayed(page, 'baseball_pro_channel');
  let last = scenes.at(-1);
  assert.deepEqual([last.scene, last.side, last.player.name, last.player.order, last.team.name, last.team.short], ['oneshot', 'vis', 'Tora Seven', 1, 'Tigers', 'TIG']);
  assert.equal(await page.getAttribute('#show-vis', 'class'), 'show-btn current');

  await page.click('#lu-vis-1-sel');
  last = (await relayed(page, 'baseball_pro_channel')).at(-1);
  assert.deepEqual([last.type, last.player.profile2], ['oneShotProfileSwap', '.310']);

  await page.click('#lu-vis-10-sel');
  await settle(page);
  last = (await relayed(page, 'baseball_pro_channel')).at(-1);
  assert.deepEqual([last.scene, last.player.name], ['oneshot', 'Ace Tiger'], 'live switch');

  await page.click('#show-vis');
  scenes = await relayed(page, 'baseball_pro_channel');
  assert.equal(scenes.at(-1).scene, 'clear');
  assert.equal(new Set(scenes.map((m) => m.seq)).size, scenes.length, 'every press has its own sequence id');
});

test('default selection and SHOW shortcuts act through the key map', async () => {
  const map = { baseball: { sel_home_hc: '⌘+Shift+Alt+H', show_home: 'F9', sel_vis_p: 'Shift+Alt+Ctrl+P', sel_vis_hc: 'Shift+Alt+Ctrl+H' } };
  const page = await controller({ appState: { shortcuts: JSON.stringify(map) }, commands: { read_spreadsheet: workbook() } });
  await page.evaluate(() => document.querySelector('[data-tab="tab-settings"]').click());
  await page.check('#src-local');
  await page.click('#btn-select-excel');
  await settle(page);
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('Meta+Shift+Alt+KeyH');
  assert.equal(await page.textContent('#pv-home-order'), 'HC');
  await page.keyboard.press('F9');
  await settle(page);
  const last = (await relayed(page, 'baseball_pro_channel')).at(-1);
  assert.deepEqual([last.scene, last.side, last.player.name, last.player.order], ['oneshot', 'home', 'Papa Bear', 'hc']);
  await page.keyboard.press('Shift+Alt+Control+KeyP');
  assert.equal(await page.textContent('#pv-vis-order'), '#P');
  await page.keyboard.press('Shift+Alt+Control+KeyH');
  assert.equal(await page.textContent('#pv-vis-order'), 'HC');
  assert.equal((await page.shell.argsOf('hide_app')).length, 0, 'a selection chord with H never hides the application');
});

test('intro controller: sync from the controller, PLAY twice hides the card, photos go to the controller', async () => {
  const ctl = await controller({ commands: { read_spreadsheet: workbook() } });
  await ctl.evaluate(() => document.querySelector('[data-tab="tab-settings"]').click());
  await ctl.check('#src-local');
  await ctl.click('#btn-select-excel');
  await settle(ctl);
  await ctl.fill('#lu-vis-1-num', '7');
  const { page: intro, shell: introShell } = await rig.open('/baseball/intro-controller.html?tab=vis', {
    context: ctl.context(), shell: { label: 'intro-controller' },
  });
  await waitFor(() => intro.evaluate(() => document.documentElement.dataset.introReady === '1'));
  await waitFor(async () => { await intro.clock.runFor(200); return (await intro.evaluate(() => document.querySelectorAll('#list-vis .play').length)) === 1; });
  assert.equal(await intro.textContent('#tab-vis'), 'Tigers');

  // as the page wrote them (the shell handle leaves each post's identity out)
  const posts = async () => (await introShell.argsOf('ws_broadcast')).filter((a) => a.channel === 'score_channel_34').map((a) => JSON.parse(a.payload));
  await intro.click('#list-vis .play');
  await waitFor(async () => (await posts()).length === 1);
  const trig = (await posts())[0];
  assert.deepEqual([trig.type, trig.side, trig.player.name, trig.design, trig.media], ['triggerIntro', 'vis', 'Tora Seven', 'style-1', null]);
  await intro.click('#list-vis .play');
  await waitFor(async () => (await posts()).length === 2);
  assert.deepEqual((await posts())[1], { type: 'hideIntro' });

  // a folder: 7.png and 7.mp4 -> the clip, its still kept; the controller keeps the record
  await intro.evaluate(async () => {
    const c = document.createElement('canvas');
    c.width = 4; c.height = 4;
    const png = await new Promise((r) => c.toBlob(r, 'image/png'));
    const files = [new File([png], '7.png', { type: 'image/png' }), new File([new Uint8Array(8)], '7.mp4', { type: 'video/mp4' }),
      new File([png], '7a.png', { type: 'image/png' })];
    await window.__introController.pickFolder('vis', files);
  });
  assert.equal(await intro.textContent('#status-vis'), '1 files ready.');
  await waitFor(async () => {
    await ctl.clock.runFor(50);
    return ctl.evaluate(() => !!window.__baseballController.page.extra.introMediaCache.vis['7']);
  });
  assert.equal(await ctl.evaluate(() => window.__baseballController.page.extra.introMediaCache.vis['7'].name), '7.mp4');
  await intro.selectOption('#design', 'style-9');
  await waitFor(async () => { await ctl.clock.runFor(50); return (await ctl.evaluate(() => window.__baseballController.state.introDesign)) === 'style-9'; });
});
