// The football receiver's player-graphics rules without a page: stage
// points, role classes, the store's merge rules, the intro's order, the
// trigger gate, the one-shot memory, name fitting and the profile line.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as r from '../../../frontend-dist/football/intro-rules.js';

test('stage point of a formation point', () => {
  for (const [top, left, want] of [
    ['30%', '80%', { top: 44.5, left: 51.3 }],
    ['0%', '0%', { top: 22, left: 10.5 }],
    ['100%', '100%', { top: 97, left: 61.5 }],
    ['2%', '50%', { top: 23.5, left: 36 }],
    ['abc', undefined, { top: 59.5, left: 36 }], // unparsable and missing count as 50
    [null, '', { top: 59.5, left: 36 }],
    [33.33, '66.67%', { top: 47, left: 44.5 }],
  ]) assert.deepEqual(r.stagePoint(top, left), want, `${top} ${left}`);
});

test('role classes and simplified roles', () => {
  for (const [role, posId, cls, simple] of [
    ['GK', 9, 'GK', 'GK'],
    ['gk', 5, 'GK', 'GK'],
    ['CB', 1, 'DF', 'DF'],
    ['RB', 11, 'DF', 'DF'],
    ['LWB', 2, 'MF', 'MF'], // holds LW (FW) too: the MF list is asked first
    ['RWB', 2, 'MF', 'MF'],
    ['CDM', 2, 'MF', 'MF'],
    ['OMF', 10, 'MF', 'MF'],
    ['LW', 3, 'FW', 'FW'],
    ['CF', 6, 'FW', 'FW'],
    ['ST', 6, 'FW', 'FW'],
    ['GKX', 1, 'GK', 'FP'], // not exactly GK: no list matches, counted by its posId
    ['POS', 1, 'GK', 'FP'],
    ['POS', 4, 'DF', 'FP'],
    ['', 7, 'MF', 'FP'],
    ['FP', 10, 'FW', 'FP'],
    ['SUB', 14, null, 'FP'],
    ['MF', 15, 'MF', 'MF'],
  ]) {
    assert.equal(r.roleClass(role, posId), cls, `class of ${role} at ${posId}`);
    assert.equal(r.simplifiedRole(role), simple, `simplified ${role}`);
  }
});

const pos = (posId, role, number, name, img = '') => ({ posId, role, top: '30%', left: '40%', player: { name, number, img } });
const photo = (n) => `data:image/webp;base64,${'P'.repeat(30)}${n}`;

test('merge rules: substitutes, manager and photos kept; image map applied', () => {
  const stored = {
    formationName: '4-4-2',
    side: 'home',
    positions: [pos(1, 'GK', '1', 'Keeper', photo(1)), pos(2, 'LB', '2', 'Back', photo(2)), pos(9, 'FW', '9', 'Nine', photo(9)),
      pos(12, 'SUB', '12', 'Bench A'), pos(13, 'SUB', '13', 'Bench B', photo(13)), pos(14, 'SUB', '15', 'Bench C')],
    manager: { name: 'Coach', img: photo('HC'), pos: {} },
  };
  const incoming = {
    formationName: '4-3-3',
    side: 'home',
    positions: [
      pos(1, 'GK', '1', 'Keeper'), // empty photo: kept from the same position and number
      pos(2, 'LB', ' 9 ', 'Nine moved'), // another number at this position: the photo of number 9
      pos(3, 'CB', '3', 'New'), // no stored photo: the image map's
      pos(4, 'CB', '4', 'Fresh', photo('new4')), // a photo of its own wins
      pos(12, 'SUB', '12', 'Bench A2'),
    ],
    manager: { name: 'Coach 2', img: null, pos: {} },
    imageMap: { 3: photo('map3'), 1: photo('map1'), 12: photo('map12'), 15: photo('map15') },
  };
  const m = r.mergeStore(stored, incoming);
  const img = (id) => m.positions.find((p) => p.posId === id).player.img;
  assert.equal(img(1), photo('map1'), 'the image map is fresher than the store');
  assert.equal(img(2), photo(9));
  assert.equal(img(3), photo('map3'));
  assert.equal(img(4), photo('new4'));
  assert.deepEqual(m.positions.map((p) => p.posId), [1, 2, 3, 4, 12, 13, 14], 'absent substitutes kept, present ones replaced');
  assert.equal(m.positions.find((p) => p.posId === 14).player.img, photo('map15'), 'a kept substitute without photo takes the map\'s');
  assert.equal(m.positions.find((p) => p.posId === 12).player.name, 'Bench A2');
  assert.equal(m.positions.find((p) => p.posId === 12).player.img, photo('map12'), 'a present substitute takes the map\'s photo');
  assert.equal(m.positions.find((p) => p.posId === 13).player.img, photo(13), 'a kept substitute keeps its own photo');
  assert.equal(stored.positions[5].player.img, '', 'the stored data is not changed in place');
  assert.deepEqual([m.manager.name, m.manager.img], ['Coach 2', photo('HC')]);
  assert.equal(m.formationName, '4-3-3');

  // without an image map nor stored photo, number 1 keeps its stored photo
  const again = r.mergeStore(stored, { ...incoming, imageMap: {} });
  assert.equal(again.positions[0].player.img, photo(1));
  // no manager in the new data keeps the stored one whole
  assert.deepEqual(r.mergeStore(stored, { side: 'home', positions: [] }).manager, stored.manager);
  // data without side is ignored
  assert.equal(r.mergeStore(stored, { positions: [] }), null);
  assert.equal(r.mergeStore(null, { side: 'left', positions: [] }), null);
});

test('the controller squad: stored points, photos by position and number, its own photo when it carries one', () => {
  const stored = r.mergeStore(null, {
    side: 'away', formationName: '4-4-2',
    positions: [{ posId: 2, role: 'LB', top: '30%', left: '80%', player: { name: 'A', number: '5', img: photo(5) } }],
    manager: { name: 'Boss', img: photo('HC'), pos: { top: '10%' } },
  });
  const players = Array.from({ length: 21 }, (_, i) => ({ pos: i === 1 ? 'DF' : 'MF', number: String(i + 1), name: `P${i + 1}`, img: '' }));
  players[1].number = '5';
  players[2].img = photo('own');
  const f = r.rosterToFormation({ type: 'sync_full_roster', side: 'away', players, manager: { name: 'New Boss', img: '' } }, stored);
  assert.equal(f.positions.length, 21);
  assert.deepEqual([f.positions[1].top, f.positions[1].left, f.positions[1].role], ['30%', '80%', 'DF']);
  assert.deepEqual([f.positions[0].top, f.positions[0].left], ['50%', '50%']);
  assert.equal(f.positions[1].player.img, photo(5));
  assert.equal(f.positions[2].player.img, photo('own'));
  assert.deepEqual(f.manager, { name: 'New Boss', img: photo('HC'), pos: { top: '10%' } });
  assert.equal(r.rosterToFormation({ players }, stored), null);
});

test('the slim copy holds no images', () => {
  const s = r.mergeStore(null, { side: 'home', positions: [pos(1, 'GK', '1', 'K', photo(1))], manager: { name: 'C', img: photo('HC'), pos: {} } });
  const slim = r.slimCopy(s);
  assert.equal(JSON.stringify(slim).includes('data:image'), false);
  assert.deepEqual(slim, { side: 'home', manager: { name: 'C', pos: {} }, positions: [{ posId: 1, role: 'GK', top: '30%', left: '40%', player: { name: 'K', number: '1' } }] });
  assert.deepEqual(r.readSlimCopy(JSON.stringify(slim)), slim);
  for (const bad of ['{', '[]', '{"positions":[]}', 'null']) assert.equal(r.readSlimCopy(bad), null, bad);
});

test('intro order: groups, each position once, sorted by position id, then the head coach', () => {
  const store = {
    side: 'home',
    positions: [
      pos(11, 'FW', '9', 'F'), pos(1, 'GK', '1', 'G'), pos(3, 'CB', '4', 'D3'), pos(2, 'LB', '3', 'D2'),
      pos(12, 'MF', '14', 'Sub MF'), pos(6, 'DMF', '6', 'M6'), pos(5, 'POS', '5', 'ById'), pos(13, 'SUB', '15', 'Bench'),
      { posId: 8, role: 'CMF', top: '50%', left: '40%', player: null },
    ],
    manager: { name: 'Coach', img: '', pos: {} },
  };
  const ids = (ts) => ts.map((t) => (t.kind === 'manager' ? 'MGR' : t.posId));
  assert.deepEqual(ids(r.introTargets(store, 'SEQUENCE')), [1, 2, 3, 5, 6, 8, 12, 11, 'MGR']);
  assert.deepEqual(ids(r.introTargets(store, 'mf')), [6, 8, 12]);
  assert.deepEqual(ids(r.introTargets(store, 'MGR')), ['MGR']);
  assert.deepEqual(ids(r.introTargets(store, 'STARTERS')), []);
  assert.deepEqual(r.introTargets(store, 'MF')[1].player, { name: '', number: '', img: '' }, 'a position without player gets an empty one');
  assert.deepEqual(ids(r.introTargets({ ...store, manager: null }, 'SEQUENCE')).at(-1), 11);
  const ph = r.placeholderStore('away');
  assert.equal(ph.positions.length, 11);
  assert.deepEqual([ph.positions[0].player.name, ph.positions[0].player.number, ph.manager.name], ['NO DATA', '--', 'HEAD COACH']);
  assert.deepEqual(ids(r.introTargets(ph, 'SEQUENCE')), [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 'MGR']);
});

test('trigger gate: the same group and side within 2 s plays once', () => {
  const g = new r.TriggerGate();
  const steps = [
    ['STARTERS', 'home', 0, true],
    ['starters', 'home', 1999, false],
    ['STARTERS', 'away', 1000, true],
    ['SUBS', 'home', 1500, true],
    ['STARTERS', 'home', 2000, true],
    ['STARTERS', 'home', 3999, false],
  ];
  for (const [group, side, at, want] of steps) assert.equal(g.accept(group, side, at), want, `${group} ${side} at ${at}`);
});

test('one-shot message ids: each once, the oldest 30 forgotten beyond 60', () => {
  const m = new r.MsgIdMemory();
  assert.equal(m.accept('a'), true);
  assert.equal(m.accept('a'), false);
  assert.equal(m.accept('a'), false);
  assert.equal(m.accept(undefined), true);
  assert.equal(m.accept(undefined), true);
  for (let i = 0; i < 60; i += 1) m.accept(`id${i}`);
  // 61 ids seen: the 30 oldest ("a" and id0..id28) are forgotten
  assert.equal(m.accept('id29'), false);
  assert.equal(m.accept('id28'), true);
  assert.equal(m.accept('a'), true);
});

test('player name fitting ladder', () => {
  // a box of 400 px and a font 0.6 em wide per character
  const measure = (name, box = 400) => (size) => ({ width: [...name].length * size * 0.6, box, height: size * 1.1, lineHeight: size * 1.1 });
  for (const [name, design, want] of [
    ['SHORT', 42, 42],
    ['A'.repeat(14), 42, 34], // base by length, then fits (14 * 34 * 0.6 = 285.6)
    ['A'.repeat(17), 42, 28],
    ['A'.repeat(21), 42, 22],
    ['A'.repeat(15), 50, 34],
    ['A'.repeat(13), 50, 50], // 13 * 50 * 0.6 = 390 fits
    ['A'.repeat(13), 60, 50], // 468 too wide: 58, 56, 54, 52 still too wide; 50 -> 390 fits
    ['A'.repeat(60), 42, 16], // never below 16
  ]) assert.equal(r.fitPlayerName(name, design, measure(name)), want, `${name.length} chars at ${design}`);
  // a name taller than two lines shrinks too: 2 lines of 1.1 em + 2 px
  const tall = (size) => ({ width: 10, box: 400, height: size * 3.5, lineHeight: 0 });
  assert.equal(r.fitPlayerName('NAME', 42, tall), 16);
  // at most 20 steps
  let calls = 0;
  r.fitPlayerName('NAME', 200, () => { calls += 1; return { width: 1e6, box: 1, height: 0, lineHeight: 0 }; });
  assert.equal(calls, 20);
});

test('team and mini-card name squeezes', () => {
  for (const [args, want] of [
    [{ cardWidth: 450, logoWidth: 36, width: 200, name: 'x' }, 1],
    [{ cardWidth: 450, logoWidth: 36, width: 561, name: 'x' }, 0.5], // room 280.5
    [{ cardWidth: 450, logoWidth: 0, width: 2000, name: 'x' }, 0.4],
    [{ cardWidth: 0, logoWidth: 36, width: 562, name: 'x' }, 0.5], // 281 while the card has no width
    [{ cardWidth: 100, logoWidth: 36, width: 120, name: 'x' }, 0.5], // room never below 60
    [{ cardWidth: 0, width: 0, name: 'ABCDEFGHIJKLMNOPQRSTUVWXYZ' }, 0.831], // estimated 26 x 13 = 338
  ]) assert.equal(r.teamNameSqueeze(args), want, JSON.stringify(args));
  assert.equal(r.teamNameSqueeze({ cardWidth: 0, width: 0, name: '東'.repeat(20) }), 0.878); // 20 x 16 = 320
  assert.equal(r.teamNameSqueeze({ cardWidth: 0, width: 0, name: 'A'.repeat(20) }), 1); // 20 x 13 = 260
  assert.equal(r.miniNameSqueeze({ plateWidth: 330, width: 600, name: 'x' }), 0.5);
  assert.equal(r.miniNameSqueeze({ plateWidth: 0, width: 0, name: 'A'.repeat(20) }), 0.769); // 400 / 520
  assert.equal(r.miniNameSqueeze({ plateWidth: 50, width: 100, name: 'x' }), 0.6);
});

test('lineup mat rows and sizes', () => {
  const store = {
    side: 'home',
    positions: [pos(1, 'GK', '1', 'Keeper'), pos(2, 'CB', '', 'No Number'), pos(12, 'SUB', '14', 'Bench'), pos(13, 'SUB', '15', ' '), pos(26, 'SUB', '30', 'Too Far')],
    manager: { name: '', img: '', pos: {} },
  };
  const rows = r.matRows(store, 'STARTERS');
  assert.equal(rows.length, 12);
  assert.deepEqual(rows.slice(0, 3).map((x) => [x.num, x.name, x.pos]), [['1', 'Keeper', 'GK'], ['--', 'No Number', 'DF'], ['3', '', 'POS']]);
  assert.deepEqual([rows[11].name, rows[11].pos, rows[11].num], ['HEAD COACH', 'HC', '']);
  assert.deepEqual(r.matRows(store, 'SUBS').map((x) => [x.num, x.name, x.pos]), [['14', 'Bench', 'SUB']]);
  for (const [n, player, coach, sub, header] of [[12, 22, 28, 22, 49], [13, 19, 25, 19, 38], [19, 16, 22, 16, 30], [23, 13, 19, 16, 30], [25, 13, 19, 16, 24], [29, 11, 17, 16, 24], [31, 11, 17, 16, 20]]) {
    const name = 'N'.repeat(n);
    assert.deepEqual([r.matNameSize(name), r.matNameSize(name, true), r.subsNameSize(name), r.headerNameSize(name)], [player, coach, sub, header], `${n} chars`);
  }
  assert.equal(r.matTeamName({ name: '' }, 'away'), 'AWAY TEAM');
  assert.equal(r.matTeamName({ name: 'Riverside' }, 'away'), 'Riverside');
});

test('one-shot profile sequence and goal styles', () => {
  assert.deepEqual(r.profileSequence({ goalCount: 2, profile: 'Captain', profile2: 'Age 30' }), ['2 GOALS TODAY', 'Captain', 'Age 30']);
  assert.deepEqual(r.profileSequence({ goalCount: 1, profile: '' }), ['1 GOAL TODAY', '']);
  assert.deepEqual(r.profileSequence({ goalCount: 0, profile: '', profile2: 'Second' }), ['Second']);
  assert.deepEqual(r.profileSequence({}), ['']);
  for (const [line, want] of [['3 GOALS TODAY', 'hattrick'], ['5 goals', 'hattrick'], ['2 GOALS TODAY', 'brace'], ['1 GOAL TODAY', 'normal'], ['Goal machine', 'normal'], ['Captain', null], ['', null]]) {
    assert.equal(r.goalStyle(line), want, line);
  }
  const store = { positions: [pos(4, 'CB', '4', 'D', photo(4))], manager: { name: 'C', img: photo('HC') } };
  assert.equal(r.oneShotImage({ num: ' 4 ', img: '' }, store), photo(4));
  assert.equal(r.oneShotImage({ num: 'HC' }, store), photo('HC'));
  assert.equal(r.oneShotImage({ num: '4', img: photo('own') }, store), photo('own'));
  assert.equal(r.oneShotImage({ num: '7' }, store), '');
});
