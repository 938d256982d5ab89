// The 100 text slots without DOM: stored list, per-output fields, editing
// rules and the message each slot sends.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as s from '../../../frontend-dist/table-telop/text-slots.js';

test('restoring the stored list: known ids only, defaults under missing values', () => {
  assert.equal(s.restoreSlots(null).length, 100);
  assert.equal(s.restoreSlots('not json')[0].text, '');
  const stored = JSON.stringify([
    { id: 3, text: 'Hello', x: 'a', y: 12, active: true, config: { size: 80, animIn: 'spin', style: 'neon' }, o2: { x: 5 } },
    { id: 101, text: 'ghost' }, { id: '4', text: 'string id' }, null, { id: 7, o2: [1] },
  ]);
  const slots = s.restoreSlots(stored);
  const three = slots[2];
  assert.deepEqual([three.text, three.x, three.y, three.active], ['Hello', 50, 12, true]);
  assert.equal(three.config.size, 80);
  assert.equal(three.config.style, 'neon');
  assert.equal(three.config.animIn, 'fade', 'an entry animation that is not offered reads as fade');
  assert.equal(s.restoreSlots(JSON.stringify([{ id: 1, config: { animIn: 'typewriter' } }]))[0].config.animIn, 'typewriter');
  assert.equal(three.config.bgOpacity, 70, 'config laid over the defaults');
  assert.deepEqual(three.o2, { x: 5 });
  assert.equal(slots[3].text, '');
  assert.equal(slots[6].o2, undefined, 'an o2 that is no object is dropped');
  assert.ok(!slots.some((x) => x.text === 'ghost'));
  const again = s.restoreSlots(s.storedText(slots));
  assert.deepEqual(again, slots, 'the stored text round-trips');
});

test('position and size per output', () => {
  const cases = [
    // slot fields, output, want
    [{ x: 10, y: 20, config: { size: 40 } }, 1, { x: 10, y: 20, size: 40 }],
    [{ x: 10, y: 20, config: { size: 40 } }, 2, { x: 10, y: 20, size: 40 }],
    [{ x: 10, y: 20, config: { size: 40 }, o2: { x: 70, y: 80, size: 90 } }, 2, { x: 70, y: 80, size: 90 }],
    [{ x: 10, y: 20, config: { size: 40 }, o2: { x: 70, y: '80' } }, 2, { x: 70, y: 20, size: 40 }],
    [{ x: 10, y: 20, config: { size: 40 }, o2: { x: 70, y: 80, size: 90 } }, 1, { x: 10, y: 20, size: 40 }],
    [{ x: 10, y: 20, config: {} }, 1, { x: 10, y: 20, size: 60 }],
  ];
  for (const [slot, out, want] of cases) assert.deepEqual(s.positionFor(slot, out), want, JSON.stringify([slot, out]));

  const slot = s.newSlot(12);
  s.setPosition(slot, 2, 30, 40);
  s.setSize(slot, 2, 100);
  assert.deepEqual([slot.x, slot.y, slot.config.size], [50, 50, 60], 'output 1 untouched');
  assert.deepEqual(slot.o2, { x: 30, y: 40, size: 100 });
  s.setPosition(slot, 1, 1, 2);
  assert.deepEqual([slot.x, slot.y, slot.o2.x], [1, 2, 30]);
  const msg = s.slotMessage(slot);
  assert.deepEqual(msg.data.o2, { x: 30, y: 40, size: 100 }, 'the message carries both outputs');
  assert.deepEqual([msg.data.x, msg.data.y], [1, 2]);
});

test('style fields: numbers that do not parse and empty colours fall back', () => {
  const cases = [
    ['size', 'abc', 1, (x) => x.config.size, 60],
    ['size', '84', 2, (x) => [x.config.size, x.o2.size], [60, 84]],
    ['bgOpacity', '', 1, (x) => x.config.bgOpacity, 70],
    ['bgRadius', 'x', 1, (x) => x.config.bgRadius, 6],
    ['neonColor', '', 1, (x) => x.config.neonColor, '#ff00de'],
    ['bgColor', '', 1, (x) => x.config.bgColor, '#000000'],
    ['animIn', 'spin', 1, (x) => x.config.animIn, 'fade'],
    ['animIn', 'typewriter', 1, (x) => x.config.animIn, 'typewriter'],
    ['animLoop', 'pulse', 1, (x) => x.config.animLoop, 'pulse'],
  ];
  for (const [field, value, out, read, want] of cases) {
    const slot = s.newSlot(1);
    s.applyConfigField(slot, field, value, out);
    assert.deepEqual(read(slot), want, `${field}=${value}`);
  }
  for (const [v, d, want] of [['120', 50, 100], ['-3', 50, 0], ['33.3', 50, 33.3], ['', 85, 85], ['x', 50, 50]]) {
    assert.equal(s.positionField(v, d), want, v);
  }
});

test('each slot sends its own relay key and the whole slot', () => {
  const slot = s.newSlot(42);
  slot.text = '<b>x</b>';
  const msg = s.slotMessage(slot);
  assert.equal(msg.type, 'text-overlay');
  assert.equal(msg.side, 'slot-42');
  assert.deepEqual(Object.keys(msg.data), ['id', 'text', 'x', 'y', 'active', 'config']);
  assert.equal(msg.data.text, '<b>x</b>');
  msg.data.config.size = 1;
  assert.equal(slot.config.size, 60, 'a copy');
  assert.notEqual(s.slotMessage(s.newSlot(1)).side, s.slotMessage(s.newSlot(2)).side);
});

test('list pages and multi-selection', () => {
  assert.deepEqual([1, 5, 6, 12, 100].map(s.pageOfSlot), [0, 0, 1, 2, 19]);
  let r = s.toggleMember(new Set([3]), 3, 5);
  assert.deepEqual([[...r.selection], r.selected], [[3, 5], 3]);
  r = s.toggleMember(r.selection, r.selected, 3);
  assert.deepEqual([[...r.selection], r.selected], [[5], 5], 'removing the selected one selects the first remaining');
  r = s.toggleMember(r.selection, r.selected, 5);
  assert.deepEqual([[...r.selection], r.selected], [[5], 5], 'the last member stays');
});

test('dragging: one decimal, limited to the frame, Shift keeps the larger movement', () => {
  const starts = [{ id: 1, x: 90, y: 50 }, { id: 2, x: 50.04, y: 10 }];
  assert.deepEqual(s.dragPositions(starts, 20, 1.25), [{ id: 1, x: 100, y: 51.3 }, { id: 2, x: 70, y: 11.3 }]);
  assert.deepEqual(s.dragPositions(starts, 3, -40, true), [{ id: 1, x: 90, y: 10 }, { id: 2, x: 50, y: 0 }]);
});
