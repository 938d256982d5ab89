// The formation utility in headless chromium with the fake clock and the
// fake page interface: the squad from the controller, the debounced
// sending, the intro buttons, marker moves and the folder import.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pageRig, waitFor, channelSpyInit, channelMessages, postOnChannel } from '../support/index.mjs';

const rig = pageRig();
const SCORE = 'score_channel_34';
const GLOBAL = 'zemlox_global_control';

// A 2 x 2 PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP4z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==', 'base64');
const pngUrl = `data:image/png;base64,${PNG.toString('base64')}`;

async function utility(shell = {}) {
  const opened = await rig.open('/football/formation_football.html', {
    clock: true, shell, viewport: { width: 1100, height: 900 }, init: [channelSpyInit([SCORE, GLOBAL])],
  });
  await waitFor(() => opened.page.evaluate(() => document.documentElement.dataset.formationReady === '1'));
  return opened;
}

const sent = async (page, channel, type) => (await channelMessages(page, channel)).filter((m) => m.type === type);

function roster(side, photos = {}) {
  const players = Array.from({ length: 21 }, (_, i) => ({ pos: '', number: String(i + 1), name: `${side} ${i + 1}`, img: photos[i + 1] ?? '' }));
  return { type: 'sync_full_roster', side, players, manager: { name: `${side} coach`, img: '' } };
}

test('start-up: asks for the squad, loads its photos, then enables the intro buttons', async () => {
  const { page } = await utility();
  assert.equal(await page.textContent('#loading-text'), 'LOADING 0%');
  assert.equal(await page.isDisabled('#btn-intro'), true);
  await page.clock.runFor(150);
  assert.equal((await sent(page, SCORE, 'request_sync')).length, 1);
  await postOnChannel(page, SCORE, roster('away')); // the other side: only kept
  await postOnChannel(page, SCORE, roster('home', { 1: pngUrl, 7: pngUrl }));
  await waitFor(async () => {
    await page.clock.runFor(20); // photos are attached on animation frames
    return (await page.textContent('#loading-text')) === 'LOADING 100%';
  });
  await page.clock.runFor(600);
  assert.equal(await page.isDisabled('#btn-intro'), false);
  assert.deepEqual(await page.$$eval('#squad-list .sq-name', (xs) => xs.slice(0, 2).map((x) => x.value)), ['home 1', 'home 2']);
  assert.deepEqual(await page.$$eval('#squad-list .sq-label', (xs) => [xs[0].textContent, xs[10].textContent, xs[11].textContent]), ['GK', 'FW', 'SUB1']);
  assert.equal(await page.inputValue('#hc-name'), 'home coach');
  assert.equal(await page.$eval('.marker[data-pos-id="7"] .mk-name', (x) => x.textContent), 'home 7');
  // the away side's squad and coach show after the switch
  await page.click('#btn-side-away');
  assert.equal(await page.inputValue('#hc-name'), 'away coach');
  assert.equal(await page.$eval('.marker[data-pos-id="7"] .mk-name', (x) => x.textContent), 'away 7');
  const ids = await sent(page, SCORE, 'update_formation_type');
  assert.deepEqual(ids.at(-1), { type: 'update_formation_type', side: 'away', formation: '4-4-2' });
});

test('three edits within 400 ms send one update; the packet is sorted by left', async () => {
  const { page } = await utility();
  await page.clock.runFor(2500);
  const before = (await sent(page, SCORE, 'update_formation')).length;
  const name = page.locator('#squad-list .sq-name').nth(4);
  for (const text of ['R', 'Ri', 'Rig']) {
    await name.fill(text);
    await page.clock.runFor(150);
  }
  assert.equal((await sent(page, SCORE, 'update_formation')).length, before, 'nothing before 400 ms of quiet');
  await page.clock.runFor(300);
  const updates = (await sent(page, SCORE, 'update_formation')).slice(before);
  const syncs = (await sent(page, SCORE, 'formation_sync'));
  assert.equal(updates.length, 1);
  const p = updates[0].payload;
  assert.deepEqual(syncs.at(-1), { type: 'formation_sync', payload: p, side: 'home' });
  assert.equal(p.positions.find((x) => x.posId === 5).player.name, 'Rig');
  const lefts = p.positions.map((x) => parseFloat(x.left));
  assert.deepEqual(lefts, [...lefts].sort((a, b) => a - b));
  assert.deepEqual(p.imageMap, {});
});

test('intro buttons: the packet, then the trigger 30 ms later; a lit button clears', async () => {
  const { page } = await utility();
  await page.clock.runFor(2500);
  await page.selectOption('#style-select', 'style-7');
  assert.equal(await page.$eval('.marker[data-pos-id="1"]', (m) => m.classList.contains('style-7')), true);
  await page.click('#btn-intro');
  const syncs = await sent(page, SCORE, 'formation_sync');
  assert.equal(syncs.at(-1).payload.positions.length, 11);
  assert.equal('imageMap' in syncs.at(-1).payload, false);
  assert.equal((await sent(page, GLOBAL, 'trigger_intro')).length, 0);
  await page.clock.runFor(30);
  assert.deepEqual(await sent(page, GLOBAL, 'trigger_intro'), [{ type: 'trigger_intro', payload: { side: 'home', group: 'SEQUENCE', design: 'style-7' } }]);
  assert.equal(await page.$eval('#btn-intro', (b) => b.classList.contains('lit')), true);
  await page.click('#btn-intro');
  assert.deepEqual(await sent(page, GLOBAL, 'clear_intro'), [{ type: 'clear_intro', payload: {} }]);
  assert.equal(await page.$eval('#btn-intro', (b) => b.classList.contains('lit')), false);
  await page.click('#btn-all');
  await page.clock.runFor(30);
  assert.equal((await sent(page, GLOBAL, 'trigger_intro')).at(-1).payload.group, 'ALL_QUICK');
  // another page's trigger unlights
  await postOnChannel(page, GLOBAL, { type: 'trigger_intro', payload: { side: 'home', group: 'STARTERS' } });
  assert.equal(await page.$eval('#btn-all', (b) => b.classList.contains('lit')), false);
});

// Drags a marker with the mouse from its centre to (x, y).
async function dragMarker(page, posId, x, y) {
  const box = await page.locator(`.marker[data-pos-id="${posId}"]`).boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(x, y, { steps: 4 });
  await page.mouse.up();
}

const centre = async (page, posId) => {
  const b = await page.locator(`.marker[data-pos-id="${posId}"]`).boundingBox();
  return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
};

test('moving markers: 29 px from another swaps the players, 31 px moves the marker; a squad card dropped on a marker', async () => {
  const { page } = await utility();
  await postOnChannel(page, SCORE, roster('home'));
  await page.clock.runFor(2500);
  const c3 = await centre(page, 3);
  const start2 = await centre(page, 2);
  await dragMarker(page, 2, c3.x - 29, c3.y);
  assert.deepEqual(await centre(page, 2), start2, 'back at its start');
  assert.equal(await page.$eval('.marker[data-pos-id="2"] .mk-name', (x) => x.textContent), 'home 3');
  assert.equal(await page.$eval('.marker[data-pos-id="3"] .mk-name', (x) => x.textContent), 'home 2');
  await dragMarker(page, 2, c3.x - 31, c3.y);
  const moved = await centre(page, 2);
  assert.ok(Math.abs(moved.x - (c3.x - 31)) < 2 && Math.abs(moved.y - c3.y) < 2, `moved to ${JSON.stringify(moved)}`);
  assert.equal(await page.$eval('.marker[data-pos-id="2"] .mk-name', (x) => x.textContent), 'home 3');
  await page.clock.runFor(450);
  const p = (await sent(page, SCORE, 'update_formation')).at(-1).payload;
  const two = p.positions.find((x) => x.posId === 2);
  assert.notEqual(two.left, '80%');

  // the sixteenth card (substitute 5) onto position 9: the starter there leaves
  await page.locator('#squad-list .squad-card').nth(15).dragTo(page.locator('.marker[data-pos-id="9"]'));
  assert.equal(await page.$eval('.marker[data-pos-id="9"] .mk-name', (x) => x.textContent), 'home 16');
  assert.equal(await page.$eval('#squad-list .squad-card:nth-child(9)', (x) => x.classList.contains('assigned')), false);
  assert.equal(await page.$eval('#squad-list .squad-card:nth-child(16) .sq-label', (x) => x.textContent), 'SUB5');
});

test('folder import: a still per number, the head coach, one image map with the next sending', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'fm-photos-'));
  try {
    for (const f of ['7.png', '7.jpg', '9.mp4', 'HC.png', 'readme.txt']) fs.writeFileSync(path.join(dir, f), f.endsWith('.png') || f.endsWith('.jpg') ? PNG : 'x');
    const { page, shell } = await utility({});
    await postOnChannel(page, SCORE, roster('home'));
    await page.clock.runFor(2500);
    await page.setInputFiles('#folder-input', dir);
    await waitFor(async () => (await page.$eval('#hc-zone', (z) => z.classList.contains('has-photo'))));
    await page.clock.runFor(450);
    const p = (await sent(page, SCORE, 'update_formation')).at(-1).payload;
    assert.deepEqual(Object.keys(p.imageMap), ['7']);
    assert.match(p.imageMap[7], /^data:image\/(webp|jpeg);base64,/);
    assert.equal(p.positions.find((x) => x.posId === 7).player.img, p.imageMap[7]);
    assert.match(p.manager.img, /^data:image\//);
    // the next sending carries no photos
    await page.locator('#squad-list .sq-name').first().fill('Keeper');
    await page.clock.runFor(450);
    const q = (await sent(page, SCORE, 'update_formation')).at(-1).payload;
    assert.deepEqual([q.imageMap, q.positions.find((x) => x.posId === 7).player.img, q.manager.img], [{}, '', null]);
    // a folder without a matching number alerts
    const empty = fs.mkdtempSync(path.join(os.tmpdir(), 'fm-none-'));
    fs.writeFileSync(path.join(empty, '99.png'), PNG);
    await page.setInputFiles('#folder-input', empty);
    await waitFor(async () => (await shell.dialogs('message')).length === 1);
    assert.equal((await shell.dialogs('message'))[0].message, 'No matching player numbers found in folder.');
    fs.rmSync(empty, { recursive: true, force: true });
    // head coaches survive a reload through local storage
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('zemlox_fb_formation_v1')));
    assert.equal(stored.home.manager.name, 'home coach');
    assert.match(stored.home.manager.img, /^data:image\//);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
