// A sport launched while every core is busy: the first control is clicked
// by hand (XTest, through the X server) the moment it can be hit, and the
// press takes effect, in the controller and on the receiver, and stays
// there (the restored game does not write over it). Then the same for the
// other sport, launched after "Back to Launcher".
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { startApp, until, privateNetwork } from './support/app.mjs';
import { loadCores } from './support/load.mjs';

const XPOINTER = process.env.ZEMLOX_XPOINTER;
const skip = !process.env.DISPLAY ? 'needs the X server of scripts/test.sh'
  : !XPOINTER ? 'needs ZEMLOX_XPOINTER' : false;
const pointer = (...steps) => execFileSync(XPOINTER, steps.map(String));
// A launch takes a second or two on a quiet machine; these bounds only end
// a test that would otherwise hang.
const READY_MS = 180_000;

let app;
let unload = () => {};
before(async () => {
  if (skip) return;
  app = await startApp({ wrap: privateNetwork() ?? [] });
  await app.c.pagesReady(['main', 'controller', 'receiver']);
  unload = loadCores();
});
after(async () => {
  unload();
  if (!app) return;
  await app.stop();
  app.cleanup();
});

// Each sport: its controller's title, the first control of its score, the
// score that control raises in the controller, on the receiver and in the
// saved game.
const SPORTS = [
  {
    sport: 'baseball', title: 'Zemlox-QTV Controller - BASEBALL', button: 'btn-vis-plus',
    score: 'window.__baseballController.state.visScore', onAir: "document.getElementById('bso-score-vis').textContent",
    saved: (doc) => doc.state.visScore,
  },
  {
    sport: 'football', title: 'Zemlox-QTV Controller - FOOTBALL', button: 'btn-home-plus',
    score: 'window.__footballController.match.scores.home', onAir: "document.getElementById('score-home').textContent",
    saved: (doc) => doc.scoreHome,
  },
];

for (const s of SPORTS) {
  test(`${s.sport} launched on a busy machine: its first control clicked the moment it shows takes the press`, { skip, timeout: 600_000 }, async () => {
    const { c } = app;
    // Back at the launcher, as "Back to Launcher" leaves it.
    assert.equal((await c.call('close_all_sport_windows')).error, undefined);
    for (const label of ['controller', 'receiver']) await c.run(label, 'window.__beforeLaunch = true; return true');
    const launched = await c.call('launch_app', { sport: s.sport });
    assert.equal(launched.error, undefined, launched.error);

    // Polled as fast as the page answers: the first moment the control
    // takes a click at its centre in the shown window. The page's own
    // point (below the window's menu bar, if any) and the score then.
    const shown = await until(`the ${s.sport} control shown`, async () => {
      const win = (await c.windows()).find((w) => w.label === 'controller');
      if (!win?.visible) return null;
      return c.run('controller', `
        if (window.__beforeLaunch) return null;
        const b = document.getElementById(${JSON.stringify(s.button)});
        if (!b) return null;
        const r = b.getBoundingClientRect();
        const x = r.left + r.width / 2, y = r.top + r.height / 2;
        const hit = document.elementFromPoint(x, y);
        if (!r.width || !hit || !(hit === b || b.contains(hit)) || getComputedStyle(b).visibility !== 'visible') return null;
        return { x: Math.round(x), y: Math.round(${win.height} - window.innerHeight + y), score: ${s.score} };`);
    }, READY_MS, 5);
    pointer('in', s.title, shown.x, shown.y, 'down', 'up');

    const want = shown.score + 1;
    await until('the press in the controller', async () => (await c.run('controller', `return ${s.score}`)) === want, READY_MS);
    await until('the press on the receiver', async () => (await c.run('receiver',
      `return !window.__beforeLaunch && document.documentElement.dataset.receiverReady === '1' ? ${s.onAir} : null`)) === String(want), READY_MS);
    // It stands once the page has settled: its start-up is over and the
    // game it saved holds the press.
    await until('the press saved', async () => {
      const saved = await c.call('load_app_state', { sport: s.sport });
      return typeof saved.result === 'string' && s.saved(JSON.parse(saved.result)) === want;
    }, READY_MS);
    assert.equal(await c.run('controller', `return ${s.score}`), want, 'the press stands');
  });
}
