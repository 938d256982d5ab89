// The launcher's football road in the real application: launching football
// puts the football controller and receiver pages in their windows; a goal
// scored in the controller reaches the receiver window and a browser
// receiver over /ws, and a browser opened later gets it from the replay.
import { test } from 'node:test';
import { chromium } from 'playwright-core';
import { startApp, until } from './support/app.mjs';

const CHROMIUM_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];
const READY_MS = 60000;

async function serverBase(app) {
  const m = await until('the local server', () => /\[Server\] listening on [^\s]*:(\d+)/.exec(app.stderr()));
  return `http://127.0.0.1:${Number(m[1])}`;
}

async function browserReceiver(browser, base) {
  const page = await (await browser.newContext({ viewport: { width: 1920, height: 1080 } })).newPage();
  await page.goto(`${base}/football/receiver_football.html`);
  await until('a browser receiver', () => page.evaluate(() => document.documentElement.dataset.receiverReady === '1'), READY_MS);
  return page;
}

const bug = () => ({
  name: document.getElementById('name-home').textContent,
  score: document.getElementById('score-home').textContent,
  shown: !document.getElementById('score-bug').classList.contains('sb-hidden'),
});
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

test('launch football, score a goal: the receiver window and browser receivers show it', {
  skip: process.env.DISPLAY ? false : 'needs an X server (DISPLAY)',
}, async () => {
  const app = await startApp({ args: ['--port', '0'] });
  let browser;
  try {
    const base = await serverBase(app);
    await app.c.pagesReady(['main', 'controller', 'receiver']);
    const launched = await app.c.call('launch_app', { sport: 'football' });
    if (launched.error) throw new Error(`launch_app: ${launched.error}`);
    const ready = (label, file, flag) => until(`the football ${label} page`, async () => (await app.c.run(label,
      `return location.pathname.endsWith('/${file}') && document.documentElement.dataset.${flag} === '1'`)) === true, READY_MS);
    await ready('controller', 'controller_football.html', 'controllerReady');
    await ready('receiver', 'receiver_football.html', 'receiverReady');

    browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
    const r1 = await browserReceiver(browser, base);

    await app.c.run('controller', `
      const short = document.getElementById('short-home');
      short.value = 'E2E';
      short.dispatchEvent(new Event('input'));
      document.getElementById('btn-scorebug').click();
      document.getElementById('btn-goal-home').click();
      return true`);

    const want = { name: 'E2E', score: '1', shown: true };
    await until('the goal in the receiver window', async () => same(await app.c.run('receiver', `return (${bug.toString()})()`), want));
    await until('the goal in the browser receiver', async () => same(await r1.evaluate(bug), want));
    const r2 = await browserReceiver(browser, base);
    await until('the goal in a browser receiver opened later', async () => same(await r2.evaluate(bug), want));
  } finally {
    await browser?.close();
    await app.stop();
    app.cleanup();
  }
});
