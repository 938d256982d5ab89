// The baseball receiver's scenes, sponsor graphics and intro card in
// headless chromium with the fake clock and the fake page interface.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageRig, waitFor, postAppRelay } from '../support/index.mjs';
import { gsapRoute } from './libs.mjs';
import * as g from '../../../frontend-dist/baseball/game.js';

const rig = pageRig({ routes: gsapRoute });

async function receiver(query = '', shell = null) {
  const opened = await rig.open(`/baseball/receiver.html${query}`, {
    clock: true,
    viewport: { width: 1920, height: 1080 },
    ...(shell ? { shell: { label: 'receiver', commands: { get_monitor_list: [] }, ...shell } } : {}),
  });
  const { page } = opened;
  await waitFor(() => page.evaluate(() => document.documentElement.dataset.receiverReady === '1'));
  page.shell = opened.shell;
  return page;
}

function state(over = {}) {
  const s = g.defaultState();
  s.visibility = 'visible';
  Object.assign(s, over);
  return s;
}

const team = (name, over = {}) => ({ name, short: name, color: '#cc0000', logo: '', manager: '', managerAge: '', managerNum: '', ...over });
const entry = (order, pos, num, name, over = {}) => ({ order, pos, num, name, age: '', profile: '', profile2: '', sub: '', ...over });

const VIS = [
  entry(1, 'SS', '6', 'Ann Able'), entry(2, 'CF', '8', 'Bo Bell'), entry(3, 'DH', '25', 'Cy Dale'), entry(4, '1B', '3', 'Di Eve'),
  entry(5, 'LF', '7', 'Ed Fay'), entry(6, 'RF', '9', 'Flo Gee'), entry(7, 'C', '2', 'Gus Hay'), entry(8, '2B', '4', 'Hal Ivy'),
  entry(9, '3B', '5', 'Ida Jay'), entry(10, '1', '18', 'Joe Kay'), entry(11, '', '30', 'Bench One'),
];

const sceneCount = (page, id) => page.evaluate((i) => document.getElementById(i).childElementCount, id);
const texts = (page, sel) => page.evaluate((s) => [...document.querySelectorAll(s)].map((n) => n.textContent), sel);

test('a lineup: pitcher as P in row 10, coach row last, defense label for the DH, no bench or coach labels', async () => {
  const page = await receiver();
  const vis = team('Tigers', { manager: 'Max Coach', managerAge: '55' });
  const msg = g.lineupMessage('vis', vis, team('Bears'), [...VIS, entry('hc', 'Head Coach', 'HC', 'Max Coach')], []);
  await postAppRelay(page, 'baseball_pro_channel', msg);
  await page.clock.runFor(2000);
  assert.deepEqual((await texts(page, '#scene-stamen .lu-row .lu-ord')).slice(-2), ['P', 'HEAD COACH']);
  assert.deepEqual((await texts(page, '#scene-stamen .lu-row .lu-pname')).slice(-2), ['Joe Kay', 'Max Coach']);
  assert.equal((await texts(page, '#scene-stamen .lu-row')).length, 11, 'ten starters and the coach, no bench row');

  await postAppRelay(page, 'baseball_pro_channel', g.defenseMessage(vis, [...VIS, entry('hc', 'Head Coach', 'HC', 'Max Coach')]));
  await page.clock.runFor(2000);
  const spots = await page.evaluate(() => [...document.querySelectorAll('#scene-defense .df-label')].map((l) => [l.dataset.spot, l.querySelector('.df-pos').textContent]));
  assert.equal(spots.length, 10);
  assert.deepEqual(spots.find(([s]) => s === '10'), ['10', 'DH']);
  assert.deepEqual(spots.find(([s]) => s === '1'), ['1', 'P']);
  // the lineup scene faded out and lost its active state
  assert.equal(await page.evaluate(() => document.getElementById('scene-stamen').classList.contains('active')), false);
});

// Every text of the slanted lineup cards, as laid out on screen, against the
// card's slanted outline (a -5 degree skew about its centre): what lies
// outside is cut off on air.
function textsOutsideCards() {
  const out = [];
  for (const card of document.querySelectorAll('#scene-stamen .lu-card')) {
    const r = card.getBoundingClientRect();
    const h = card.offsetHeight;
    const slant = h * Math.tan((5 * Math.PI) / 180);
    const border = 2;
    const inside = (x, y) => {
      const down = (y - r.top) / h;
      return x >= r.left + slant * (1 - down) + border - 0.5 && x <= r.right - slant * down - border + 0.5;
    };
    const walker = document.createTreeWalker(card, NodeFilter.SHOW_TEXT);
    for (let t = walker.nextNode(); t; t = walker.nextNode()) {
      if (!t.textContent.trim()) continue;
      const range = document.createRange();
      range.selectNodeContents(t);
      const b = range.getBoundingClientRect();
      const box = t.parentElement.closest('.lu-name-box, .lu-pname, .lu-coach-word');
      const clip = box ? box.getBoundingClientRect() : null;
      const corners = [[b.left, b.top], [b.right, b.top], [b.left, b.bottom], [b.right, b.bottom]];
      if (!corners.every(([x, y]) => inside(x, y)) || (clip && (b.left < clip.left - 0.5 || b.right > clip.right + 0.5))) out.push(t.textContent);
    }
  }
  return out;
}

test('lineup cards: no text reaches past the slanted card or its box; a long club name is squeezed', async () => {
  const page = await receiver();
  const players = VIS.map((p, i) => ({ ...p, age: ['30', '5', '101'][i % 3] }));
  const coach = entry('hc', 'Head Coach', 'HC', 'Max Coach', { age: '55' });
  const msg = g.lineupMessage('both', team('Harbor Tigers', { manager: 'Max Coach', managerAge: '55' }),
    team('Wolverhampton Wanderers Athletic Club', { manager: 'A Very Long Head Coach Name Indeed', managerAge: '61' }), [...players, coach], [...players, coach]);
  await postAppRelay(page, 'baseball_pro_channel', msg);
  await page.clock.runFor(3000);
  assert.deepEqual(await page.evaluate(textsOutsideCards), []);
  assert.deepEqual(await texts(page, '#scene-stamen .lu-coach-word'), ['HEAD COACH', 'HEAD COACH']);
  assert.deepEqual(await texts(page, '#scene-stamen .lu-name'), ['Harbor Tigers', 'Wolverhampton Wanderers Athletic Club']);
  assert.match(await page.evaluate(() => document.querySelectorAll('#scene-stamen .lu-name')[1].style.transform), /^scaleX\(0\.\d+\)$/);
});

test('bench of 11 takes two columns, 10 stay in one; texts are set as text', async () => {
  const page = await receiver();
  const bench = (n) => Array.from({ length: n }, (_, i) => entry(11 + i, '', String(40 + i), i === 0 ? '<b>X</b>' : `B${i}\nSecond`));
  await postAppRelay(page, 'baseball_pro_channel', g.benchMessage('home', team('Bears'), bench(11)));
  await page.clock.runFor(1000);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#scene-bench .bn-col').length), 2);
  assert.equal((await texts(page, '#scene-bench .lu-pname'))[0], '<b>X</b>');
  assert.equal(await page.evaluate(() => document.querySelectorAll('#scene-bench .lu-pname')[1].querySelector('.fit').innerHTML), 'B1<br>Second',
    'a line break of a workbook name is an element');
  assert.equal(await page.evaluate(() => document.querySelector('#scene-bench .lu-label').textContent), 'Bot');
  await postAppRelay(page, 'baseball_pro_channel', g.benchMessage('vis', team('Bears'), bench(10)));
  await page.clock.runFor(1000);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#scene-bench .bn-col').length), 1);
});

test('commentary: mic sized by names, role rows when a role is filled, no names removes the box', async () => {
  const page = await receiver();
  await postAppRelay(page, 'baseball_pro_channel', g.commentaryMessage(['', '', ''], ['Ann', '', 'Cy']));
  await page.clock.runFor(1500);
  assert.equal(await page.evaluate(() => document.querySelector('#scene-commentary .cm-mic').style.width), '70px');
  await postAppRelay(page, 'baseball_pro_channel', g.commentaryMessage(['Analyst', '', ''], ['Ann', '', 'Cy']));
  await page.clock.runFor(1500);
  assert.deepEqual(await texts(page, '#scene-commentary .cm-role'), ['Analyst', '']);
  await postAppRelay(page, 'baseball_pro_channel', g.commentaryMessage([], []));
  await page.clock.runFor(1500);
  assert.equal(await sceneCount(page, 'scene-commentary'), 0);
  assert.equal(await page.evaluate(() => document.getElementById('scene-commentary').classList.contains('active')), false);
});

test('player card: head coach with HC shows no number, profile swap twice returns, another player keeps the card in place', async () => {
  const page = await receiver();
  const coach = entry('hc', 'Head Coach', 'HC', 'Max Coach');
  await postAppRelay(page, 'baseball_pro_channel', g.oneshotMessage('vis', team('Tigers'), coach));
  await page.clock.runFor(1500);
  assert.equal(await page.textContent('#scene-oneshot .os-num'), '');
  assert.equal(await page.evaluate(() => document.querySelector('#scene-oneshot .os-coach-word').textContent), 'HEADCOACH');

  const p = entry(3, 'DH', '25', 'Cy Dale', { profile: 'first line', profile2: 'second line', sub: 'H' });
  await postAppRelay(page, 'baseball_pro_channel', g.oneshotMessage('vis', team('Tigers'), p));
  await page.clock.runFor(1500);
  assert.equal(await page.textContent('#scene-oneshot .os-num'), '#25');
  assert.equal(await page.textContent('#scene-oneshot .os-badge'), 'PH');
  const swap = { type: 'oneShotProfileSwap', player: p };
  for (const want of ['second line', 'first line']) {
    await postAppRelay(page, 'baseball_pro_channel', swap);
    await page.clock.runFor(1500);
    assert.equal(await page.textContent('#scene-oneshot .os-profile'), want);
  }
  const box = await page.evaluate(() => document.querySelector('#scene-oneshot .os-card').getBoundingClientRect().toJSON());
  await postAppRelay(page, 'baseball_pro_channel', g.oneshotMessage('vis', team('Tigers'), entry(10, '1', '18', 'Joe Kay')));
  await page.clock.runFor(200);
  const mid = await page.evaluate(() => document.querySelector('#scene-oneshot .os-card').getBoundingClientRect().toJSON());
  assert.deepEqual([mid.left.toFixed(0), mid.top.toFixed(0)], [box.left.toFixed(0), box.top.toFixed(0)], 'the card stays put while its contents change');
  await page.clock.runFor(1500);
  assert.equal(await page.textContent('#scene-oneshot .os-order'), 'P');
});

test('scene de-duplication: one press by two paths draws once; show, clear, show draws twice', async () => {
  const page = await receiver('', {});
  await page.evaluate(() => {
    window.__drawn = 0;
    const host = document.getElementById('scene-matchup');
    new MutationObserver((list) => { if (list.some((m) => m.addedNodes.length)) window.__drawn += 1; }).observe(host, { childList: true });
  });
  const m = (seq) => ({ ...g.matchupMessage(state(), team('A'), team('B')), seq });
  await page.shell.fire('baseball_pro_channel', m('s1'));
  await page.shell.fire('baseball_pro_channel', m('s1'));
  await page.clock.runFor(100);
  assert.equal(await page.evaluate(() => window.__drawn), 1);
  await page.shell.fire('baseball_pro_channel', { ...g.clearSceneMessage(), seq: 's2' });
  await page.shell.fire('baseball_pro_channel', m('s3'));
  await page.clock.runFor(100);
  assert.equal(await page.evaluate(() => window.__drawn), 2);
});

test('board sponsor: rotates while the pitch clock sends every second; one logo only flashes', async () => {
  const page = await receiver();
  const logos = ['data:image/gif;base64,R0lGODlhAQABAAAAACw=#1', 'data:image/gif;base64,R0lGODlhAQABAAAAACw=#2', 'data:image/gif;base64,R0lGODlhAQABAAAAACw=#3'];
  const src = () => page.evaluate(() => document.querySelector('#bso-board .board-sponsor').getAttribute('src'));
  const s = state({ sponsorLogos: [...logos, null, null], sponsorInterval: 5, showClock: true });
  for (let t = 0; t < 11; t += 1) {
    s.clock = 15 - t;
    await postAppRelay(page, 'score_channel_34', g.buildScoreMessage(s));
    await page.clock.runFor(1000);
  }
  await page.clock.runFor(1000);
  assert.equal(await src(), logos[1], 'changed after 10 s although a message came every second');
  await page.clock.runFor(10000);
  assert.equal(await src(), logos[2]);
  // a new interval restarts; one logo stays
  await postAppRelay(page, 'score_channel_34', g.buildScoreMessage(state({ sponsorLogos: [logos[0], null, null, null, null] })));
  await page.clock.runFor(45000);
  assert.equal(await src(), logos[0]);
});

test('sponsor groups: bso_top above the board in a bottom corner, below it in a top one; line score removes it; o2 position', async () => {
  const page = await receiver();
  await postAppRelay(page, 'score_channel_34', g.buildScoreMessage(state({ posMode: 'pos-br' })));
  await page.clock.runFor(2000);
  const grp = { type: 'sponsor', grpId: 'b', mode: 'carousel', src: 'data:image/gif;base64,R0lGODlhAQABAAAAACw=', anchor: 'bso_top', x: 10, y: 10, scale: 1, o2: { x: 20, y: 30 } };
  await postAppRelay(page, 'score_channel_34', grp);
  await page.clock.runFor(1000);
  const where = () => page.evaluate(() => {
    const c = document.getElementById('ext-sponsor-layer-b');
    const b = document.getElementById('bso-board').getBoundingClientRect();
    return { top: parseFloat(c.style.top), boardTop: (b.top / 1080) * 100, boardBottom: (b.bottom / 1080) * 100, shown: c.style.display };
  });
  let w = await where();
  assert.ok(w.top < w.boardTop, JSON.stringify(w));
  await postAppRelay(page, 'score_channel_34', g.buildScoreMessage(state({ posMode: 'pos-tl' })));
  await page.clock.runFor(2000);
  await postAppRelay(page, 'score_channel_34', { ...grp, src: `${grp.src}#2` });
  await page.clock.runFor(1000);
  w = await where();
  assert.ok(w.top > w.boardBottom && w.top <= 94, JSON.stringify(w));

  const manual = { type: 'sponsor', grpId: 'a', mode: 'carousel', src: grp.src, anchor: 'manual', x: 40, y: 60, scale: 1, o2: { x: 20, y: 30 } };
  await postAppRelay(page, 'score_channel_34', manual);
  await postAppRelay(page, 'score_channel_34', g.buildScoreMessage(state({ showLineScore: true, showBSO: false })));
  await page.clock.runFor(2000);
  assert.equal((await where()).shown, 'none', 'bso_top group left with the BSO board');
  assert.equal(await page.evaluate(() => document.getElementById('ext-sponsor-layer-a').style.display), 'block');

  const o2 = await receiver('?output=2');
  await postAppRelay(o2, 'score_channel_34', manual);
  await o2.clock.runFor(1000);
  assert.deepEqual(await o2.evaluate(() => [document.getElementById('ext-sponsor-layer-a').style.left, document.getElementById('ext-sponsor-layer-a').style.top]), ['20%', '30%']);
});

test('banner: the same banner twice keeps scrolling, a changed image rebuilds it', async () => {
  const page = await receiver();
  const img = 'data:image/svg+xml;utf8,<svg xmlns="http://www.w3.org/2000/svg" width="300" height="100"/>';
  const banner = { type: 'sponsor', grpId: 'a', mode: 'banner', effect: 'marquee', images: [img, `${img}#x`], y: 90, scale: 1 };
  await postAppRelay(page, 'score_channel_34', banner);
  await page.clock.runFor(1500);
  const track = () => page.evaluate(() => {
    const t = document.querySelector('#ext-sponsor-layer-a .sp-track');
    return t ? { copies: t.dataset.copies, x: t.style.transform, id: t.dataset.id || (t.dataset.id = String(Math.random())) } : null;
  });
  const a = await track();
  assert.ok(a && Number(a.copies) >= 2, JSON.stringify(a));
  await postAppRelay(page, 'score_channel_34', banner);
  await page.clock.runFor(500);
  const b = await track();
  assert.equal(b.id, a.id, 'same banner: no rebuild');
  assert.notEqual(b.x, a.x, 'still scrolling');
  await postAppRelay(page, 'score_channel_34', { ...banner, images: [img, `${img}#y`] });
  await page.clock.runFor(1500);
  assert.notEqual((await track()).id, a.id);
});

test('intro: trigger by page channel and shell event plays once; flies from the lineup row; hide', async () => {
  const page = await receiver('', {});
  const vis = team('Tigers Club');
  await page.shell.fire('baseball_pro_channel', { ...g.lineupMessage('vis', vis, team('Bears'), VIS, []), seq: 'l1' });
  await page.clock.runFor(2000);
  await page.evaluate(() => {
    window.__plays = 0;
    new MutationObserver((l) => { if (l.some((m) => [...m.addedNodes].some((n) => n.id === 'intro-card'))) window.__plays += 1; })
      .observe(document.getElementById('intro-overlay'), { childList: true });
  });
  const trigger = { type: 'triggerIntro', side: 'vis', player: { ...VIS[2], name: 'A Very Long Player Name Here' }, team: vis, media: null, design: 'style-3' };
  await page.shell.fire('score_channel_34', trigger);
  await postAppRelay(page, 'score_channel_34', trigger);
  await page.clock.runFor(100);
  assert.equal(await page.evaluate(() => window.__plays), 1);
  assert.equal(await page.evaluate(() => document.querySelector('#scene-stamen .lu-row[data-order="3"]').style.transform !== ''), true, 'row highlighted');
  await page.clock.runFor(2000);
  const card = await page.evaluate(() => {
    const c = document.getElementById('intro-card');
    return { cls: c.className, noPhoto: c.querySelector('.intro-no-photo')?.textContent, club: c.querySelector('.pc-team').innerHTML,
      pos: c.querySelector('.pc-pos').textContent, size: Number(c.querySelector('.pc-name').dataset.size) };
  });
  assert.ok(card.cls.includes('style-3'));
  assert.equal(card.noPhoto, 'NO PHOTO');
  assert.equal(card.club, 'Tigers<br>Club');
  assert.equal(card.pos, 'DESIGNATED HITTER');
  assert.ok(card.size <= 28 && card.size >= 16, String(card.size));
  await page.shell.fire('score_channel_34', { type: 'hideIntro' });
  await page.clock.runFor(1000);
  assert.equal(await page.evaluate(() => document.getElementById('intro-overlay').style.display), 'none');
});

test('intro without the lineup scene flies in from beyond the right edge and lands at a quarter of the stage', async () => {
  const page = await receiver();
  await postAppRelay(page, 'score_channel_34', { type: 'triggerIntro', side: 'home', player: VIS[0], team: team('Bears'), media: null });
  await page.clock.runFor(16);
  const centre = () => page.evaluate(() => {
    const c = document.getElementById('intro-card');
    return [parseFloat(c.style.left) + 225, parseFloat(c.style.top) + 325];
  });
  const [x0] = await centre();
  assert.ok(x0 > 1920, String(x0));
  await page.clock.runFor(2000);
  assert.deepEqual((await centre()).map(Math.round), [480, 540]);
});
