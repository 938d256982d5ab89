// The formation utility in the real application: after the football
// launch its window holds the squad the controller sent; the operator's
// names and a photo go out with the intro, and the starting-eleven intro
// plays on the receiver window and on a browser receiver over /ws.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { startApp, until } from './support/app.mjs';

const CHROMIUM_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];
const READY_MS = 60000;
const INTRO_MS = 120000;

// What a receiver shows of the intro: the first card (name, photo) and the
// head coach's mat row. (Not where the card comes to rest: on a loaded
// machine the web views' animation frames come seldom and the animation
// library then slows its clock.)
const introState = () => {
  const card = document.getElementById('card-1');
  const row = document.getElementById('lineup-row-11');
  return {
    layer: getComputedStyle(document.getElementById('intro-layer')).display,
    name: card ? card.querySelector('.pc-name').textContent : null,
    photo: card ? (card.querySelector('.pc-photo img').getAttribute('src') || '').slice(0, 22) : null,
    coach: row ? row.querySelector('.mat-name').textContent : null,
  };
};

test('formation utility: the intro it starts plays on the receiver window and a browser receiver', {
  skip: process.env.DISPLAY ? false : 'needs an X server (DISPLAY)',
}, async () => {
  const app = await startApp({ args: ['--port', '0'] });
  let browser;
  try {
    const m = await until('the local server', () => /\[Server\] listening on [^\s]*:(\d+)/.exec(app.stderr()));
    const base = `http://127.0.0.1:${Number(m[1])}`;
    await app.c.pagesReady(['main', 'controller', 'receiver', 'formation']);
    const launched = await app.c.call('launch_app', { sport: 'football' });
    if (launched.error) throw new Error(`launch_app: ${launched.error}`);
    const ready = (label, file, flag) => until(`the ${label} page`, async () => (await app.c.run(label,
      `return location.pathname.endsWith('/${file}') && document.documentElement.dataset.${flag} === '1'`)) === true, READY_MS);
    await ready('controller', 'controller_football.html', 'controllerReady');
    await ready('receiver', 'receiver_football.html', 'receiverReady');
    await ready('formation', 'formation_football.html', 'formationReady');

    browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
    const remote = await (await browser.newContext({ viewport: { width: 1920, height: 1080 } })).newPage();
    await remote.goto(`${base}/football/receiver_football.html`);
    await until('the browser receiver', () => remote.evaluate(() => document.documentElement.dataset.receiverReady === '1'), READY_MS);

    // the controller carries the page now: its formation button is enabled and opens the window
    await until('the formation button', async () => (await app.c.run('controller', `
      const b = document.getElementById('btn-open-formation');
      if (b.disabled) return false;
      b.click();
      return true`)) === true);
    await until('the formation window shown', async () => (await app.c.windows()).some((w) => w.label === 'formation' && w.visible));

    // the squad arrives from the controller (its default formation posts it)
    await until('the squad in the utility', async () => (await app.c.run('formation',
      "return document.querySelectorAll('#squad-list .squad-card').length === 21 && !document.getElementById('btn-intro').disabled")) === true, READY_MS);
    await app.c.run('formation', `
      const set = (el, v) => { el.value = v; el.dispatchEvent(new Event('input')); };
      set(document.querySelectorAll('#squad-list .sq-num')[0], '1');
      set(document.querySelectorAll('#squad-list .sq-name')[0], 'E2E Keeper');
      set(document.getElementById('hc-name'), 'E2E Coach');
      // a photo as the file picker would give it (a reduced data URL)
      const c = document.createElement('canvas');
      c.width = 4; c.height = 4;
      c.getContext('2d').fillRect(0, 0, 4, 4);
      window.__formationUtility.page.sides.home.roster[0].img = c.toDataURL('image/png');
      document.getElementById('btn-intro').click();
      return true`);

    const want = (s) => s.layer === 'block' && s.name === 'E2E Keeper' && s.photo === 'data:image/png;base64,' && s.coach === 'E2E Coach';
    const inWindow = await until('the intro on the receiver window', async () => {
      const s = await app.c.run('receiver', `return (${introState.toString()})()`);
      return want(s) ? s : null;
    }, INTRO_MS);
    assert.equal(inWindow.name, 'E2E Keeper');
    await until('the intro on the browser receiver', async () => want(await remote.evaluate(introState)), INTRO_MS);

    // CLEAR in the utility takes the intro down everywhere
    await app.c.run('formation', "document.getElementById('btn-clear').click(); return true");
    await until('the intro cleared on the receiver window', async () => (await app.c.run('receiver',
      "return getComputedStyle(document.getElementById('intro-layer')).display === 'none'")) === true, INTRO_MS);
    await until('the intro cleared on the browser receiver', () => remote.evaluate(() => getComputedStyle(document.getElementById('intro-layer')).display === 'none'), INTRO_MS);
  } finally {
    await browser?.close();
    await app.stop();
    app.cleanup();
  }
});
