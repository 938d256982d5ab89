// The desktop shell under a real X server: the windows of the configuration,
// what every page rests on (shared storage and channels, loopback
// WebSockets, the audio worklet), page calls and events, dialogs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import crypto from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync, readlinkSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { startApp, makeDirs, until, readText, webProcesses } from './support/app.mjs';

const hasDisplay = !!process.env.DISPLAY;
const skip = hasDisplay ? false : 'needs an X server (DISPLAY)';
const XPOINTER = process.env.ZEMLOX_XPOINTER;
const pointer = (...steps) => execFileSync(XPOINTER, steps.map(String));

// One application for the tests that do not restart it.
let app;
before(async () => {
  if (!hasDisplay) return;
  app = await startApp();
  await app.c.pagesReady(['main', 'about', 'settings', 'receiver', 'receiver2']);
});
after(async () => {
  if (!app) return;
  await app.stop();
  app.cleanup();
});

const TABLE = [
  // label, title, width, height, decorated, centred
  ['main', 'Zemlox-QTV', 1200, 600, false],
  ['receiver', 'Zemlox-QTV Receiver', 1920, 1080, false],
  ['receiver2', 'Zemlox-QTV Output 2', 1920, 1080, false],
  ['about', 'About ZEMLOX.LIVE', 480, 300, false],
  ['settings', 'Preferences', 720, 700, true],
  ['shortcuts-config', 'Keyboard Shortcuts Config', 680, 750, true],
  ['layout-editor', 'Layout Editor', 900, 620, true],
  ['sponsor', 'Sponsor Display', 420, 850, true],
  ['intro-controller', 'Intro Controller', 900, 700, true],
  ['formation', 'Formation Utility', 1100, 900, true],
  ['controller', 'Zemlox-QTV Controller', 1150, 1000, true],
  ['output', 'Output Manager', 420, 1000, true],
  ['table-telop', 'Table Overlay', 1080, 800, true],
  ['media-controller', 'Media Controller', 600, 900, true],
];

test('the fourteen windows exist after start; only the launcher shows, centred', { skip }, async () => {
  const wins = await app.c.windows();
  assert.deepEqual(wins.map((w) => w.label), TABLE.map((t) => t[0]));
  for (const [label, title, width, height, decorated] of TABLE) {
    const w = wins.find((x) => x.label === label);
    assert.equal(w.title, title, label);
    assert.equal(w.width, width, label);
    assert.equal(w.height, height, label);
    assert.equal(w.decorated, decorated, label);
    assert.equal(w.visible, label === 'main', label);
    assert.equal(w.fullscreen, false, label);
    assert.equal(w.url.startsWith('zemlox://app/'), true, label);
  }
  const byLabel = Object.fromEntries(wins.map((w) => [w.label, w]));
  assert.equal(byLabel.receiver2.url, 'zemlox://app/baseball/receiver.html?output=2');
  // The launcher is centred on the 1920x1080 screen.
  assert.deepEqual([byLabel.main.x, byLabel.main.y], [(1920 - 1200) / 2, (1080 - 600) / 2]);
  // The receivers wait far off the screen, inside X11's 16-bit range.
  for (const r of ['receiver', 'receiver2']) {
    assert.ok(byLabel[r].x >= 1920 && byLabel[r].x + 1920 <= 32767, `${r} x ${byLabel[r].x}`);
    assert.ok(byLabel[r].y >= 1080 && byLabel[r].y + 1080 <= 32767, `${r} y ${byLabel[r].y}`);
  }
  // How the windows are drawn: without a GPU the receivers start on the
  // direct road (their dark background filling the page); the launcher,
  // seen through, keeps its layers; an opaque window is painted directly.
  const gpu = existsSync('/dev/dri') && readdirSync('/dev/dri').some((n) => n.startsWith('renderD'));
  const drawn = (label) => [byLabel[label].transparent, byLabel[label].road];
  for (const r of ['receiver', 'receiver2']) assert.deepEqual(drawn(r), [true, gpu ? 'gpu' : 'direct'], r);
  assert.deepEqual(drawn('main'), [true, gpu ? 'gpu' : 'layers']);
  assert.deepEqual(drawn('controller'), [false, gpu ? 'gpu' : 'direct']);
});

const residentPages = (pid) => Number(readFileSync(`/proc/${pid}/statm`, 'utf8').split(' ')[1]);

// The web process of a window's page: the one that grows by the 128 MiB the
// page fills (far above what loading pages add meanwhile). Each page keeps
// what it filled until every page has been asked: memory freed earlier would
// be collected at some later moment, maybe while another page of the same
// process is measured, and the allocator hands freed memory out again
// without the process growing. A process that gives back caches meanwhile
// can still hide the growth: asked again.
async function processOf(label, pids) {
  for (let attempt = 0; ; attempt++) {
    const before = pids.map(residentPages);
    await app.c.run(label, '(window.__ballast ??= []).push(new Uint8Array(128 << 20).fill(1)); return true');
    const grown = pids.map((p, i) => residentPages(p) - before[i]);
    const most = Math.max(...grown);
    if (most * 4096 >= 100 * 2 ** 20 || attempt === 2) return pids[grown.indexOf(most)];
  }
}

test('tool windows share one web process; each receiver has its own', { skip }, async () => {
  await app.c.pagesReady(['controller', 'output', 'settings']);
  const pids = webProcesses(app.child.pid);
  assert.equal(pids.length, 3, `web processes: ${pids}`);
  const of = {};
  const labels = ['main', 'settings', 'controller', 'receiver', 'receiver2'];
  try {
    for (const label of labels) of[label] = await processOf(label, pids);
  } finally {
    for (const label of labels) await app.c.run(label, 'window.__ballast = null; return true');
  }
  assert.equal(of.settings, of.main, JSON.stringify({ pids, of }));
  assert.equal(of.controller, of.main, JSON.stringify({ pids, of }));
  assert.notEqual(of.receiver, of.main);
  assert.notEqual(of.receiver2, of.main);
  assert.notEqual(of.receiver, of.receiver2);
});

test('the hidden windows start loading their pages only after the launcher has painted', { skip }, async () => {
  const painted = await app.c.run('main', "const e = performance.getEntriesByType('paint')[0]; return e ? performance.timeOrigin + e.startTime : null");
  assert.equal(typeof painted, 'number');
  for (const label of ['settings', 'about', 'receiver', 'receiver2']) {
    const began = await app.c.run(label, 'return performance.timeOrigin');
    assert.ok(began >= Math.floor(painted) - 1, `${label} began ${began - painted} ms after the launcher painted`);
  }
});

test('a page with no work while hidden loads when first shown, or when a script needs it', { skip }, async () => {
  const c = app.c;
  const win = async (label) => (await c.windows()).find((w) => w.label === label);
  for (const label of ['layout-editor', 'shortcuts-config', 'formation']) {
    const w = await win(label);
    assert.equal(w['page-deferred'], true, label);
    assert.equal(w.visible, false, label);
  }
  assert.equal((await win('main'))['page-deferred'], false);
  assert.equal((await win('controller'))['page-deferred'], false);
  // Shown through the window operation: the page loads, with the interface.
  await c.query('window', { label: 'layout-editor', op: 'show' });
  assert.equal((await win('layout-editor')).visible, true);
  await c.pagesReady(['layout-editor']);
  assert.equal(await c.run('layout-editor', 'return location.pathname'), '/layout-editor.html');
  assert.equal((await win('layout-editor'))['page-deferred'], false);
  await c.query('window', { label: 'layout-editor', op: 'hide' });
  // A script asked of a hidden one runs in its loaded page, not in a blank one.
  assert.deepEqual(await c.run('shortcuts-config', "return [location.pathname, document.readyState, typeof window.__ZEMLOX__]"),
    ['/shortcuts-config.html', 'complete', 'object']);
  assert.equal((await win('shortcuts-config')).visible, false);
  assert.equal((await win('formation'))['page-deferred'], true);
});

test('every page has the origin zemlox://app, a secure context and the page interface', { skip }, async () => {
  for (const label of ['main', 'receiver', 'settings']) {
    const r = await app.c.run(label, 'return [location.origin, isSecureContext, typeof window.__ZEMLOX__.invoke, await window.__ZEMLOX__.app.getVersion()]');
    assert.deepEqual(r, ['zemlox://app', true, 'function', '1.0.1'], label);
  }
});

test('a BroadcastChannel message and local storage reach another window', { skip }, async () => {
  const c = app.c;
  await c.run('receiver', "window.__got = []; const ch = new BroadcastChannel('score_channel_34'); ch.onmessage = (e) => window.__got.push(e.data); window.__ch = ch; return true");
  await c.run('main', "localStorage.setItem('zemlox_probe', 'shared'); new BroadcastChannel('score_channel_34').postMessage({ type: 'probe', n: 7 }); return true");
  // The controller's page, loading in the background, may post its own state on the channel too.
  const got = await until('the channel message', () => c.run('receiver', "const p = window.__got.filter((m) => m && m.type === 'probe'); return p.length ? p : null"));
  assert.deepEqual(got, [{ type: 'probe', n: 7 }]);
  // Storage reaches the other window's process a moment later.
  assert.equal(await until('the stored value', () => c.run('about', "return localStorage.getItem('zemlox_probe')")), 'shared');
});

test('a page command resolves with its result, a failing one rejects with the error text', { skip }, async () => {
  const c = app.c;
  assert.equal(await c.run('main', "return await window.__ZEMLOX__.invoke('get_current_sport')"), 'baseball');
  assert.equal(await c.run('main', "return await window.__ZEMLOX__.invoke('close_window', {}).then(() => 'resolved', (e) => e)"),
    'Missing argument "label" for command close_window');
  assert.equal(await c.run('main', "return await window.__ZEMLOX__.invoke('no_such_command').then(() => 'resolved', (e) => e)"),
    'Unknown command: no_such_command');
  // Each call resolves exactly once, also when many are in flight.
  const n = await c.run('main', "const r = await Promise.all(Array.from({ length: 50 }, () => window.__ZEMLOX__.invoke('get_current_sport'))); return r.filter((x) => x === 'baseball').length");
  assert.equal(n, 50);
});

test('events: emit_event reaches every page listener; a page emit reaches other pages and the control socket', { skip }, async () => {
  const c = app.c;
  for (const label of ['main', 'settings']) {
    await c.run(label, "window.__ev = []; await window.__ZEMLOX__.listen('zvx-loaded', (e) => window.__ev.push(e.payload)); await window.__ZEMLOX__.listen('page-ping', (e) => window.__ev.push(e.payload)); return true");
  }
  assert.equal((await c.call('emit_event', { event: 'zvx-loaded', payload: '{"a":1}' })).result, null);
  for (const label of ['main', 'settings']) {
    const ev = await until('the event', () => c.run(label, 'return window.__ev.length ? window.__ev : null'));
    assert.deepEqual(ev, ['{"a":1}'], label);
  }
  const seen = c.nextEvent('page-ping');
  await c.run('about', "await window.__ZEMLOX__.emit('page-ping', { from: 'about', text: 'q\"\\\\' }); return true");
  assert.deepEqual((await seen).payload, { from: 'about', text: 'q"\\' });
  const ev = await until('the page event', () => c.run('main', 'return window.__ev.length > 1 ? window.__ev[1] : null'));
  assert.deepEqual(ev, { from: 'about', text: 'q"\\' });
  // A name the shell refuses rejects and emits nothing.
  assert.match(await c.run('main', "return await window.__ZEMLOX__.emit('bad name', 1).then(() => 'resolved', (e) => e)"), /Invalid event name/);
});

test('the main line report reaches a page again only when it changed or 10 s later; the control socket hears every one', { skip }, async () => {
  const c = app.c;
  await c.run('main', "window.__health = []; await window.__ZEMLOX__.listen('mainline-health', (e) => window.__health.push([Date.now(), JSON.stringify(e.payload)])); return true");
  const from = c.events.length;
  const heard = () => c.events.slice(from).filter((e) => e.event === 'mainline-health').map((e) => JSON.stringify(e.payload));
  // About a report a second: 13 of them span more than one repeat period.
  await until('13 reports on the control socket', () => heard().length >= 13, 180000, 200);
  const got = await c.run('main', 'return window.__health');
  assert.ok(got.length >= 1, 'the page got no report');
  for (let i = 1; i < got.length; i++) {
    // The page's clock against the application's: a little slack.
    const ok = got[i][1] !== got[i - 1][1] || got[i][0] - got[i - 1][0] >= 9000;
    assert.ok(ok, `report ${i} repeats the one before too soon: ${JSON.stringify(got)}`);
  }
  if (new Set(heard()).size === 1) assert.ok(got.length <= 3, `${got.length} unchanged reports reached the page`);
});

test('send_to_receiver delivers quotes, backslashes and line breaks intact to both receivers', { skip }, async () => {
  const c = app.c;
  const message = { type: 'score', text: 'He said "hi"\\ and\nleft\u2028', n: 1 };
  const channel = 'chan "quoted" \\ \n';
  // Only this test's channels: the pages' own relays (the output page
  // announces output_ready once its preview has a picture) come when they do.
  const ours = JSON.stringify([channel, 'x', 'y']);
  for (const label of ['receiver', 'receiver2']) {
    await c.run(label, `const ours = ${ours}; window.__relay = []; window.addEventListener('message', (e) => { if (e.data && e.data.type === 'app-relay' && ours.includes(e.data.channel)) window.__relay.push(e.data); }); return true`);
  }
  assert.equal((await c.call('send_to_receiver', { channel, payload: JSON.stringify(message) })).result, null);
  for (const label of ['receiver', 'receiver2']) {
    const got = await until('the relay', () => c.run(label, 'return window.__relay.length ? window.__relay : null'));
    assert.deepEqual(got, [{ type: 'app-relay', channel, payload: message }], label);
  }
  // A payload that is not JSON answers null and dispatches nothing.
  assert.equal((await c.call('send_to_receiver', { channel: 'x', payload: '{not json' })).result, null);
  assert.equal((await c.call('send_to_receiver', { channel: 'y', payload: '{"type":"after"}' })).result, null);
  const after = await until('the second relay', () => c.run('receiver', 'return window.__relay.length > 1 ? window.__relay.map((m) => m.channel) : null'));
  assert.deepEqual(after, [channel, 'y']);
});

test('a page reaches a WebSocket server on 127.0.0.1', { skip }, async () => {
  const origins = [];
  const server = http.createServer();
  server.on('upgrade', (req, sock) => {
    origins.push(req.headers.origin);
    const accept = crypto.createHash('sha1').update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
    sock.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
    const text = Buffer.from('hello from loopback');
    sock.write(Buffer.concat([Buffer.from([0x81, text.length]), text]));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const port = server.address().port;
  try {
    const got = await app.c.run('receiver', `return await new Promise((resolve, reject) => {
      const ws = new WebSocket('ws://127.0.0.1:${port}/ws');
      ws.onmessage = (e) => { resolve(e.data); ws.close(); };
      ws.onerror = () => reject('websocket error');
    })`);
    assert.equal(got, 'hello from loopback');
    assert.deepEqual(origins, ['zemlox://app']);
  } finally {
    server.close();
  }
});

test('the audio worklet runs without a user gesture and posts 512-frame blocks', { skip }, async () => {
  const r = await app.c.run('receiver', `
    const ctx = new AudioContext({ sampleRate: 48000 });
    await ctx.audioWorklet.addModule('/audio-worklet-processor.js');
    const node = new AudioWorkletNode(ctx, 'audio-mix-processor');
    const blocks = [];
    node.port.onmessage = (e) => blocks.push(e.data);
    const osc = new OscillatorNode(ctx, { frequency: 440 });
    osc.connect(node);
    node.connect(ctx.destination);
    osc.start();
    await ctx.resume();
    const start = Date.now();
    while (blocks.length < 4 && Date.now() - start < 15000) await new Promise((res) => setTimeout(res, 20));
    const state = ctx.state;
    await ctx.close();
    const b = blocks[blocks.length - 1];
    return { state, count: blocks.length, l: b && b.l.length, r: b && b.r.length, loud: b ? Math.max(...b.l.map(Math.abs)) : 0 };
  `);
  assert.equal(r.state, 'running');
  assert.ok(r.count >= 4, `blocks: ${r.count}`);
  assert.equal(r.l, 512);
  assert.equal(r.r, 512);
  assert.ok(r.loud > 0.1, `the oscillator reaches the blocks (peak ${r.loud})`);
});

test('page dialogs are shown, reported to the control socket and answered', { skip }, async () => {
  const c = app.c;
  await c.run('main', "window.__ans = undefined; window.__ZEMLOX__.dialog.confirm('Replace the roster?', { title: 'Roster', okLabel: 'Replace', cancelLabel: 'Keep' }).then((v) => window.__ans = v); return true");
  const shown = await c.nextEvent('dialog', (e) => e.payload.title === 'Roster');
  assert.deepEqual(shown.payload, { title: 'Roster', message: 'Replace the roster?', buttons: ['Replace', 'Keep'] });
  assert.equal((await c.query('answer_dialog', { button: 'Replace' })).result, null);
  assert.equal(await until('the answer', () => c.run('main', 'return window.__ans === undefined ? null : { v: window.__ans }')).then((x) => x.v), true);

  // show_dialog_on_main: one button without `cancel`, true when it is pressed.
  const pending = c.call('show_dialog_on_main', { message: 'Audio setup checked?', ok: 'Yes' });
  const d = await c.nextEvent('dialog', (e) => e.payload.message === 'Audio setup checked?');
  assert.deepEqual(d.payload, { title: 'Zemlox-QTV', message: 'Audio setup checked?', buttons: ['Yes'] });
  await c.query('answer_dialog', { index: 0 });
  assert.equal((await pending).result, true);
  const pending2 = c.call('show_dialog_on_main', { message: 'Stop?', ok: 'Stop', cancel: 'Go on' });
  await c.nextEvent('dialog', (e) => e.payload.message === 'Stop?');
  await c.query('answer_dialog', { button: 'Go on' });
  assert.equal((await pending2).result, false);
});

test('alert, confirm and prompt of a page are the application\'s own dialogs, answered like the others', { skip }, async () => {
  const c = app.c;
  const cases = [
    // page call, message, buttons, button pressed, what the call returns
    ["window.alert('Saved.')", 'Saved.', ['OK'], 'OK', null],
    ["window.confirm('Go on?')", 'Go on?', ['OK', 'Cancel'], 'OK', true],
    ["window.confirm('Go on?')", 'Go on?', ['OK', 'Cancel'], 'Cancel', false],
    ["window.prompt('Name?', 'Bears')", 'Name?', ['OK', 'Cancel'], 'OK', 'Bears'],
    ["window.prompt('Name?', 'Bears')", 'Name?', ['OK', 'Cancel'], 'Cancel', null],
  ];
  for (const [call, message, buttons, press, want] of cases) {
    const seen = c.events.length;
    // Called from a timer: the page waits in the dialog, the query does not.
    await c.run('main', `window.__res = 'pending'; setTimeout(() => { window.__res = { v: ${call} }; }, 300); return true`);
    const shown = await until(call, () => c.events.slice(seen).find((e) => e.event === 'dialog'));
    assert.deepEqual(shown.payload, { title: 'Zemlox-QTV', message, buttons }, call);
    assert.equal((await c.query('answer_dialog', { button: press })).result, null);
    const got = await until(`${call} answered`, () => c.run('main', "return window.__res === 'pending' ? null : [window.__res.v ?? null]"));
    assert.deepEqual(got, [want], `${call} → ${press}`);
  }
});

test('a page\'s repeated notices are merged, and it holds at most five open', { skip }, async () => {
  const c = app.c;
  const seen = c.events.length;
  const shown = (from) => c.events.slice(from).filter((e) => e.event === 'dialog').map((e) => e.payload.message);
  await c.run('main', `window.__alerted = false; setTimeout(() => {
    for (let i = 0; i < 500; i++) alert('Same notice');
    for (let i = 0; i < 20; i++) alert('Notice ' + i);
    window.__alerted = true;
  }, 50); return true`);
  await until('the alerts', () => c.run('main', 'return window.__alerted === true'), 60000);
  assert.deepEqual(shown(seen), ['Same notice', 'Notice 0', 'Notice 1', 'Notice 2', 'Notice 3']);
  for (let i = 0; i < 5; i++) assert.equal((await c.query('answer_dialog', { index: 0 })).result, null);
  // Closed, the same text may be shown again.
  const later = c.events.length;
  await until('the notice shown again', async () => {
    await c.run('main', "setTimeout(() => alert('Same notice'), 0); return true");
    await new Promise((r) => setTimeout(r, 100));
    return shown(later).length > 0;
  });
  assert.deepEqual(shown(later), ['Same notice']);
  await c.query('answer_dialog', { index: 0 });
});

test('no listening socket of the application is open in its web processes', { skip }, async () => {
  const pid = app.child.pid;
  // Listening sockets of the application's network: TCP in state 0A, local
  // sockets that accept connections (flags 00010000); by inode.
  const listening = new Set();
  for (const table of ['tcp', 'tcp6']) {
    for (const row of readFileSync(`/proc/${pid}/net/${table}`, 'utf8').trim().split('\n').slice(1)) {
      const f = row.trim().split(/\s+/);
      if (f[3] === '0A') listening.add(f[9]);
    }
  }
  for (const row of readFileSync(`/proc/${pid}/net/unix`, 'utf8').trim().split('\n').slice(1)) {
    const f = row.trim().split(/\s+/);
    if (f[3] === '00010000') listening.add(f[6]);
  }
  const socketsOf = (p) => readdirSync(`/proc/${p}/fd`).map((fd) => {
    try {
      return /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${p}/fd/${fd}`))?.[1];
    } catch {
      return undefined;  // closed meanwhile
    }
  }).filter(Boolean);
  const ours = socketsOf(pid).filter((inode) => listening.has(inode));
  assert.ok(ours.length >= 2, `the HTTP listener and the control socket: ${ours}`);
  const pids = webProcesses(pid);
  assert.ok(pids.length >= 2, `web processes: ${pids}`);
  for (const web of pids) assert.deepEqual(socketsOf(web).filter((inode) => ours.includes(inode)), [], `web process ${web}`);
  // The cache folder is the user's alone, like the data folder.
  assert.equal(statSync(join(app.dir, 'cache', 'live.zemlox.qtv')).mode & 0o777, 0o700);
});

test('the controller and the output manager carry the menu bar in their windows; the launcher does not', { skip }, async () => {
  const c = app.c;
  const gap = async (label) => {
    const w = (await c.windows()).find((x) => x.label === label);
    const inner = await until(`${label} laid out`, async () => {
      const h = await c.run(label, 'return window.innerHeight');
      return h > 0 ? h : null;
    });
    return w.height - inner;
  };
  for (const label of ['controller', 'output']) {
    await c.query('window', { label, op: 'show' });
    // The page is the window less the menu bar above it.
    await until(`${label} menu bar`, async () => (await gap(label)) >= 15);
    await c.query('window', { label, op: 'hide' });
  }
  assert.equal(await gap('main'), 0);
});

test('tool windows hide on close; the controller stays; close_window of an unknown label is null', { skip }, async () => {
  const c = app.c;
  await c.query('window', { label: 'about', op: 'show' });
  assert.equal((await c.call('close_window', { label: 'about' })).result, null);
  let about = (await c.windows()).find((w) => w.label === 'about');
  assert.equal(about.visible, false);
  assert.equal(await c.run('about', 'return location.pathname'), '/about.html');
  // Closing the controller asks whether to quit; answering Cancel keeps it.
  const seen = c.events.length;
  assert.equal((await c.call('close_window', { label: 'controller' })).result, null);
  const asked = await until('the quit question', () => c.events.slice(seen).find((e) => e.event === 'dialog'));
  assert.equal(asked.payload.title, 'Confirm Quit');
  await c.query('answer_dialog', { button: 'Cancel' });
  assert.ok((await c.windows()).some((w) => w.label === 'controller'));
  assert.equal((await c.call('close_window', { label: 'nope' })).result, null);
});

test('Ctrl+1 to Ctrl+6 in the launcher open no window and reach neither the menu nor the page', { skip: skip || (!XPOINTER && 'needs ZEMLOX_XPOINTER') }, async () => {
  const c = app.c;
  const main = (await c.windows()).find((w) => w.label === 'main');
  assert.equal(main.visible, true);
  await c.query('window', { label: 'main', op: 'focus' });
  await c.run('main', "window.__keys = []; window.addEventListener('keydown', (e) => window.__keys.push((e.ctrlKey ? 'C-' : '') + e.key), true); return true");
  const seen = c.events.length;
  pointer('move', main.x + main.width / 2, main.y + main.height / 2);
  // A plain key after each chord: the launcher's page sees it, so the keys
  // did reach the launcher window.
  for (let n = 1; n <= 6; n++) pointer('key', `Control_L+${n}`, 'key', 'x');
  const keys = await until('the plain keys in the launcher page', async () => {
    const k = await c.run('main', 'return window.__keys');
    return k.filter((x) => x === 'x').length === 6 ? k : null;
  });
  // The Control key itself reaches the page; the digits with it do not.
  assert.deepEqual(keys.filter((k) => k !== 'C-Control'), ['x', 'x', 'x', 'x', 'x', 'x']);
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(c.events.slice(seen).filter((e) => e.event === 'menu-action'), []);
  const wins = await c.windows();
  for (const label of ['controller', 'receiver', 'output', 'media-controller', 'table-telop', 'sponsor']) {
    assert.equal(wins.find((w) => w.label === label).visible, false, label);
  }
});

test('test_capture_window lists the hidden receiver among this process windows', { skip }, async () => {
  const r = await app.c.call('test_capture_window');
  assert.match(r.result, /^\[macOS\] 発見: title='Zemlox-QTV Receiver', CGWindowID=\d+, PID=\d+, pos=\(/);
  assert.ok(!r.result.includes('Output 2'));
});

test('the file-URL conversion serves files under the home folder only', { skip }, async () => {
  const c = app.c;
  const home = join(app.dir, 'home');
  const { writeFileSync } = await import('node:fs');
  writeFileSync(join(home, 'clip name.txt'), '0123456789');
  writeFileSync(join(app.dir, 'outside.txt'), 'secret');
  const inside = await c.run('main', `const u = window.__ZEMLOX__.convertFileSrc(${JSON.stringify(join(home, 'clip name.txt'))});
    const r = await fetch(u); const part = await fetch(u, { headers: { Range: 'bytes=2-4' } });
    return [r.status, await r.text(), part.status, await part.text(), part.headers.get('content-range')]`);
  assert.deepEqual(inside, [200, '0123456789', 206, '234', 'bytes 2-4/10']);
  const outside = await c.run('main', `const r = await fetch(window.__ZEMLOX__.convertFileSrc(${JSON.stringify(join(app.dir, 'outside.txt'))})); return [r.status, await r.text()]`);
  assert.deepEqual(outside, [403, 'Access denied']);
  const escape = await c.run('main', `const r = await fetch(window.__ZEMLOX__.convertFileSrc(${JSON.stringify(join(home, '..', 'outside.txt'))})); return r.status`);
  assert.equal(escape, 403);
});

test('pages run under a policy that allows only the application\'s own scripts', { skip }, async () => {
  const r = await app.c.run('main', `
    const s = document.createElement('script');
    s.textContent = 'window.__inline = 1';
    document.head.appendChild(s);
    let evalBlocked = false;
    try { new Function('return 1')(); } catch (e) { evalBlocked = true; }
    return [window.__inline === undefined, evalBlocked]`);
  assert.deepEqual(r, [true, true]);
});

test('settings: the first start writes the detected language; local storage survives a restart', { skip }, async () => {
  const dir = makeDirs();
  const first = await startApp({ dir, keepDir: true, env: { LC_ALL: '', LC_MESSAGES: '', LANG: 'en_GB.UTF-8' } });
  try {
    await first.c.pagesReady(['main']);
    const file = join(dir, 'data', 'live.zemlox.qtv', 'state_io_settings.json');
    assert.equal(readText(file), '{"language":"en-gb"}');
    assert.match(first.stderr(), /\[Language\] 初回の言語を OS の設定\(en_GB\.UTF-8\)から en-gb に設定しました/);
    await first.c.run('main', "localStorage.setItem('zemlox_keep', 'kept'); return true");
    await first.stop();
    assert.equal((await first.exited).code, 0);
    const second = await startApp({ dir, env: { LANG: 'ja_JP.UTF-8' } });
    try {
      await second.c.pagesReady(['main']);
      // An existing language is left alone.
      assert.equal(readText(file), '{"language":"en-gb"}');
      assert.equal(await until('the stored value', () => second.c.run('settings', "return localStorage.getItem('zemlox_keep')")), 'kept');
    } finally {
      await second.stop();
      second.cleanup();
    }
  } finally {
    first.cleanup();
  }
});

test('a deep link on the command line takes the deep-link path once', { skip }, async () => {
  const a = await startApp({ args: ['zemlox://auth/callback?id_token=abc%2Ddef&x=1'] });
  try {
    await a.c.pagesReady(['main']);
    // Standard error arrives through a pipe: wait for the line before counting.
    await until('the deep-link line', () => a.stderr().includes('handle_auth_deep_link_token'));
    const lines = a.stderr().split('\n').filter((l) => l.includes('handle_auth_deep_link_token: start') || l.includes('on_open_url received'));
    assert.deepEqual(lines, [
      '[Auth] on_open_url received: zemlox://auth/callback (query hidden)',
      '[Auth] handle_auth_deep_link_token: start (token_len=7)',
    ]);
    assert.ok(!existsSync(join(a.dir, 'never')));
  } finally {
    await a.stop();
    a.cleanup();
  }
});
