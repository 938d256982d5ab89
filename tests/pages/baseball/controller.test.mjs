// The baseball controller page in headless chromium with the fake page
// interface and the fake clock; one test drives a receiver page beside it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageRig, waitFor } from '../support/index.mjs';
import { gsapRoute } from './libs.mjs';
import * as g from '../../../frontend-dist/baseball/game.js';

const rig = pageRig({ routes: gsapRoute });

async function controller(shell = {}, options = {}) {
  const { page, shell: handle, context } = await rig.open('/baseball/controller.html', {
    clock: true, viewport: { width: 1150, height: 1000 }, shell: { label: 'controller', ...shell }, ...options,
  });
  await waitFor(() => page.evaluate(() => document.documentElement.dataset.controllerReady === '1'));
  page.shell = handle;
  page.ctx = context;
  return page;
}

// Messages the page relayed (through the channel bridge), oldest first.
const relayed = async (page, channel) => (await page.shell.argsOf('ws_broadcast'))
  .filter((a) => a.channel === channel).map((a) => JSON.parse(a.payload));
const scoreMessages = (page) => relayed(page, 'score_channel_34');
// Scene messages without their sequence ids (each press has its own, checked apart).
const sceneMessages = async (page) => (await relayed(page, 'baseball_pro_channel')).map(({ seq, ...m }) => m);
const lastScore = async (page) => (await (await scoreMessages(page))).at(-1);
const invokes = (page, command) => page.shell.argsOf(command);

// Lets the page's promise chains run (dialog answers, invokes) without
// moving the clock: a few rounds of message-port tasks.
async function settle(page) {
  for (let i = 0; i < 3; i += 1) {
    await page.evaluate(() => new Promise((r) => {
      const ch = new MessageChannel();
      ch.port1.onmessage = () => r();
      ch.port2.postMessage(0);
    }));
  }
}

test('a reload restores every saved choice before the first message', async () => {
  const saved = g.defaultState();
  Object.assign(saved, {
    bsoMode: 'lamp', designMode: 'c', showPitch: true, showClock: true, swapMatchup: true, inning: 6, top: false,
    ball: 2, visName: 'Tigers', homeName: 'Bears', visColor: '#cc0000', visibility: 'cut', regulationInnings: 7,
  });
  g.setInningEntry(saved, 'vis', 2, '3');
  const doc = g.buildSavedDocument(saved, { nameVis: 'Tigers', shortNameVis: 'TGR', tournament: 'Spring Cup' },
    { visLineup: [{ order: 1, name: 'A' }] });
  const page = await controller({ appState: { baseball: JSON.stringify(doc) } });
  const first = (await scoreMessages(page))[0];
  assert.equal((await scoreMessages(page)).length, 1, 'one message at start');
  assert.deepEqual(
    [first.bsoMode, first.designMode, first.showPitch, first.showClock, first.swapMatchup, first.visibilityMode],
    ['lamp', 'c', true, true, true, 'visible'],
  );
  assert.deepEqual([first.inning, first.ball, first.visScore, first.visName, first.visFullName, first.visColor, first.regulationInnings],
    ['6Bot', 2, 3, 'TGR', 'Tigers', '#cc0000', 7]);
  assert.deepEqual(await page.evaluate(() => [
    document.getElementById('sel-bso').value, document.getElementById('sel-design').value,
    document.getElementById('sw-pitch').checked, document.getElementById('sw-clock').checked,
    document.getElementById('sw-swap').checked, document.getElementById('tournament').value,
  ]), ['lamp', 'c', true, true, true, 'Spring Cup']);

  // a later change still carries them, and the save keeps what this page does not edit
  await page.click('#btn-strike');
  assert.equal((await lastScore(page)).designMode, 'c');
  await page.clock.runFor(2100);
  const saves = (await invokes(page, 'save_app_state'));
  assert.equal(saves.length, 1);
  const stored = JSON.parse(saves[0].data);
  assert.deepEqual(stored.visLineup, [{ order: 1, pos: '', num: '', name: 'A', age: '', profile: '', profile2: '', sub: '' }]);
  assert.equal(stored.state.strike, 1);
  assert.equal(stored.domValues.shortNameVis, 'TGR');
});

test('an unreadable saved game leaves the defaults', async () => {
  const page = await controller({ appState: { baseball: '{not json' } });
  const first = (await scoreMessages(page))[0];
  assert.deepEqual([first.inning, first.visName, first.bsoMode, first.visibilityMode], ['1Top', 'VISITOR', 'numeric', 'visible']);
});

test('count, runs, inning and the line-score editor send full score messages', async () => {
  const page = await controller();
  await page.click('#btn-ball');
  await page.click('#btn-ball');
  await page.click('#btn-strike');
  assert.deepEqual([(await lastScore(page)).ball, (await lastScore(page)).strike, (await lastScore(page)).pitchCount], [2, 1, 3]);
  await page.click('#btn-vis-plus');
  await page.click('#btn-inn-next');
  const m = (await lastScore(page));
  assert.deepEqual([m.inning, m.topBottom, m.ball, m.strike, m.visInnings, m.homeInnings, m.visScore], ['1Bot', 'bottom', 0, 0, [1], [null], 1]);

  // adding to the visitor in a bottom half asks first; a refusal changes nothing
  await page.shell.setDialog('confirm', [false, true]);
  const before = (await scoreMessages(page)).length;
  await page.click('#btn-vis-plus');
  await settle(page);
  assert.equal((await scoreMessages(page)).length, before);
  assert.equal((await page.shell.dialogs('confirm')).at(-1).message, 'Add score to VISITOR while in Bottom inning?');
  // removing a run never asks
  const asked = (await page.shell.dialogs('confirm')).length;
  await page.click('#btn-vis-minus');
  await settle(page);
  assert.equal((await page.shell.dialogs('confirm')).length, asked);
  assert.deepEqual((await lastScore(page)).visInnings, [0]);

  // typing into a cell keeps the focus and the text; "2x" counts 2
  await page.fill('#ls-editor input[data-side="home"][data-inning="1"]', '2x');
  assert.deepEqual([(await lastScore(page)).homeInnings, (await lastScore(page)).homeScore], [['2x'], 2]);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.inning), '1');
  // the editor grows with the inning beyond the regulation innings
  await page.click('.tab-btn[data-tab="tab-settings"]');
  await page.fill('#reg-innings', '3');
  await page.click('.tab-btn[data-tab="tab-main"]');
  assert.equal((await lastScore(page)).regulationInnings, 3);
  for (let i = 0; i < 6; i += 1) await page.click('#btn-inn-next');
  assert.equal((await lastScore(page)).inning, '4Bot');
  assert.equal(await page.locator('#ls-editor input[data-side="vis"]').count(), 4);
});

test('board switches: one on at a time, clear scene first, final asks', async () => {
  const page = await controller();
  await page.click('#btn-ls-full');
  let m = (await lastScore(page));
  assert.deepEqual([m.showLineScore, m.showBSO], [true, false]);
  assert.deepEqual((await sceneMessages(page)).at(-1), { type: 'changeScene', scene: 'clear' });
  await page.click('#btn-bso');
  m = (await lastScore(page));
  assert.deepEqual([m.showLineScore, m.showBSO], [false, true]);
  assert.equal(await page.textContent('#btn-ls-full'), 'Full Score: OFF');

  await page.shell.setDialog('confirm', [false, true]);
  await page.click('#btn-final');
  await settle(page);
  assert.equal((await lastScore(page)).showFinalScore, false);
  await page.click('#btn-final');
  await settle(page);
  m = (await lastScore(page));
  assert.deepEqual([m.showFinalScore, m.showBSO, m.sponsorLogos], [true, false, [null, null, null, null, null]]);
  assert.equal((await page.shell.dialogs('confirm')).at(-1).message, 'Show Final Big Score?');
});

test('pitch clock: 15 to 0 with empty bases, 18 after a runner is put on', async () => {
  const page = await controller();
  await page.click('.tab-btn[data-tab="tab-settings"]');
  await page.check('#sw-clock');
  await page.click('.tab-btn[data-tab="tab-main"]');
  assert.equal(await page.isVisible('#clock-block'), true);
  await page.click('#btn-clock-start');
  await page.clock.runFor(5000);
  assert.equal((await lastScore(page)).clockTime, 10);
  await page.clock.runFor(12000);
  assert.equal((await lastScore(page)).clockTime, 0);
  assert.equal(await page.textContent('#clock-display'), '0');
  await page.click('#base-1');
  assert.equal((await lastScore(page)).clockTime, 18);
  await page.click('#btn-clock-start');
  await page.clock.runFor(18000);
  const clocks = (await scoreMessages(page)).map((x) => x.clockTime);
  assert.deepEqual(clocks.slice(-3), [2, 1, 0]);
  // ticks are sent but not saved on their own
  const savesBefore = (await invokes(page, 'save_app_state')).length;
  await page.click('#btn-clock-reset');
  await page.click('#btn-clock-start');
  await page.clock.runFor(1000);
  await page.click('#btn-clock-stop');
  await page.clock.runFor(5000);
  assert.equal((await lastScore(page)).clockTime, 17);
  assert.equal((await invokes(page, 'save_app_state')).length, savesBefore + 1, 'one debounced save');
});

test('keys: fixed C/R keys, a configured map wins, Cmd+W keeps the window, visibility lock', async () => {
  // a stored map that gives "Clear Runners" another key (Shift+R is then the fixed key)
  const shortcuts = { baseball: { scene_matchup: 'F5', toggle_linescore: 'R', ball_plus: 'Shift+B', runners_reset: 'Alt+R' }, output: { rec_toggle: 'Shift+F10' } };
  const page = await controller({ appState: { shortcuts: JSON.stringify(shortcuts) } });
  await page.click('#btn-ball');
  await page.keyboard.press('r');
  assert.equal((await lastScore(page)).showLineScore, true, 'R runs its configured action');
  assert.equal((await lastScore(page)).ball, 1, 'and not the count reset');
  await page.keyboard.press('Shift+B');
  assert.equal((await lastScore(page)).ball, 2);

  await page.keyboard.press('c');
  assert.equal((await lastScore(page)).visibilityMode, 'cut');
  const n = (await scoreMessages(page)).length;
  await page.clock.runFor(1000);
  await page.keyboard.press('c');
  assert.equal((await scoreMessages(page)).length, n, 'a second flip within 1.5 s is ignored');
  await page.clock.runFor(600);
  await page.keyboard.press('Shift+C');
  assert.equal((await lastScore(page)).visibilityMode, 'visible');

  // a scene shortcut pressed twice shows, then clears
  await page.keyboard.press('F5');
  await page.keyboard.press('F5');
  const scenes = (await sceneMessages(page)).map((m) => m.scene);
  assert.deepEqual(scenes.slice(-2), ['matchup', 'clear']);

  // keys typed into a field stay there
  const before = (await scoreMessages(page)).length;
  await page.click('#tournament');
  await page.keyboard.type('cr');
  assert.equal((await scoreMessages(page)).length, before);
  await page.click('#mon-inning');

  // Shift+R (not configured) clears count, outs and runners
  await page.click('#btn-out');
  await page.click('#base-3');
  await page.keyboard.press('Shift+R');
  const m = (await lastScore(page));
  assert.deepEqual([m.ball, m.out, m.base3], [0, 0, false]);

  // actions the stored map lacks act on their default keys ("1": Visitor +1)
  const runs = (await lastScore(page)).visScore;
  await page.keyboard.press('1');
  assert.equal((await lastScore(page)).visScore, runs + 1);

  // Cmd/Ctrl+W does nothing; Ctrl+H hides the application
  await page.keyboard.press('Control+w');
  await page.keyboard.press('Control+h');
  assert.equal((await invokes(page, 'hide_app')).length, 1);
  assert.equal(page.isClosed(), false);

  // a new map on the shortcut channel replaces the key map; relayed keys act
  await page.evaluate(() => {
    const ch = new BroadcastChannel('zemlox_shortcuts');
    ch.postMessage({ baseball: { out_plus: 'Ctrl+Alt+O' } });
    ch.postMessage({ type: 'sc-relay-key', keyStr: 'Ctrl+Alt+O', keyStrs: ['Ctrl+Alt+O'] });
  });
  await waitFor(() => page.evaluate(() => window.__baseballController.state.out === 1));
  await page.click('#btn-ball');
  const boards = (await lastScore(page)).showLineScore;
  await page.keyboard.press('r');
  assert.deepEqual([(await lastScore(page)).ball, (await lastScore(page)).showLineScore], [0, boards], 'R is no longer mapped: it resets the count');
});

test('language: labels, role placeholders cleared, lang in the message', async () => {
  const page = await controller({ appState: { io_settings: JSON.stringify({ language: 'en-gb' }) } });
  assert.equal((await lastScore(page)).lang, 'en');
  await page.fill('#comm-role-1', 'Host');
  await page.evaluate(() => new BroadcastChannel('zemlox_global_control').postMessage({ type: 'language-change', lang: 'ko' }));
  await waitFor(() => page.evaluate(() => window.__baseballController.state.lang === 'ko'));
  assert.equal((await lastScore(page)).lang, 'ko');
  assert.equal(await page.inputValue('#comm-role-1'), '');
  assert.equal(await page.getAttribute('#comm-role-1', 'placeholder'), '초대 손님');
  assert.equal(await page.textContent('#btn-cut'), '표시 / 숨기기 (ON)');
  assert.equal(await page.textContent('#btn-ls-full'), 'Full Score: OFF');
});

test('scenes: boards off and score before the scene; player-card rule for the layout editor', async () => {
  const page = await controller();
  await page.fill('#tournament', 'Cup <b>');
  await page.click('#btn-ls-mini');
  const n = (await invokes(page, 'ws_broadcast')).length;
  await page.click('#scn-matchup');
  const after = (await invokes(page, 'ws_broadcast')).slice(n).map((a) => [a.channel, JSON.parse(a.payload)]);
  assert.equal(after[0][0], 'score_channel_34');
  assert.equal(after[0][1].showMiniScore, false);
  assert.equal(after[1][0], 'baseball_pro_channel');
  assert.deepEqual([after[1][1].scene, after[1][1].tournament, after[1][1].teams.map((t) => t.name)], ['matchup', 'Cup <b>', ['VISITOR', 'HOME']]);
  assert.equal(await page.getAttribute('#scn-matchup', 'class'), 'scene-btn current');

  // commentary leaves the boards alone
  await page.click('#btn-bso');
  await page.click('#btn-bso');
  const count = (await scoreMessages(page)).length;
  await page.fill('#comm-name-1', 'Ann');
  await page.click('#scn-comm');
  assert.equal((await scoreMessages(page)).length, count);
  assert.deepEqual((await sceneMessages(page)).at(-1), { type: 'changeScene', scene: 'commentary', roles: ['', '', ''], names: ['Ann', '', ''] });

  // layout editor: a sample player card keeps BSO alone, turns table boards off
  await page.shell.fire('layout-editor-show-request', { key: 'scene-oneshot' });
  assert.equal((await sceneMessages(page)).at(-1).scene, 'oneshot');
  assert.equal((await sceneMessages(page)).at(-1).player.name, 'Player Name');
  assert.equal((await scoreMessages(page)).length, count, 'BSO alone stays on: no score message');
  await page.click('#btn-ls-mini');
  await page.shell.fire('layout-editor-show-request', { key: 'scene-oneshot' });
  const last = (await lastScore(page));
  assert.deepEqual([last.showMiniScore, last.showBSO], [false, false]);
  await page.shell.fire('layout-editor-hide-request', { key: 'scene-oneshot' });
  assert.deepEqual((await sceneMessages(page)).at(-1), { type: 'changeScene', scene: 'clear' });
  await page.shell.fire('layout-editor-show-request', JSON.stringify({ key: 'scoreboard-line' }));
  assert.equal((await lastScore(page)).showLineScore, true);
});

test('project save: the chosen parts, no stream key by default, logos stripped on request', async () => {
  const game = g.buildSavedDocument(Object.assign(g.defaultState(), { visLogo: 'data:image/png;base64,AA' }), {}, {});
  const page = await controller({
    appState: {
      baseball: JSON.stringify(game),
      io_settings: JSON.stringify({ language: 'en-us', rtmpKey: 'live_secret', rtmpUrl: 'rtmp://x/app' }),
      baseball_layout: '{"elements":{}}',
    },
  });
  await page.evaluate(() => {
    localStorage.setItem('introDesign', 'style-5');
    localStorage.setItem('zemlox_fillkey_output', '1');
    localStorage.setItem('zemlox_secret_other', 'no');
  });
  await page.shell.fire('menu-action', 'zvx_save');
  await page.waitForSelector('#zvx-modal:not(.hidden)');
  await page.uncheck('#zvx-logos');
  await page.click('#zvx-save');
  const project = JSON.parse((await page.shell.waitForCall('save_zvx_dialog')).data);
  assert.equal(project.sport, 'baseball');
  assert.equal(JSON.parse(project.io_settings).rtmpKey, undefined);
  assert.equal(JSON.parse(project.sport_data).state.visLogo, null);
  assert.equal(project.layout_data, '{"elements":{}}');
  assert.deepEqual(project.local_settings, { introDesign: 'style-5', zemlox_fillkey_output: '1' });
  // the stream key goes in only when ticked for that save
  await page.shell.fire('menu-action', 'zvx_save');
  await page.waitForSelector('#zvx-modal:not(.hidden)');
  await page.check('#zvx-key');
  await page.click('#zvx-save');
  await waitFor(async () => (await invokes(page, 'save_zvx_dialog')).length === 2);
  assert.equal(JSON.parse(JSON.parse((await invokes(page, 'save_zvx_dialog'))[1].data).io_settings).rtmpKey, 'live_secret');
  // a click outside the box cancels; the choices are back to the safe ones
  await page.shell.fire('menu-action', 'zvx_save');
  await page.waitForSelector('#zvx-modal:not(.hidden)');
  assert.deepEqual(await page.evaluate(() => ['zvx-logos', 'zvx-photos', 'zvx-key'].map((id) => document.getElementById(id).checked)),
    [true, true, false]);
  await page.mouse.click(5, 5);
  assert.equal(await page.isVisible('#zvx-modal'), false);
});

test('project load: writes the parts, only the listed local settings, keeps the stream key, reloads', async () => {
  const project = {
    version: 1, sport: 'baseball',
    sport_data: JSON.stringify(g.buildSavedDocument(Object.assign(g.defaultState(), { inning: 8, visName: 'Loaded' }), {}, {})),
    io_settings: JSON.stringify({ language: 'ja' }), media_data: null, layout_data: null, sponsor_data: null,
    text_slots: '[1]', tt_state: null, layout_o2_data: null,
    local_settings: { introDesign: 'style-9', zemlox_fb_formation_v1: '{}', evil_key: 'x', shortcuts: '{}' },
  };
  const page = await controller({
    // the page reloads once "zvx-loaded" is out: hold it there to look
    commands: { load_zvx_dialog: JSON.stringify(project), emit_event: { $hold: true } },
    appState: { io_settings: JSON.stringify({ language: 'en-us', rtmpKey: 'kept' }) },
  });
  await page.click('#btn-ball'); // a save is now pending
  await page.shell.fire('menu-action', 'zvx_load');
  assert.deepEqual(await page.shell.waitForCall('emit_event'), { event: 'zvx-loaded', payload: '{}' });
  await page.clock.runFor(5000);
  const saves = await invokes(page, 'save_app_state');
  assert.deepEqual(saves.map((a) => a.sport), ['baseball', 'io_settings'], 'the pending save of the old game does not follow');
  assert.equal(saves[0].data, project.sport_data);
  assert.deepEqual(JSON.parse(saves[1].data), { language: 'ja', rtmpKey: 'kept' });
  assert.deepEqual(await page.evaluate(() => [localStorage.getItem('introDesign'), localStorage.getItem('zemlox_fb_formation_v1'),
    localStorage.getItem('zemlox_text_slots_v1'), localStorage.getItem('evil_key'), localStorage.getItem('shortcuts')]),
  ['style-9', '{}', '[1]', null, null]);
  const reloaded = page.waitForEvent('load');
  await page.shell.release('emit_event', null);
  await reloaded;
});

test('project load: a football project is refused with its sport named', async () => {
  const page = await controller({ commands: { load_zvx_dialog: JSON.stringify({ version: 1, sport: 'football' }) } });
  await page.shell.fire('menu-action', 'zvx_load');
  await waitFor(async () => (await page.shell.dialogs('message')).length > 0);
  assert.equal((await page.shell.dialogs('message'))[0].message, 'This project is for "football", not baseball.');
  assert.equal((await invokes(page, 'save_app_state')).length, 0);
});

test('back to the launcher is refused while an output is live', async () => {
  const page = await controller({ commands: { is_any_output_active: true } });
  await page.shell.fire('menu-action', 'back_launcher');
  await waitFor(async () => (await page.shell.dialogs()).length > 0);
  const d = (await page.shell.dialogs())[0];
  assert.equal(d.message, 'Streaming, recording, or another live output is still active.\nPlease stop it before returning to the launcher.');
  assert.equal(d.options.title, 'Cannot Return to Launcher');
  assert.equal((await invokes(page, 'close_all_sport_windows')).length, 0);
});

test('a controller action reaches a receiver page on the same origin', async () => {
  const context = await rig.newContext({ viewport: { width: 1920, height: 1080 } });
  const { page: recv } = await rig.open('/baseball/receiver.html', { context, clock: true, viewport: { width: 1920, height: 1080 } });
  await waitFor(() => recv.evaluate(() => document.documentElement.dataset.receiverReady === '1'));
  // a browser page: no shell
  const { page } = await rig.open('/baseball/controller.html', { context, clock: true, viewport: { width: 1150, height: 1000 } });
  await waitFor(() => page.evaluate(() => document.documentElement.dataset.controllerReady === '1'));
  await page.click('.tab-btn[data-tab="tab-settings"]');
  await page.fill('#short-vis', 'TGR');
  await page.click('.tab-btn[data-tab="tab-main"]');
  await page.click('#btn-vis-plus');
  await waitFor(() => recv.evaluate(() => window.__baseballReceiver.page.prevMsg?.visScore === 1));
  await recv.clock.runFor(1000);
  assert.equal(await recv.textContent('#bso-score-vis'), '1');
  assert.equal(await recv.textContent('#bso-name-vis'), 'TGR');
  await page.click('#btn-ls-full');
  await waitFor(() => recv.evaluate(() => window.__baseballReceiver.page.prevMsg?.showLineScore === true));
  await recv.clock.runFor(3000);
  assert.equal(await recv.textContent('#ls-table tr[data-side="vis"] td.ls-r'), '1');
});

test('channel relays: marked once each way, own echoes and marked copies are not relayed again', async () => {
  const page = await controller();
  const { page: other } = await rig.open('/baseball/game.js', { context: page.ctx }); // any page of the origin, no shell
  await other.evaluate(() => {
    window.__seen = [];
    const ch = new BroadcastChannel('baseball_pro_channel');
    // a reader as the page channel module hands messages over: without the copy identity
    ch.onmessage = (e) => {
      const { _from, ...m } = e.data;
      window.__seen.push(m);
    };
    window.__ch = ch;
  });
  const emitted = async () => (await page.shell.emits('baseball_pro_channel')).map((e) => e.payload);
  const relayedScenes = () => sceneMessages(page);

  // another page posts on the channel: the controller mirrors it once as a marked shell event
  await other.evaluate(() => window.__ch.postMessage({ type: 'changeScene', scene: 'clear', from: 'intro' }));
  await waitFor(async () => (await emitted()).length > 0);
  await settle(page);
  assert.deepEqual(await emitted(), [{ type: 'changeScene', scene: 'clear', from: 'intro', _relayed: true }]);
  assert.equal((await relayedScenes()).length, 0, 'the posting page relays it to the server itself');

  // a shell event without the mark goes to the local channel and the server, marked
  await page.shell.fire('baseball_pro_channel', JSON.stringify({ type: 'toggleFade' }));
  await waitFor(() => other.evaluate(() => window.__seen.length > 0));
  assert.deepEqual(await other.evaluate(() => window.__seen), [{ type: 'toggleFade', _relayed: true }]);
  assert.deepEqual(await relayedScenes(), [{ type: 'toggleFade', _relayed: true }]);

  // a marked event, and the echo of the page's own emit (keys reordered), stay where they are
  await page.shell.fire('baseball_pro_channel', { type: 'x', _relayed: true });
  await page.click('#scn-matchup');
  const own = (await page.shell.emits('baseball_pro_channel', { identity: true })).at(-1).payload;
  assert.equal(own.scene, 'matchup');
  const reordered = Object.fromEntries(Object.entries(own).reverse());
  const before = (await relayedScenes()).length;
  await page.shell.fire('baseball_pro_channel', reordered);
  await settle(page);
  assert.equal((await relayedScenes()).length, before);
  assert.equal(await other.evaluate(() => window.__seen.filter((m) => m.type === 'x').length), 0);
});

test('MEDIA CONTROL: a tool whose page is missing is disabled and never opened', async () => {
  const page = await controller({}, {
    before: async (p) => {
      await p.route('**/media-controller/media-controller.html', (r) => r.fulfill({ status: 404, body: 'File not found' }));
      // the application's servers answer an unknown page with the start page
      await p.route('**/media-controller/sponsor-display.html', async (r) => r.fulfill({ response: await r.fetch({ url: rig.server.url('/') }) }));
      await p.route('**/table-telop/table-controller.html', (r) => r.fulfill({ status: 200, contentType: 'text/html', body: '<p>table</p>' }));
    },
  });
  await waitFor(() => page.evaluate(() => ['btn-open-media', 'btn-open-sponsor'].every((id) => document.getElementById(id).disabled)));
  assert.equal(await page.evaluate(() => document.getElementById('btn-open-table').disabled), false);
  await page.shell.fire('menu-action', 'open_media');
  await page.shell.fire('menu-action', 'open_sponsor');
  await page.click('#btn-open-table');
  const opened = await page.shell.waitForCall('open_new_window', (a) => a.label === 'table-telop');
  assert.deepEqual(opened, { label: 'table-telop', url: '../table-telop/table-controller.html', title: 'Table Overlay', width: 1080, height: 800 });
  await settle(page);
  assert.deepEqual((await invokes(page, 'open_new_window')).map((a) => a.label), ['table-telop']);
});

test('a reload puts the window back at its saved bounds', async () => {
  const doc = g.buildSavedDocument(g.defaultState(), {}, { windowBounds: { x: 40, y: 60, width: 1100, height: 900 } });
  const page = await controller({ appState: { baseball: JSON.stringify(doc) } }, {
    init: [() => {
      window.__bounds = [];
      window.resizeTo = (w, h) => window.__bounds.push(['size', w, h]);
      window.moveTo = (x, y) => window.__bounds.push(['move', x, y]);
    }],
  });
  assert.deepEqual(await page.evaluate(() => window.__bounds), [['size', 1100, 900], ['move', 40, 60]]);
});

test('keys, menu items and layout editor requests while the saved game is loading act once it is back, on top of it, in order', async () => {
  const saved = g.defaultState();
  g.setInningEntry(saved, 'vis', 2, '3');
  const doc = g.buildSavedDocument(saved, {}, {});
  const { page, shell } = await rig.open('/baseball/controller.html', {
    clock: true, viewport: { width: 1150, height: 1000 },
    shell: { label: 'controller', commands: { load_app_state: { $byArg: 'sport', cases: { baseball: { $hold: true } }, default: null } } },
  });
  page.shell = shell;
  await waitFor(async () => (await shell.heldCount('load_app_state')) === 1);
  // "1": Visitor +1, "S": Strike +1; a tool window relays "1" too; Shift+1 takes one back
  await page.keyboard.press('1');
  await page.keyboard.press('s');
  await page.evaluate(() => new Promise((resolve) => {
    const ch = new BroadcastChannel('zemlox_shortcuts');
    ch.onmessage = (e) => { if (e.data && e.data.type === 'sc-mode') resolve(); };
    ch.postMessage({ type: 'sc-relay-key', keyStr: '1', keyStrs: ['1'] });
    ch.postMessage({ type: 'sc-mode-query' });
  }));
  await page.keyboard.press('Shift+1');
  await page.keyboard.press('1');
  // the menu bar and the layout editor ask meanwhile too
  await shell.fire('menu-action', 'reset_pos');
  await shell.fire('layout-editor-show-request', { key: 'scoreboard-big' });
  await settle(page);
  const now = () => page.evaluate(() => {
    const s = window.__baseballController.state;
    return [s.visScore, s.strike, s.showBigScore];
  });
  assert.deepEqual(await now(), [0, 0, false], 'nothing acts on the game before it is back');
  assert.equal((await invokes(page, 'reset_window_positions')).length, 0);
  assert.equal(await page.evaluate(() => document.documentElement.dataset.controllerReady), undefined);

  await shell.release('load_app_state', JSON.stringify(doc));
  await waitFor(() => page.evaluate(() => document.documentElement.dataset.controllerReady === '1'));
  assert.deepEqual(await now(), [5, 1, true]);
  await waitFor(async () => (await invokes(page, 'reset_window_positions')).length === 1);
  assert.deepEqual([(await lastScore(page)).visScore, (await lastScore(page)).strike], [5, 1], 'and it is on air');
  // later keys act at once
  await page.keyboard.press('2');
  assert.equal(await page.evaluate(() => window.__baseballController.state.homeScore), 1);
  await page.clock.runFor(2100);
  assert.equal(JSON.parse((await invokes(page, 'save_app_state')).at(-1).data).state.visScore, 5, 'and saved');
});
