// Two browser receiver tabs of one profile share their page channels: when
// only one tab's relay connection drops for longer than the blanking delay,
// its blank reaches both tabs, and the replay that tab is given when it
// connects again puts the board back in both.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageRig, waitFor } from '../support/index.mjs';
import { gsapRoute } from './libs.mjs';
import * as g from '../../../frontend-dist/baseball/game.js';

const rig = pageRig({ routes: gsapRoute });

const board = (page) =>
  page.evaluate(() => {
    const cs = getComputedStyle(document.getElementById('bso-board'));
    return {
      shown: cs.visibility !== 'hidden' && Number(cs.opacity) > 0.99,
      visScore: document.getElementById('bso-score-vis').textContent,
    };
  });
const showsBoard = (page) => async () => {
  const b = await board(page);
  return b.shown && b.visScore === '7';
};
const blank = (page) => async () => !(await board(page)).shown;

test('two receiver tabs, one tab\'s relay drops past the blanking: both show the board again after its replay', async () => {
  const relay = rig.server.relay;
  // The relay's cache: the controller's last score, with the post's identity.
  const state = { ...g.defaultState(), visibility: 'visible', visName: 'TAB', visScore: 7, showBSO: true };
  const cached = JSON.stringify({ channel: 'score_channel_34', payload: { ...g.buildScoreMessage(state), _from: 'k3x9ab:12' } });
  const sockets = [];
  relay.onConnect((c) => {
    sockets.push(c);
    c.sendText(cached);
  });

  const context = await rig.newContext({ viewport: { width: 1920, height: 1080 } });
  const open = async (n) => {
    const { page } = await rig.open('/baseball/receiver.html', { context });
    await waitFor(() => page.evaluate(() => document.documentElement.dataset.receiverReady === '1'), { message: `tab ${n} ready` });
    await waitFor(() => sockets.length === n, { message: `tab ${n} connected` });
    return page;
  };
  const a = await open(1);
  const b = await open(2);
  await waitFor(showsBoard(a), { message: 'tab A shows the board' });
  await waitFor(showsBoard(b), { message: 'tab B shows the board' });

  relay.refuse = true; // tab A cannot come back until the blank is on
  sockets[0].close();
  await waitFor(blank(a), { message: 'tab A blanked' });
  await waitFor(blank(b), { message: 'tab B blanked by tab A' });
  assert.ok(sockets[1].open && relay.clients.size === 1, 'tab B kept its connection');

  relay.refuse = false;
  await waitFor(() => sockets.length === 3, { message: 'tab A connected again' });
  await waitFor(showsBoard(a), { message: 'tab A shows the board again' });
  await waitFor(showsBoard(b), { message: 'tab B shows the board again' });
});
