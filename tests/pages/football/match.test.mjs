// The football match rules and message builders, without a page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as m from '../../../frontend-dist/football/match.js';

const CFG = { half: 45, et: 15 };

test('goal times at the period limits', () => {
  const cases = [
    // [clock, phase, config, expected]
    ['0:00', '1st', CFG, "1'"],
    ['44:59', '1st', CFG, "45'"],
    ['45:00', '1st', CFG, "45+1'"],
    ['45:30', '1st', CFG, "45+1'"],
    ['47:10', '1st', CFG, "45+3'"],
    ['89:59', '2nd', CFG, "90'"],
    ['90:00', '2nd', CFG, "90+1'"],
    ['104:59', 'et1', CFG, "105'"],
    ['105:00', 'et1', CFG, "105+1'"],
    ['119:59', 'et2', CFG, "120'"],
    ['120:00', 'et2', CFG, "120+1'"],
    ['50:10', 'ht', CFG, "51'"],
    ['130:00', 'ft', CFG, "131'"],
    // other lengths: 40-minute halves, 10-minute extra time
    ['40:00', '1st', { half: 40, et: 10 }, "40+1'"],
    ['99:59', 'et2', { half: 40, et: 10 }, "100'"],
    ['100:00', 'et2', { half: 40, et: 10 }, "100+1'"],
  ];
  for (const [clock, phase, cfg, want] of cases) {
    const [mm, ss] = clock.split(':').map(Number);
    assert.equal(m.goalTime(mm * 60 + ss, phase, cfg), want, `${clock} in ${phase}`);
  }
});

test('half and extra-time length fields fall back to 45 and 15', () => {
  const cases = [['0', '0', 45, 15], ['', '', 45, 15], ['abc', 'x', 45, 15], ['-5', '-1', 45, 15], ['40', '10', 40, 10], [' 35 ', '5', 35, 5]];
  for (const [h, e, wh, we] of cases) assert.deepEqual(m.matchConfig(h, e), { half: wh, et: we }, `"${h}" / "${e}"`);
});

test('TIME SET parsing', () => {
  const cases = [['1', '90', 150], ['', '', 0], ['45', '', 2700], ['x', '30', 30], ['90', '0', 5400], ['-3', '0', 0]];
  for (const [mi, se, want] of cases) assert.equal(m.parseTimeSet(mi, se), want, `"${mi}" "${se}"`);
  assert.equal(m.clockText(150), '02:30');
  assert.equal(m.clockText(6000), '100:00');
  assert.equal(m.clockText(0), '00:00');
});

test('phase changes: the clock goes to the period start, or keeps the saved value on restore', () => {
  const cases = [
    ['1st', null, { seconds: 0 }],
    ['2nd', null, { seconds: 2700 }],
    ['et1', null, { seconds: 5400 }],
    ['et2', null, { seconds: 6300 }],
    ['ht', null, { text: 'Half-Time' }],
    ['ft', null, { text: 'Full Time' }],
    ['2nd', 3000, { seconds: 3000 }],
    ['ht', 2710, { text: 'Half-Time' }],
  ];
  for (const [phase, keep, want] of cases) assert.deepEqual(m.periodClock(phase, CFG, keep), want, `${phase} keep ${keep}`);
});

test('the match clock counts whole seconds from its base and a TIME SET restarts the base', () => {
  let now = 1000;
  const intervals = [];
  const timers = { setInterval: (fn) => { intervals.push(fn); return intervals.length; }, clearInterval: () => { intervals.length = 0; } };
  const ticks = [];
  const c = new m.MatchClock({ seconds: 10, timers, now: () => now, onTick: (s) => ticks.push(s) });
  c.start();
  for (const t of [200, 400, 999, 1000, 1800, 2000, 3100]) {
    now = 1000 + t;
    intervals[0]();
  }
  assert.deepEqual(ticks, [11, 12, 13]);
  c.set(150);
  now += 999;
  intervals[0]();
  now += 1;
  intervals[0]();
  assert.deepEqual(ticks.slice(3), [151]);
  now += 500;
  c.stop();
  assert.equal(c.seconds, 151);
  assert.equal(c.running, false);
});

test('goals, score steps and own goals', () => {
  const match = { scores: { home: 0, away: 0 }, goalLog: m.emptyGoalLog(), goalId: 0 };
  m.addGoal(match, 'home', "12'");
  m.addGoal(match, 'away', "30'");
  m.addGoal(match, 'home', "45+2'");
  assert.deepEqual(match.goalLog.home.map((g) => [g.id, g.time]), [[1, "12'"], [3, "45+2'"]]);
  assert.equal(match.scores.home, 2);

  // +1 adds no goal entry; −1 removes the last entry
  m.stepScore(match, 'home', 1);
  assert.deepEqual([match.scores.home, match.goalLog.home.length], [3, 2]);
  m.stepScore(match, 'home', -1);
  assert.deepEqual([match.scores.home, match.goalLog.home.map((g) => g.id)], [2, [1]]);
  // −1 at 0 with entries removes the last entry and leaves 0
  match.scores.away = 0;
  m.stepScore(match, 'away', -1);
  assert.deepEqual([match.scores.away, match.goalLog.away], [0, []]);

  const players = [{ teamId: '7', num: '10', name: 'Rossi' }, { teamId: 7, num: '9', name: 'Bianchi' }];
  const lookup = (num) => m.findPlayer(players, '7', num);
  const cases = [['o', 'OG', 'OWN GOAL'], ['W', 'OG', 'OWN GOAL'], ['Own', 'OG', 'OWN GOAL'], ['10', '10', 'Rossi'], ['9', '9', 'Bianchi'], ['99', '99', 'kept'], ['owner', 'owner', 'kept']];
  for (const [typed, num, name] of cases) {
    const e = m.commitGoalNumber({ id: 1, time: "1'", num: '', name: 'kept' }, typed, lookup);
    assert.deepEqual([e.num, e.name], [num, name], typed);
  }
});

test('a restored log continues the id counter above every restored id', () => {
  const saved = { goalLog: { home: [{ id: 4, time: "3'", num: '', name: '' }], away: [{ id: 9, time: "5'", num: '', name: '' }] } };
  const r = m.parseSavedState(JSON.stringify(saved));
  const match = { scores: { home: 1, away: 1 }, goalLog: r.goalLog, goalId: r.goalId };
  assert.equal(m.addGoal(match, 'home', "6'").id, 10);
});

test('shoot-out order, cycling and columns', () => {
  const pk = m.emptyPk();
  assert.equal(m.pkClick(pk, 'away', 0), m.ALERT_PK_ORDER, 'away 1 before home 1');
  assert.equal(m.pkClick(pk, 'home', 0), null);
  assert.equal(m.pkClick(pk, 'home', 1), m.ALERT_PK_ORDER, 'home 2 before away 1');
  assert.equal(m.pkClick(pk, 'away', 0), null);
  // a taken kick cycles 1 → 2 → 0 without the order check
  m.pkClick(pk, 'home', 0);
  assert.equal(pk.home[0], 2);
  m.pkClick(pk, 'home', 0);
  assert.equal(pk.home[0], 0);

  // columns: [home kicks, away kicks, expected]
  const cols = (h, a) => m.pkColumns({ home: [...h, ...new Array(20 - h.length).fill(0)], away: [...a, ...new Array(20 - a.length).fill(0)] });
  const cases = [
    [[], [], 5],
    [[1, 1, 1, 1, 2], [1, 1, 1, 1, 2], 6],
    [[1, 1, 1, 1, 1], [1, 1, 1, 1, 2], 5],
    [[1, 1, 1, 1, 1, 1], [1, 1, 1, 1, 1, 1], 7],
    [[1, 1, 1, 1, 1, 1, 0, 0, 1], [], 9],
    [new Array(20).fill(1), new Array(20).fill(1), 20],
  ];
  for (const [h, a, want] of cases) assert.equal(cols(h, a), want, `${h.join('')} / ${a.join('')}`);

  // away first: the sides exchange
  const p2 = m.emptyPk();
  p2.homeFirst = false;
  assert.equal(m.pkClick(p2, 'home', 0), m.ALERT_PK_ORDER);
  assert.equal(m.pkClick(p2, 'away', 0), null);
  assert.equal(m.pkClick(p2, 'home', 0), null);
  const payload = m.pkPayload(p2);
  assert.deepEqual([payload.active, payload.homeScore, payload.awayScore, payload.homeRes.length, payload.homeFirst], [true, 1, 1, 5, false]);
});

test('control envelope, matchup data and small rules', () => {
  assert.deepEqual(m.controlMessage('update_score', { side: 'home', score: 2 }, true),
    { type: 'update_score', payload: { side: 'home', score: 2, isScoreVisible: true }, isScoreVisible: true, showScore: true });
  assert.deepEqual(m.controlMessage('update_add_time', '3', false), { type: 'update_add_time', payload: '3', isScoreVisible: false, showScore: false });

  const pk = m.emptyPk();
  const d = m.matchupPayload({ teams: { home: { name: '', score: 2, goals: [{ id: 1 }] }, away: { name: 'Lions', shortName: 'LIO', score: '0' } }, pk });
  assert.deepEqual([d.home.name, d.home.score, d.away.name, d.away.shortName, d.pk.active, d.home.color], ['HOME', '2', 'Lions', 'LIO', false, '#222222']);

  assert.deepEqual(m.teamPayload('away', { name: 'X', shortName: 'XX', color: '#112233', stripeOn: false, stripeColor: '#ffffff' }),
    { side: 'away', name: 'X', shortName: 'XX', color: '#112233', subColor: 'transparent' });
  assert.equal(m.teamPayload('home', { stripeOn: true, stripeColor: '#ffffff' }).subColor, '#ffffff');

  for (const [typed, want] of [['3', 'MF'], ['mgr', 'MGR'], ['CB', 'CB'], ['1', 'GK'], ['hc', 'HC'], ['7', '7']]) assert.equal(m.positionCode(typed), want, typed);
  for (const [typed, want] of [['60', '40'], ['0', '100'], ['100', '0'], ['101', null], ['6a', null], ['', null]]) assert.equal(m.possessionComplement(typed), want, typed);
  let rc = 0;
  for (let i = 0; i < 5; i += 1) rc = m.nextRedCards(rc);
  assert.equal(rc, 0);

  const rows = { 1: { num: '10' }, 5: { num: ' 10 ' }, S3: { num: '10' }, HC: { num: '10' }, 2: { num: '7' } };
  assert.deepEqual([...m.duplicateNumberRows(rows)].sort(), ['1', '5', 'S3']);
  assert.deepEqual([m.nextRowKey('11'), m.nextRowKey('HC'), m.nextRowKey('S10')], ['HC', 'S1', null]);
  assert.deepEqual(m.substitutionItems([{ outNum: '9' }, {}, { inName: 'A' }, { outNum: '1' }]).length, 3);
  assert.match(m.oneShotMsgId(1700000000000, () => 0.5), /^[0-9a-z]+iii$/);
});

test('one-shot: the same player hides, another side replaces', () => {
  const s = { home: null, away: null };
  const p = { name: 'Kai', number: '7' };
  assert.equal(m.oneShotAction(s, 'home', p), 'show');
  m.applyOneShot(s, 'home', '7', p, 'show');
  assert.equal(m.oneShotAction(s, 'home', p), 'hide');
  m.applyOneShot(s, 'away', '3', { name: 'Lee', number: '3' }, 'show');
  assert.deepEqual([s.home, s.away, s.lastSide], [null, { name: 'Lee', number: '3' }, 'away']);
});

test('the intro plays the utility\'s layout with the controller\'s rows', () => {
  const row = (num, name) => ({ pos: '', num, name, prof: '', prof2: '', age: '' });
  const rows = {};
  for (const k of m.ROW_ORDER) rows[k] = row('', '');
  Object.assign(rows, { 1: row('1', 'Keeper New'), 5: row('15', 'Renumbered'), S1: row('20', 'Bench On Pitch'), 7: row('7', 'Seven'), HC: row('', 'Coach Here') });
  const pos = (posId, player) => ({ posId, role: 'X', top: '10%', left: `${posId}%`, player });
  const fd = {
    formationName: '4-3-3',
    side: 'home',
    positions: [
      pos(1, { name: 'Keeper Old', number: '1', img: 'data:k', squadId: 1 }), // renamed in the controller
      pos(2, { name: 'Old Five', number: '5', img: 'data:old5', squadId: 5 }), // renumbered: the old photo goes
      pos(3, { name: '', number: '', img: '', squadId: 12 }), // typed after the utility sent; a substitute on the pitch
      pos(4, { name: 'Seven Old', number: '7', img: '' }), // no squad entry: found by number
      pos(5, { name: 'Stranger', number: '99', img: '' }), // nowhere in the rows: kept
      pos(6, null),
    ],
    manager: { name: 'Utility Coach', img: 'data:hc', pos: {} },
    imageMap: {},
  };
  const photos = { S1: 'data:bench' };
  const out = m.introFormation(fd, rows, (key) => photos[key] ?? '');
  assert.deepEqual(out.positions.map((p) => p.player && [p.player.name, p.player.number, p.player.img]), [
    ['Keeper New', '1', 'data:k'],
    ['Renumbered', '15', ''],
    ['Bench On Pitch', '20', 'data:bench'],
    ['Seven', '7', ''],
    ['Stranger', '99', ''],
    null,
  ]);
  assert.deepEqual(out.positions.map((p) => [p.posId, p.top, p.left, p.role]), fd.positions.map((p) => [p.posId, p.top, p.left, p.role]));
  assert.deepEqual(out.manager, { name: 'Coach Here', img: 'data:hc', pos: {} });
  assert.equal(fd.positions[0].player.name, 'Keeper Old', 'the held data is left as it came');
  rows.HC = row('', '');
  assert.equal(m.introFormation(fd, rows).manager.name, 'Utility Coach');
  assert.deepEqual([m.squadRowKey(1), m.squadRowKey(11), m.squadRowKey(12), m.squadRowKey(21), m.squadRowKey(22), m.squadRowKey('x')], ['1', '11', 'S1', 'S10', null, null]);
});

test('the save scheduler saves 5 s after the first change however often changes come', () => {
  let now = 0;
  const pending = [];
  const timers = {
    setTimeout: (fn, ms) => { const t = { fn, at: now + ms }; pending.push(t); return t; },
    clearTimeout: (t) => { const i = pending.indexOf(t); if (i >= 0) pending.splice(i, 1); },
  };
  const saves = [];
  const s = new m.SaveScheduler(() => saves.push(now), { timers });
  const runTo = (t) => {
    for (; now <= t; now += 100) {
      for (const p of pending.filter((x) => x.at <= now)) { pending.splice(pending.indexOf(p), 1); p.fn(); }
      if (now % 1000 === 0) s.request(); // a message every second
    }
  };
  runTo(12000);
  assert.deepEqual(saves, [5000, 10000]);
  s.stop();
  s.request();
  assert.equal(pending.length, 0);
});

test('saved state: a round trip, and foreign values keep the defaults', () => {
  const doc = m.buildSavedState({
    nameHome: 'Reds', colorHome: '#aa0000', useStripeAway: true, subColorAway: '#ffffff', stats: { 'stat-poss-h': '60', 'stat-att-a': '' },
    goalLog: { home: [{ id: 2, time: "9'", num: '10', name: 'A' }], away: [] }, timerSeconds: 1234.9, phase: '2nd', scoreHome: '3',
    rows: { home: { 1: { num: '1', name: 'Keeper', pos: 'GK' }, S2: { num: '14', name: 'Sub' }, HC: { name: 'Boss' } } },
    theme: 'glass', logoHome: 'data:image/png;base64,AA', logoAway: 'file:///x.png', srcMode: 'local',
  });
  assert.deepEqual(doc.domValues.stats, { 'stat-poss-h': '60' });
  assert.deepEqual([doc.logoHome, doc.logoAway, doc.timerSeconds, doc.scoreHome], ['data:image/png;base64,AA', '', 1234, 3]);
  assert.deepEqual(doc.rosterData.home.p1, { num: '1', name: 'Keeper', pos: 'GK', prof: '', prof2: '', age: '' });
  assert.deepEqual([doc.rosterData.home.s2, doc.rosterData.home.hc], [{ num: '14', name: 'Sub' }, { name: 'Boss' }]);
  const back = m.parseSavedState(JSON.stringify(doc));
  assert.deepEqual([back.phase, back.timerSeconds, back.scoreHome, back.theme, back.fields.useStripeAway, back.rows.home.S2.name, back.srcMode],
    ['2nd', 1234, 3, 'glass', true, 'Sub', 'local']);

  const odd = m.parseSavedState({ currentMatchPhase: 'overtime', timerSeconds: 'x', theme: '<b>', domValues: { colorHome: 'red' },
    goalLog: { home: [null, { id: 'a' }, { id: 3, time: 5 }] }, pkState: { home: [1, 7, 2], slots: 99 } });
  assert.deepEqual([odd.phase, odd.timerSeconds, odd.theme, odd.fields.colorHome, odd.goalLog.home, odd.pk.home.slice(0, 3), odd.pk.slots],
    ['1st', 0, 'default', '#222222', [{ id: 3, time: '5', num: '', name: '' }], [1, 0, 2], 20]);
  assert.throws(() => m.parseSavedState('{not json'));
});

test('project files: refused for another sport or none, stream key kept', () => {
  for (const [text, msg] of [
    ['{"version":1,"sport":"baseball"}', 'This project is for "baseball", not football.'],
    ['{"version":1}', 'This project is for "undefined", not football.'],
    ['[1]', 'This file is not a valid project.'],
  ]) assert.throws(() => m.planProjectLoad(text), { message: msg });

  const stored = { football: JSON.stringify({ logoHome: 'data:x', persistentImages: { home: { 7: 'data:y' } } }), io_settings: '{"rtmpKey":"secret","language":"ja"}' };
  const out = JSON.parse(m.buildProject(stored, { introDesign: 'style-2', other: 'x' }, { includeLogos: false, includePhotos: false }));
  const sd = JSON.parse(out.sport_data);
  assert.deepEqual([out.sport, sd.logoHome, sd.persistentImages, JSON.parse(out.io_settings), out.local_settings],
    ['football', '', { home: {}, away: {} }, { language: 'ja' }, { introDesign: 'style-2' }]);

  const plan = m.planProjectLoad(JSON.stringify(out), '{"rtmpKey":"kept"}');
  assert.deepEqual(plan.stateWrites.map((w) => w.key), ['football', 'io_settings']);
  assert.equal(JSON.parse(plan.stateWrites[1].text).rtmpKey, 'kept');
  assert.deepEqual(plan.localWrites, [{ key: 'introDesign', value: 'style-2' }]);
});
