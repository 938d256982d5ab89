// Shortcut keys, highlights, and how settings reach the page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startRig, openOutputPage, waitUntil } from './harness.mjs';

let rig;
before(async () => { rig = await startRig(); });
after(async () => { await rig?.close(); });

test('default keys run their actions; typing in a field does not; Ctrl+H hides the app', async () => {
  const h = await openOutputPage(rig, {
    answers: { hide_app: { result: null }, camera_start: { result: null } },
  });
  try {
    await h.page.keyboard.press('Shift+F12'); // cam_rotate
    assert.equal(await h.text('btn-cam-rotate'), 'Landscape Mode: ON');
    await h.page.keyboard.press('Meta+Shift+E'); // zxlink_toggle
    assert.deepEqual(await h.waitCalls('set_zxlink_enabled'), [{ enabled: true }]);
    const sockets = h.sockets.length;
    await h.page.keyboard.press('Meta+Shift+R'); // preview_reload
    await waitUntil(() => h.sockets.length === sockets + 1, { message: 'a new preview socket' });

    await h.page.evaluate(() => {
      const i = document.createElement('input');
      i.id = 'typing';
      document.body.appendChild(i);
    });
    await h.page.focus('#typing');
    await h.page.keyboard.press('Shift+F12');
    assert.equal(await h.text('btn-cam-rotate'), 'Landscape Mode: ON');
    await h.page.keyboard.press('Control+h');
    await h.waitCalls('hide_app');
  } finally {
    await h.close();
  }
});

test('a stored key map replaces the defaults; a new map on the shortcut channel too; highlights', async () => {
  // The same fixture answers both loads; the settings ignore the extra key.
  const h = await openOutputPage(rig, { settings: { output: { cam_rotate: 'Alt+Shift+K' } } });
  try {
    const rotate = () => h.text('btn-cam-rotate');
    await h.page.keyboard.press('Shift+F12'); // the default is not bound any more
    assert.equal(await rotate(), 'Landscape Mode: AUTO');
    await h.page.keyboard.press('Shift+Alt+K');
    assert.equal(await rotate(), 'Landscape Mode: ON');

    await h.page.evaluate(() =>
      new BroadcastChannel('zemlox_shortcuts').postMessage({ output: { cam_rotate: 'Ctrl+J' }, baseball: {} }));
    await waitUntil(async () => {
      await h.page.keyboard.press('Control+j');
      return (await rotate()) !== 'Landscape Mode: ON';
    }, { message: 'the new key' });
    const now = await rotate();
    await h.page.keyboard.press('Shift+Alt+K');
    assert.equal(await rotate(), now);

    await h.page.evaluate(() =>
      new BroadcastChannel('zemlox_shortcuts').postMessage({ type: 'sc-highlight', ctrl: 'output', action: 'rec_toggle', show: true }));
    await h.page.waitForSelector('.sc-highlight-ring');
    const ring = await h.page.evaluate(() => {
      const r = document.querySelector('.sc-highlight-ring').getBoundingClientRect();
      const b = document.getElementById('btn-rec').getBoundingClientRect();
      return [r.left - b.left, r.top - b.top, r.width - b.width];
    });
    assert.deepEqual(ring, [-5, -5, 10]);
    await h.page.evaluate(() =>
      new BroadcastChannel('zemlox_shortcuts').postMessage({ type: 'sc-highlight', ctrl: 'output', action: 'rec_toggle', show: false }));
    await h.page.waitForSelector('.sc-highlight-ring', { state: 'detached' });
  } finally {
    await h.close();
  }
});

test('settings: legacy folder key, the shell event with JSON text, and a project load', async () => {
  const h = await openOutputPage(rig, { settings: { savePath: '/Volumes/Media/Recordings/2026/Spring League/Day 1' } });
  try {
    await h.waitText('rec-path-disp', '...dings/2026/Spring League/Day 1');
    await h.fire('zemlox_global_control', JSON.stringify({ type: 'sync-settings', payload: { recPath: '/short' } }));
    await h.waitText('rec-path-disp', '/short');
    await h.answer('load_app_state', { result: JSON.stringify({ recPath: '/from/project', overlayRecMaxSecs: '15' }) });
    await h.fire('zvx-loaded', '{}');
    await h.waitText('rec-path-disp', '/from/project');
    assert.equal(await h.text('overlay-rec-time'), '00:00 / 00:15');
    // Broken settings text is ignored.
    await h.fire('zemlox_global_control', { type: 'sync-settings', payload: '{broken' });
    assert.equal(await h.text('rec-path-disp'), '/from/project');
  } finally {
    await h.close();
  }
});
