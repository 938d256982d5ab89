// The football receiver page in headless chromium with the fake clock:
// what the controller's messages draw.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageRig, waitFor, postAppRelay, postOnChannel } from '../support/index.mjs';
import { gsapRoute } from '../baseball/libs.mjs';
import * as m from '../../../frontend-dist/football/match.js';

const rig = pageRig({ routes: gsapRoute });

async function receiver(query = '') {
  const { page } = await rig.open(`/football/receiver_football.html${query}`, { clock: true, viewport: { width: 1920, height: 1080 } });
  await waitFor(() => page.evaluate(() => document.documentElement.dataset.receiverReady === '1'));
  return page;
}

// A control message as the controller sends it, through the app-relay path.
const control = (page, type, payload, bug = false) => postAppRelay(page, 'zemlox_global_control', m.controlMessage(type, payload, bug));
const text = (page, sel) => page.evaluate((s) => document.querySelector(s).textContent, sel);
const shown = (page, sel) => page.evaluate((s) => {
  const e = document.querySelector(s);
  const cs = getComputedStyle(e);
  return cs.display !== 'none' && cs.visibility !== 'hidden' && Number(cs.opacity) > 0.99;
}, sel);

function matchup(over = {}) {
  const pk = m.emptyPk();
  return m.matchupPayload({
    overlayMode: 'matchup', periodId: '1st', periodText: 'First Half', showScorers: false, pk,
    teams: { home: { name: 'Home Town', score: '0', goals: [] }, away: { name: 'Away Town', score: '0', goals: [] } },
    ...over,
  });
}

test('score bug: teams, scores, clock modes, added time and showing', async () => {
  const page = await receiver();
  assert.equal(await page.evaluate(() => document.getElementById('score-bug').classList.contains('sb-hidden')), true, 'hidden at load');
  await control(page, 'update_team', { side: 'home', name: 'Riverside United', shortName: 'RIV', color: '#aa0000', subColor: 'transparent' });
  await control(page, 'update_team', { side: 'away', name: 'Lakers', shortName: '', color: '#0000aa', subColor: '#ffffff' });
  await control(page, 'update_score', { side: 'home', score: 2 });
  await control(page, 'toggle_board', { show: true }, true);
  await page.clock.runFor(1500);
  assert.deepEqual([await text(page, '#name-home'), await text(page, '#name-away'), await text(page, '#score-home')], ['RIV', 'Lakers', '2']);
  assert.equal(await shown(page, '#score-bug'), true);
  assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--home-color').trim()), '#aa0000');
  // a side the controller leaves unnamed shows as its monitor does, never blank
  await control(page, 'update_team', { side: 'away', name: '', shortName: '', color: '#0000aa', subColor: 'transparent' });
  assert.deepEqual([await text(page, '#name-away'), await text(page, '#goal-away .gm-name'), await text(page, '#mo-name-away')], ['AWAY', 'AWAY', 'AWAY']);
  await control(page, 'update_team', { side: 'away', name: 'Lakers', shortName: '', color: '#0000aa', subColor: '#ffffff' });

  // clock: text mode, then back to the clock
  await control(page, 'sync_timer', { text: 'Half-Time' });
  assert.deepEqual([await text(page, '#sb-clock'), await page.evaluate(() => document.getElementById('sb-clock').classList.contains('text-mode'))], ['Half-Time', true]);
  await control(page, 'sync_timer', { seconds: 2700 });
  assert.deepEqual([await text(page, '#sb-clock'), await page.evaluate(() => document.getElementById('sb-clock').classList.contains('text-mode'))], ['45:00', false]);

  // added time: "3" shows +3, the empty text hides the badge (a present but falsy payload)
  await control(page, 'update_add_time', '3');
  await page.clock.runFor(400);
  assert.deepEqual([await text(page, '#sb-at'), await shown(page, '#sb-at')], ['+3', true]);
  await control(page, 'update_add_time', '');
  await page.clock.runFor(400);
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('sb-at')).display), 'none');

  // red cards: clamped to 4
  await control(page, 'update_red_cards', { side: 'away', count: 9 });
  assert.equal(await page.locator('#rc-away .rc-mark').count(), 4);

  // a long name is squeezed, never cut
  await control(page, 'update_team', { side: 'home', name: 'X', shortName: 'WOLVERHAMPTON WANDERERS', color: '#aa0000', subColor: 'transparent' });
  const sx = await page.evaluate(() => new DOMMatrix(getComputedStyle(document.getElementById('name-home')).transform).a);
  assert.ok(sx > 0.1 && sx < 0.6, `squeezed to ${sx}`);
  await control(page, 'toggle_board', { show: false });
  assert.equal(await page.evaluate(() => document.getElementById('score-bug').classList.contains('sb-hidden')), true);
  // without `show` the bug toggles
  await control(page, 'toggle_board', {});
  assert.equal(await page.evaluate(() => document.getElementById('score-bug').classList.contains('sb-hidden')), false);
});

test('matchup card: one show from three arrivals, squeeze of the disc score, the PENS line, scorers', async () => {
  const page = await receiver();
  await control(page, 'update_matchup', matchup());
  const show = m.controlMessage('toggle_overlay', { show: true, mode: 'matchup', tournament: 'Cup', location: 'Park' }, false);
  await postOnChannel(page, 'zemlox_global_control', show);
  await page.clock.runFor(200);
  const bgScale = () => page.evaluate(() => new DOMMatrix(getComputedStyle(document.getElementById('mo-bg-home')).transform).a);
  const mid = await bgScale();
  assert.ok(mid > 0.3, `opening (${mid})`);
  // the same message by the relay path within 300 ms does not restart the entrance
  await postAppRelay(page, 'zemlox_global_control', show);
  await page.clock.runFor(50);
  assert.ok((await bgScale()) >= mid, 'not restarted');
  await page.clock.runFor(2000);
  assert.equal(await shown(page, '#matchup-overlay'), true);
  assert.deepEqual([await text(page, '#mo-tournament'), await text(page, '#mo-location'), await shown(page, '#mo-vs')], ['Cup', 'Park', true]);

  const discScale = () => page.evaluate(() => new DOMMatrix(document.getElementById('mo-disc-score').style.transform || 'none').a);
  const cases = [[['9', '9'], 1], [['10', '10'], 0.8], [['100', '10'], 0.68]];
  for (const [[h, a], want] of cases) {
    await control(page, 'update_matchup', matchup({ overlayMode: 'period', teams: { home: { name: 'H', score: h }, away: { name: 'A', score: a } } }));
    const got = await discScale();
    assert.ok(Math.abs(got - want) < 0.001, `${h}-${a}: ${got} ${await text(page, "#mo-disc-score")}`);
  }

  // full time with a shoot-out: the PENS line opens with the shoot-out score
  const pk = m.emptyPk();
  for (const [side, i] of [['home', 0], ['away', 0], ['home', 1], ['away', 1]]) m.pkClick(pk, side, i);
  m.pkClick(pk, 'away', 1); // missed
  await control(page, 'toggle_overlay', { show: true, mode: 'period', tournament: '', location: '' });
  await control(page, 'update_matchup', matchup({ overlayMode: 'period', periodId: 'ft', periodText: 'Full Time', pk }));
  await page.clock.runFor(2500);
  assert.equal(await text(page, '#mo-pens-score'), '2-1');
  assert.equal(await page.evaluate(() => {
    const e = document.getElementById('mo-pens');
    return e.offsetHeight > 10 && Number(getComputedStyle(e).opacity) > 0.99 && e.textContent.includes('PENS');
  }), true);
  await control(page, 'update_matchup', matchup({ overlayMode: 'period', periodId: '2nd', pk }));
  await page.clock.runFor(500);
  assert.equal(await page.evaluate(() => document.getElementById('mo-pens').offsetHeight), 0);

  // scorers: two goals of one scorer are one item; five scorers raise the card to 17.5%
  const goals = [{ id: 1, time: "3'", num: '9', name: 'Kai' }, { id: 2, time: "50'", num: '9', name: 'Kai' }];
  await control(page, 'update_matchup', matchup({ overlayMode: 'period', showScorers: true, teams: { home: { name: 'H', goals }, away: { name: 'A', goals: [] } } }));
  assert.deepEqual(await page.$$eval('#mo-goals-home .mo-goal', (l) => l.map((x) => x.textContent)), ["Kai3'50'"]);
  assert.equal(await page.evaluate(() => document.getElementById('matchup-overlay').style.bottom), '12.5%');
  const five = ['A', 'B', 'C', 'D', 'E'].map((n, i) => ({ id: i + 1, time: `${i + 1}'`, num: '', name: n }));
  await control(page, 'update_matchup', matchup({ overlayMode: 'period', showScorers: true, teams: { home: { name: 'H', goals: five }, away: { name: 'A' } } }));
  assert.equal(await page.evaluate(() => document.getElementById('matchup-overlay').style.bottom), '17.5%');
  assert.equal(await shown(page, '#mo-goals-away'), false);
});

test('card and substitution panels; outside text stays text', async () => {
  const page = await receiver();
  await control(page, 'update_team', { side: 'away', name: 'Lakers', shortName: '', color: '#0000aa', subColor: 'transparent' });
  // the controller shows the bug before a card or a substitution
  await control(page, 'toggle_board', { show: true }, true);
  await control(page, 'trigger_card', { side: 'away', player: 'Kai Long', number: '9', type: 'red' });
  await page.clock.runFor(1500);
  assert.deepEqual([await text(page, '#cp-label'), await shown(page, '#card-panel')], ['RED CARD', true]);
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('cp-colour')).backgroundColor), 'rgb(204, 0, 0)');
  await page.clock.runFor(2500);
  assert.equal(await text(page, '#cp-player'), '9 Kai Long');
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('cp-fill')).backgroundColor), 'rgb(0, 0, 170)');
  await page.clock.runFor(8000);
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('card-panel')).display), 'none');

  await control(page, 'trigger_sub', { side: 'away', items: [
    { out: { num: '9', name: '<img src=x onerror=alert(1)>' }, in: { num: '14', name: 'New Guy' } },
    { out: { num: '', name: '' }, in: { num: '5', name: '' } },
  ] });
  await page.clock.runFor(1500);
  assert.equal(await shown(page, '#sub-panel'), true);
  const rows = await page.$$eval('#sub-panel .sub-row', (l) => l.map((r) => [r.classList.contains('out') ? 'out' : 'in', r.querySelector('.sub-num').textContent, r.querySelector('.sub-name').textContent]));
  assert.deepEqual(rows, [['out', '9', '<img src=x onerror=alert(1)>'], ['in', '14', 'New Guy'], ['in', '5', '']]);
  assert.equal(await page.locator('#sub-panel img').count(), 0);
  assert.equal(await text(page, '#sub-panel .sub-header'), 'SUBSTITUTION');
  assert.ok(await page.evaluate(() => new DOMMatrix(getComputedStyle(document.getElementById('clock-col')).transform).e) > 100, 'the clock slid right');
  await page.clock.runFor(10000);
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('sub-panel')).display), 'none');
});

test('commentary with roles: the role column fits the longest role, no role runs into its name, the names line up', async () => {
  const page = await receiver();
  const layout = () => page.$$eval('#scene-commentary .cm-row', (rows) => rows.map((r) => {
    const role = r.querySelector('.cm-role');
    const a = role.getBoundingClientRect();
    const b = r.querySelector('.cm-name').getBoundingClientRect();
    return { width: a.width, right: a.right, inside: role.scrollWidth <= role.clientWidth, nameLeft: b.left };
  }));
  const cases = [
    // roles, names, the role column at its least (140 px) or wider
    [['Commentary', 'Analyst', 'Play-by-play commentator'], ['Ann Caster', 'Bo', 'Cy'], false],
    [['Guest', '', 'Host'], ['Ann', '', 'Bo'], true],
  ];
  for (const [roles, names, narrow] of cases) {
    await postOnChannel(page, 'score_channel_34', m.commentaryMessage(roles, names));
    await page.clock.runFor(1500);
    const rows = await layout();
    const what = roles.join('/');
    assert.equal(rows.length, names.filter(Boolean).length, what);
    for (const r of rows) {
      assert.ok(r.inside, `${what}: a role overflows its column`);
      assert.ok(Math.abs(r.nameLeft - r.right - 20) < 1, `${what}: 20 px between role and name, got ${r.nameLeft - r.right}`);
      assert.equal(r.width, rows[0].width, `${what}: one role column`);
      assert.equal(r.nameLeft, rows[0].nameLeft, `${what}: the names start on one line`);
    }
    if (narrow) assert.equal(rows[0].width, 140, what);
    else assert.ok(rows[0].width > 140, `${what}: ${rows[0].width}`);
  }
});

test('boards: shoot-out rows, statistics with empty values, commentary; placement per output', async () => {
  const page = await receiver('?output=2');
  const pk = m.emptyPk();
  pk.homeFirst = false;
  m.pkClick(pk, 'away', 0);
  await control(page, 'update_matchup', matchup({ pk, teams: { home: { name: 'Home', shortName: 'HOM' }, away: { name: 'Away' } } }));
  await control(page, 'toggle_pk', { show: true });
  await page.clock.runFor(800);
  assert.equal(await shown(page, '#pk-board'), true);
  assert.deepEqual(await page.$$eval('#pk-rows .pk-row', (l) => l.map((r) => [r.querySelector('.pk-name').textContent, r.querySelectorAll('.pk-kick').length, r.querySelectorAll('.scored').length])),
    [['Away', 5, 1], ['HOM', 5, 0]]);

  await control(page, 'update_stats', m.statsPayload({}, true));
  await page.clock.runFor(800);
  assert.deepEqual([await shown(page, '#stats-board'), await page.locator('#st-rows .st-row').count(), await text(page, '#st-name-home')], [true, 0, 'HOME']);
  await control(page, 'toggle_stats', { show: false });
  await page.clock.runFor(800);
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('stats-board')).display), 'none');

  await postOnChannel(page, 'score_channel_34', m.commentaryMessage(['Guest', '', ''], ['Ann', '', 'Bo']));
  await page.clock.runFor(1500);
  assert.deepEqual(await page.$$eval('#scene-commentary .cm-row', (l) => l.map((r) => r.textContent)), ['GuestAnn', 'Bo']);
  // without roles: the cyan microphone icon (a drawing, not a glyph), 70 px for two names
  await postOnChannel(page, 'score_channel_34', m.commentaryMessage(['', '', ''], ['Ann', '', 'Bo']));
  await page.clock.runFor(1500);
  assert.deepEqual(await page.$eval('#scene-commentary .cm-mic', (mic) => ({
    text: mic.textContent,
    width: mic.style.width,
    fill: mic.querySelector('svg path')?.getAttribute('fill'),
    glow: getComputedStyle(mic.querySelector('svg')).filter.includes('drop-shadow'),
  })), { text: '', width: '70px', fill: '#00eaff', glow: true });
  await postOnChannel(page, 'score_channel_34', m.commentaryMessage([], []));
  await page.clock.runFor(800);
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('scene-commentary')).display), 'none');

  // the boards sit inside the stage
  assert.equal(await page.evaluate(() => ['pk-board', 'stats-board', 'scene-commentary'].every((id) => document.getElementById('app-scaler').contains(document.getElementById(id)))), true);

  await postOnChannel(page, 'football_layout_channel', { type: 'layout-set', key: 'score-bug', x: 40, y: 0, scale: 1 });
  assert.equal(await page.evaluate(() => document.getElementById('layout-pos-score-bug').style.transform), '', 'output 1 message ignored on output 2');
  await postOnChannel(page, 'football_layout_channel', { type: 'layout-set', key: 'score-bug', x: 40, y: 0, scale: 1, output: 2 });
  assert.equal(await page.evaluate(() => document.getElementById('layout-pos-score-bug').style.transform), 'translate(40px, 0px) scale(1)');
});
