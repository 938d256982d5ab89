// Rules of the baseball receiver's scenes, sponsor graphics and intro card (no DOM).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as R from '../../../frontend-dist/baseball/scene-rules.js';
import * as S from '../../../frontend-dist/baseball/sponsor-rules.js';
import * as I from '../../../frontend-dist/baseball/intro-rules.js';
import { sceneDedupKey } from '../../../frontend-dist/baseball/board-rules.js';

test('position display names and field spots', () => {
  const cases = [
    // typed, display, spot
    ['1', 'P', 1], [' p ', 'P', 1], ['投', '投', 1], ['2', 'C', 2], ['6', 'SS', 6], ['ss', 'SS', 6], ['遊', '遊', 6],
    ['10', 'DH', 10], ['0', 'DH', 10], ['D', 'D', 10], ['指', '指', 10], ['9', 'RF', 9], ['cf', 'CF', 8],
    ['Head Coach', 'HEAD COACH', null], ['UT', 'UT', null], ['', '', null], ['11', '11', null],
  ];
  for (const [typed, display, spot] of cases) {
    assert.equal(R.positionDisplay(typed), display, typed);
    assert.equal(R.fieldSpot(typed), spot, typed);
  }
});

test('head-coach rule and the coach number', () => {
  const cases = [
    [{ pos: 'HC' }, true], [{ pos: 'head coach' }, true], [{ pos: '監督' }, true], [{ num: 'mgr' }, true], [{ num: 'MG' }, true],
    [{ order: 'hc' }, true], [{ pos: 'SS', num: '6', order: 1 }, false], [{ num: 'MANAGER' }, false], [null, false],
  ];
  for (const [e, want] of cases) assert.equal(R.isHeadCoach(e), want, JSON.stringify(e));
  for (const [num, want] of [['HC', ''], ['', ''], ['Manager', ''], ['監督', ''], ['77', '#77']]) assert.equal(R.coachNumber(num), want, num);
});

test('lineup rows: P and 1..10 in the given order, pitcher shows P; defense labels skip bench and coach', () => {
  const players = [
    { order: 2, pos: '8', name: 'B', age: '22' }, { order: 10, pos: '1', name: 'P1' }, { order: 11, pos: '7', name: 'Bench' },
    { order: 'hc', pos: 'Head Coach', num: 'HC', name: 'Coach' }, { order: 1, pos: 'DH', name: 'A' },
  ];
  assert.deepEqual(R.lineupRows(players).map((r) => [r.order, r.pos, r.name, r.age]),
    [['2', 'CF', 'B', '(22)'], ['P', 'P', 'P1', ''], ['1', 'DH', 'A', '']]);
  assert.deepEqual(R.defenseLabels(players).map((l) => [l.spot, l.pos]), [[8, 'CF'], [1, 'P'], [10, 'DH']]);
});

test('bench split: up to 10 in one column, more in two columns of 10 filled column by column', () => {
  const bench = (n) => Array.from({ length: n }, (_, i) => ({ num: String(i + 11), name: `B${i}` }));
  for (const [n, cols, sizes] of [[0, 1, [0]], [10, 1, [10]], [11, 2, [10, 1]], [20, 2, [10, 10]]]) {
    const l = R.benchLayout(bench(n));
    assert.equal(l.columns, cols, String(n));
    assert.deepEqual(l.rows.map((c) => c.length), sizes, String(n));
  }
  assert.equal(R.benchLayout(bench(12)).rows[1][0].name, 'B10');
});

test('commentary layout and receiver texts', () => {
  assert.equal(R.commentaryLayout(['', ''], [' ', '']), null);
  assert.deepEqual(R.commentaryLayout(['', '', ''], ['a', 'b', 'c']), { kind: 'mic', mic: 100, column: 160, names: ['a', 'b', 'c'] });
  assert.deepEqual(R.commentaryLayout([], ['', 'b', '']), { kind: 'mic', mic: 50, column: 80, names: ['b'] });
  assert.equal(R.commentaryLayout(['', 'X', ''], ['a', '', 'c']).kind, 'roles');
  assert.deepEqual([R.oneshotOrder({ order: 3 }, 'ja'), R.oneshotOrder({ order: 10 }, 'ja')],
    [{ text: '3', pitcher: false, suffix: '番' }, { text: 'P', pitcher: true, suffix: '' }]);
  assert.equal(R.subBadge({ sub: 'R' }, 'zh-TW'), '代跑');
  assert.equal(R.subBadge({ sub: 'H', num: 'HC' }, 'en'), '');
  assert.equal(R.receiverTexts('fr').top, 'Top');
});

test('player media address: data URL, URL, converted path, browser media route; clips by type or extension', () => {
  const conv = (p) => `zemlox://file${p}`;
  const cases = [
    [{ dataUrl: 'data:image/jpeg;base64,AA', path: '/a/1.mp4' }, {}, { url: 'data:image/jpeg;base64,AA', video: false }],
    [{ url: 'http://h:8080/media?path=%2Fa%2F1.MP4', path: '/a/1.MP4' }, {}, { url: 'http://h:8080/media?path=%2Fa%2F1.MP4', video: true }],
    [{ path: '/a/b c.png' }, { fileSrc: conv }, { url: 'zemlox://file/a/b c.png', video: false }],
    [{ path: '/a/b c.webm' }, { host: '10.0.0.2' }, { url: 'http://10.0.0.2:8080/media?path=%2Fa%2Fb%20c.webm', video: true }],
    [{ path: '/a/x', type: 'video/quicktime' }, { host: 'h', port: 18080 }, { url: 'http://h:18080/media?path=%2Fa%2Fx', video: true }],
    [{ path: '' }, { host: 'h' }, null], [null, {}, null],
  ];
  for (const [media, opts, want] of cases) assert.deepEqual(R.mediaSource(media, opts), want, JSON.stringify(media));
});

test('scene de-dup key carries the sequence id', () => {
  const m = { type: 'changeScene', scene: 'oneshot', player: { num: '6', name: 'A' } };
  assert.equal(sceneDedupKey(m), 'changeScene|oneshot|6|A');
  assert.equal(sceneDedupKey({ ...m, seq: 'k1' }), 'changeScene|oneshot|6|A|#k1');
  assert.notEqual(sceneDedupKey({ ...m, seq: 'k1' }), sceneDedupKey({ ...m, seq: 'k2' }));
});

test('board sponsor plan: restart key, flash for one logo, rotation never under 10 s', () => {
  const cases = [
    [[null, '', null], 5, 'none', 0], [['a', null], 5, 'flash', 20000], [['a', 'b', 'c'], 5, 'rotate', 10000],
    [['a', 'b'], 30, 'rotate', 30000], [['a', 'b'], undefined, 'rotate', 20000],
  ];
  for (const [logos, interval, mode, period] of cases) {
    const p = S.boardRotation(logos, interval);
    assert.deepEqual([p.mode, p.periodMs], [mode, period], JSON.stringify([logos, interval]));
  }
  assert.equal(S.boardRotation(['a', null, 'b'], 5).key, S.boardRotation(['a', 'b', null], 5).key);
  assert.notEqual(S.boardRotation(['a', 'b'], 5).key, S.boardRotation(['a', 'b'], 6).key);
});

test('sponsor group placement: anchor y above or below the board, 94 % cap, manual and o2 values', () => {
  const board = { left: 70, right: 97, top: 80, bottom: 95 };
  const h = 100 / 2 / 10.8;
  const cases = [
    [{ anchor: 'bso_top' }, 1, board, 'pos-br', { x: 97, y: 80 - h, s: 1, right: true }],
    [{ anchor: 'bso_top', scale: 2 }, 1, { ...board, top: 5 }, 'pos-bl', { x: 97, y: 2 * h, s: 2, right: true }],
    [{ anchor: 'full_score' }, 1, { left: 10, right: 90, top: 5, bottom: 20 }, 'pos-tl', { x: 90, y: 20 + h, s: 1, right: true }],
    [{ anchor: 'mini_score' }, 1, board, 'pos-tr', { x: 97, y: 94, s: 1, right: true }],
    [{ anchor: 'bso_top', x: 5, y: 6, scale: 0.5 }, 1, null, 'pos-br', { x: 5, y: 6, s: 0.5, right: false }],
    [{ anchor: 'manual', x: 5, y: 6, o2: { x: 7, y: 8, scale: 3 } }, 2, board, 'pos-br', { x: 7, y: 8, s: 3, right: false }],
    [{ anchor: 'weird', x: 5, y: 6, o2: { x: 7 } }, 1, board, 'pos-br', { x: 5, y: 6, s: 1, right: false }],
  ];
  for (const [msg, out, b, pos, want] of cases) {
    const got = S.groupPlacement(msg, out, b, pos);
    for (const k of Object.keys(want)) {
      if (typeof want[k] === 'number') assert.ok(Math.abs(got[k] - want[k]) < 1e-9, `${JSON.stringify(msg)} ${k}: ${got[k]}`);
      else assert.equal(got[k], want[k]);
    }
  }
  assert.equal(S.slideStartX(95), 102);
});

test('marquee: set width, copy count and wrapping', () => {
  assert.equal(S.setWidth([100.2, 200.5], 100, 2), 301);
  assert.equal(S.setWidth([0, 0], 90, 2), 320);
  assert.equal(S.setWidth([], 0, 1), Math.ceil(130 * 16 / 9));
  for (const [cw, sw, want] of [[1920, 301, 8], [0, 960, 3], [1920, 1920, 2], [1920, 2500, 2], [1920, 0, 1]]) {
    assert.equal(S.marqueeCopies(cw, sw), want, `${cw} ${sw}`);
  }
  assert.equal(S.marqueeStep(0, 1000, 100), -4, 'a long frame counts 50 ms: 4 px');
  assert.equal(S.marqueeStep(-98, 50, 100), -2);
});

test('intro folder rule: webm > mp4 > png > jpg, only bare numbers and coach words', () => {
  const files = ['18.png', '18.mp4', '18a.png', 'player18.png', '7.JPG', '7.jpeg', '5.png', '5.jpg', 'hc.webm', 'HC.png', '監督.jpg',
    '3.webm', '3.mp4', '12.gif', '9.PNG'].map((name) => ({ name }));
  const picked = I.pickFolderMedia(files);
  const names = Object.fromEntries(Object.entries(picked).map(([k, v]) => [k, [v.file.name, v.still && v.still.name]]));
  assert.deepEqual(names, {
    18: ['18.mp4', '18.png'], 7: ['7.JPG', null], 5: ['5.png', null], HC: ['hc.webm', 'HC.png'], '監督': ['監督.jpg', null],
    3: ['3.webm', null], 9: ['9.PNG', null],
  });
});

test('intro position names and the name-size ladder', () => {
  const pos = [['p', 'PITCHER'], [' 2 ', 'CATCHER'], ['一', 'FIRST BASEMAN'], ['0', 'DESIGNATED HITTER'], ['D', 'DESIGNATED HITTER'],
    ['hc', 'HEAD COACH'], ['監督', 'HEAD COACH'], ['mgr', 'MANAGER'], ['Utility', 'Utility']];
  for (const [p, want] of pos) assert.equal(I.positionFullName(p), want, p);
  const ladder = [['x'.repeat(13), 42], ['x'.repeat(14), 34], ['x'.repeat(17), 28], ['x'.repeat(21), 22], ['x'.repeat(25), 22]];
  for (const [name, want] of ladder) assert.equal(I.nameStartSize(name, 42), want, String(name.length));
  assert.equal(I.fitNameSize('x'.repeat(25), 42, () => false), 16, 'never below 16 px');
  assert.equal(I.fitNameSize('x'.repeat(10), 42, (s) => s <= 36), 36);
  assert.equal(I.fitNameSize('x'.repeat(10), 60, () => false), 20, 'at most 20 steps');
});

test('intro trigger gate and lineup row matching', () => {
  let t = 0;
  const gate = new I.TriggerGate(() => t);
  assert.equal(gate.admit('triggerIntro', 'vis', 3), true);
  t = 399;
  assert.equal(gate.admit('triggerIntro', 'vis', 3), false);
  assert.equal(gate.admit('triggerIntro', 'home', 3), true);
  t = 900;
  assert.equal(gate.admit('triggerIntro', 'home', 3), true);
  for (const [a, b, want] of [['P', 10, true], ['10', 'P', true], ['3', 3, true], ['3', 4, false]]) assert.equal(I.rowMatches(a, b), want);
  assert.deepEqual(I.clubNameLines('Tokyo Big Bears'), ['Tokyo', 'Big Bears']);
});
