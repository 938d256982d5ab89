// The tool windows in the real application (their pages share one web
// process): a notice open in one window stops no other window's controls,
// and a picture chosen in a tool window's file dialog shows on the receiver
// wherever it lies on the disk.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startApp, until } from './support/app.mjs';

const XPOINTER = process.env.ZEMLOX_XPOINTER;
const skip = !process.env.DISPLAY ? 'needs the X server of scripts/test.sh'
  : !XPOINTER ? 'needs ZEMLOX_XPOINTER' : false;
const pointer = (...steps) => execFileSync(XPOINTER, steps.map(String));
const READY_MS = 90_000;

let app;
before(async () => {
  if (skip) return;
  app = await startApp();
  const { c } = app;
  await c.pagesReady(['controller', 'receiver', 'output', 'settings', 'sponsor']);
  const ready = (label, flag) => until(`the ${label} page`,
    async () => (await c.run(label, `return document.documentElement.dataset.${flag} === '1'`)) === true, READY_MS);
  await ready('controller', 'controllerReady');
  await ready('receiver', 'receiverReady');
  await c.query('window', { label: 'receiver', op: 'show' });
});
after(async () => {
  if (!app) return;
  await app.stop();
  app.cleanup();
});

const visScoreOnAir = () => app.c.run('receiver', 'return window.__baseballReceiver.page.prevMsg?.visScore ?? null');

test('while the overlay recording\'s automatic-stop notice is open, the controller\'s click and key reach the receiver and other windows still ask', { skip, timeout: 240_000 }, async () => {
  const { c } = app;
  await c.query('window', { label: 'controller', op: 'show' });
  await c.query('window', { label: 'controller', op: 'move', x: 0, y: 0 });
  // The first picture comes within 5 s of the start or the recording ends
  // saying so: on a busy machine the run's first change of the receiver's
  // road can take longer, and the next start finds the road changed.
  let seen, notice;
  for (let attempt = 1; ; attempt++) {
    seen = c.events.length;
    const started = await c.call('start_overlay_recording', { outputPath: join(app.dir, 'notice.mov'), maxDurationSecs: 1 });
    assert.equal(started.error, undefined, started.error);
    notice = await until('the automatic-stop notice', () => c.events.slice(seen).find((e) => e.event === 'dialog'), READY_MS);
    if (notice.payload.message !== '⚠ Overlay recording error:\nNo frame arrived from the alpha capture within 5 seconds' || attempt === 3) break;
    assert.equal((await c.query('answer_dialog', { button: 'OK' })).error, undefined);
  }
  assert.deepEqual(notice.payload, {
    title: 'Zemlox-QTV',
    message: 'Overlay recording reached the configured max duration and stopped automatically.',
    buttons: ['OK'],
  });

  // The operator's own hands: a click on the visitor "+" and the score key,
  // through the X server into the controller window.
  const before = await visScoreOnAir() ?? 0;
  await c.query('window', { label: 'controller', op: 'focus' });
  const win = (await c.windows()).find((w) => w.label === 'controller');
  const spot = await c.run('controller', `
    const r = document.getElementById('btn-vis-plus').getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2, top: ${win.height} - window.innerHeight }`);
  const x = Math.round(win.x + spot.x);
  const y = Math.round(win.y + spot.top + spot.y);
  pointer('move', x, y, 'down', 'up');
  await until('the click on the receiver', async () => (await visScoreOnAir()) === before + 1, READY_MS);
  pointer('key', '1');
  await until('the score key on the receiver', async () => (await visScoreOnAir()) === before + 2, READY_MS);

  // Another window's question appears while the notice is still open.
  await c.run('settings', `window.__asked = undefined;
    window.__ZEMLOX__.dialog.confirm('Apply these settings?', { title: 'Preferences' }).then((v) => { window.__asked = v; });
    return true`);
  await until('the second window\'s question', () => c.events.slice(seen).find((e) => e.event === 'dialog' && e.payload.title === 'Preferences'), READY_MS);
  // The oldest open dialog is still the notice: answered now, then the question.
  assert.equal((await c.query('answer_dialog', { button: 'OK' })).error, undefined);
  assert.equal((await c.query('answer_dialog', { button: 'OK' })).error, undefined);
  assert.equal(await until('the answer in Preferences', () => c.run('settings', 'return window.__asked === undefined ? null : { v: window.__asked }')).then((a) => a.v), true);
  assert.match((await c.query('answer_dialog', { button: 'OK' })).error ?? '', /./, 'no dialog is left open');
});

test('a sponsor picture chosen outside the home folder shows on the receiver; the file beside it stays closed', { skip, timeout: 240_000 }, async () => {
  const { c } = app;
  const folder = join(app.dir, 'srv', 'show');  // the application's home is app.dir/home
  mkdirSync(folder, { recursive: true });
  const picture = join(folder, 'sponsor.png');
  const beside = join(folder, 'beside.png');
  for (const file of [picture, beside]) {
    const made = spawnSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'color=c=red:s=64x36', '-frames:v', '1', file]);
    assert.equal(made.status, 0, String(made.stderr));
  }

  const seen = c.events.length;
  await c.run('sponsor', `[...document.querySelectorAll('#sp-images button')].find((b) => b.textContent === 'Set').click(); return true`);
  await until('the file dialog', () => c.events.slice(seen).find((e) => e.event === 'file-dialog'), READY_MS);
  assert.equal((await c.query('answer_dialog', { path: picture })).error, undefined);
  await until('the picture in the sponsor display', async () => (await c.run('sponsor',
    `const img = document.querySelector('#sp-images img'); return !!img && img.complete && img.naturalWidth === 64`)) === true, READY_MS);
  await c.run('sponsor', `document.getElementById('btn-live-a').click(); return true`);

  const src = await c.run('sponsor', `return window.__ZEMLOX__.convertFileSrc(${JSON.stringify(picture)})`);
  await until('the picture on the receiver', async () => (await c.run('receiver', `
    const imgs = [...document.querySelectorAll('img')].filter((i) => i.getAttribute('src') === ${JSON.stringify(src)});
    return imgs.length > 0 && imgs.every((i) => i.complete && i.naturalWidth === 64)`)) === true, READY_MS);

  // Only the chosen file: its neighbour is not opened with it.
  const status = await c.run('receiver', `return (await fetch(window.__ZEMLOX__.convertFileSrc(${JSON.stringify(beside)}))).status`);
  assert.equal(status, 403);
  await c.run('sponsor', `document.getElementById('btn-live-a').click(); return true`);
});
