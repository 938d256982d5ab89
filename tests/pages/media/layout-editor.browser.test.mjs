// The layout editor with the real baseball receiver in its preview frame:
// mirrored messages put a board on screen, the selection box follows the
// board and its override, edits go out as layout messages and into the
// preview, groups move together, and each output keeps its own overrides.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageRig, waitFor, postOnChannel } from '../support/index.mjs';
import { gsapRoute } from '../baseball/libs.mjs';
import * as g from '../../../frontend-dist/baseball/game.js';
import * as fm from '../../../frontend-dist/football/match.js';

const rig = pageRig({ routes: gsapRoute });

function bsoOnAir() {
  const s = g.defaultState();
  s.visibility = 'visible';
  s.showBSO = true;
  return g.buildScoreMessage(s, {});
}

async function editor({ appState = {}, sport = 'baseball', clock } = {}) {
  // the preview frame carries the sport's receiver
  const opened = await rig.open('/layout-editor.html', {
    viewport: { width: 1000, height: 700 },
    shell: { label: 'layout-editor', appState, commands: { get_current_sport: sport } },
    ...(clock ? { clock } : {}),
  });
  const { page } = opened;
  await waitFor(() => page.evaluate(() => document.body.dataset.ready === '1'));
  await waitFor(() => page.evaluate(() => document.getElementById('le-preview').contentDocument?.documentElement?.dataset.receiverReady === '1'), {
    timeout: 10_000,
    message: 'the receiver in the frame is ready',
  });
  return opened;
}

const layoutSent = async (shell) => (await shell.emits('baseball_layout_channel')).map((e) => e.payload);
const requests = async (shell) =>
  (await shell.emits()).filter((e) => e.event.startsWith('layout-editor-')).map((e) => `${e.event.replace('layout-editor-', '').replace('-request', '')}:${e.payload}`);
const handleBox = (page) =>
  page.evaluate(() => {
    const h = document.getElementById('le-handle');
    if (h.classList.contains('hidden')) return null;
    return { left: parseFloat(h.style.left), top: parseFloat(h.style.top), width: parseFloat(h.style.width), height: parseFloat(h.style.height) };
  });
const frameTransform = (page, sel) => page.evaluate((s) => document.getElementById('le-preview').contentDocument.querySelector(s).style.transform, sel);

test('a board put on screen by the controller gets a box; typed values move it in the preview and go out as layout messages', async () => {
  const { page, shell } = await editor();
  assert.equal(await page.textContent('#le-title'), 'Layout Editor (Baseball)');
  assert.equal(await page.title(), 'Layout Editor - Baseball');
  assert.deepEqual(await requests(shell), ['show:scoreboard'], 'the first graphic is requested on screen');
  await waitFor(async () => (await shell.emits('output_ready')).length === 1, { message: 'the controllers are asked for their state' });
  assert.deepEqual(await shell.argsOf('send_to_receiver'), [{ channel: 'zemlox_global_control', payload: '{"type":"output_ready"}' }]);
  assert.match(await page.textContent('#le-hint'), /not showing on Controller/);

  // the controller answers with its state: the BSO board comes on in the preview
  await postOnChannel(page, 'score_channel_34', bsoOnAir());
  await waitFor(async () => (await handleBox(page)) !== null, { timeout: 5000, message: 'the box appears' });
  assert.equal(await page.textContent('#le-hint'), 'Scoreboard (BSO) (currently showing)');
  await waitFor(async () => {
    const a = await handleBox(page);
    await new Promise((r) => setTimeout(r, 200));
    const b = await handleBox(page);
    return a && b && a.left === b.left && a.top === b.top;
  }, { message: 'the board settles' });
  const before = await handleBox(page);

  await page.fill('#le-in-x', '-60');
  await page.fill('#le-in-scale', '200');
  const last = (await layoutSent(shell)).at(-1);
  assert.deepEqual(last, { type: 'layout-set', key: 'scoreboard', x: -60, y: 0, scale: 2, output: 1 });
  const relayed = (await shell.argsOf('ws_broadcast')).filter((a) => a.channel === 'baseball_layout_channel').at(-1);
  assert.deepEqual(JSON.parse(relayed.payload), last);
  assert.equal(await frameTransform(page, '#score-pos-bso'), 'translate(-60px, 0px) scale(2)');
  const after = await handleBox(page);
  const cx = before.left + before.width / 2;
  assert.ok(Math.abs(after.width - before.width * 2) < 0.6, `width ${before.width} -> ${after.width}`);
  assert.ok(Math.abs(after.left + after.width / 2 - (cx - 20)) < 0.6, 'the centre moved by a third of -60 px');
  assert.ok(await page.isVisible('#le-list .row[data-key="scoreboard"] .changed'));
  await waitFor(async () => (await shell.appState('baseball_layout')) !== undefined, { message: 'saved' });
  assert.deepEqual(JSON.parse(await shell.appState('baseball_layout')), { elements: { scoreboard: { x: -60, y: 0, scale: 2 } } });
});

test('selecting: requests toggle, the single-team lineup moves the lineup, a group scales with limits', async () => {
  const { page, shell } = await editor({ appState: { baseball_layout: JSON.stringify({ elements: { 'scene-bench': { x: 0, y: 0, scale: 4 } } }) } });
  await page.click('#le-list .row[data-key="scoreboard"]');
  await page.click('#le-list .row[data-key="scoreboard"]');
  await page.click('#le-list .row[data-key="scene-stamen-single"]');
  assert.deepEqual(await requests(shell), ['show:scoreboard', 'hide:scoreboard', 'show:scoreboard', 'hide:scoreboard', 'show:scene-stamen-single']);
  await page.fill('#le-in-y', '12');
  assert.deepEqual((await layoutSent(shell)).at(-1), { type: 'layout-set', key: 'scene-stamen', x: 0, y: 12, scale: 1, output: 1 });
  assert.ok(await page.isVisible('#le-list .row[data-key="scene-stamen"] .changed'));
  assert.ok(await page.isVisible('#le-list .row[data-key="scene-stamen-single"] .changed'));
  assert.match(await page.textContent('#le-hint'), /^Lineup \(Single Team\) \(not showing on Controller/);
  assert.equal(await frameTransform(page, '#scene-stamen'), 'translate(0px, 12px) scale(1)', 'moved while not on screen');

  // the bench (scale 4) joins; the selected board grows from 1 to 2
  await page.click('#le-list .row[data-key="scoreboard"]');
  await page.click('#le-list .row[data-key="scene-bench"]', { modifiers: ['Control'] });
  await page.click('#le-list .row[data-key="scoreboard"]', { modifiers: ['Control'] });
  await page.click('#le-list .row[data-key="scene-bench"]', { modifiers: ['Control'] });
  await page.click('#le-list .row[data-key="scoreboard"]', { modifiers: ['Control'] });
  assert.deepEqual(await page.evaluate(() => [window.__layoutEditor.selected, [...window.__layoutEditor.members].sort()]), ['scoreboard', ['scene-bench', 'scoreboard']]);
  await page.fill('#le-in-scale', '200');
  const sent = (await layoutSent(shell)).slice(-2);
  assert.deepEqual(sent.map((m) => [m.key, m.scale]), [['scene-bench', 5], ['scoreboard', 2]], '4 × 2 limited to 5');
  await page.click('#le-reset-one');
  assert.deepEqual((await layoutSent(shell)).slice(-2).map((m) => `${m.type} ${m.key}`).sort(), ['layout-reset scene-bench', 'layout-reset scoreboard']);
});

test('output 2: its own overrides and preview; copying from output 1 after confirmation; reset all', async () => {
  const appState = {
    baseball_layout: JSON.stringify({ elements: { scoreboard: { x: 10, y: 20, scale: 1.5 } } }),
    baseball_layout_o2: JSON.stringify({ elements: { 'scene-matchup': { x: 1, y: 1, scale: 1 } } }),
  };
  const { page, shell } = await editor({ appState });
  assert.equal(await page.inputValue('#le-in-x'), '10');
  assert.equal(await page.isVisible('#le-copy-from-1'), false);
  await page.click('#le-out-2');
  await waitFor(async () => (await page.getAttribute('#le-preview', 'src')) === '/baseball/receiver.html?output=2');
  assert.equal(await page.inputValue('#le-in-x'), '0');
  await page.fill('#le-in-x', '5');
  assert.deepEqual((await layoutSent(shell)).at(-1), { type: 'layout-set', key: 'scoreboard', x: 5, y: 0, scale: 1, output: 2 });
  await page.click('#le-copy-from-1');
  const sync = (await layoutSent(shell)).at(-1);
  assert.deepEqual(sync, { type: 'layout-sync', elements: { scoreboard: { x: 10, y: 20, scale: 1.5 } }, output: 2 });
  assert.deepEqual(JSON.parse(await shell.appState('baseball_layout_o2')), { elements: { scoreboard: { x: 10, y: 20, scale: 1.5 } } });
  assert.equal((await shell.dialogs('ask'))[0].message, 'Copy all telop positions from Output 1 to Output 2?');
  await shell.setDialog('ask', false);
  await page.click('#le-reset-all');
  assert.equal((await layoutSent(shell)).at(-1).type, 'layout-sync', 'declined: nothing sent');
  await shell.setDialog('ask', true);
  await page.click('#le-reset-all');
  assert.deepEqual((await layoutSent(shell)).at(-1), { type: 'layout-reset-all', output: 2 });
  assert.equal(JSON.parse(await shell.appState('baseball_layout')).elements.scoreboard.x, 10, 'output 1 untouched');
});

test('football: the football receiver in the frame, its score bug moved on its own layout channel', async () => {
  const { page, shell } = await editor({ sport: 'football' });
  assert.equal(await page.textContent('#le-title'), 'Layout Editor (Football)');
  assert.equal(await page.getAttribute('#le-preview', 'src'), '/football/receiver_football.html');
  assert.deepEqual(await page.$$eval('#le-list .row', (rows) => rows.map((r) => r.dataset.key)), ['score-bug', 'matchup', 'pk-board', 'stats-board', 'commentary', 'oneshot']);
  assert.deepEqual(await requests(shell), ['show:score-bug']);
  // the football controller's state arrives on the global control channel
  await postOnChannel(page, 'zemlox_global_control', fm.controlMessage('update_team', { side: 'home', name: 'Riverside', shortName: 'RIV', color: '#aa0000', subColor: 'transparent' }, true));
  await postOnChannel(page, 'zemlox_global_control', fm.controlMessage('toggle_board', { show: true }, true));
  await waitFor(async () => (await handleBox(page)) !== null, { message: 'the score bug on screen gets its box' });
  await page.fill('#le-in-y', '-30');
  const sent = (await shell.emits('football_layout_channel')).map((e) => e.payload);
  assert.deepEqual(sent.at(-1), { type: 'layout-set', key: 'score-bug', x: 0, y: -30, scale: 1, output: 1 });
  assert.equal(await frameTransform(page, '#layout-pos-score-bug'), 'translate(0px, -30px) scale(1)');
  // the frame's receiver carries the media layer too
  assert.equal(await page.evaluate(() => document.getElementById('le-preview').contentWindow.__mediaLayer?.players.length), 2);
});
