// The football controller page in headless chromium with the fake page
// interface and the fake clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageRig, waitFor, postOnChannel } from '../support/index.mjs';
import { gsapRoute } from '../baseball/libs.mjs';
import * as m from '../../../frontend-dist/football/match.js';

const rig = pageRig({ routes: gsapRoute });

async function controller(shell = {}) {
  const { page, shell: handle } = await rig.open('/football/controller_football.html', {
    clock: true, viewport: { width: 1400, height: 1000 }, shell: { label: 'controller', ...shell },
  });
  await waitFor(() => page.evaluate(() => document.documentElement.dataset.controllerReady === '1'));
  // past the loading cover (3 s, then a 0.7 s fade)
  await page.clock.runFor(3800);
  page.shell = handle;
  return page;
}

// Control messages in the order the page sent them to the receiver windows.
const sent = async (page, type) => (await page.shell.argsOf('send_to_receiver'))
  .map((a) => JSON.parse(a.payload)).filter((x) => !type || x.type === type);
const scoreChannel = async (page, type) => (await page.shell.argsOf('ws_broadcast'))
  .filter((a) => a.channel === 'score_channel_34').map((a) => JSON.parse(a.payload)).filter((x) => !type || x.type === type);
const saves = async (page) => (await page.shell.argsOf('save_app_state')).filter((a) => a.sport === 'football').map((a) => JSON.parse(a.data));

async function settle(page) {
  for (let i = 0; i < 3; i += 1) {
    await page.evaluate(() => new Promise((r) => {
      const ch = new MessageChannel();
      ch.port1.onmessage = () => r();
      ch.port2.postMessage(0);
    }));
  }
}

test('START then 3 s sends the clock once a second, on every path', async () => {
  const page = await controller();
  await page.shell.clearCalls();
  await page.click('#btn-timer');
  await page.clock.runFor(3000);
  assert.deepEqual((await sent(page, 'sync_timer')).map((x) => x.payload.seconds), [1, 2, 3]);
  const relayed = (await page.shell.argsOf('ws_broadcast')).filter((a) => a.channel === 'zemlox_global_control')
    .map((a) => JSON.parse(a.payload)).filter((x) => x.type === 'sync_timer');
  assert.equal(relayed.length, 3, 'the page channel is relayed too');
  const events = (await page.shell.argsOf('emit_event')).filter((a) => a.event === 'zemlox_global_control').map((a) => JSON.parse(a.payload));
  assert.equal(events.filter((x) => x.type === 'sync_timer').length, 3, 'and mirrored as a shell event');
  assert.equal(await page.textContent('#clock'), '00:03');
  await page.click('#btn-timer');
  await page.clock.runFor(3000);
  assert.equal((await sent(page, 'sync_timer')).length, 3, 'stopping sends nothing, a stopped clock nothing more');

  // TIME SET while running goes on from the new value
  await page.click('#btn-timer');
  await page.fill('#ts-min', '1');
  await page.fill('#ts-sec', '90');
  await page.click('#btn-ts-set');
  assert.equal((await sent(page, 'sync_timer')).at(-1).payload.seconds, 150);
  await page.clock.runFor(2000);
  assert.equal((await sent(page, 'sync_timer')).at(-1).payload.seconds, 152);
  assert.deepEqual([await page.inputValue('#ts-min'), await page.inputValue('#ts-sec')], ['', '']);
});

test('while the clock runs the state is saved every 5 s', async () => {
  const page = await controller();
  await page.clock.runFor(2000); // start-up saves settle
  await page.shell.clearCalls();
  await page.click('#btn-timer');
  await page.clock.runFor(12500);
  const docs = await saves(page);
  // a tick each second never pushes the save back: no change waits more than 5 s
  assert.equal(docs.length, 2, `saves: ${docs.map((d) => d.timerSeconds)}`);
  assert.deepEqual([docs[0].timerSeconds, docs[0].isTimerRunning], [5, true]);
  assert.ok([10, 11].includes(docs[1].timerSeconds), `second save at ${docs[1].timerSeconds}`);
});

test('restore mid-half keeps the saved clock; a saved half-time shows its text', async () => {
  const doc = m.buildSavedState({ phase: '2nd', timerSeconds: 3010, scoreHome: 2, nameHome: 'Reds', duration: '45',
    goalLog: { home: [{ id: 5, time: "50'", num: '', name: '' }], away: [] } });
  const page = await controller({ appState: { football: JSON.stringify(doc) } });
  assert.equal(await page.textContent('#clock'), '50:10');
  const timers = (await sent(page, 'sync_timer')).map((x) => x.payload);
  assert.deepEqual(timers.at(-1), { seconds: 3010, isScoreVisible: false });
  assert.equal(timers.some((t) => t.seconds === 2700), false, 'never rewound to the start of the half');
  assert.equal(await page.textContent('#mon-score-home'), '2');
  assert.equal((await page.shell.dialogs('confirm')).length, 0, 'no question during the restore');
  // a new goal continues the ids and the clock runs on from the saved value
  await page.click('#btn-timer');
  await page.clock.runFor(1000);
  await page.click('#btn-goal-home');
  const log = (await sent(page, 'update_matchup')).at(-1).payload.home.goals;
  assert.deepEqual(log.map((g) => [g.id, g.time]), [[5, "50'"], [6, "51'"]]);

  const ht = m.buildSavedState({ phase: 'ht', timerSeconds: 2730 });
  const page2 = await controller({ appState: { football: JSON.stringify(ht) } });
  assert.equal(await page2.textContent('#clock'), 'Half-Time');
  assert.equal((await sent(page2, 'sync_timer')).at(-1).payload.text, 'Half-Time');
});

test('goals, score steps, own goals and goal times', async () => {
  const page = await controller();
  await page.clock.runFor(1500);
  await page.shell.clearCalls();
  await page.fill('#ts-min', '45');
  await page.click('#btn-ts-set');
  await page.click('#btn-goal-away');
  assert.deepEqual((await sent(page)).slice(-3).map((x) => x.type), ['update_score', 'update_matchup', 'goal_event']);
  assert.deepEqual((await sent(page, 'update_score')).at(-1).payload.score, 1);
  assert.deepEqual((await sent(page, 'update_matchup')).at(-1).payload.away.goals.map((g) => g.time), ["45+1'"]);
  assert.equal((await sent(page, 'update_matchup')).at(-1).payload.away.score, '1');

  // own goal typed into the log
  await page.click('.tab-btn[data-tab="tab-events"]');
  await page.fill('#log-away input[data-field="num"]', 'o');
  await page.press('#log-away input[data-field="num"]', 'Tab');
  const g = (await sent(page, 'update_matchup')).at(-1).payload.away.goals[0];
  assert.deepEqual([g.num, g.name], ['OG', 'OWN GOAL']);

  // −1 removes the last entry; at 0 it stays 0
  await page.click('#btn-away-minus');
  await page.click('#btn-away-minus');
  assert.deepEqual([(await sent(page, 'update_score')).at(-1).payload.score, (await sent(page, 'update_matchup')).at(-1).payload.away.goals], [0, []]);
  // +1 adds no goal and no animation
  const goals = (await sent(page, 'goal_event')).length;
  await page.click('#btn-home-plus');
  assert.deepEqual([(await sent(page, 'goal_event')).length, (await sent(page, 'update_matchup')).at(-1).payload.home.goals.length], [goals, 0]);
});

test('period changes ask once start-up is over; a refusal changes nothing', async () => {
  const page = await controller({ dialogs: { confirm: [false, true] } });
  await page.clock.runFor(1500);
  await page.click('.phase-btn[data-phase="2nd"]');
  await settle(page);
  assert.equal((await page.shell.dialogs('confirm'))[0].message, 'Change Period/Timer Status?\n(Timer logic will be updated)');
  assert.equal(await page.textContent('#clock'), '00:00');
  await page.fill('#at-min', '3');
  await page.click('#btn-at');
  assert.equal((await sent(page, 'update_add_time')).at(-1).payload, '3');
  await page.click('.phase-btn[data-phase="2nd"]');
  await settle(page);
  assert.equal(await page.textContent('#clock'), '45:00');
  assert.equal((await sent(page, 'update_add_time')).at(-1).payload, '', 'added time off for the second half');
  assert.deepEqual((await sent(page, 'update_period')).at(-1).payload.periodText, '2nd Half');
  assert.equal(await page.textContent('#phase-indicator'), '2ND HALF');
});

test('a colour change keeps typed lineup names; a team change refills from the roster', async () => {
  const doc = m.buildSavedState({
    teamsData: [{ id: '1', name: 'Reds', short: 'RED', logo: '' }, { id: '2', name: 'Blues', short: 'BLU', logo: '' }],
    playersData: [{ teamId: '1', num: '10', name: 'Kai', age: '20', profile: 'P', profile2: '' }, { teamId: '2', num: '10', name: 'Lee', age: '', profile: '', profile2: '' }],
    selHome: '1', nameHome: 'Reds',
    rows: { home: { 1: { num: '10', name: 'Kai' }, 2: { num: '77', name: 'Typed Guest' }, 3: { num: '', name: 'No Number' } } },
  });
  const page = await controller({ appState: { football: JSON.stringify(doc) } });
  const name = (key) => page.inputValue(`#rows-home .lineup-row[data-row="${key}"] input[data-field="name"]`);
  await page.click('.tab-btn[data-tab="tab-settings"]');
  await page.click('.swatches[data-side="home"] .swatch[title="#FF0000"]');
  await page.check('#stripe-on-home');
  await page.clock.runFor(500);
  assert.deepEqual([await name('1'), await name('2'), await name('3')], ['Kai', 'Typed Guest', 'No Number']);
  const team = (await sent(page, 'update_team')).at(-1).payload;
  assert.deepEqual([team.color, team.subColor, team.shortName], ['#ff0000', '#222222', 'RED']);

  await page.selectOption('#sel-home', '2');
  await page.clock.runFor(500);
  assert.deepEqual([await name('1'), await name('2'), await name('3')], ['Lee', '', '']);
  const roster = (await scoreChannel(page, 'sync_full_roster')).filter((x) => x.side === 'home').at(-1);
  assert.equal(roster.players[0].name, 'Lee');
});

test('shoot-out order alert, cards, substitutions and a project of no sport', async () => {
  const page = await controller({ commands: { load_zvx_dialog: '{"version":1,"sport_data":"{}"}' } });
  await page.clock.runFor(1500);
  await page.click('#pk-grid .pk-grid-row[data-side="away"] .pk-cell[data-i="0"]');
  await settle(page);
  assert.equal((await page.shell.dialogs('message')).at(-1).message, 'Previous kicker result is missing.\nPlease input in order.');
  await page.click('#pk-grid .pk-grid-row[data-side="home"] .pk-cell[data-i="0"]');
  assert.deepEqual((await sent(page, 'update_matchup')).at(-1).payload.pk.homeRes, [1, 0, 0, 0, 0]);

  await page.click('.tab-btn[data-tab="tab-events"]');
  await page.click('#btn-card-exec');
  await settle(page);
  assert.equal((await page.shell.dialogs('message')).at(-1).message, 'Please input player name.');
  await page.check('input[name="card-side"][value="away"]');
  await page.click('#btn-card-red');
  await page.fill('#card-num', '4');
  await page.fill('#card-name', 'Stone');
  await page.click('#btn-card-exec');
  const types = (await sent(page)).map((x) => x.type);
  assert.deepEqual(types.slice(-2), ['toggle_board', 'trigger_card'], 'the score bug comes on first');
  assert.deepEqual((await sent(page, 'trigger_card')).at(-1).payload, { side: 'away', player: 'Stone', number: '4', type: 'red', isScoreVisible: true });

  await page.fill('#sub-out-num-1', '9');
  await page.fill('#sub-in-name-2', 'Rookie');
  await page.click('#btn-sub-exec');
  await page.click('#btn-sub-exec');
  assert.equal((await sent(page, 'trigger_sub')).length, 1, 'a second one within 5 s is ignored');
  assert.equal(await page.textContent('#btn-sub-exec'), 'EXECUTING...');
  assert.deepEqual((await sent(page, 'trigger_sub'))[0].payload.items, [
    { out: { num: '9', name: '' }, in: { num: '', name: '' } }, { out: { num: '', name: '' }, in: { num: '', name: 'Rookie' } }]);
  await page.clock.runFor(5100);
  assert.equal(await page.textContent('#btn-sub-exec'), 'EXECUTE SUBSTITUTION');

  await page.shell.fire('menu-action', 'zvx_load');
  await waitFor(async () => (await page.shell.dialogs('message')).some((d) => d.message.startsWith('This project is for')));
  assert.equal((await page.shell.dialogs('message')).at(-1).message, 'This project is for "undefined", not football.');
  assert.equal((await page.shell.argsOf('save_app_state')).some((a) => a.sport === 'football' && a.data === '{}'), false);
});

test('a lineup intro plays the utility\'s formation for its own side only', async () => {
  const page = await controller();
  const fd = { formationName: '4-3-3', side: 'home', positions: [{ posId: 1, role: 'GK', top: '2%', left: '50%', player: { name: 'K', number: '1', img: '' } }], manager: null, imageMap: {} };
  await postOnChannel(page, 'score_channel_34', { type: 'update_formation', payload: fd });
  await page.click('.tab-btn[data-tab="tab-formation"]');
  await page.click('#btn-intro-away');
  await page.shell.clearCalls();
  await page.click('#btn-intro-starters');
  await page.clock.runFor(50);
  const away = (await scoreChannel(page)).filter((x) => x.type === 'formation_sync' || x.type === 'sync_full_roster');
  assert.deepEqual(away.map((x) => [x.type, x.side]), [['sync_full_roster', 'away']]);
  assert.deepEqual((await sent(page, 'trigger_intro')).map((x) => x.payload.side), ['away']);
  await page.click('#btn-intro-home');
  await page.clock.runFor(2100); // past the intro lock
  await page.click('#btn-intro-starters'); // lit: clears
  await page.shell.clearCalls();
  await page.click('#btn-intro-starters');
  await page.clock.runFor(50);
  const home = (await scoreChannel(page)).filter((x) => x.type === 'formation_sync' || x.type === 'sync_full_roster');
  assert.deepEqual(home.map((x) => [x.type, x.side, x.payload?.formationName]), [['sync_full_roster', 'home', undefined], ['formation_sync', 'home', '4-3-3']]);
});

// The controller, the formation utility and a receiver in one context (one
// fake clock, shared channels), as in the application.
test('Starting Lineup after a rename in the controller puts the new name on air, utility opened before or after the lineup', async () => {
  const names = Array.from({ length: 11 }, (_, i) => `Player ${i + 1}`);
  for (const order of ['utility first', 'lineup first']) {
    const context = await rig.newContext({ viewport: { width: 1920, height: 1080 } });
    await context.clock.install({ time: Date.UTC(2025, 0, 1, 11, 59) });
    await context.clock.pauseAt(Date.UTC(2025, 0, 1, 12, 0));
    const open = async (path, label, flag) => {
      const { page } = await rig.open(path, { context, shell: { label } });
      await waitFor(async () => {
        await page.clock.runFor(20);
        return page.evaluate((f) => document.documentElement.dataset[f] === '1', flag);
      });
      return page;
    };
    const receiver = await open('/football/receiver_football.html', 'receiver', 'receiverReady');
    const ctl = await open('/football/controller_football.html', 'controller', 'controllerReady');
    const run = async (ms) => {
      // channel messages travel in real time, timers on the fake clock
      for (let t = 0; t < ms; t += 50) {
        await ctl.clock.runFor(50);
        await settle(ctl);
      }
    };
    const status = () => ctl.evaluate(() => document.getElementById('lineup-status').textContent);
    const openUtility = async () => {
      const u = await open('/football/formation_football.html', 'formation', 'formationReady');
      // its squad request is answered, and its layout comes back to the controller
      await waitFor(async () => {
        await run(200);
        return (await status()).startsWith('Formation: 4-4-2');
      }, { timeout: 15000 });
      return u;
    };
    const type = (key, field, value) => ctl.evaluate(({ key, field, value }) => {
      const input = document.querySelector(`#rows-home .lineup-row[data-row="${key}"] input[data-field="${field}"]`);
      input.focus();
      input.value = value;
      input.dispatchEvent(new Event('input'));
      input.blur();
    }, { key, field, value });
    const typeLineup = async () => {
      for (let i = 0; i < 11; i += 1) {
        await type(String(i + 1), 'num', String(i + 1));
        await type(String(i + 1), 'name', names[i]);
      }
    };
    await run(1200);
    let utility = null;
    if (order === 'utility first') utility = await openUtility();
    await typeLineup();
    await run(1500);
    if (order === 'lineup first') utility = await openUtility();
    await waitFor(async () => {
      await run(100);
      return (await utility.evaluate(() => document.querySelector('.marker[data-pos-id="1"] .mk-name').textContent)) === 'Player 1';
    }, { timeout: 15000 });

    // renamed, and Starting Lineup pressed at once
    await type('1', 'name', 'Renamed Keeper');
    await ctl.evaluate(() => document.getElementById('btn-intro-starters').click());
    const mat = () => receiver.evaluate(() => Array.from(document.querySelectorAll('#mat-list .mat-row .mat-name')).map((x) => x.textContent));
    const first = await waitFor(async () => {
      await receiver.clock.runFor(10);
      await settle(receiver);
      const rows = await mat();
      return rows.length ? rows : null;
    }, { timeout: 15000, message: `${order}: the lineup mat` });
    const want = ['Renamed Keeper', ...names.slice(1)];
    assert.deepEqual(first.slice(0, 11).sort(), [...want].sort(), `${order}: the mat as it first shows`);
    await context.close();
  }
});

test('keys and menu items while the saved match is loading act once it is back, on top of it', async () => {
  const doc = m.buildSavedState({ phase: '1st', timerSeconds: 600, scoreHome: 2, nameHome: 'Reds', duration: '45' });
  const { page, shell } = await rig.open('/football/controller_football.html', {
    clock: true, viewport: { width: 1400, height: 1000 },
    shell: { label: 'controller', commands: { load_app_state: { $byArg: 'sport', cases: { football: { $hold: true } }, default: null } } },
  });
  page.shell = shell;
  await waitFor(async () => (await shell.heldCount('load_app_state')) === 1);
  // "1": Home +1, "2": Away +1, the second relayed from a tool window
  await page.keyboard.press('1');
  await page.evaluate(() => new Promise((resolve) => {
    const ch = new BroadcastChannel('zemlox_shortcuts');
    ch.onmessage = (e) => { if (e.data && e.data.type === 'sc-mode') resolve(); };
    ch.postMessage({ type: 'sc-relay-key', keyStr: '2', keyStrs: ['2'] });
    ch.postMessage({ type: 'sc-mode-query' });
  }));
  await shell.fire('menu-action', 'reset_pos');
  await settle(page);
  const scores = () => page.evaluate(() => ({ ...window.__footballController.match.scores }));
  assert.deepEqual(await scores(), { home: 0, away: 0 }, 'nothing acts on the match before it is back');
  assert.equal((await shell.argsOf('reset_window_positions')).length, 0);

  await shell.release('load_app_state', JSON.stringify(doc));
  await waitFor(() => page.evaluate(() => document.documentElement.dataset.controllerReady === '1'));
  assert.deepEqual(await scores(), { home: 3, away: 1 });
  await waitFor(async () => (await shell.argsOf('reset_window_positions')).length === 1);
  assert.equal(await page.textContent('#mon-score-home'), '3');
  await page.clock.runFor(3800);
  await page.keyboard.press('1');
  assert.deepEqual(await scores(), { home: 4, away: 1 }, 'later keys act at once');
});
