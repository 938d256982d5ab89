// The receivers' intake: every copy of a controller's post, by every way it
// takes (page channel, mirror event, send_to_receiver's window message, the
// output manager's re-post, another browser tab's re-post of the server
// relay), in any order and however late; the receiver applies each post
// once and never an older state over a newer one from the same sender.
// The copies are the real doors' output (shared/channels.js, the output
// relay's step); the receiver is a real channel reader with the sports'
// own state rules.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { GLOBAL_CONTROL, OUTPUT_RELAY_CHANNEL, Deduper, appRelay, openChannel, withoutIdentity } from '../../../frontend-dist/shared/channels.js';
import {
  Intake, MAX_IDENTITY_LENGTH, MAX_SENDERS, MAX_STATES_PER_SENDER, MAX_STATE_KEY_LENGTH, forgetApplied, parseIdentity,
} from '../../../frontend-dist/shared/intake.js';
import { RelayCopies, relayMessage } from '../../../frontend-dist/output/relay.js';
import { receiverStateKey as baseballKey } from '../../../frontend-dist/baseball/board-rules.js';
import { receiverStateKey as footballKey, dedupKey, DEDUP_WINDOW_MS } from '../../../frontend-dist/football/board-rules.js';
import { application } from '../support/fake-application.mjs';

const SCORE = 'score_channel_34';
const WAYS = ['channel', 'event', 'window', 'output', 'tab'];

// A controller window posting through every door, and the output manager
// relaying what reaches it: the copies of each post, by way.
async function controller(channel, { sender = application() } = {}) {
  const ctrl = sender.win('controller');
  const out = sender.win('output');
  const post = openChannel(channel, { win: ctrl, send: { browsers: true, event: true, receivers: true } });
  const relayCopies = new RelayCopies();
  let outputCopy = null;
  openChannel(channel, {
    win: out, events: true,
    onMessage: (m, _from, identity) => { outputCopy = relayMessage(relayCopies, channel, m, identity) ?? outputCopy; },
  });
  const onChannel = sender.spy(channel);
  return async function press(message) {
    const before = ctrl.calls.length;
    outputCopy = null;
    await post.post(message);
    await sender.flush();
    const calls = ctrl.calls.slice(before);
    const text = (c) => calls.find(([name]) => name === c)[1].payload;
    return {
      channel: onChannel.at(-1),
      event: calls.find(([name]) => name === 'emit')[1].payload,
      window: appRelay(channel, JSON.parse(text('send_to_receiver'))), // as the back end's script dispatches it
      output: outputCopy,
      tab: JSON.parse(`{"channel":${JSON.stringify(channel)},"payload":${text('ws_broadcast')}}`).payload, // the server's relay text
    };
  };
}

// A receiver window of the application taking every way, and what it applied.
function receiver(channel, stateKey, { then = (m) => m } = {}) {
  const app = application();
  const win = app.win('receiver');
  const tab = app.win('browser tab', { shell: false });
  const applied = [];
  const intake = new Intake({ stateKey, win });
  openChannel(channel, {
    win, local: true, events: true, window: true, output: true, intake,
    onMessage: (m) => { if (then(m) !== null) applied.push(m); },
  });
  const raw = new win.BroadcastChannel(OUTPUT_RELAY_CHANNEL);
  const tabChannel = openChannel(channel, { win: tab });
  const rawChannel = new (app.win('other').BroadcastChannel)(channel);
  return {
    applied,
    intake,
    win,
    async deliver(copies, way) {
      if (way === 'channel') rawChannel.postMessage(copies.channel);
      else if (way === 'event') app.fire(channel, copies.event);
      else if (way === 'window') win.dispatchMessage(copies.window);
      else if (way === 'output') raw.postMessage(copies.output);
      else if (way === 'tab') tabChannel.post(copies.tab); // the browser relay re-posts on the page channel
      await app.flush();
    },
  };
}

test('every door carries the post\'s one identity', async () => {
  const press = await controller(SCORE);
  const c = await press({ visScore: 1 });
  const ids = [c.channel._from, c.event._from, c.window.payload._from, c.output.payload._from, c.tab._from];
  assert.ok(parseIdentity(ids[0]), ids[0]);
  assert.deepEqual(new Set(ids).size, 1, ids.join(' '));
  for (const [way, m] of [['channel', c.channel], ['event', c.event], ['window', c.window.payload], ['output', c.output.payload], ['tab', c.tab]]) {
    assert.deepEqual(withoutIdentity(m), { visScore: 1 }, way);
  }
});

// Schedules: [post, way] in the order the copies arrive, and [ms] for time
// passing between them (a copy seconds or minutes late).
const score = (n) => ({ visName: 'VIS', visScore: n, homeScore: 0, visibilityMode: 'visible', showBSO: true });
const all = (p) => WAYS.map((w) => [p, w]);
const SCORE_CASES = [
  // [what, presses, schedule, applied visScore in order]
  ['two presses, every copy in order', [28, 29], [...all(0), ...all(1)], [28, 29]],
  ['the copies of two presses interleaved, ways reversed', [28, 29],
    [[0, 'tab'], [1, 'output'], [0, 'window'], [1, 'tab'], [0, 'channel'], [1, 'event'], [0, 'event'], [1, 'window'], [0, 'output'], [1, 'channel']],
    [28, 29]],
  ['a late copy of the first press 1.1 s after the second', [28, 29], [[0, 'event'], [1, 'event'], [1100], [0, 'window'], [1, 'window']], [28, 29]],
  ['the first press seen only after the second: the older score never shows', [28, 29],
    [[1, 'output'], [0, 'channel'], [2000], [0, 'event'], [1, 'event'], [0, 'window']], [29]],
  ['three presses, the middle one last, ten minutes late', [28, 29, 30],
    [[0, 'event'], [2, 'event'], [0, 'tab'], [2, 'window'], [600000], [1, 'event'], [1, 'output']], [28, 30]],
  ['a second real press of the same score (a re-send) is applied again', [28, 28], [...all(0), ...all(1)], [28, 28]],
];

test('score: copies by every way in any order and with any delay; the newest score stays, each press applied once', async (t) => {
  t.mock.timers.enable({ apis: ['Date', 'setTimeout'] });
  for (const [what, presses, schedule, want] of SCORE_CASES) {
    const press = await controller(SCORE);
    const posts = [];
    for (const n of presses) posts.push(await press(score(n)));
    const r = receiver(SCORE, baseballKey);
    for (const step of schedule) {
      if (step.length === 1) t.mock.timers.tick(step[0]);
      else await r.deliver(posts[step[0]], step[1]);
    }
    assert.deepEqual(r.applied.map((m) => m.visScore), want, what);
    assert.equal(r.applied.at(-1).visScore, presses.at(-1), `${what}: the newest on air`);
  }
});

test('events are applied once each, whatever their order; messages without identity as they come', async () => {
  const press = await controller(SCORE);
  const k = await press({ type: 'anim', kind: 'strikeout' });
  const hr = await press({ type: 'anim', kind: 'homerun' });
  const r = receiver(SCORE, baseballKey);
  for (const [p, way] of [[hr, 'event'], [k, 'window'], [hr, 'output'], [k, 'event'], [k, 'tab'], [hr, 'channel']]) await r.deliver(p, way);
  // an event is no state: the strikeout seen after the home run still plays, once
  assert.deepEqual(r.applied.map((m) => m.kind), ['homerun', 'strikeout']);

  // a browser page's post carries no identity: each arrival is the page's own rules' business
  const bare = { channel: { visScore: 5 }, event: { visScore: 5 } };
  await r.deliver(bare, 'channel');
  await r.deliver(bare, 'event');
  assert.deepEqual(r.applied.slice(2).map((m) => m.visScore), [5, 5]);
});

test('a controller that reloads is a new sender: its first score is not older than the last page\'s', async () => {
  const sender = application();
  const before = await controller(SCORE, { sender });
  const old = [await before(score(40)), await before(score(41))];
  const reloaded = await controller(SCORE); // a new page: a new window and sequence
  const fresh = await reloaded(score(0));
  const r = receiver(SCORE, baseballKey);
  await r.deliver(old[0], 'event');
  await r.deliver(old[1], 'event');
  await r.deliver(fresh, 'event');
  await r.deliver(old[1], 'window'); // a late copy of the old page's last score
  assert.deepEqual(r.applied.map((m) => m.visScore), [40, 41, 0]);
});

test('football: the part\'s 300 ms window still drops a second like press; copies never pass after it', async (t) => {
  t.mock.timers.enable({ apis: ['Date'] });
  const press = await controller(GLOBAL_CONTROL);
  const envelope = (type, payload) => ({ type, payload, isScoreVisible: true, showScore: true });
  const deduper = new Deduper({ windowMs: DEDUP_WINDOW_MS, key: (_c, m) => dedupKey(m.type, m.payload) });
  const r = receiver(GLOBAL_CONTROL, footballKey, { then: (m) => (deduper.accept(GLOBAL_CONTROL, m) ? m : null) });
  const goal = await press(envelope('goal_event', { side: 'home' }));
  const two = await press(envelope('update_score', { side: 'home', score: 2 }));
  const three = await press(envelope('update_score', { side: 'home', score: 3 }));
  const again = await press(envelope('goal_event', { side: 'home' }));

  await r.deliver(goal, 'channel');
  await r.deliver(two, 'event');
  t.mock.timers.tick(150);
  await r.deliver(again, 'event'); // a second goal press 150 ms after the first: the part drops it
  await r.deliver(three, 'window');
  t.mock.timers.tick(1600);
  await r.deliver(goal, 'window'); // the first goal's copy 1.6 s later: no second animation
  await r.deliver(two, 'channel'); // and no older score
  await r.deliver(goal, 'event');
  assert.deepEqual(r.applied.map((m) => [m.type, m.payload.score ?? null]), [['goal_event', null], ['update_score', 2], ['update_score', 3]]);

  const later = await press(envelope('goal_event', { side: 'home' }));
  await r.deliver(later, 'event'); // a goal press long after: applied
  assert.equal(r.applied.length, 4);
});

test('football: states are per side and per kind; a toggle without `show` is an event', async () => {
  const press = await controller(GLOBAL_CONTROL);
  const m = (type, payload) => press({ type, payload });
  const home1 = await m('update_team', { side: 'home', name: 'A' });
  const away1 = await m('update_team', { side: 'away', name: 'B' });
  const home2 = await m('update_team', { side: 'home', name: 'C' });
  const flip1 = await m('toggle_board', {});
  const shown = await m('toggle_board', { show: true });
  const flip2 = await m('toggle_board', {});
  const r = receiver(GLOBAL_CONTROL, footballKey);
  for (const p of [home2, away1, home1, shown, flip2, flip1]) await r.deliver(p, 'event');
  assert.deepEqual(r.applied.map((x) => [x.type, x.payload.name ?? x.payload.show ?? 'flip']),
    [['update_team', 'C'], ['update_team', 'B'], ['toggle_board', true], ['toggle_board', 'flip'], ['toggle_board', 'flip']]);
});

test('a browser receiver that lost the relay takes the replayed states again, never an older one', async () => {
  const press = await controller(SCORE);
  const first = await press(score(1));
  const second = await press(score(2));
  const r = receiver(SCORE, baseballKey);
  await r.deliver(first, 'tab');
  await r.deliver(second, 'tab');
  await r.deliver(second, 'tab'); // a short drop: the replay repeats what is on air, not applied again
  assert.deepEqual(r.applied.map((m) => m.visScore), [1, 2]);

  forgetApplied(r.win); // the bridge blanked the graphics
  await r.deliver(first, 'tab'); // a straggler of an older state
  await r.deliver(second, 'tab'); // the replay of the cached score
  await r.deliver(second, 'channel');
  assert.deepEqual(r.applied.map((m) => m.visScore), [1, 2, 2]);
});

test('identities: shapes, a bounded memory that still refuses very late copies', () => {
  const cases = [
    ['k3x9ab:17', { sender: 'k3x9ab', seq: 17 }],
    ['a:b:3', { sender: 'a:b', seq: 3 }],
    ['nosequence', null],
    [':5', null],
    ['a:-1', null],
    ['a:1.5', null],
    [7, null],
  ];
  for (const [id, want] of cases) assert.deepEqual(parseIdentity(id), want, String(id));

  const intake = new Intake({ size: 4 });
  const admit = (id) => intake.admit('c', { type: 'x' }, id);
  assert.deepEqual([1, 2, 3, 4, 5, 6].map((n) => admit(`s:${n}`)), [true, true, true, true, true, true]);
  assert.deepEqual([1, 2, 6].map((n) => admit(`s:${n}`)), [false, false, false], 'forgotten ones stay refused');
  assert.equal(admit('s:7'), true);
  assert.deepEqual([admit('odd-shape'), admit('odd-shape')], [true, false], 'an identity of unknown shape, compared whole');
});

// Whatever posts reach it, the intake's memory stays bounded in entries and
// in characters, and the controller's next post still applies (its late
// copies still refused).
test('the memory is bounded in entries and characters; the controller\'s posts still apply', () => {
  const MiB = 1 << 20;
  const sponsor = (grpId) => ({ type: 'sponsor', action: 'show', grpId });
  const FLOODS = [
    // [what, posts: n -> [message, identity], how many the intake takes, most characters held after]
    ['2 MiB identities of unknown shape', 150, (n) => [{ visScore: 99 }, `${String(n).padStart(2 * MiB, 'x')}`], 0, 100],
    ['2 MiB sender names', 150, (n) => [{ visScore: 99 }, `${String(n).padStart(2 * MiB, 'x')}:1`], 0, 100],
    ['1 MiB sponsor groups from one sender', 300, (n) => [sponsor(String(n).padStart(MiB, 'g')), `intruder:${n + 1}`], 300, 100],
    ['a thousand sponsor groups from one sender', 1000, (n) => [sponsor(`g${n}`), `intruder:${n + 1}`], 1000,
      MAX_STATES_PER_SENDER * 40],
    ['a thousand senders', 1000, (n) => [score(99), `intruder${n}:999999999999999`], 1000,
      MAX_SENDERS * (MAX_IDENTITY_LENGTH + 40)],
    ['a thousand identities of unknown shape', 1000, (n) => [score(99), `odd-${n}`], 1000, 1024 * 12],
  ];
  const ceiling = MAX_SENDERS * (MAX_IDENTITY_LENGTH + MAX_STATES_PER_SENDER * MAX_STATE_KEY_LENGTH) + 1024 * MAX_IDENTITY_LENGTH;
  for (const [what, count, post, taken, mostChars] of FLOODS) {
    const intake = new Intake({ stateKey: baseballKey, win: application().win('receiver', { shell: false }) });
    const admit = (m, id) => intake.admit(SCORE, m, id);
    assert.equal(admit(score(1), 'ctl:7'), true, what);
    let admitted = 0;
    for (let n = 0; n < count; n++) if (admit(...post(n))) admitted++;
    assert.equal(admitted, taken, `${what}: taken`);
    const { entries, chars } = intake.footprint();
    assert.ok(chars <= mostChars && chars <= ceiling, `${what}: ${chars} characters held`);
    assert.ok(entries <= MAX_SENDERS * (1 + 1024 + MAX_STATES_PER_SENDER) + 1024, `${what}: ${entries} entries`);
    assert.equal(admit(score(2), 'ctl:8'), true, `${what}: the controller's next press applies`);
    assert.equal(admit(score(1), 'ctl:7'), false, `${what}: a late copy of its older score is still refused`);
  }
});
