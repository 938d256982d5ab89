// Keys and clicks made by hand (XTest, through the X server) while every core
// is busy: text typed into a field and a click right after stays whole in
// the field and changes nothing on air; two quit requests ask one question, whose Cancel
// leaves the application and its outputs running; Ctrl+Q works from a
// notice.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { startApp, until, privateNetwork } from './support/app.mjs';
import { loadCores } from './support/load.mjs';

const XPOINTER = process.env.ZEMLOX_XPOINTER;
const skip = !process.env.DISPLAY ? 'needs the X server of scripts/test.sh'
  : !XPOINTER ? 'needs ZEMLOX_XPOINTER' : false;
const pointer = (...steps) => execFileSync(XPOINTER, steps.map(String));
// Everything waited for here happens in well under a second on a quiet
// machine; these bounds only end a test that would otherwise hang.
const READY_MS = 120_000;
const ROUNDS = 5;
const KEY_GAP_MS = 40;
const URL = 'rtmp://127.0.0.1:18501/live';

let app;
let unload = () => {};
before(async () => {
  if (skip) return;
  app = await startApp({ wrap: privateNetwork() ?? [] });
  const { c } = app;
  await c.pagesReady(['controller', 'settings']);
  await until('the controller', async () => (await c.run('controller',
    "return document.documentElement.dataset.controllerReady === '1'")) === true, READY_MS);
  unload = loadCores();
});
after(async () => {
  unload();
  if (!app) return;
  await app.stop();
  app.cleanup();
});

// What the controller has on air (the whole game state), as text.
const onAir = () => app.c.run('controller', 'return JSON.stringify(window.__baseballController.state)');

// The screen point of an element's centre in a window (page coordinates sit
// below the window's menu bar, if any).
async function spot(label, selector) {
  const win = (await app.c.windows()).find((w) => w.label === label);
  const p = await app.c.run(label, `
    const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2, bar: ${win.height} - window.innerHeight }`);
  return [Math.round(win.x + p.x), Math.round(win.y + p.bar + p.y)];
}

async function showAndFocus(label) {
  const { c } = app;
  await c.query('window', { label, op: 'show' });
  await c.query('window', { label, op: 'move', x: 0, y: 0 });
  await c.query('window', { label, op: 'focus' });
  await until(`${label} focused`, async () => (await c.windows()).find((w) => w.label === label)?.focused, READY_MS);
}

// Answers whatever dialog opened since `seen` (a wrong order shows one:
// "Invalid RTMP URL…"), so that the next round starts clean; their titles.
async function dialogsSince(seen) {
  const shown = app.c.events.slice(seen).filter((e) => e.event === 'dialog').map((e) => e.payload.title);
  for (let i = 0; i < shown.length; i++) await app.c.query('answer_dialog', { index: 0 });
  return shown;
}

test('a stream address typed into Preferences at 40 ms a key and a click at once: the field holds it all, nothing goes on air', { skip, timeout: 600_000 }, async () => {
  const { c } = app;
  await showAndFocus('settings');
  await c.run('settings', "document.querySelector('.tab[data-panel=streaming]').click(); return true");
  const field = await spot('settings', '#rtmp-url');
  const button = await spot('settings', '#btn-test-rtmp');
  const before = await onAir();
  for (let round = 0; round < ROUNDS; round++) {
    await c.run('settings', "document.getElementById('rtmp-url').value = ''; return true");
    const seen = c.events.length;
    pointer('move', ...field, 'down', 'up');
    await until('the field focused', () => c.run('settings', "return document.activeElement?.id === 'rtmp-url'"), READY_MS);
    pointer('type', URL, KEY_GAP_MS, 'move', ...button, 'down', 'up');
    // The click's own effect comes last: the test's answer on the page.
    await until('the connection test', async () => c.events.slice(seen).some((e) => e.event === 'dialog')
      || c.run('settings', "return !!document.getElementById('rtmp-test-result').textContent"), READY_MS);
    assert.equal(await c.run('settings', "return document.getElementById('rtmp-url').value"), URL, `round ${round + 1}`);
    assert.deepEqual(await dialogsSince(seen), [], `round ${round + 1}: no dialog`);
    await c.run('settings', "document.getElementById('rtmp-test-result').textContent = ''; return true");
  }
  assert.equal(await onAir(), before, 'the controller kept its values');
});

test('two controller fields typed in with a click between them keep their own text, and no key acts as a shortcut', { skip, timeout: 600_000 }, async () => {
  const { c } = app;
  await showAndFocus('controller');
  const first = await spot('controller', '#tournament');
  const second = await spot('controller', '#venue');
  const before = await onAir();
  for (let round = 0; round < ROUNDS; round++) {
    await c.run('controller', "for (const id of ['tournament', 'venue']) document.getElementById(id).value = ''; return true");
    pointer('move', ...first, 'down', 'up');
    await until('the first field focused', () => c.run('controller', "return document.activeElement?.id === 'tournament'"), READY_MS);
    pointer('type', 'Commentary 12', KEY_GAP_MS, 'move', ...second, 'down', 'up', 'type', 'Stadium 3', KEY_GAP_MS);
    const want = { tournament: 'Commentary 12', venue: 'Stadium 3' };
    const got = await until('the typing done', async () => {
      const v = await c.run('controller', "return { tournament: document.getElementById('tournament').value, venue: document.getElementById('venue').value }");
      return v.venue.length >= want.venue.length || v.tournament.length > want.tournament.length ? v : null;
    }, READY_MS);
    assert.deepEqual(got, want, `round ${round + 1}`);
  }
  // Keys typed into fields are no shortcuts: the game is as it was.
  const now = JSON.parse(await onAir());
  const was = JSON.parse(before);
  for (const k of ['visScore', 'homeScore', 'balls', 'strikes', 'outs', 'inning', 'half', 'visibility']) assert.deepEqual(now[k], was[k], k);
  assert.equal(await onAir(), before);
});

test('two quit requests ask once; Cancel keeps the application and its recording running; Ctrl+Q works from a notice', { skip, timeout: 600_000 }, async () => {
  const { c } = app;
  const started = await c.call('start_overlay_recording', { outputPath: join(app.dir, 'kept.mov'), maxDurationSecs: 600 });
  assert.equal(started.error, undefined, started.error);
  const recording = () => c.call('overlay_recording_active').then((r) => r.result === true);
  await until('the recording', recording, READY_MS);
  await showAndFocus('controller');
  const seen = c.events.length;
  pointer('key', 'Control_L+q');
  await until('the quit question', () => c.events.slice(seen).find((e) => e.event === 'dialog'), READY_MS);
  pointer('key', 'Control_L+q');
  await c.call('quit_app');
  const again = () => app.stderr().split('\n').filter((l) => l.includes('[Quit] asked again')).length;
  await until('both requests seen', () => again() === 2, READY_MS);
  const questions = () => c.events.slice(seen).filter((e) => e.event === 'dialog');
  assert.deepEqual(questions().map((e) => e.payload.title), ['Confirm Quit']);
  assert.equal((await c.query('answer_dialog', { button: 'Cancel' })).error, undefined);
  // Nothing more to answer, and the application answers on.
  assert.match((await c.query('answer_dialog', { button: 'Cancel' })).error ?? '', /./, 'no second question');
  assert.equal(app.child.exitCode, null);
  assert.equal(await recording(), true, 'the recording runs on');
  assert.equal(questions().length, 1);

  // A notice of a page has the keyboard: Ctrl+Q there asks to quit too.
  const noticeSeen = c.events.length;
  await c.run('settings', "setTimeout(() => window.alert('Invalid RTMP URL'), 0); return true");
  await until('the notice', () => c.events.slice(noticeSeen).find((e) => e.event === 'dialog'), READY_MS);
  await until('the notice focused', async () => (await c.windows()).every((w) => !w.focused), READY_MS);
  pointer('key', 'Control_L+q');
  const asked = await until('the quit question from the notice', () => c.events.slice(noticeSeen)
    .find((e) => e.event === 'dialog' && e.payload.title === 'Confirm Quit'), READY_MS);
  assert.ok(asked);
  assert.equal((await c.query('answer_dialog', { button: 'OK' })).error, undefined);
  assert.equal((await c.query('answer_dialog', { button: 'Cancel' })).error, undefined);
  await c.call('stop_overlay_recording');
});
