// A controller page shows its controls only once they work: while its
// style sheet and its script are still on their way (a busy machine), a
// click at a control's place reaches no control (it would be lost, or
// undone by the restore that follows); once the page is ready the control
// takes it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageRig, waitFor } from '../support/index.mjs';
import { gsapRoute } from '../baseball/libs.mjs';

const rig = pageRig({ routes: gsapRoute });

const PAGES = [
  { path: '/baseball/controller.html', css: 'baseball/controller.css', js: 'baseball/controller.js', button: 'btn-vis-plus' },
  { path: '/football/controller_football.html', css: 'football/controller.css', js: 'football/controller.js', button: 'btn-home-plus' },
  { path: '/studio/studio-controller.html', css: 'studio/studio-controller.css', js: 'studio/studio-controller.js', button: 'btn-open-media' },
];

// Whether a click at the centre of the control would reach it.
const hittable = (id) => {
  const b = document.getElementById(id);
  if (!b) return false;
  const r = b.getBoundingClientRect();
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return !!r.width && !!hit && (hit === b || b.contains(hit));
};

for (const p of PAGES) {
  test(`${p.path}: no control takes a click before the page works`, async () => {
    let release;
    const held = new Promise((r) => { release = r; });
    const { page } = await rig.open(p.path, {
      viewport: { width: 1400, height: 1000 }, shell: { label: 'controller' }, wait: 'commit',
      before: (pg) => pg.route((url) => url.pathname.endsWith(`/${p.css}`) || url.pathname.endsWith(`/${p.js}`), async (route) => {
        await held;
        await route.continue();
      }),
    });
    await waitFor(() => page.evaluate((id) => !!document.getElementById(id), p.button));
    assert.equal(await page.evaluate(hittable, p.button), false, 'hidden while the page does not work');
    assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).cursor), 'progress', 'the pointer says it is starting');
    release();
    await waitFor(() => page.evaluate(() => document.documentElement.dataset.controllerReady === '1'));
    await waitFor(() => page.evaluate(hittable, p.button), { timeout: 10_000 });
    assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).cursor), 'auto');
  });
}

// Keys pressed (or relayed from a tool window) before the page's script has
// started, and while it restores the saved game, all act once the game is
// back, on top of it.
const KEY_PAGES = [
  { path: '/baseball/controller.html', js: 'baseball/controller.js', sport: 'baseball',
    saved: JSON.stringify({ state: { visInnings: ['2'], homeInnings: [] } }), score: () => window.__baseballController.state.visScore },
  { path: '/football/controller_football.html', js: 'football/controller.js', sport: 'football',
    saved: JSON.stringify({ scoreHome: 2 }), score: () => window.__footballController.match.scores.home },
];

for (const p of KEY_PAGES) {
  test(`${p.path}: keys pressed or relayed before its script starts act once the saved game is back`, async () => {
    let release;
    const held = new Promise((r) => { release = r; });
    const { page, shell } = await rig.open(p.path, {
      viewport: { width: 1400, height: 1000 }, wait: 'commit',
      shell: { label: 'controller', commands: { load_app_state: { $byArg: 'sport', cases: { [p.sport]: { $hold: true } }, default: null } } },
      before: (pg) => pg.route((url) => url.pathname.endsWith(`/${p.js}`), async (route) => {
        await held;
        await route.continue();
      }),
    });
    await waitFor(() => page.evaluate(() => typeof window.__takeEarlyKeys === 'function' && document.readyState !== 'loading'));
    await page.keyboard.press('1');
    await page.keyboard.press('1');
    // a tool window relays "1" too (posted before a marker that the test sees come back)
    await page.evaluate(() => new Promise((resolve) => {
      const marker = new BroadcastChannel('press-test-marker');
      marker.onmessage = () => resolve();
      new BroadcastChannel('zemlox_shortcuts').postMessage({ type: 'sc-relay-key', keyStr: '1', keyStrs: ['1'] });
      new BroadcastChannel('press-test-marker').postMessage('after');
    }));
    release();
    await waitFor(async () => (await shell.heldCount('load_app_state')) === 1);
    await page.keyboard.press('1');
    await shell.release('load_app_state', p.saved);
    await waitFor(() => page.evaluate(() => document.documentElement.dataset.controllerReady === '1'));
    assert.equal(await page.evaluate(p.score), 6);
  });
}
