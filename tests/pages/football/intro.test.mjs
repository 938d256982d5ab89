// The football receiver's player graphics in headless chromium with the
// fake clock: the lineup mat, the formation intro and the one-shot card.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageRig, waitFor, postAppRelay, postOnChannel } from '../support/index.mjs';
import { gsapRoute } from '../baseball/libs.mjs';
import * as m from '../../../frontend-dist/football/match.js';
import { stagePoint } from '../../../frontend-dist/football/intro-rules.js';

const rig = pageRig({ routes: gsapRoute });

async function receiver() {
  const { page } = await rig.open('/football/receiver_football.html', { clock: true, viewport: { width: 1920, height: 1080 } });
  await waitFor(() => page.evaluate(() => document.documentElement.dataset.receiverReady === '1'));
  // a log of the cards added to the card container, in order
  await page.evaluate(() => {
    window.__cardLog = [];
    new MutationObserver((list) => {
      for (const r of list) for (const n of r.addedNodes) if (n.id) window.__cardLog.push(n.id);
    }).observe(document.getElementById('intro-cards-container'), { childList: true });
  });
  return page;
}

const control = (page, type, payload) => postAppRelay(page, 'zemlox_global_control', m.controlMessage(type, payload, false));
const score = (page, msg) => postOnChannel(page, 'score_channel_34', msg);
const cardLog = (page) => page.evaluate(() => window.__cardLog.slice());

// A small PNG as a data URL (a red square), unique per tag.
const png = (tag) => `data:image/svg+xml;base64,${Buffer.from(`<svg xmlns="http://www.w3.org/2000/svg" width="20" height="20"><!--${tag}--><rect width="20" height="20" fill="red"/></svg>`).toString('base64')}`;

// The formation utility's packet of one side: 4-4-2 points, a substitute
// who plays midfield, a head coach.
function packet(side, { photos = true } = {}) {
  const roles = ['GK', 'LB', 'CB', 'CB', 'RB', 'LMF', 'CMF', 'CMF', 'RMF', 'FW', 'FW'];
  const points = [[2, 50], [30, 80], [28, 60], [28, 40], [30, 20], [55, 80], [50, 60], [50, 40], [55, 20], [75, 60], [75, 40]];
  const positions = roles.map((role, i) => ({
    posId: i + 1, role, top: `${points[i][0]}%`, left: `${points[i][1]}%`,
    player: { name: `${side} player ${i + 1}`, number: String(i + 1), img: photos ? png(`${side}${i + 1}`) : '' },
  }));
  positions.push({ posId: 12, role: 'MF', top: '50%', left: '50%', player: { name: 'Bench Midfielder', number: '14', img: '' } });
  return { formationName: '4-4-2', side, positions, manager: { name: `${side} coach`, img: photos ? png(`${side}HC`) : null, pos: {} } };
}

test('lineup mat: a trigger twice within 2 s plays once per side', async () => {
  const page = await receiver();
  await control(page, 'update_team', { side: 'home', name: 'Riverside', color: '#aa0000' });
  await control(page, 'update_team', { side: 'away', name: 'Lakeside', color: '#0000aa' });
  await score(page, { type: 'formation_sync', payload: packet('home'), side: 'home' });
  await score(page, { type: 'formation_sync', payload: packet('away'), side: 'away' });
  await control(page, 'trigger_intro', { side: 'home', group: 'STARTERS', design: 'style-1' });
  await page.clock.runFor(1000);
  const mat = () => page.evaluate(() => ({
    team: document.getElementById('mat-team').textContent,
    rows: Array.from(document.querySelectorAll('#mat-list .mat-row')).map((r) => `${r.id}:${r.querySelector('.mat-name').textContent}`),
    marked: document.getElementById('lineup-row-0')?.dataset.mark === '1',
    shown: getComputedStyle(document.getElementById('lineup-mat')).opacity === '1',
  }));
  const first = await mat();
  assert.equal(first.team, 'Riverside');
  assert.equal(first.rows.length, 12);
  assert.deepEqual([first.rows[0], first.rows[11]], ['lineup-row-0:home player 1', 'lineup-row-11:home coach']);
  assert.equal(first.shown, true);
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('intro-layer')).display), 'block');
  // mark a row: a redraw would replace it
  await page.evaluate(() => { document.getElementById('lineup-row-0').dataset.mark = '1'; });
  await page.clock.runFor(900);
  await control(page, 'trigger_intro', { side: 'home', group: 'STARTERS', design: 'style-1' });
  await page.clock.runFor(1500);
  assert.equal((await mat()).marked, true, 'the repeat within 2 s is not drawn');
  await control(page, 'trigger_intro', { side: 'away', group: 'STARTERS', design: 'style-1' });
  await page.clock.runFor(2000);
  const away = await mat();
  assert.equal(away.team, 'Lakeside');
  assert.equal(away.marked, false);
  assert.equal(away.rows[0], 'lineup-row-0:away player 1');
  // SUBS_ONLY on the visible mat swaps the list and keeps the header
  await page.evaluate(() => { document.getElementById('mat-header').dataset.mark = '1'; });
  await control(page, 'trigger_intro', { side: 'away', group: 'SUBS_ONLY', design: 'style-3' });
  await page.clock.runFor(2000);
  assert.deepEqual((await mat()).rows, ['lineup-row-0:Bench Midfielder']);
  assert.equal(await page.evaluate(() => document.getElementById('mat-header').dataset.mark), '1');
});

test('SEQUENCE: every card in order, each ending at its point at scale 0.279, with the photos a fresh receiver was sent', async () => {
  const page = await receiver();
  // the controller's squad with photos, then the utility's packet without
  // (no photo changed since its last sending): the photos stay
  const players = packet('home').positions.map((p) => ({ pos: p.role, number: p.player.number, name: p.player.name, img: p.player.img }));
  while (players.length < 21) players.push({ pos: '', number: '', name: '', img: '' });
  await score(page, { type: 'sync_full_roster', side: 'home', players, manager: { name: 'home coach', img: png('homeHC') } });
  await score(page, { type: 'formation_sync', payload: packet('home', { photos: false }), side: 'home' });
  await control(page, 'trigger_intro', { side: 'home', group: 'SEQUENCE', design: 'style-6' });
  await page.clock.runFor(60000);
  const order = await cardLog(page);
  assert.deepEqual(order, ['card-1', 'card-2', 'card-3', 'card-4', 'card-5', 'card-6', 'card-7', 'card-8', 'card-9', 'card-12', 'card-10', 'card-11', 'card-MGR']);
  const cards = await page.evaluate(() => Array.from(document.querySelectorAll('#intro-cards-container .player-card')).map((c) => ({
    id: c.id,
    left: c.style.left,
    top: c.style.top,
    scale: window.gsap.getProperty(c, 'scale'),
    opacity: window.gsap.getProperty(c, 'opacity'),
    design: c.classList.contains('style-6'),
    img: c.querySelector('.pc-photo img').getAttribute('src') || '',
  })));
  assert.equal(cards.length, 13);
  const pk = packet('home');
  for (const c of cards) {
    assert.equal(c.scale, 0.279, `${c.id} scale`);
    assert.equal(c.opacity, 1, `${c.id} opacity`);
    assert.equal(c.design, true);
    if (c.id === 'card-MGR') {
      assert.equal(c.img, png('homeHC'));
      continue;
    }
    const p = pk.positions.find((x) => `card-${x.posId}` === c.id);
    const want = stagePoint(p.top, p.left);
    assert.deepEqual([parseFloat(c.left), parseFloat(c.top)], [want.left, want.top], c.id);
    if (p.posId <= 11) assert.equal(c.img, png(`home${p.posId}`), `${c.id} keeps its photo`);
  }
  assert.equal(await page.evaluate(() => document.getElementById('lineup-row-0').style.transform.includes('1.15')), false, 'rows back to normal');
});

test('"clear_intro" mid-sequence stops the later flights and hides the layer', async () => {
  const page = await receiver();
  await score(page, { type: 'formation_sync', payload: packet('away'), side: 'away' });
  await control(page, 'trigger_intro', { side: 'away', group: 'SEQUENCE', design: 'style-9' });
  await page.clock.runFor(6000);
  const before = await cardLog(page);
  assert.ok(before.length >= 1 && before.length <= 3, `cards so far: ${before}`);
  await control(page, 'clear_intro', {});
  await page.clock.runFor(30000);
  assert.deepEqual(await cardLog(page), before, 'no card flies after the clear');
  assert.deepEqual(await page.evaluate(() => [
    getComputedStyle(document.getElementById('intro-layer')).display,
    document.getElementById('intro-cards-container').children.length,
    getComputedStyle(document.getElementById('lineup-mat')).display,
  ]), ['none', 0, 'none']);
  // a new intro afterwards plays again
  await page.clock.runFor(2000);
  await control(page, 'trigger_intro', { side: 'away', group: 'ALL_QUICK', design: 'style-2' });
  await page.clock.runFor(5000);
  const quick = await page.evaluate(() => Array.from(document.querySelectorAll('#intro-cards-container .player-card'))
    .map((c) => [c.id, window.gsap.getProperty(c, 'scale')]));
  assert.equal(quick.length, 12);
  assert.deepEqual(quick.filter(([id]) => id !== 'card-MGR').map(([, s]) => s), Array(11).fill(0.279));
});

test('a side without data shows the placeholder players and coach', async () => {
  const page = await receiver();
  await control(page, 'trigger_intro', { side: 'away', group: 'STARTERS' });
  await page.clock.runFor(2000);
  const rows = await page.evaluate(() => Array.from(document.querySelectorAll('#mat-list .mat-row')).map((r) => r.textContent));
  assert.equal(rows.length, 12);
  assert.equal(rows[0], 'FP--NO DATA');
  assert.equal(rows[11], 'HCHEAD COACH');
  assert.equal(await page.evaluate(() => localStorage.getItem('zemlox_fdata_away')), null);
});

test('one-shot card: once per message id, goal line first, the profile swap', async () => {
  const page = await receiver();
  await control(page, 'update_team', { side: 'home', name: 'Riverside', color: '#aa0000' });
  const msg = {
    type: 'trigger_oneshot', msgId: 'abc123', action: 'show', side: 'home', theme: 'broadcaster', introTheme: 'style-8', teamLogo: '',
    player: { name: 'Player <b>Nine</b>', num: '9', pos: 'FW', profile: 'Captain', profile2: '', age: '27', goalCount: 2, img: png('nine') },
  };
  await page.evaluate(() => {
    window.__shows = 0;
    const panel = document.getElementById('oneshot-profile-panel');
    new MutationObserver(() => { if (panel.style.display === 'flex' && !window.__seen) { window.__seen = true; window.__shows += 1; } })
      .observe(panel, { attributes: true, attributeFilter: ['style'] });
  });
  for (let i = 0; i < 3; i += 1) await score(page, msg);
  await page.clock.runFor(1500);
  const state = () => page.evaluate(() => ({
    name: document.getElementById('os-name').textContent,
    num: document.getElementById('os-num').textContent,
    line: document.getElementById('os-profile').textContent,
    cls: Array.from(document.getElementById('os-profile').classList).filter((c) => c.startsWith('goal-')).join(' '),
    theme: document.getElementById('oneshot-profile-panel').classList.contains('broadcaster'),
    border: getComputedStyle(document.getElementById('os-bg')).borderRightColor,
    card: document.querySelector('#os-card-frame .player-card')?.className ?? '',
    frame: getComputedStyle(document.getElementById('os-card-frame')).display,
    accent: document.querySelector('#os-card-frame .player-card')?.style.getPropertyValue('--intro-cyan'),
    ids: window.__footballIntro.state.msgIds.ids.length,
  }));
  const s = await state();
  assert.deepEqual([s.name, s.num, s.line, s.cls, s.theme], ['Player <b>Nine</b>', '#9', '2 GOALS TODAY', 'goal-brace', true]);
  assert.equal(s.card.includes('style-8'), true);
  assert.equal(s.frame, 'block');
  assert.equal(s.accent, '#aa0000');
  assert.equal(s.ids, 1, 'three deliveries, one message');
  await score(page, { type: 'oneShotProfileSwap' });
  await control(page, 'oneShotProfileSwap', {}); // the same press by global control, during the swap: ignored
  await page.clock.runFor(1000);
  assert.deepEqual([(await state()).line, (await state()).cls], ['Captain', '']);
  await score(page, { type: 'oneShotProfileSwap' });
  await page.clock.runFor(1000);
  assert.equal((await state()).line, '2 GOALS TODAY');
  await score(page, { ...msg, msgId: 'hide1', action: 'hide' });
  await page.clock.runFor(1000);
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('oneshot-profile-panel')).display), 'none');
  await score(page, { type: 'oneShotProfileSwap' });
  await page.clock.runFor(1000);
  assert.equal((await state()).line, '2 GOALS TODAY', 'no swap while hidden');
});

// Per design, a few rules that define it.
const DESIGN_STYLES = [
  ['style-1', '', 'fontFamily', /Orbitron/],
  ['style-1', '.pc-frame', 'borderLeftWidth', /^5px$/],
  ['style-2', '', 'backgroundColor', /^rgb\(255, 255, 255\)$/],
  ['style-2', '.pc-num', 'fontSize', /^160px$/],
  ['style-2', '', 'overflow', /^visible$/],
  ['style-3', '', 'backgroundColor', /^rgb\(62, 39, 35\)$/],
  ['style-3', '.pc-name', 'color', /^rgb\(215, 204, 200\)$/],
  ['style-4', '.pc-num', 'webkitTextStrokeWidth', /^3px$/],
  ['style-4', '', 'borderRadius', /^20px$/],
  ['style-5', '.pc-frame', 'borderTopStyle', /^dashed$/],
  ['style-5', '', 'fontFamily', /Permanent Marker/],
  ['style-6', '', 'borderTopStyle', /^double$/],
  ['style-6', '.pc-name', 'fontSize', /^36px$/],
  ['style-6', '.pc-num', 'opacity', /^1$/],
  ['style-7', '', 'borderTopWidth', /^6px$/],
  ['style-7', '.pc-header', 'flexDirection', /^row-reverse$/],
  ['style-8', '', 'backgroundColor', /^rgb\(255, 235, 59\)$/],
  ['style-8', '', 'boxShadow', /15px 15px 0px/],
  ['style-9', '.pc-name', 'fontSize', /^50px$/],
  ['style-9', '.pc-num', 'animationName', /pc-glitch/],
  ['style-10', '.pc-num', 'animationName', /pc-float/],
  ['style-10', '.pc-plate', 'borderTopLeftRadius', /^10px$/],
  ['style-unknown', '', 'fontFamily', /Russo One/],
  ['style-unknown', '.pc-num', 'fontSize', /^130px$/],
];

test('card designs: the defining styles of each', async () => {
  const page = await receiver();
  const got = await page.evaluate((rows) => rows.map(([design, sel, prop]) => {
    const card = document.createElement('div');
    card.className = `player-card ${design}`;
    card.innerHTML = '<div class="pc-grid"></div><div class="pc-photo"><img alt=""></div><div class="pc-scan"></div><div class="pc-frame"></div>'
      + '<div class="pc-info"><div class="pc-header"><img class="pc-logo" alt=""><span class="pc-team">T</span></div>'
      + '<div class="pc-num">9</div><div class="pc-plate"><div class="pc-name">N</div><div class="pc-pos">FW</div></div></div>';
    document.getElementById('intro-cards-container').append(card);
    const node = sel ? card.querySelector(sel) : card;
    const v = getComputedStyle(node)[prop];
    card.remove();
    return v;
  }), DESIGN_STYLES.map(([d, s, p]) => [d, s, p]));
  DESIGN_STYLES.forEach(([design, sel, prop, want], i) => assert.match(got[i], want, `${design} ${sel || 'card'} ${prop}`));
});

test('reference card and intro monitor: the card their message or address describes, names never cut', async () => {
  const long = 'Maximilian Wolfgang Oberhauser-Longname';
  const { page } = await rig.open(`/football/intro-card.html?design=style-4&name=${encodeURIComponent(long)}&number=29&pos=FW&team=Harbor%20Tigers`,
    { clock: true, viewport: { width: 1100, height: 760 } });
  await waitFor(() => page.evaluate(() => document.documentElement.dataset.cardReady === '1'));
  await page.clock.runFor(1500);
  const card = await page.evaluate(() => {
    const n = document.getElementById('intro-p-name');
    const ov = document.getElementById('intro-overlay');
    return {
      ids: ['intro-p-img', 'intro-t-logo', 'intro-t-name', 'intro-p-num-bg', 'intro-name-plate', 'intro-p-name', 'intro-p-pos', 'intro-flash']
        .every((id) => document.getElementById(id)),
      design: document.getElementById('intro-card').classList.contains('style-4'),
      shown: getComputedStyle(ov).display,
      z: getComputedStyle(ov).zIndex,
      texts: ['intro-p-name', 'intro-p-num-bg', 'intro-p-pos', 'intro-t-name'].map((id) => document.getElementById(id).textContent),
      fits: n.scrollWidth <= n.clientWidth + 1 && n.offsetHeight <= 2 * parseFloat(getComputedStyle(n).lineHeight) + 2,
    };
  });
  assert.deepEqual(card, { ids: true, design: true, shown: 'flex', z: '9000', texts: [long, '29', 'FW', 'Harbor Tigers'], fits: true });

  const mon = (await rig.open('/football/intro-overlay.html', { clock: true, viewport: { width: 1100, height: 760 } })).page;
  await waitFor(() => mon.evaluate(() => document.documentElement.dataset.monitorReady === '1'));
  assert.equal(await mon.title(), 'Intro Output Monitor');
  const shown = () => mon.evaluate(() => getComputedStyle(document.getElementById('intro-overlay')).display === 'flex'
    && document.getElementById('intro-p-name').textContent);
  assert.equal(await shown(), false, 'hidden until a sequence comes');
  await postOnChannel(mon, 'zemlox_global_control', { type: 'play_intro_sequence', payload: { design: 'style-9', team: 'Reds', players: [
    { name: '<b>One</b>', number: '1', pos: 'GK' }, { name: 'Two', number: '2', pos: 'DF' },
  ] } });
  await waitFor(async () => (await shown()) === '<b>One</b>');
  assert.equal(await mon.evaluate(() => document.getElementById('intro-card').classList.contains('style-9')), true);
  await mon.clock.runFor(3000);
  assert.equal(await shown(), 'Two');
  await mon.clock.runFor(3000);
  assert.equal(await shown(), false, 'hidden after the last card');
});
