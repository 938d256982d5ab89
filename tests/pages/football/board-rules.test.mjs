// The football receiver's rules and the roster conversion, without a page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as b from '../../../frontend-dist/football/board-rules.js';
import { rosterFromSheets, sheetIdOf } from '../../../frontend-dist/football/roster.js';
import { Deduper } from '../../../frontend-dist/shared/channels.js';

test('score-bug name: short name, else name, else the side', () => {
  const cases = [
    [{ shortName: 'RIV', name: 'Riverside' }, 'home', 'RIV'],
    [{ shortName: '', name: 'Lakers' }, 'away', 'Lakers'],
    [{ shortName: '', name: '' }, 'away', 'AWAY'],
    [{}, 'home', 'HOME'],
    [null, 'away', 'AWAY'],
  ];
  for (const [t, side, want] of cases) assert.equal(b.bugName(t, side), want, JSON.stringify([t, side]));
});

test('de-duplication key: heavy members replaced, prefixes cut', () => {
  const img = `data:image/png;base64,${'A'.repeat(5000)}`;
  const key = b.dedupKey('update_formation', { side: 'home', imageMap: { 7: img }, persistentImages: { home: { 1: img } }, x: 1 });
  assert.equal(key, 'update_formation|{"side":"home","imageMap":"[HEAVY_IMG]","persistentImages":"[HEAVY_IMG]","x":1}');
  // the same members with other images give the same key
  assert.equal(b.dedupKey('update_formation', { side: 'home', imageMap: { 9: 'data:b' }, persistentImages: {}, x: 1 }), key);
  const long = { text: 'x'.repeat(500) };
  assert.equal(b.dedupKey('t', long).length, 't|'.length + 200 + 9);
  assert.equal(b.dedupKey('update_add_time', 'y'.repeat(300)).length, 'update_add_time|'.length + 120 + 9);
  // two matchup messages that differ only past the prefix are not repeats
  const matchup = (away) => ({ tournament: 'T'.repeat(190), home: { score: '1' }, away: { score: away } });
  assert.notEqual(b.dedupKey('update_matchup', matchup('1')), b.dedupKey('update_matchup', matchup('2')));
  assert.equal(b.dedupKey('reset_all', undefined), 'reset_all|');
  assert.notEqual(b.dedupKey('update_add_time', ''), b.dedupKey('update_add_time', '3'));
});

test('the deduper drops a repeat within 300 ms and keeps different payloads', () => {
  let now = 0;
  const d = new Deduper({ windowMs: b.DEDUP_WINDOW_MS, key: (_c, x) => b.dedupKey(x.type, x.payload), maxKeys: b.DEDUP_MAX_KEYS, now: () => now });
  d.admit = (x) => d.accept('zemlox_global_control', x);
  const msg = { type: 'toggle_overlay', payload: { show: true, mode: 'matchup', tournament: 'Cup' } };
  assert.equal(d.admit(msg), true);
  now = 100;
  assert.equal(d.admit({ ...msg }), false);
  assert.equal(d.admit({ type: 'toggle_overlay', payload: { show: true, mode: 'matchup', tournament: 'League' } }), true);
  now = 400;
  assert.equal(d.admit({ ...msg }), true);
});

test('payload of a message: missing, not falsy', () => {
  assert.equal(b.payloadOf({ type: 'update_add_time', payload: '' }), '');
  const whole = { type: 'set', side: 'home' };
  assert.equal(b.payloadOf(whole), whole);
  assert.equal(b.addTimeText(''), null);
  assert.equal(b.addTimeText('3'), '+3');
  assert.equal(b.addTimeText({}), null);
});

test('clock texts', () => {
  assert.deepEqual(b.timerDisplay({ text: 'Half-Time' }), { mode: 'text', text: 'Half-Time' });
  assert.deepEqual(b.timerDisplay({ seconds: 2700 }), { mode: 'clock', text: '45:00' });
  assert.deepEqual(b.timerDisplay({}), { mode: 'clock', text: '00:00' });
});

test('squeeze of the disc score', () => {
  for (const [h, a, want] of [[9, 9, 1], [10, 9, 1], [10, 10, 0.8], [100, 10, 0.68], ['100', '100', 0.68]]) {
    assert.equal(b.discScoreScale(h, a), want, `${h}-${a}`);
  }
});

test('goal lists grouped by scorer and the card shift', () => {
  const goals = [
    { time: "3'", name: 'Kai' }, { time: "10'", name: '' }, { time: "44'", name: 'Kai' }, { time: "50'", name: 'OWN GOAL' },
  ];
  assert.deepEqual(b.goalItems(goals), [{ name: 'Kai', times: ["3'", "44'"] }, { name: '', times: ["10'"] }, { name: 'OWN GOAL', times: ["50'"] }]);
  const cases = [[false, 3, 3, null], [true, 0, 0, null], [true, 1, 0, '12.5%'], [true, 4, 4, '12.5%'], [true, 5, 0, '17.5%'], [true, 0, 5, '17.5%']];
  for (const [show, h, a, want] of cases) assert.equal(b.cardBottom(show, h, a), want, `${show} ${h} ${a}`);
});

test('stripes by theme, statistics rows and the shoot-out rows', () => {
  const cases = [
    [{ color: '#123456', subColor: '#ffffff' }, 'default', '#ffffff'],
    [{ color: '#123456', subColor: 'transparent' }, 'default', null],
    [{ color: '#123456', subColor: 'transparent' }, 'broadcaster', '#123456'],
    [{ color: '#123456' }, 'glass', null],
  ];
  for (const [t, theme, want] of cases) assert.equal(b.stripeOf(t, theme), want, `${t.subColor} ${theme}`);

  const rows = b.statRows({ possession: { h: '55', a: '45' }, attempts: { h: '', a: '' }, ck: { h: '3', a: '' } });
  assert.deepEqual(rows, [{ label: 'Possession', h: '55', a: '45' }, { label: 'Corner Kicks', h: '3', a: '' }]);
  assert.deepEqual(b.statRows({}), []);

  const pk = b.pkRows({ home: { name: 'Home Town', shortName: '' }, away: { name: 'Away', shortName: 'AWY', logo: 'data:x' },
    pk: { slots: 6, homeFirst: false, homeRes: [1, 2, 0, 0, 0, 0], awayRes: [1, 1, 7], homeScore: 1, awayScore: 2 } });
  assert.deepEqual(pk.map((r) => [r.side, r.name, r.kicks.join(''), r.score]), [['away', 'AWY', '110000', 2], ['home', 'Home Town', '120000', 1]]);
});

test('card and substitution texts', () => {
  assert.deepEqual(b.cardTexts({ type: 'red', number: '9', player: 'Kai' }), { colour: '#cc0000', label: 'RED CARD', player: '9 Kai' });
  assert.deepEqual(b.cardTexts({ type: 'yellow', number: '', player: 'Kai' }).player, 'Kai');
  assert.deepEqual(b.subRows([{ out: { num: '9', name: '' }, in: { num: '', name: '' } }, { out: {}, in: { name: '<b>x</b>' } }]),
    [{ dir: 'out', num: '9', name: '' }, { dir: 'in', num: '', name: '<b>x</b>' }]);
});

test('placement overrides and the layout messages of each output', () => {
  const cases = [[{ x: 10, y: -5, scale: 2 }, 'translate(10px, -5px) scale(2)'], [{ x: 0, y: 0, scale: 1 }, ''], [{ x: 'a', y: 3, scale: -1 }, 'translate(0px, 3px) scale(1)'], [null, '']];
  for (const [o, want] of cases) assert.equal(b.overrideTransform(o), want);
  let map = {};
  map = b.applyLayoutMessage(map, { type: 'layout-set', key: 'score-bug', x: 5 }, 1);
  assert.deepEqual(map, { 'score-bug': { x: 5, y: 0, scale: 1 } });
  assert.equal(b.applyLayoutMessage(map, { type: 'layout-set', key: 'matchup', x: 1, output: 2 }, 1), null, 'output 2 leaves output 1 alone');
  assert.deepEqual(b.applyLayoutMessage(map, { type: 'layout-reset-all' }, 1), {});
});

test('external sponsor placement', () => {
  assert.deepEqual(b.sponsorPlacement({ mode: 'banner', images: [] }, 1).src, null);
  const p = b.sponsorPlacement({ mode: 'carousel', src: '/a/B.MP4', x: 10, o2: { x: 90, scale: 2 }, effect: 'slide' }, 2);
  assert.deepEqual([p.x, p.y, p.scale, p.video, p.effect], [90, 50, 2, true, 'slide']);
  assert.deepEqual(b.sponsorPlacement({ action: 'hide' }, 1), { hide: true });
});

const cell = (v) => (v === '' ? { kind: 'Empty', value: null } : { kind: typeof v === 'number' ? 'Number' : 'Text', value: v });
const sheet = (name, rows) => ({ sheet_name: name, raw_rows: rows.map((r) => r.map(cell)) });

test('roster from the sheet model: header skipped, workbook rows without id dropped, Google rows kept', () => {
  const result = {
    file_path: '/x.xlsx',
    sheets: [
      sheet('TEAMS', [['id', 'name', 'short', 'logo'], [1, 'Reds', 'RED', ''], ['', 'Nobody', '', ''], ['2', 'Blues']]),
      sheet('PLAYERS', [['team', 'num', 'name', 'age', 'p1', 'p2'], [1, 10, 'Kai', 20, 'A', 'B'], ['', 3, 'Lost'], [1, 'HC', 'Boss']]),
    ],
  };
  const local = rosterFromSheets(result);
  assert.deepEqual(local.teams, [{ id: '1', name: 'Reds', short: 'RED', logo: '' }, { id: '2', name: 'Blues', short: '', logo: '' }]);
  assert.deepEqual(local.players.map((p) => [p.teamId, p.num, p.name, p.age]), [['1', '10', 'Kai', '20'], ['1', 'HC', 'Boss', '']]);
  const google = rosterFromSheets(result, { source: 'google' });
  assert.deepEqual([google.teams.length, google.players.length], [3, 3]);
  assert.throws(() => rosterFromSheets({ sheets: [sheet('TEAMS', [])] }));
  assert.equal(sheetIdOf('https://docs.google.com/spreadsheets/d/1AbC-d_9/edit#gid=0'), '1AbC-d_9');
  assert.equal(sheetIdOf(' 1AbC '), '1AbC');
});
