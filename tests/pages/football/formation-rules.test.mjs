// The formation utility's rules without a page: presets, assignment by
// drop, the swap-or-move release at the 30 px edge, the formation packet,
// folder grouping and the head coaches in local storage.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as F from '../../../frontend-dist/football/formation-rules.js';
import { FORMATION_IDS } from '../../../frontend-dist/football/match.js';

test('presets: the controller\'s nine formations, eleven positions, the goalkeeper at the top', () => {
  assert.deepEqual(Object.keys(F.PRESETS).sort(), [...FORMATION_IDS].sort());
  for (const [id, preset] of Object.entries(F.PRESETS)) {
    assert.equal(preset.length, 11, id);
    assert.deepEqual([preset[0].top, preset[0].left, preset[0].role], [2, 50, 'GK'], id);
  }
  assert.deepEqual(F.PRESETS['4-2-3-1'][10], { top: 86, left: 50, role: 'CF' });
  assert.equal(F.formationLabel('4-4-2'), '4-4-2 (Flat)');
  assert.equal(F.formationLabel('3-5-2'), '3-5-2');
  assert.equal(F.markerDesign('style-10'), 'style-10');
  assert.equal(F.markerDesign('style-11'), 'style-1');
  assert.equal(F.markerDesign(undefined), 'style-1');
});

const assigned = (side) => Object.fromEntries(side.roster.filter((e) => e.assignedTo != null).map((e) => [e.id, e.assignedTo]));

test('drop on a marker: the occupant leaves, the dropped player leaves its old position', () => {
  const s = F.newSide();
  assert.equal(F.occupantOf(s, 7).id, 7);
  assert.equal(F.occupantOf(s, 12), null);
  F.assignToMarker(s, 14, 7); // a substitute onto position 7
  assert.equal(F.occupantOf(s, 7).id, 14);
  assert.equal(s.roster[6].assignedTo, null, 'the previous occupant is on no marker');
  F.assignToMarker(s, 14, 3); // the substitute moves on: 7 is empty
  assert.equal(F.occupantOf(s, 7), null);
  assert.equal(F.occupantOf(s, 3).id, 14);
  assert.equal(F.assignToMarker(s, 99, 3), false);
  // a rebuild puts unassigned starters back on their own free positions only
  F.rebuildMarkers(s, '3-5-2');
  assert.deepEqual(assigned(s), { 1: 1, 2: 2, 4: 4, 5: 5, 6: 6, 7: 7, 8: 8, 9: 9, 10: 10, 11: 11, 14: 3 });
  assert.equal(s.markers[4].role, 'WB');
  assert.equal(F.squadLabel(s, s.roster[4]), 'WB');
  assert.equal(F.squadLabel(s, s.roster[2]), 'P3');
  assert.equal(F.squadLabel(s, s.roster[13]), 'SUB3');
  assert.equal(F.squadPlaceholder(3), 'Starter 3');
  assert.equal(F.squadPlaceholder(12), 'Sub 1');
});

test('releasing a moved marker: swap within 30 px of another centre, else move', () => {
  const centres = [{ posId: 2, x: 100, y: 100 }, { posId: 3, x: 160, y: 100 }, { posId: 9, x: 300, y: 300 }];
  for (const [pointer, want] of [
    [{ x: 129, y: 100 }, 2], // 29 px from 2, 31 from 3
    [{ x: 131, y: 100 }, 3], // the nearer one
    [{ x: 100, y: 131 }, null], // 31 px: a move
    [{ x: 100, y: 129.9 }, 2],
    [{ x: 121, y: 121 }, 2], // 29.7 px on the diagonal
    [{ x: 122, y: 122 }, null], // 31.1 px
  ]) assert.equal(F.swapTarget(pointer, centres), want, JSON.stringify(pointer));

  const s = F.newSide();
  const box = { left: 0, top: 0, width: 500, height: 400 };
  const start = { top: s.markers[4].top, left: s.markers[4].left };
  const swap = F.releaseMarker(s, 5, { pointer: { x: 129, y: 100 }, centres, start, point: F.pointFromPointer(129, 100, box) });
  assert.deepEqual(swap, { kind: 'swap', with: 2 });
  assert.deepEqual({ top: s.markers[4].top, left: s.markers[4].left }, start, 'the marker returns to its start');
  assert.deepEqual([F.occupantOf(s, 5).id, F.occupantOf(s, 2).id], [2, 5]);
  const move = F.releaseMarker(s, 5, { pointer: { x: 600, y: -20 }, centres, start, point: F.pointFromPointer(600, -20, box) });
  assert.equal(move.kind, 'move');
  assert.deepEqual({ top: s.markers[4].top, left: s.markers[4].left }, { top: 0, left: 100 }, 'clamped to the drawing');
  // a marker never swaps with itself
  assert.equal(F.releaseMarker(s, 2, { pointer: { x: 100, y: 100 }, centres, start, point: { top: 10, left: 10 } }).kind, 'move');
});

const squad = (side, rows) => rows.forEach(([id, number, name, img]) => Object.assign(side.roster[id - 1], { number, name, img: img ?? '' }));

test('formation packet: sorted by left, photos and image map once after a change, then cleared', () => {
  const s = F.newSide('4-3-3');
  squad(s, [[1, '1', 'Keeper', 'data:image/webp;base64,K'], [9, ' 11 ', 'Winger', 'data:image/webp;base64,W'], [12, '20', 'Bench', 'data:image/webp;base64,B'], [13, '', 'No Number', 'data:image/webp;base64,N']]);
  F.assignToMarker(s, 12, 10); // the substitute at centre forward
  s.manager = { name: 'Stored', img: 'data:image/webp;base64,STORED' };
  const state = { imagesChanged: true };
  const p = F.formationPacket('away', s, { managerName: 'Typed Name', managerPreview: '' }, state);
  assert.equal(p.formationName, '4-3-3');
  assert.equal(p.side, 'away');
  const lefts = p.positions.map((x) => parseFloat(x.left));
  assert.deepEqual(lefts, [...lefts].sort((a, b) => a - b));
  assert.equal(p.positions.length, 11);
  assert.deepEqual(p.positions.find((x) => x.posId === 1), { posId: 1, top: '2%', left: '50%', role: 'GK', player: { name: 'Keeper', number: '1', img: 'data:image/webp;base64,K', squadId: 1 } });
  // the squad entry names the controller's row behind the player (12: S1)
  assert.deepEqual(p.positions.find((x) => x.posId === 10).player, { name: 'Bench', number: '20', img: 'data:image/webp;base64,B', squadId: 12 });
  assert.deepEqual(p.imageMap, { 1: 'data:image/webp;base64,K', 11: 'data:image/webp;base64,W', 20: 'data:image/webp;base64,B' });
  assert.deepEqual(p.manager, { name: 'Typed Name', img: 'data:image/webp;base64,STORED', pos: {} });
  assert.equal(state.imagesChanged, false);

  const q = F.formationPacket('away', s, { managerName: 'Typed Name', managerPreview: 'data:image/webp;base64,PREVIEW' }, state);
  assert.deepEqual(q.imageMap, {});
  assert.equal(q.positions.every((x) => !x.player || x.player.img === ''), true);
  assert.equal(q.manager.img, null);

  state.imagesChanged = true;
  assert.equal(F.formationPacket('away', s, { managerName: '', managerPreview: 'data:image/webp;base64,PREVIEW' }, state).manager.img, 'data:image/webp;base64,PREVIEW');

  // a moved marker's point travels as its percentage; a removed player as null
  s.markers[0].left = 12.345;
  s.roster[0].assignedTo = null;
  const r = F.formationPacket('away', s, { managerName: '', managerPreview: '' }, state);
  assert.deepEqual(r.positions[0], { posId: 1, top: '2%', left: '12.35%', role: 'GK', player: null });

  // the intro packet: every photo, no map, preset order, the preview only
  const i = F.introPacket('away', s, { managerName: 'N', managerPreview: '' });
  assert.equal('imageMap' in i, false);
  assert.deepEqual(i.positions.map((x) => x.posId), [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]);
  assert.equal(i.positions[8].player.img, 'data:image/webp;base64,W');
  assert.equal(i.manager.img, null);
});

test('folder grouping: stills before clips, HC in any case, other files ignored', () => {
  const files = ['7.png', '7.jpg', '7.mp4', '9.webm', '9.JPEG', '10.mp4', 'hc.Jpg', 'notes.txt', '11', '.png', 'a.b.png', '3.webm', '3.webp']
    .map((name) => ({ name }));
  const g = F.groupFolder(files);
  assert.equal(g.hc.name, 'hc.Jpg');
  assert.deepEqual(Object.fromEntries([...g.byNumber].map(([k, v]) => [k, v.name])), { 7: '7.png', 9: '9.JPEG', 'a.b': 'a.b.png' });
  assert.deepEqual(g.clipsOnly, ['10', '3'], 'a clip beside an ignored extension sets nothing');
  const s = F.newSide();
  squad(s, [[1, ' 7 ', 'Seven'], [2, '10', 'Ten'], [3, '', 'None']]);
  assert.deepEqual(F.matchFolder(s, g.byNumber).map((h) => [h.entry.id, h.file.name]), [[1, '7.png']]);
});

test('photo addresses, sizes and the loading figure', () => {
  assert.equal(F.mediaAddress('/home/op/Photos/7 a.png'), '/media?path=%2Fhome%2Fop%2FPhotos%2F7%20a.png');
  assert.equal(F.mediaAddress(''), null);
  assert.equal(F.mediaAddress('C:\\x.png'), null);
  assert.deepEqual(F.fitInto(1800, 900), { width: 900, height: 450 });
  assert.deepEqual(F.fitInto(300, 200), { width: 300, height: 200 });
  assert.deepEqual(F.fitInto(1000, 3000), { width: 300, height: 900 });
  assert.deepEqual([F.loadingPercent(0, 0), F.loadingPercent(1, 3), F.loadingPercent(2, 3), F.loadingPercent(5, 3)], [100, 33, 67, 100]);
});

test('head coaches in local storage', () => {
  const sides = { home: F.newSide(), away: F.newSide() };
  sides.home.manager = { name: 'Home Coach', img: 'data:x' };
  const text = F.writeHeadCoaches(sides);
  assert.deepEqual(JSON.parse(text), { home: { manager: { name: 'Home Coach', img: 'data:x' } }, away: { manager: null } });
  assert.deepEqual(F.readHeadCoaches(text), { home: { name: 'Home Coach', img: 'data:x' }, away: null });
  for (const bad of [null, '', '{', '"x"', '{"home":3}']) assert.deepEqual(F.readHeadCoaches(bad), { home: null, away: null });
});

test('the controller squad fills the cards; photos only when carried', () => {
  const s = F.newSide();
  s.roster[0].img = 'data:old';
  const players = Array.from({ length: 23 }, (_, i) => ({ number: i + 1, name: `P${i + 1}`, img: i === 1 ? 'data:two' : '' }));
  assert.equal(F.applyRoster(s, { players, manager: { name: 'Boss', img: '' } }), true);
  assert.deepEqual([s.roster[0].number, s.roster[0].name, s.roster[0].img, s.roster[1].img, s.roster[20].name], ['1', 'P1', 'data:old', 'data:two', 'P21']);
  assert.deepEqual(s.manager, { name: 'Boss', img: '' });
  assert.equal(F.applyRoster(s, { players: [{ number: '1', name: 'P1', img: '' }] }), false);
});
