// The page channel module: its table against the server's list, the doors a
// post leaves by, the sources a message arrives from, the relay mark, copies
// told by their identity (own echoes, the output relay) and the receivers'
// de-duplicator. Windows of one fake application share
// broadcast channels (delivered asynchronously, never to the posting
// object) and shell events (delivered to every window, the sender included).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  CHANNELS, BROWSER_CHANNELS, CLIENT_CHANNELS, EVENT_CHANNELS, Deduper, openChannel, OUTPUT_RELAY_CHANNEL,
  identityOf, withoutIdentity,
} from '../../../frontend-dist/shared/channels.js';
import { RelayCopies, relayMessage } from '../../../frontend-dist/output/relay.js';
import { application } from '../support/fake-application.mjs';

const root = fileURLToPath(new URL('../../../', import.meta.url));

// ---- the server's list of channels a /ws client may write

// The C++ array initialiser named `kRelayClientChannels`, wherever under src/ it lives.
function serverClientChannels() {
  const files = [];
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const p = join(dir, name);
      if (statSync(p).isDirectory()) walk(p);
      else if (/\.(hpp|h|cpp)$/.test(name)) files.push(p);
    }
  };
  walk(join(root, 'src'));
  const found = [];
  for (const f of files) {
    const m = /kRelayClientChannels\s*=\s*\{([^}]*)\}/.exec(readFileSync(f, 'utf8'));
    if (m) found.push({ file: f, names: [...m[1].matchAll(/"([^"\\]*)"/g)].map((x) => x[1]) });
  }
  assert.equal(found.length, 1, `one definition of kRelayClientChannels under src/ (found ${found.map((x) => x.file).join(', ') || 'none'})`);
  return found[0].names;
}

test('the page table and the server hold the same client-writable channels', () => {
  const server = serverClientChannels();
  assert.equal(new Set(server).size, server.length, 'no name twice on the server');
  assert.deepEqual([...CLIENT_CHANNELS].sort(), [...server].sort());
});

test('the table: browser channels, mirrored channels, and what stays inside the application', () => {
  // Every channel a client may write reaches browsers; the layout channels
  // reach them only from the application.
  for (const n of CLIENT_CHANNELS) assert.ok(BROWSER_CHANNELS.includes(n), n);
  assert.deepEqual(BROWSER_CHANNELS.filter((n) => !CLIENT_CHANNELS.includes(n)), ['baseball_layout_channel', 'football_layout_channel']);
  assert.equal(BROWSER_CHANNELS.length, 15);
  assert.equal(EVENT_CHANNELS.length, 14);
  assert.ok(!EVENT_CHANNELS.includes('table_telop_channel'));
  for (const n of ['zemlox_shortcuts', 'zemlox_output_settings', OUTPUT_RELAY_CHANNEL]) {
    assert.deepEqual({ ...CHANNELS[n] }, { browsers: false, events: false, clients: false }, n);
  }
});

const payloadOf = (a) => (typeof a.payload === 'string' ? JSON.parse(a.payload) : a.payload);
// What a window asked of the shell, each message as its page wrote it (the
// identity a copy carries is checked on its own).
const commandsOf = (w) => w.calls.map(([c, a]) => [c, a.channel ?? a.event, withoutIdentity(payloadOf(a))]);

// ---- doors

test('a post leaves by the local channel first, then by the doors chosen; in a browser only locally', async () => {
  const msg = { type: 'score', home: 1 };
  const cases = [
    // [what, shell, open send, post doors, local seen, commands]
    ['local only by default', true, {}, {}, true, []],
    ['relay to browsers', true, { browsers: true }, {}, true, [['ws_broadcast', 'score_channel_34', msg]]],
    ['mirror event as object', true, { browsers: true, event: true }, {}, true,
      [['ws_broadcast', 'score_channel_34', msg], ['emit', 'score_channel_34', msg]]],
    ['mirror event as text', true, { event: 'text' }, {}, true, [['emit_event', 'score_channel_34', msg]]],
    ['receivers only, for one post', true, {}, { local: false, receivers: true }, false, [['send_to_receiver', 'score_channel_34', msg]]],
    ['a browser never tries a command', false, { browsers: true, event: true, receivers: true }, {}, true, []],
  ];
  for (const [what, shell, send, doors, local, commands] of cases) {
    const app = application();
    const w = app.win('controller', { shell });
    const seen = app.spy('score_channel_34');
    await openChannel('score_channel_34', { win: w, send }).post(msg, doors);
    await app.flush();
    assert.deepEqual(seen.map(withoutIdentity), local ? [msg] : [], what);
    assert.deepEqual(commandsOf(w), commands, what);
    // ws_broadcast and send_to_receiver take the message as JSON text.
    for (const [c, a] of w.calls) if (c !== 'emit') assert.equal(typeof a.payload, 'string', what);
    // Inside the application every door carries the post's one identity (the
    // server's relay and the receiver windows too); a browser stamps nothing.
    const carried = [...seen.map(identityOf), ...w.calls.map(([, a]) => identityOf(payloadOf(a)))];
    if (shell) assert.ok(carried.every((id) => typeof id === 'string' && id === carried[0]), what);
    else assert.deepEqual(carried, [null], what);
  }
});

test('doors the table forbids throw; unknown channels cannot be opened', () => {
  const app = application();
  const win = app.win('x');
  assert.throws(() => openChannel('no_such_channel', { win }), /unknown channel/);
  assert.throws(() => openChannel('zemlox_shortcuts', { win, send: { browsers: true } }), /not relayed to browsers/);
  assert.throws(() => openChannel('table_telop_channel', { win, send: { event: true } }), /no mirror event/);
  assert.throws(() => openChannel('zemlox_shortcuts', { win, events: true }), /no mirror event/);
  assert.throws(() => openChannel('zemlox_output_settings', { win }).post({}, { browsers: true }), /not relayed to browsers/);
});

test('a failing or throwing door is ignored; a message JSON cannot carry stays local', async () => {
  const answers = [() => Promise.reject('down'), () => { throw new Error('gone'); }];
  const warn = console.warn;
  console.warn = () => {};
  try {
    for (const answer of answers) {
      const app = application();
      const w = app.win('settings', { answer });
      const seen = app.spy('zemlox_global_control');
      const ch = openChannel('zemlox_global_control', { win: w, send: { browsers: true, receivers: true } });
      await ch.post({ n: 1 });
      await app.flush();
      assert.deepEqual(seen.map(withoutIdentity), [{ n: 1 }]);
      assert.deepEqual(w.calls.map(([c]) => c), ['ws_broadcast', 'send_to_receiver'], 'every door tried');
    }
    const app = application();
    const w = app.win('settings');
    const seen = app.spy('zemlox_global_control');
    const cyclic = { n: 2 };
    cyclic.self = cyclic;
    await openChannel('zemlox_global_control', { win: w, send: { browsers: true, event: true } }).post(cyclic);
    await app.flush();
    assert.equal(seen.length, 1);
    assert.deepEqual(w.calls, []);
  } finally {
    console.warn = warn;
  }
});

// ---- sources

test('sources: page channel, mirror event, window relay and output relay, each only when chosen', async () => {
  const app = application();
  const recv = app.win('receiver');
  const got = [];
  const ch = openChannel('baseball_pro_channel', {
    win: recv, events: true, window: true, output: true, onMessage: (m, from) => got.push([from, m]),
  });
  const other = app.win('controller');
  openChannel('baseball_pro_channel', { win: other }).post({ type: 'a' });
  app.fire('baseball_pro_channel', JSON.stringify({ type: 'b' }));
  app.fire('baseball_pro_channel', 'not json');
  recv.dispatchMessage({ type: 'app-relay', channel: 'baseball_pro_channel', payload: '{"type":"c"}' });
  recv.dispatchMessage({ type: 'app-relay', channel: 'score_channel_34', payload: { type: 'other channel' } });
  recv.dispatchMessage({ type: 'not-a-relay', channel: 'baseball_pro_channel', payload: {} });
  openChannel(OUTPUT_RELAY_CHANNEL, { win: other }).post({ type: 'app-relay', channel: 'baseball_pro_channel', payload: { type: 'd' } });
  openChannel(OUTPUT_RELAY_CHANNEL, { win: other }).post({ type: 'app-relay', channel: 'video_channel_1', payload: { type: 'e' } });
  await app.flush();
  assert.deepEqual(got, [
    ['window', { type: 'c' }],
    ['channel', { type: 'a' }],
    ['event', { type: 'b' }],
    ['event', 'not json'],
    ['output', { type: 'd' }],
  ]);
  ch.close();
  app.fire('baseball_pro_channel', { type: 'after close' });
  recv.dispatchMessage({ type: 'app-relay', channel: 'baseball_pro_channel', payload: {} });
  await app.flush();
  assert.equal(got.length, 5);
  assert.equal(recv.listeners.get('baseball_pro_channel').size, 0, 'unlistened');
});

test('inside a frame only window relays arrive; in a browser no shell event is listened', async () => {
  const app = application();
  const frame = app.win('receiver', { top: false });
  const got = [];
  openChannel('score_channel_34', { win: frame, events: true, window: true, output: true, onMessage: (m, from) => got.push(from) });
  const browser = app.win('browser', { shell: false });
  openChannel('score_channel_34', { win: browser, events: true, onMessage: (m, from) => got.push('browser:' + from) });
  openChannel('score_channel_34', { win: app.win('controller') }).post({ type: 'x' });
  app.fire('score_channel_34', { type: 'y' });
  frame.dispatchMessage({ type: 'app-relay', channel: 'score_channel_34', payload: { type: 'z' } });
  await app.flush();
  assert.deepEqual(got, ['window', 'browser:channel']);
  assert.equal(frame.listeners.size, 0);
});

// ---- the relay mark and own echoes

test('relay: marked once each way; marked messages and the page\'s own echoes are not relayed again', async () => {
  const app = application();
  const ctrl = app.win('controller');
  const handled = [];
  const ch = openChannel('intro_data_channel', {
    win: ctrl, send: { browsers: true, event: true }, relay: true, events: true, onMessage: (m, from) => handled.push([from, m]),
  });
  const seen = app.spy('intro_data_channel');
  const intro = app.win('intro-controller');
  const introCh = openChannel('intro_data_channel', { win: intro });
  const emitted = () => ctrl.calls.filter(([c]) => c === 'emit').map(([, a]) => withoutIdentity(a.payload));
  const relayed = () => ctrl.calls.filter(([c]) => c === 'ws_broadcast').map(([, a]) => withoutIdentity(JSON.parse(a.payload)));

  // another page posts: the relayer emits it once, marked, and does not hand it to the server
  introCh.post({ type: 'design', n: 1 });
  await app.flush();
  assert.deepEqual(emitted(), [{ type: 'design', n: 1, _relayed: true }]);
  assert.deepEqual(relayed(), []);
  assert.deepEqual(handled, [['channel', { type: 'design', n: 1 }]]);

  // an unmarked event: posted locally and to the server, marked, and handled
  handled.length = 0;
  app.fire('intro_data_channel', JSON.stringify({ type: 'pick' }));
  await app.flush();
  assert.deepEqual(withoutIdentity(seen.at(-1)), { type: 'pick', _relayed: true });
  assert.deepEqual(relayed(), [{ type: 'pick', _relayed: true }]);
  assert.deepEqual(handled, [['event', { type: 'pick', _relayed: true }]]);

  // a marked event, or a marked channel message, goes no further
  const before = [seen.length, ctrl.calls.length];
  handled.length = 0;
  app.fire('intro_data_channel', { type: 'x', _relayed: true });
  introCh.post({ type: 'y', _relayed: true });
  await app.flush();
  assert.deepEqual([seen.length, ctrl.calls.length], [before[0] + 1, before[1]], 'only the intro page\'s own post reached the spy');
  assert.deepEqual(handled, [['channel', { type: 'y', _relayed: true }]]);

  // the page's own post comes back as an event, also with its members reordered: not handled or relayed
  handled.length = 0;
  await ch.post({ type: 'own', a: 1, b: 2 });
  await app.flush();
  const n = relayed().length;
  const own = ctrl.calls.filter(([c]) => c === 'emit').at(-1)[1].payload;
  app.fire('intro_data_channel', { b: 2, a: 1, _from: own._from, type: 'own' });
  await app.flush();
  assert.equal(handled.length, 0, 'the echoes of the own emit');
  assert.equal(relayed().length, n);
  // the same words from another page are a message of their own
  app.fire('intro_data_channel', { type: 'own', a: 1, b: 2 });
  await app.flush();
  assert.equal(relayed().length, n + 1, 'another page\'s message is relayed');
});

test('a reader drops its page\'s own echoes but takes marked events from others', async () => {
  const app = application();
  const recv = app.win('receiver');
  const got = [];
  const ch = openChannel('zemlox_global_control', { win: recv, events: true, send: { event: 'text' }, onMessage: (m, from) => got.push([from, m]) });
  await ch.post({ type: 'own' });
  app.fire('zemlox_global_control', { type: 'theirs', _relayed: true });
  await app.flush();
  assert.deepEqual(got, [['event', { type: 'theirs', _relayed: true }]]);
});

// ---- copies by identity

test('copies are told by identity: a second press is applied and relayed, an echo or a late copy is not', async (t) => {
  t.mock.timers.enable({ apis: ['Date'] });
  const app = application();
  const GC = 'zemlox_global_control';
  const press = { type: 'toggle_board' };
  // The controller posts on its page channel and as the mirror event (as
  // text), and reads the mirror event itself.
  const ctrl = app.win('controller');
  const handled = [];
  const ch = openChannel(GC, { win: ctrl, events: true, send: { event: 'text' }, onMessage: (m, from) => handled.push([from, m]) });
  const other = openChannel(GC, { win: app.win('settings'), send: { event: 'text' } });
  // The output manager's relay takes both copies of every post.
  const copies = new RelayCopies();
  const relayed = [];
  openChannel(GC, {
    win: app.win('output'), events: true,
    onMessage: (m, _from, identity) => {
      const r = relayMessage(copies, GC, m, identity);
      if (r) relayed.push(r.payload);
      // the re-post carries the identity on to the receivers
      if (r) assert.equal(identityOf(r.payload), identity);
    },
  });

  // Two presses, at once and alike: both relayed, each once.
  ch.post(press);
  ch.post(press);
  await app.flush();
  assert.deepEqual(relayed.map(withoutIdentity), [press, press]);
  assert.notEqual(identityOf(relayed[0]), identityOf(relayed[1]), 'two posts, two identities');
  assert.deepEqual(handled, [], 'the page\'s own echoes');

  // A copy of the first press that comes back 5 s later.
  const first = ctrl.calls.find(([c]) => c === 'emit_event')[1].payload;
  t.mock.timers.tick(5000);
  app.fire(GC, first);
  await app.flush();
  assert.deepEqual(handled, [], 'a late echo');
  assert.equal(relayed.length, 2, 'a late copy');

  // Another page's press just like it, at once: the controller takes it
  // (by both paths: the page's own rules decide about those).
  other.post(press);
  await app.flush();
  assert.deepEqual(handled, [['channel', press], ['event', press]]);
  assert.deepEqual(relayed.map(withoutIdentity), [press, press, press]);
});

// ---- the de-duplicator

test('receivers\' de-duplicator: window, identity and pruning', () => {
  let now = 0;
  const clock = () => now;
  const byType = (_c, m) => (m && m.type) ?? null;

  const plain = new Deduper({ windowMs: 100, key: byType, now: clock });
  const same = new Deduper({ windowMs: 100, key: byType, same: (m) => m.v, now: clock });
  const steps = [
    // [at, message, plain, same]
    [0, { type: 'a', v: 1 }, true, true],
    [50, { type: 'a', v: 2 }, false, true],
    [60, { type: 'a', v: 2 }, false, false],
    [99, { type: 'a', v: 1 }, false, true],
    [150, { type: 'a', v: 1 }, true, false],
    [300, { type: 'a', v: 1 }, true, true],
    [300, { v: 9 }, true, true],
  ];
  for (const [at, m, p, s] of steps) {
    now = at;
    assert.deepEqual([plain.accept(null, m), same.accept(null, m)], [p, s], `at ${at}: ${JSON.stringify(m)}`);
  }

  const clearing = new Deduper({ windowMs: 1000, key: byType, maxKeys: 3, now: clock });
  const pruning = new Deduper({ windowMs: 1000, key: byType, maxKeys: 3, pruneOlderThanMs: 500, now: clock });
  for (const [at, t] of [[0, 'a'], [0, 'b'], [600, 'c'], [600, 'd']]) {
    now = at;
    clearing.accept(null, { type: t });
    pruning.accept(null, { type: t });
  }
  assert.equal(clearing.seen.size, 0, 'above the limit everything goes');
  assert.deepEqual([...pruning.seen.keys()], ['c', 'd'], 'above the limit the old keys go');
});
