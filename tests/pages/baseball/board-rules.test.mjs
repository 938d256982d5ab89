// Receiver decisions that need no DOM.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as r from '../../../frontend-dist/baseball/board-rules.js';

test('name plates: widths, limits and alignment', () => {
  const cases = [
    // visWidth, homeWidth, visLogo, homeLogo -> [vis width, vis align, home width, home align]
    [60, 70, false, false, [100, 'center', 100, 'center']],
    [60, 81, false, false, [100, 'left', 100, 'left']],
    [200, 150, true, false, [276, 'left', 210, 'left']],
    [100, 110, true, false, [186, 'left', 120, 'center']],
    [500, 40, false, false, [380, 'left', 380, 'left']],
  ];
  for (const [vw, hw, vl, hl, want] of cases) {
    const l = r.plateLayout({ visWidth: vw, homeWidth: hw, visLogo: vl, homeLogo: hl });
    assert.deepEqual([l.vis.width, l.vis.align, l.home.width, l.home.align], want, `${vw}/${hw}`);
  }
  // a squeezed name fits the plate's inner width less 10 px
  const l = r.plateLayout({ visWidth: 500, homeWidth: 40, visLogo: true, homeLogo: false });
  assert.equal(l.vis.avail, 380 - 66 - 10);
  assert.equal(r.squeeze(500, l.vis.avail), 304 / 500);
  assert.equal(r.squeeze(100, 200), 1);
});

test('line-score columns and changed cells', () => {
  assert.equal(r.lineScoreColumns({ inning: '10Top', visInnings: [], homeInnings: [] }), 10);
  assert.equal(r.lineScoreColumns({ inning: '3Top', regulationInnings: 7, visInnings: [1, 2, 3, 4, 5, 6, 7, 8], homeInnings: [] }), 8);
  assert.equal(r.lineScoreColumns({ inning: '2Bot' }), 9);
  assert.equal(r.cellText(['1', null], 1, 2), '');
  assert.equal(r.cellText([0, 3], 1, 1), '', 'after the current inning');
  assert.equal(r.cellText([0, 3], 1, 2), '3');
  assert.deepEqual(r.changedInningCells({ visInnings: [1, 0], homeInnings: [0] }, { visInnings: [1, '0', 2], homeInnings: [0, null] }),
    [{ side: 'vis', index: 2 }]);
  assert.deepEqual(r.changedInningCells(null, { visInnings: [1] }), []);
});

test('layout messages by output, and what counts as an override', () => {
  const set = { type: 'layout-set', key: 'scoreboard', x: 5 };
  assert.deepEqual(r.applyLayoutMessage({}, set, 1), { scoreboard: { x: 5, y: 0, scale: 1 } });
  assert.equal(r.applyLayoutMessage({}, set, 2), null, 'no output means output 1');
  assert.equal(r.applyLayoutMessage({}, { ...set, output: 2 }, 1), null);
  assert.deepEqual(r.applyLayoutMessage({ a: {}, b: {} }, { type: 'layout-reset', key: 'a' }, 1), { b: {} });
  assert.deepEqual(r.applyLayoutMessage({ a: {} }, { type: 'layout-reset-all', output: 2 }, 2), {});
  assert.deepEqual(r.applyLayoutMessage({ a: {} }, { type: 'layout-sync', elements: { c: { x: 1, y: 2, scale: 3 } } }, 1), { c: { x: 1, y: 2, scale: 3 } });
  assert.equal(r.applyLayoutMessage({}, { type: 'other' }, 1), null);
  for (const [o, want] of [
    [{ x: 1, y: -2, scale: 0.5 }, 'translate(1px, -2px) scale(0.5)'], [{ x: 1, y: 2, scale: 0 }, null],
    [{ x: '1', y: 2, scale: 1 }, null], [{ x: 1, y: 2 }, null], [null, null], [{ x: NaN, y: 0, scale: 1 }, null],
  ]) assert.equal(r.overrideTransform(o), want, JSON.stringify(o));
});

test('scene de-duplication: 1 s per key, player in the key', () => {
  let now = 0;
  const d = new r.SceneDeduper(() => now);
  const card = (num) => ({ type: 'changeScene', scene: 'oneshot', player: { num, name: 'A' } });
  assert.equal(d.admit(card('1')), true);
  assert.equal(d.admit(card('1')), false);
  assert.equal(d.admit(card('2')), true);
  now = 999;
  assert.equal(d.admit(card('1')), false);
  now = 2000;
  assert.equal(d.admit(card('1')), true);
});

test('colours reach CSS only as hex', () => {
  for (const [c, want] of [['#abc', '#abc'], ['#A1B2C3', '#A1B2C3'], ['red', '#333'], ['#12345', '#333'],
    ['#000; background:url(//x)', '#333'], [null, '#333']]) assert.equal(r.safeColour(c), want);
});
