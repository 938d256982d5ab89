// Rules of the baseball controller's rosters and lineups (no DOM).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as L from '../../../frontend-dist/baseball/roster-rules.js';

test('sheet ID from a pasted address; the edit address carries it percent-encoded', () => {
  const cases = [
    ['https://docs.google.com/spreadsheets/d/1AbC-_9x/edit#gid=0', '1AbC-_9x'],
    ['  1AbC-_9x  ', '1AbC-_9x'],
    ['https://docs.google.com/spreadsheets/d/ab%2Fcd/edit', 'ab'],
    ['', ''],
  ];
  for (const [field, id] of cases) assert.equal(L.sheetIdOf(field), id, field);
  assert.equal(L.sheetEditUrl('a b/../c?x'), 'https://docs.google.com/spreadsheets/d/a%20b%2F..%2Fc%3Fx/edit');
});

test('full-width digits and position normalisation', () => {
  assert.equal(L.asciiDigits('０７'), '07');
  assert.equal(L.asciiDigits('No.１２a'), 'No.12a');
  const cases = [['1', 'P'], ['６', 'SS'], [' 06 ', 'SS'], ['0', 'DH'], ['10', 'DH'], ['010', 'DH'], ['ｓｓ', 'SS'], ['lf', 'LF'],
    ['11', '11'], ['dh', 'DH'], ['', ''], ['投', '投']];
  for (const [typed, want] of cases) assert.equal(L.normalisePosition(typed), want, typed);
});

test('duplicates in rows 1..10: positions (DH excepted) and numbers', () => {
  const rows = [
    { row: 1, pos: 'SS', num: '6' }, { row: 2, pos: 'SS', num: '7' }, { row: 3, pos: 'DH', num: '8' }, { row: 4, pos: 'DH', num: '6' },
    { row: 5, pos: '6', num: '' }, { row: 6, pos: '', num: '' }, { row: 7, pos: '10', num: '' },
  ];
  const d = L.duplicates(rows);
  assert.deepEqual([...d.pos].sort(), [1, 2]);
  assert.deepEqual([...d.num].sort(), [1, 4]);
});

test('head-coach rule and player lookup by number and loose team id', () => {
  const players = [
    { teamId: '1', num: '7', name: 'Seven' }, { teamId: ' 2 ', num: '07', name: 'Oh Seven' },
    { teamId: '2', num: 'head  coach', name: 'Coach B' }, { teamId: '1', num: 'mgr', name: 'Coach A' }, { teamId: '1', num: 'MGR', name: 'Second' },
  ];
  for (const [num, want] of [['HC', true], ['mg', true], ['Manager', true], ['HEAD COACH', true], ['HEADCOACH', true], ['監督', true], ['7', false], ['HCX', false]]) {
    assert.equal(L.isCoachNumber(num), want, num);
  }
  assert.equal(L.headCoachOf(players, '1').name, 'Coach A');
  assert.equal(L.headCoachOf(players, 2).name, 'Coach B');
  assert.equal(L.findPlayer(players, 2, '０７').name, 'Oh Seven');
  assert.equal(L.findPlayer(players, '2', '7'), null);
  assert.equal(L.findPlayer(players, '', '7'), null);
});

test('roster from the sheet model; missing sheets give empty lists; team choice kept or first/second', () => {
  const cell = (v) => ({ kind: 'Text', value: v });
  const result = { sheets: [
    { sheet_name: 'TEAMS', raw_rows: [[cell('id')], [cell(' '), cell('No Id'), cell('NID')], [cell('1'), cell('Tigers'), cell('TIG')], [{ kind: 'Empty', value: null }, cell('Blank')],
      [cell('2'), cell('Bears'), cell('BRS'), cell('logo.png')]] },
    { sheet_name: 'PLAYERS', raw_rows: [[cell('team')], [cell('1'), { kind: 'Number', value: 7 }, cell('Line\nBreak'), { kind: 'Empty', value: null }]] },
  ] };
  const r = L.rosterFromResult(result);
  // a TEAMS row without an id is no team: it owns no player and is never a side's choice
  assert.deepEqual(r.teams.map((t) => t.name), ['Tigers', 'Bears']);
  assert.deepEqual(r.teams[0], { id: '1', name: 'Tigers', short: 'TIG', logo: '' });
  assert.deepEqual(r.players[0], { teamId: '1', num: '7', name: 'Line\nBreak', age: '', profile: '', profile2: '' });
  assert.deepEqual(L.rosterFromResult({ sheets: [] }), { teams: [], players: [] });
  const teams = r.teams;
  assert.deepEqual(L.chooseTeams(teams, {}), { vis: { id: '1', kept: false }, home: { id: '2', kept: false } });
  assert.deepEqual(L.chooseTeams(teams, { vis: '2', home: '9' }), { vis: { id: '2', kept: true }, home: { id: '2', kept: false } });
  assert.deepEqual(L.chooseTeams([teams[0]], {}), { vis: { id: '1', kept: false }, home: { id: '', kept: false } });
  // rows without an id (a roster saved before they were left out) are passed over, and no choice is no choice
  const noId = { id: '', name: 'No Id', short: 'NID', logo: '' };
  for (const prev of [{ vis: '', home: '' }, {}]) {
    assert.deepEqual(L.chooseTeams([noId, ...teams], prev), { vis: { id: '1', kept: false }, home: { id: '2', kept: false } });
  }
  assert.deepEqual(L.teamsWithId([noId, { ...noId, id: '  ' }, teams[1], null]), [teams[1]]);
});

test('lineup from the grid rows, Enter moves and preview order', () => {
  const rows = [
    { row: 11, num: '30', name: 'Bench', pos: 'X', sub: 'H' }, { row: 2, pos: 'CF', num: '8', name: 'B', sub: 'R' },
    { row: 1, pos: 'SS', num: '6', name: '  ' }, { row: 10, pos: 'P', num: '18', name: 'Ace', sub: 'Q' },
  ];
  const l = L.buildLineup(rows, { num: '', name: 'Boss', age: '60' });
  assert.deepEqual(l.map((e) => [e.order, e.pos, e.sub]), [[2, 'CF', 'R'], [10, 'P', ''], [11, '', ''], ['hc', 'Head Coach', '']]);
  assert.equal(l.at(-1).num, 'HC');
  assert.deepEqual(L.enterTarget('vis', 10, 'pos'), { side: 'vis', row: 1, field: 'num' });
  assert.deepEqual(L.enterTarget('vis', 3, 'pos'), { side: 'vis', row: 4, field: 'pos' });
  assert.deepEqual(L.enterTarget('vis', 30, 'num'), { side: 'home', row: 1, field: 'pos' });
  assert.equal(L.enterTarget('home', 30, 'num'), null);
  assert.deepEqual([L.previewOrder(3), L.previewOrder(10), L.previewOrder(12), L.previewOrder('hc')], ['#3', '#P', 'B12', 'HC']);
});
