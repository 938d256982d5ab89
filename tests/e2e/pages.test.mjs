// The utility pages in the real application under a real X server: the
// settings window saving, the receiver stage fitted to its window, the About
// window dragged and closed with the pointer, the launcher's mode cards.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import WebSocket from 'ws';
import { startApp, until, readText } from './support/app.mjs';

const hasDisplay = !!process.env.DISPLAY;
const skip = hasDisplay ? false : 'needs an X server (DISPLAY)';
const XPOINTER = process.env.ZEMLOX_XPOINTER;

let app;
before(async () => {
  if (!hasDisplay) return;
  app = await startApp();
  await app.c.pagesReady(['main', 'settings', 'receiver', 'about']);
});
after(async () => {
  if (!app) return;
  await app.stop();
  app.cleanup();
});

const pointer = (...steps) => execFileSync(XPOINTER, steps.map(String));
const win = async (label) => (await app.c.windows()).find((w) => w.label === label);

async function httpPort() {
  const m = await until('the server line', () => /\[Server\] listening on [\d.]+:(\d+)/.exec(app.stderr()));
  return Number(m[1]);
}

test('settings: a change is saved owner-only in key order; receivers and the relay never see the stream key', { skip }, async () => {
  const c = app.c;
  const file = join(app.dir, 'data', 'live.zemlox.qtv', 'state_io_settings.json');
  const key = 'live-key-7f3a-SECRET';

  // A browser on the relay: everything it receives, in order.
  const seen = [];
  const ws = new WebSocket(`ws://127.0.0.1:${await httpPort()}/ws`, { origin: 'zemlox://app' });
  ws.on('message', (d) => seen.push(String(d)));
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  try {
    await c.run('receiver', "window.__sync = []; window.addEventListener('message', (e) => { if (e.data && e.data.type === 'app-relay' && e.data.channel === 'zemlox_global_control') window.__sync.push(e.data.payload); }); return true");
    // The settings page has read the file before it edits.
    await until('the settings page', () => c.run('settings', "return document.getElementById('language').options.length > 0"));
    await c.run('settings', `const k = document.getElementById('rtmp-key'); k.value = ${JSON.stringify(key)}; k.dispatchEvent(new Event('change')); return true`);

    const saved = await until('the saved settings', () => {
      const t = readText(file);
      return t.includes(key) ? JSON.parse(t) : null;
    });
    assert.deepEqual(Object.keys(saved), ['language', 'recPath', 'recCodec', 'recBitrate', 'overlayRecMaxSecs', 'winEncoder',
      'rtmpUrl', 'rtmpKey', 'streamBitrate', 'camDeviceId', 'camDeviceLabel', 'audioDeviceId', 'audioDeviceLabel', 'captureFrameRate']);
    assert.equal(saved.rtmpKey, key);
    assert.equal(statSync(file).mode & 0o777, 0o600);

    // The receivers get the settings without the key.
    const sync = await until('the sync to the receiver', () => c.run('receiver', "return window.__sync.filter((p) => p && p.type === 'sync-settings')").then((a) => (a.length ? a : null)));
    for (const m of sync) {
      assert.ok(!('rtmpKey' in m.payload), JSON.stringify(m.payload));
      assert.equal(m.payload.rtmpUrl, saved.rtmpUrl);
    }
    assert.ok(!JSON.stringify(await c.run('receiver', 'return window.__sync')).includes(key));

    // Nothing the relay carried before this marker holds the key.
    await c.call('ws_broadcast', { channel: 'window_mgr_channel', payload: '{"type":"pages-marker"}' });
    await until('the marker', () => seen.some((m) => m.includes('pages-marker')));
    assert.ok(!seen.some((m) => m.includes(key)), seen.join('\n'));
  } finally {
    ws.close();
  }
});

test('a first start: the data folder and the states the pages save in it are owner-only', { skip }, async () => {
  // The application started with no data folder (its windows' web store
  // lives inside it).
  const data = join(app.dir, 'data', 'live.zemlox.qtv');
  assert.equal(statSync(data).mode & 0o777, 0o700);
  assert.equal((await app.c.call('save_app_state', { sport: 'e2e_probe', data: '{"probe":1}' })).result, null);
  const states = readdirSync(data).filter((f) => /^state_.*\.json$/.test(f));
  assert.ok(states.includes('state_e2e_probe.json'), states.join(' '));
  for (const f of states) assert.equal(statSync(join(data, f)).mode & 0o777, 0o600, f);
});

test('the receiver stage is fitted to its window at two sizes', { skip }, async () => {
  const c = app.c;
  await c.query('window', { label: 'receiver', op: 'show' });
  const fit = (w, h) => until(`the stage at ${w}x${h}`, () => c.run('receiver', `
    if (innerWidth !== ${w} || innerHeight !== ${h}) return null;
    window.fitToScreen();
    const s = document.getElementById('app-scaler');
    const z = document.documentElement.style.zoom;
    return { zoom: z === '' ? 'cleared' : Math.round(Number(z) * 1e4) / 1e4, left: s.style.left, top: s.style.top, transform: s.style.transform };`));
  const cases = [
    // window, document zoom, stage left and top
    [1280, 720, 0.6667, '0px', '0px'],
    [1000, 800, 0.5208, '0px', '228px'],
    [1920, 1080, 'cleared', '0px', '0px'],
  ];
  try {
    for (const [w, h, zoom, left, top] of cases) {
      assert.equal((await c.query('window', { label: 'receiver', op: 'resize', width: w, height: h })).error, undefined);
      const got = await fit(w, h);
      assert.deepEqual(got, { zoom, left, top, transform: '' }, `${w}x${h}`);
    }
    // The whole stage is inside the window at the narrow size.
    await c.query('window', { label: 'receiver', op: 'resize', width: 1000, height: 800 });
    await fit(1000, 800);
    const box = await c.run('receiver', "const r = document.getElementById('app-scaler').getBoundingClientRect(); const z = Number(document.documentElement.style.zoom); return [r.width * z, r.height * z, r.top * z]");
    assert.ok(Math.abs(box[0] - 1000) < 1 && Math.abs(box[1] - 562.5) < 1, JSON.stringify(box));
    assert.ok(Math.abs(box[2] - 118.75) < 1, JSON.stringify(box));
  } finally {
    await c.query('window', { label: 'receiver', op: 'resize', width: 1920, height: 1080 });
    await c.query('window', { label: 'receiver', op: 'hide' });
  }
});

test('About: its top strip drags the window; the red dot hides it; shown again it is the same page', { skip: skip || (!XPOINTER && 'needs ZEMLOX_XPOINTER') }, async () => {
  const c = app.c;
  await c.query('window', { label: 'about', op: 'show' });
  await c.query('window', { label: 'about', op: 'focus' });
  const start = await until('the About window', async () => {
    const w = await win('about');
    return w.visible ? w : null;
  });
  await c.run('about', "window.__marker = 'kept'; return true");
  const strip = await c.run('about', "const r = document.getElementById('drag-strip').getBoundingClientRect(); return [r.left, r.top, r.width, r.height]");
  assert.ok(strip[3] >= 30, `strip height ${strip[3]}`);
  const px = start.x + Math.round(strip[0] + 60);
  const py = start.y + Math.round(strip[1] + strip[3] / 2);
  const [dx, dy] = [140, 90];
  pointer('move', px, py, 'down');
  try {
    // Each step is a real motion (one pixel apart), until the window follows.
    let flip = 0;
    await until('the window to follow the pointer', async () => {
      flip ^= 1;
      pointer('move', px + dx + flip, py + dy);
      pointer('move', px + dx, py + dy);
      const w = await win('about');
      return w.x === start.x + dx && w.y === start.y + dy ? w : null;
    });
  } finally {
    pointer('up');
  }
  const moved = await win('about');
  assert.deepEqual([moved.x, moved.y, moved.width, moved.height], [start.x + dx, start.y + dy, start.width, start.height]);

  // A press on the close dot (a button inside no drag strip) does not drag; its click hides.
  const dot = await c.run('about', "const r = document.getElementById('close-btn').getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]");
  pointer('move', moved.x + Math.round(dot[0]), moved.y + Math.round(dot[1]), 'down', 'up');
  await until('About hidden', async () => !(await win('about')).visible);
  const hidden = await win('about');
  assert.equal(hidden.label, 'about');

  await c.query('window', { label: 'about', op: 'show' });
  await until('About shown again', async () => (await win('about')).visible);
  assert.deepEqual(await c.run('about', "return [window.__marker, location.pathname, document.getElementById('version').textContent]"), ['kept', '/about.html', '1.0.1']);

  // window.close() from the page itself hides as well, and the page stays.
  await c.run('about', 'window.close(); return true');
  await until('About hidden by window.close()', async () => !(await win('about')).visible);
  assert.equal(await c.run('about', 'return window.__marker'), 'kept');
});

test('the launcher offers the three modes; a card launches its mode', { skip }, async () => {
  const c = app.c;
  const cards = await until('the cards', () => c.run('main', `
    const cards = [...document.querySelectorAll('#cards .card')];
    return cards.length ? cards.map((e) => [e.dataset.sport, e.querySelector('.label').textContent, e.querySelector('button.launch').dataset.sport]) : null`));
  assert.deepEqual(cards, [['football', 'Football', 'football'], ['baseball', 'Baseball', 'baseball'], ['studio', 'Studio', 'studio']]);
  assert.equal((await win('controller')).visible, false);
  await c.run('main', "document.querySelector('button.launch[data-sport=\"baseball\"]').click(); return true");
  await until('the baseball windows', async () => (await win('controller')).visible);
  assert.equal((await c.call('get_current_sport')).result, 'baseball');
  assert.equal(await until('the launcher hidden', async () => ((await win('main')).visible ? null : 'hidden')), 'hidden');
});
