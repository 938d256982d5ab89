// Game rules and message builders of the baseball controller.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as g from '../../../frontend-dist/baseball/game.js';
import * as t from '../../../frontend-dist/baseball/texts.js';

test('runs of line-score entries', () => {
  const cases = [
    [null, 0], [undefined, 0], ['', 0], [0, 0], [3, 3], ['3', 3], ['X', 0], ['x', 0], ['2x', 2], ['x2', 2],
    ['1 0', 10], ['abc', 0], ['-', 0], ['12', 12], ['２', 0], [' 4 ', 4],
  ];
  for (const [entry, runs] of cases) assert.equal(g.entryRuns(entry), runs, `entry ${JSON.stringify(entry)}`);
  assert.equal(g.totalRuns([1, null, '2x', 'X', '', 3]), 6);
  assert.equal(g.totalRuns(undefined), 0);
});

test('editing a cell stores the text, fills earlier innings with null and recomputes only that side', () => {
  const s = g.defaultState();
  s.homeInnings = [1];
  s.homeScore = 1;
  g.setInningEntry(s, 'vis', 3, '2x');
  assert.deepEqual(s.visInnings, [null, null, '2x']);
  assert.equal(s.visScore, 2);
  assert.equal(s.homeScore, 1);
  g.setInningEntry(s, 'vis', 3, 'X');
  assert.equal(s.visScore, 0);
});

test('adding runs: confirmation only for the side not batting, never below 0', () => {
  const s = g.defaultState(); // top of the first
  assert.equal(g.runConfirmQuestion(s, 'vis', 1), null);
  assert.equal(g.runConfirmQuestion(s, 'home', 1), 'Add score to HOME while in Top inning?');
  assert.equal(g.runConfirmQuestion(s, 'home', -1), null);
  s.top = false;
  assert.equal(g.runConfirmQuestion(s, 'vis', 1), 'Add score to VISITOR while in Bottom inning?');
  assert.equal(g.runConfirmQuestion(s, 'vis', -1), null);
  assert.equal(g.runConfirmQuestion(s, 'home', 1), null);

  const r = g.defaultState();
  r.inning = 3;
  g.applyRun(r, 'vis', 1);
  g.applyRun(r, 'vis', 1);
  assert.deepEqual(r.visInnings, [null, null, 2]);
  assert.deepEqual(r.homeInnings, [null, null, null]);
  assert.equal(r.visScore, 2);
  g.applyRun(r, 'home', -1);
  assert.deepEqual(r.homeInnings, [null, null, 0]);
  // A typed text entry is read as an integer before the step
  r.visInnings[2] = '5x';
  g.applyRun(r, 'vis', 1);
  assert.equal(r.visInnings[2], 6);
  r.visInnings[2] = 'X';
  g.applyRun(r, 'vis', -1);
  assert.equal(r.visInnings[2], 0);
  assert.equal(r.visScore, 0);
});

test('count rules with pitch counting', () => {
  // [half, operations, expected {ball, strike, out, pitchHome, pitchVis}]
  const cases = [
    ['top', [['ball', 1], ['ball', 1], ['ball', 1], ['ball', 1]], { ball: 3, strike: 0, out: 0, pitchHome: 4, pitchVis: 0 }],
    ['top', [['strike', 1], ['strike', 1], ['strike', 1]], { ball: 0, strike: 2, out: 0, pitchHome: 3, pitchVis: 0 }],
    ['bottom', [['strike', 1], ['ball', 1]], { ball: 1, strike: 1, out: 0, pitchHome: 0, pitchVis: 2 }],
    ['top', [['out', 1], ['out', 1], ['out', 1]], { ball: 0, strike: 0, out: 2, pitchHome: 0, pitchVis: 0 }],
    ['top', [['ball', 1], ['ball', -1], ['ball', -1], ['strike', -1]], { ball: 0, strike: 0, out: 0, pitchHome: 1, pitchVis: 0 }],
    ['top', [['out', -1]], { ball: 0, strike: 0, out: 0, pitchHome: 0, pitchVis: 0 }],
  ];
  for (const [half, ops, want] of cases) {
    const s = g.defaultState();
    s.top = half === 'top';
    for (const [which, d] of ops) g.changeCount(s, which, d);
    const got = { ball: s.ball, strike: s.strike, out: s.out, pitchHome: s.pitchHome, pitchVis: s.pitchVis };
    assert.deepEqual(got, want, `${half} ${JSON.stringify(ops)}`);
    // no automatic change of half
    assert.equal(s.top, half === 'top');
    assert.equal(s.inning, 1);
  }
  const s = g.defaultState();
  Object.assign(s, { ball: 3, strike: 2, out: 2, base1: true, base3: true });
  g.resetCount(s);
  assert.deepEqual([s.ball, s.strike, s.out, s.base1], [0, 0, 2, true]);
  g.resetCountAndRunners(s);
  assert.deepEqual([s.ball, s.strike, s.out, s.base1, s.base3], [0, 0, 0, false, false]);
});

test('inning forward and back', () => {
  const s = g.defaultState();
  assert.equal(g.inningBack(s), false, 'top of the first stays');
  assert.deepEqual([s.inning, s.top], [1, true]);

  Object.assign(s, { ball: 2, strike: 1, out: 2, base2: true });
  g.inningForward(s);
  assert.deepEqual([s.inning, s.top], [1, false]);
  assert.deepEqual(s.visInnings, [0], 'empty visitor cell becomes 0');
  assert.deepEqual([s.ball, s.strike, s.out, s.base2], [0, 0, 0, false]);

  s.homeInnings = [3];
  g.inningForward(s);
  assert.deepEqual([s.inning, s.top], [2, true]);
  assert.deepEqual(s.homeInnings, [3], 'a filled home cell is kept');

  g.setInningEntry(s, 'vis', 2, '4');
  g.inningForward(s);
  assert.deepEqual(s.visInnings, [0, '4']);

  // back: bottom -> top of the same inning; top -> bottom of the previous; zeros and count stay
  Object.assign(s, { ball: 1, out: 1, base1: true });
  assert.equal(g.inningBack(s), true);
  assert.deepEqual([s.inning, s.top], [2, true]);
  assert.equal(g.inningBack(s), true);
  assert.deepEqual([s.inning, s.top], [1, false]);
  assert.deepEqual([s.ball, s.out, s.base1], [1, 1, true]);
  assert.deepEqual(s.visInnings, [0, '4']);
  assert.equal(g.inningLabel(s), '1Bot');
});

test('pitch clock with and without runners', () => {
  const cases = [
    // [runners, empty field, runner field, expected reset value]
    [[], '', '', 15],
    [[2], '', '', 18],
    [[], '20', '25', 20],
    [[1, 3], '20', '25', 25],
    [[], '0', '0', 15],
    [[3], 'abc', '0', 18],
  ];
  for (const [bases, empty, runner, want] of cases) {
    const s = g.defaultState();
    for (const b of bases) g.toggleBase(s, b);
    assert.equal(g.clockResetValue(s, empty, runner), want, `${bases} ${empty}/${runner}`);
  }

  // A hand-driven interval timer (the pitch clock takes its timers injected).
  const fake = {
    now: 0, next: 1, timers: new Map(),
    setInterval(fn, ms) { const id = this.next++; this.timers.set(id, { fn, ms, at: this.now + ms }); return id; },
    clearInterval(id) { this.timers.delete(id); },
    tick(ms) {
      const end = this.now + ms;
      for (;;) {
        const due = [...this.timers.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
        if (!due) break;
        const [, t] = due;
        this.now = t.at;
        t.at += t.ms;
        t.fn();
      }
      this.now = end;
    },
  };
  {
    const s = g.defaultState();
    let ticks = 0;
    let resets = 0;
    const clock = new g.PitchClock(s, {
      settings: () => ({ empty: '', runner: '' }),
      onTick: () => { ticks += 1; },
      onReset: () => { resets += 1; },
      timers: fake,
    });
    clock.start();
    clock.start(); // a second start while running does nothing
    fake.tick(1000);
    assert.equal(s.clock, 14);
    fake.tick(14000);
    assert.equal(s.clock, 0);
    assert.equal(clock.running, false, 'stops at 0');
    fake.tick(5000);
    assert.equal(s.clock, 0);
    assert.equal(ticks, 15);

    // start at 0 resets first, here with a runner on
    g.toggleBase(s, 2);
    clock.start();
    assert.equal(resets, 1);
    assert.equal(s.clock, 18);
    fake.tick(3000);
    assert.equal(s.clock, 15);
    clock.stop();
    fake.tick(3000);
    assert.equal(s.clock, 15, 'stop keeps the value');
    clock.start();
    fake.tick(1000);
    clock.reset();
    assert.equal(clock.running, false, 'reset stops the timer');
    assert.equal(s.clock, 18);
    assert.equal(fake.timers.size, 0);
  }
});

test('board modes: at most one on; turning one on asks for a clear scene', () => {
  const s = g.defaultState();
  assert.deepEqual(g.setBoardMode(s, 'showLineScore', true), { clearScene: true });
  assert.deepEqual(g.BOARD_KEYS.filter((k) => s[k]), ['showLineScore']);
  g.setBoardMode(s, 'showBSO', true);
  assert.deepEqual(g.BOARD_KEYS.filter((k) => s[k]), ['showBSO']);
  assert.deepEqual(g.setBoardMode(s, 'showBSO', false), { clearScene: false });
  assert.deepEqual(g.BOARD_KEYS.filter((k) => s[k]), []);

  // player card: BSO alone stays; a table board turns everything off
  const a = g.defaultState();
  assert.equal(g.boardsOffForPlayerCard(a), false);
  assert.equal(a.showBSO, true);
  const b = g.defaultState();
  g.setBoardMode(b, 'showMiniScore', true);
  b.showBSO = true;
  assert.equal(g.boardsOffForPlayerCard(b), true);
  assert.deepEqual(g.BOARD_KEYS.filter((k) => b[k]), []);
});

test('visibility flips and the 1.5 s lock', () => {
  let now = 1000;
  const f = new g.VisibilityFlipper(() => now);
  const s = g.defaultState();
  s.visibility = 'visible';
  assert.equal(f.flip(s, 'cut'), true);
  assert.equal(s.visibility, 'cut');
  now += 1499;
  assert.equal(f.flip(s, 'cut'), false);
  assert.equal(s.visibility, 'cut');
  now += 1;
  assert.equal(f.flip(s, 'fade'), true);
  assert.equal(s.visibility, 'visible', 'from any non-visible value back to visible');
  now += 2000;
  f.flip(s, 'fade');
  assert.equal(s.visibility, 'fade');
});

test('reset all keeps names, colours, logos, switches', () => {
  const s = g.defaultState();
  Object.assign(s, { visName: 'Tigers', visColor: '#cc0000', visLogo: 'data:image/png;base64,AA', showPitch: true,
    inning: 7, top: false, ball: 2, out: 1, base3: true, pitchVis: 80, visHits: 5, homeErrors: 2, showLineScore: true });
  g.setInningEntry(s, 'home', 6, '3');
  g.resetAll(s);
  assert.deepEqual([s.inning, s.top, s.ball, s.out, s.base3, s.pitchVis, s.visHits, s.homeErrors, s.homeScore],
    [1, true, 0, 0, false, 0, 0, 0, 0]);
  assert.deepEqual([s.visInnings, s.homeInnings], [[], []]);
  assert.deepEqual([s.visName, s.visColor, s.visLogo, s.showPitch, s.showLineScore],
    ['Tigers', '#cc0000', 'data:image/png;base64,AA', true, true]);
});

test('small field rules', () => {
  for (const [text, want] of [['12', 12], ['', 0], ['abc', 0], ['7x', 7], [' 3 ', 3]]) assert.equal(g.parsePitchCount(text), want);
  for (const [text, want] of [['9', 9], ['12', 12], ['0', null], ['-3', null], ['2.5', null], ['', null], ['x', null]]) {
    assert.equal(g.parseRegulationInnings(text), want, text);
  }
  const s = g.defaultState();
  g.changeStat(s, 'visHits', -1);
  assert.equal(s.visHits, 0);
  g.changeStat(s, 'visHits', 1);
  assert.equal(s.visHits, 1);
  for (const [short, roster, full, want] of [[' VIS ', 'TGR', 'Tigers', 'VIS'], ['  ', 'TGR', 'Tigers', 'TGR'], ['', '', 'Tigers', 'Tigers']]) {
    assert.equal(g.scoreboardName(short, roster, full), want);
  }
});

test('golden score message: fields and their order', () => {
  const s = g.defaultState();
  Object.assign(s, {
    visName: 'Visiting Tigers', homeName: 'Home Bears', inning: 3, top: false, ball: 2, strike: 1, out: 1,
    base1: true, pitchVis: 41, pitchHome: 57, clock: 12, showPitch: true, visibility: 'visible',
    visLogo: 'data:image/png;base64,AA', visHits: 4, homeErrors: 1, visColor: '#cc0000', homeColor: '#0044cc',
    sponsorLogos: ['a.png', null, null, null, null], sponsorInterval: 30, designMode: 'c', lang: 'ja',
  });
  g.setInningEntry(s, 'vis', 1, 1);
  g.setInningEntry(s, 'vis', 2, '2');
  g.setInningEntry(s, 'home', 1, 0);
  const msg = g.buildScoreMessage(s, { vis: 'TGR', home: 'BRS' });
  assert.equal(JSON.stringify(msg), JSON.stringify({
    visName: 'TGR', homeName: 'BRS', visFullName: 'Visiting Tigers', homeFullName: 'Home Bears',
    visScore: 3, homeScore: 0, inning: '3Bot', topBottom: 'bottom',
    ball: 2, strike: 1, out: 1, base1: true, base2: false, base3: false,
    pitchCount: 41, clockTime: 12, showPitch: true, showClock: false,
    visLogoSrc: 'data:image/png;base64,AA', homeLogoSrc: null,
    visibilityMode: 'visible', posMode: 'pos-br', bsoMode: 'numeric',
    visInnings: [1, '2'], homeInnings: [0], visHits: 4, visErrors: 0, homeHits: 0, homeErrors: 1,
    showLineScore: false, showMiniScore: false, showHE: true, showBSO: true, showBigScore: false, showFinalScore: false,
    visColor: '#cc0000', homeColor: '#0044cc', lang: 'ja', regulationInnings: 9, swapMatchup: false, designMode: 'c',
    sponsorLogos: ['a.png', null, null, null, null], sponsorInterval: 30,
  }));
  // The pitcher in the field: home in a top half
  s.top = true;
  assert.equal(g.buildScoreMessage(s).pitchCount, 57);
  // Big or final score: five null sponsor logos
  g.setBoardMode(s, 'showFinalScore', true);
  assert.deepEqual(g.buildScoreMessage(s).sponsorLogos, [null, null, null, null, null]);
  assert.deepEqual(s.sponsorLogos[0], 'a.png', 'the state keeps its logos');
  // The message holds copies of the inning lists
  const m = g.buildScoreMessage(s);
  s.visInnings.push(9);
  assert.deepEqual(m.visInnings, [1, '2']);
});

test('scene messages', () => {
  const s = g.defaultState();
  Object.assign(s, { visName: 'Tigers', homeName: 'Bears', visColor: '#cc0000', homeLogo: 'data:x', swapMatchup: true });
  const vis = g.sceneTeam(s, 'vis', { team: { id: 't', name: 'Tigers', short: 'TGR', logo: 'http://x/t.png' }, manager: { name: 'Boss', age: '50', num: '77' } });
  assert.deepEqual(vis, { name: 'Tigers', short: 'TGR', color: '#cc0000', logo: 'http://x/t.png', manager: 'Boss', managerAge: '50', managerNum: '77' });
  const home = g.sceneTeam(s, 'home');
  assert.deepEqual(home, { name: 'Bears', short: 'Bears', color: '#333333', logo: 'data:x', manager: '', managerAge: '', managerNum: '' });
  assert.deepEqual(Object.keys(g.matchupMessage(s, vis, home, 'Cup', 'Park')), ['type', 'scene', 'teams', 'tournament', 'venue', 'swapMatchup']);
  assert.equal(g.matchupMessage(s, vis, home).swapMatchup, true);
  const lineup = g.lineupMessage('both', vis, home, [{ order: 1, name: 'A' }], []);
  assert.deepEqual(Object.keys(lineup), ['type', 'scene', 'mode', 'team1Name', 'team1Players', 'team1Logo', 'vis', 'team2Name', 'team2Players', 'team2Logo', 'home']);
  assert.deepEqual(g.benchOf([{ order: 1 }, { order: 11 }, { order: 30 }, { order: 'hc' }]), [{ order: 11 }, { order: 30 }]);
  assert.throws(() => g.animMessage('walk'));
  assert.deepEqual(g.animMessage('homerun'), { type: 'anim', kind: 'homerun' });
});

test('saved state merges field by field and drops values of the wrong kind', () => {
  const saved = {
    visName: 'Tigers', inning: 4, top: false, visInnings: [1, '2x', null], homeInnings: 'oops', bsoMode: 'lamp',
    designMode: 'z', showPitch: true, visScore: 99, visColor: 'red; background:url(x)', homeColor: '#0044CC',
    swapMatchup: 'yes', introDesign: 'style-4', strike: 7, extra: 'ignored', sponsorLogos: [1, 2],
  };
  const s = g.mergeSavedState(saved);
  assert.equal(s.visName, 'Tigers');
  assert.deepEqual([s.inning, s.top], [4, false]);
  assert.deepEqual(s.visInnings, [1, '2x', null]);
  assert.deepEqual(s.homeInnings, []);
  assert.equal(s.bsoMode, 'lamp');
  assert.equal(s.designMode, 'a');
  assert.equal(s.showPitch, true);
  assert.equal(s.visScore, 3, 'scores follow the line score');
  assert.equal(s.visColor, '#333333');
  assert.equal(s.homeColor, '#0044CC');
  assert.equal(s.swapMatchup, false);
  assert.equal(s.introDesign, 'style-4');
  assert.equal(s.strike, 2);
  assert.equal('extra' in s, false);
  assert.deepEqual(s.sponsorLogos, [null, null, null, null, null]);
  assert.deepEqual(g.mergeSavedState(null), g.defaultState());
  assert.equal(g.parseSavedDocument('{bad'), null);
  assert.equal(g.parseSavedDocument('[1]'), null);
  assert.deepEqual(g.parseSavedDocument('{"state":{}}'), { state: {} });
});

test('project save: options strip logos, photos and the stream key', () => {
  const game = g.buildSavedDocument(Object.assign(g.defaultState(), { visLogo: 'data:a', homeLogo: 'data:b' }), {},
    { introDataUrlCache: { vis: { 7: 'data:p' }, home: {} } });
  const stored = {
    baseball: JSON.stringify(game), io_settings: '{"language":"ja","rtmpKey":"secret","rtmpUrl":"rtmp://x"}',
    media: '{"m":1}', baseball_layout: '{"elements":{}}', sponsor: null, baseball_layout_o2: null,
  };
  const local = { zemlox_text_slots_v1: '[1]', tt_telop_state: null, introDesign: 'style-3', zemlox_fillkey_output: '1', other: 'x' };
  const p = JSON.parse(g.buildProject(stored, local, { includeLogos: false, includePhotos: false, includeStreamKey: false }));
  assert.deepEqual(Object.keys(p), ['version', 'sport', 'sport_data', 'io_settings', 'media_data', 'layout_data',
    'sponsor_data', 'text_slots', 'tt_state', 'layout_o2_data', 'local_settings']);
  const sd = JSON.parse(p.sport_data);
  assert.deepEqual([sd.state.visLogo, sd.state.homeLogo], [null, null]);
  assert.deepEqual(sd.introDataUrlCache, { vis: {}, home: {} });
  assert.deepEqual(JSON.parse(p.io_settings), { language: 'ja', rtmpUrl: 'rtmp://x' });
  assert.deepEqual(p.local_settings, { introDesign: 'style-3', zemlox_fillkey_output: '1' });
  assert.equal(JSON.parse(stored.baseball).state.visLogo, 'data:a', 'the stored game keeps its logos');

  const withAll = JSON.parse(g.buildProject(stored, local, { includeStreamKey: true }));
  assert.equal(JSON.parse(withAll.io_settings).rtmpKey, 'secret');
  assert.equal(JSON.parse(withAll.sport_data).state.visLogo, 'data:a');
});

test('project load: sport check, stream key kept, only listed local settings written', () => {
  assert.throws(() => g.planProjectLoad('{"version":1,"sport":"football"}'), { message: 'This project is for "football", not baseball.' });
  assert.throws(() => g.planProjectLoad('not json'), g.ProjectError);

  const project = JSON.stringify({
    version: 1, sport: 'baseball', sport_data: '{"state":{}}', io_settings: { language: 'es' }, media_data: null,
    layout_data: '{"elements":{}}', sponsor_data: { a: 1 }, text_slots: '[]', tt_state: null, layout_o2_data: null,
    local_settings: { introDesign: 'style-2', zemlox_fillkey_output: 2, __proto__x: 'no', zemlox_auth: 'evil', shortcuts: '{}' },
  });
  const plan = g.planProjectLoad(project, '{"language":"en-us","rtmpKey":"kept"}');
  assert.deepEqual(plan.stateWrites, [
    { key: 'baseball', text: '{"state":{}}' },
    { key: 'io_settings', text: '{"language":"es","rtmpKey":"kept"}' },
    { key: 'baseball_layout', text: '{"elements":{}}' },
    { key: 'sponsor', text: '{"a":1}' },
  ]);
  assert.deepEqual(plan.localWrites, [
    { key: 'zemlox_text_slots_v1', value: '[]' },
    { key: 'introDesign', value: 'style-2' },
    { key: 'zemlox_fillkey_output', value: '2' },
  ]);
  // A project that carries its own stream key uses it
  const own = g.planProjectLoad(JSON.stringify({ sport: 'baseball', io_settings: '{"rtmpKey":"mine"}' }), '{"rtmpKey":"kept"}');
  assert.deepEqual(own.stateWrites, [{ key: 'io_settings', text: '{"rtmpKey":"mine"}' }]);
  // A setting given as an object is stored as its JSON text, not "[object Object]"
  const formation = g.planProjectLoad(JSON.stringify({ sport: 'baseball', local_settings: { zemlox_fb_formation_v1: { f: [4, 4, 2] } } }));
  assert.deepEqual(formation.localWrites, [{ key: 'zemlox_fb_formation_v1', value: '{"f":[4,4,2]}' }]);
});

test('receiver inning texts across languages, halves and ordinals', () => {
  const cases = [
    ['en', '1Top', true, 'TOP OF 1ST'], ['en', '2Bot', false, 'BOTTOM OF 2ND'], ['en', '3Top', true, 'TOP OF 3RD'],
    ['en', '4Top', true, 'TOP OF 4TH'], ['en', '11Top', true, 'TOP OF 11TH'], ['en', '12Bot', false, 'BOTTOM OF 12TH'],
    ['en', '13Top', true, 'TOP OF 13TH'], ['en', '21Top', true, 'TOP OF 21ST'], ['de', '22Top', true, 'TOP OF 22ND'],
    ['ja', '7Top', true, '7回表'], ['ja', '7Bot', false, '7回裏'], ['ko', '3Top', true, '3회초'], ['ko', '3Bot', false, '3회말'],
    ['zh-TW', '9Top', true, '9局上'], ['zh-TW', '9Bot', false, '9局下'], ['es', '5Top', true, 'ALTA 5º'], ['es', '5Bot', false, 'BAJA 5º'],
  ];
  for (const [lang, inning, top, want] of cases) assert.equal(t.inningText(lang, inning, top), want, `${lang} ${inning}`);
  assert.deepEqual(['en', 'es', 'ja', 'ko', 'zh-TW'].map(t.finalText), ['FINAL', 'FINAL', '試合終了', '경기종료', '比賽結束']);
});

test('controller languages and the 75-key table', () => {
  for (const [code, want] of [['en-gb', 'en'], ['en-us', 'en'], ['de', 'en'], ['fr', 'en'], ['it', 'en'], ['pt', 'en'],
    ['es', 'es'], ['ja', 'ja'], ['ko', 'ko'], ['zh-TW', 'zh-TW'], [undefined, 'en']]) {
    assert.equal(t.controllerLang(code), want, String(code));
  }
  const keys = Object.keys(t.CONTROLLER_TEXTS.en);
  assert.equal(keys.length, 75);
  for (const lang of ['es', 'ja', 'ko', 'zh-TW']) assert.deepEqual(Object.keys(t.CONTROLLER_TEXTS[lang]), keys, lang);
  // the confirmations stay English in every language
  for (const lang of ['es', 'ja', 'ko', 'zh-TW']) {
    for (const k of ['msgScoreTop', 'msgScoreBot', 'msgFinal', 'msgReset']) assert.equal(t.CONTROLLER_TEXTS[lang][k], t.CONTROLLER_TEXTS.en[k]);
  }
  assert.equal(t.controllerText('ko', 'roleHC'), '감독');
  assert.equal(t.controllerText('zh-TW', 'lblNoSel'), '(未選擇)');
});
