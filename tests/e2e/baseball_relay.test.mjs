// A baseball controller action reaches a browser receiver through the real
// application's relay, and a browser opened later gets the same scoreboard
// from the relay's replay; inside the application two quick presses on a
// loaded machine leave the receiver window on the controller's score. The
// local server listens on a free port.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { cpus } from 'node:os';
import { test } from 'node:test';
import { chromium } from 'playwright-core';
import WebSocket from 'ws';
import { launchSport, startApp, until } from './support/app.mjs';

const CHROMIUM_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];

// Readiness deadline: generous, the machine may be shared with other builds.
const READY_MS = 60000;

const launch = () => chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });

async function serverBase(app) {
  const m = await until('the local server', () => /\[Server\] listening on [^\s]*:(\d+)/.exec(app.stderr()));
  return `http://127.0.0.1:${Number(m[1])}`;
}

// A receiver page in a browser context of its own: nothing reaches it but the relay.
async function browserReceiver(browser, base) {
  const page = await (await browser.newContext({ viewport: { width: 1920, height: 1080 } })).newPage();
  await page.goto(`${base}/baseball/receiver.html`);
  await until('a browser receiver', () => page.evaluate(() => document.documentElement.dataset.receiverReady === '1'), READY_MS);
  return page;
}

const board = () => ({
  visName: document.getElementById('bso-name-vis').textContent,
  visScore: document.getElementById('bso-score-vis').textContent,
  ball: document.getElementById('cnt-ball').textContent,
  strike: document.getElementById('cnt-strike').textContent,
  lsR: document.querySelector('#ls-table tr[data-side="vis"] td.ls-r')?.textContent ?? null,
  lsShown: getComputedStyle(document.getElementById('ls-wrapper')).visibility === 'visible',
});

const showsBoard = (page, want) => async () => {
  const b = await page.evaluate(board);
  return Object.entries(want).every(([k, v]) => b[k] === v);
};

// The controller's page interface in a browser: every invoke goes to the
// application through the control socket.
function forwardingShell() {
  window.__ZEMLOX__ = {
    invoke: (command, args = {}) => window.__e2eInvoke(command, args).then((r) => {
      if (r && 'error' in r) throw r.error;
      return r ? r.result : null;
    }),
    listen: () => Promise.resolve(() => {}),
    emit: () => Promise.resolve(),
    dialog: { ask: () => Promise.resolve(true), confirm: () => Promise.resolve(true), message: () => Promise.resolve() },
    convertFileSrc: (p) => p,
    currentWindow: () => ({ label: 'controller', setDecorations: () => Promise.resolve(), setFullscreen: () => Promise.resolve() }),
    path: { videoDir: () => Promise.resolve('') },
    app: { getVersion: () => Promise.resolve('') },
    opener: { openUrl: () => Promise.resolve() },
  };
}

test('a controller action reaches a browser receiver; a later browser gets it from the replay', async () => {
  const app = await startApp({ args: ['--headless', '--port', '0'] });
  let browser;
  try {
    const base = await serverBase(app);
    browser = await launch();
    const r1 = await browserReceiver(browser, base);

    // the controller page, served by the application, driving its real commands
    const ctrl = await (await browser.newContext()).newPage();
    await ctrl.exposeFunction('__e2eInvoke', (command, args) => app.c.call(command, args));
    await ctrl.addInitScript(forwardingShell);
    await ctrl.goto(`${base}/baseball/controller.html`);
    await until('the controller', () => ctrl.evaluate(() => document.documentElement.dataset.controllerReady === '1'), READY_MS);

    await ctrl.click('.tab-btn[data-tab="tab-settings"]');
    await ctrl.fill('#short-vis', 'E2E');
    await ctrl.click('.tab-btn[data-tab="tab-main"]');
    await ctrl.click('#btn-vis-plus');
    await ctrl.click('#btn-ball');
    await ctrl.click('#btn-ls-full');

    const want = { visName: 'E2E', visScore: '1', ball: '1', lsR: '1', lsShown: true };
    await until('the scoreboard in receiver 1', showsBoard(r1, want));
    // a browser opened later gets the same scoreboard from the replay
    const r2 = await browserReceiver(browser, base);
    await until('the scoreboard in receiver 2', showsBoard(r2, want));
  } finally {
    await browser?.close();
    await app.stop();
    app.cleanup();
  }
});

// The same road inside the desktop application: the real controller window
// (its page clicked through the control socket's eval) reaches the receiver
// window through the shell event and a browser receiver through the relay.
test('in the application: the controller window reaches the receiver window and a browser receiver', {
  skip: process.env.DISPLAY ? false : 'needs an X server (DISPLAY)',
}, async () => {
  const app = await startApp({ args: ['--port', '0'] });
  let browser;
  try {
    const base = await serverBase(app);
    await app.c.pagesReady(['controller', 'receiver']);
    const ready = (label, flag) => until(`the ${label} page`,
      async () => (await app.c.run(label, `return document.documentElement.dataset.${flag} === '1'`)) === true, READY_MS);
    await ready('controller', 'controllerReady');
    await ready('receiver', 'receiverReady');

    await app.c.run('controller', `
      const short = document.getElementById('short-vis');
      short.value = 'APP';
      short.dispatchEvent(new Event('input'));
      document.getElementById('btn-vis-plus').click();
      document.getElementById('btn-strike').click();
      return true`);
    await until('the scoreboard in the receiver window', async () => JSON.stringify(await app.c.run('receiver', `
      const p = window.__baseballReceiver.page.prevMsg;
      return p ? [p.visName, p.visScore, p.strike, document.getElementById('cnt-strike').textContent] : null`))
      === JSON.stringify(['APP', 1, 1, '1']));

    browser = await launch();
    const r = await browserReceiver(browser, base);
    await until('the scoreboard in the browser receiver', showsBoard(r, { visName: 'APP', visScore: '1', strike: '1' }));
  } finally {
    await browser?.close();
    await app.stop();
    app.cleanup();
  }
});

// A client of the relay (a machine of the network) takes the controller's
// identity from the replay and posts a score under it with a sequence far
// beyond the controller's: the relay gives the post its own connection's
// identity, so the controller's next press still reaches the browser
// receiver and the receiver window.
test('in the application: a /ws client cannot speak for the controller; its next press reaches every receiver', {
  skip: process.env.DISPLAY ? false : 'needs an X server (DISPLAY)',
}, async () => {
  const app = await startApp({ args: ['--port', '0'] });
  let browser;
  let client;
  try {
    const base = await serverBase(app);
    await launchSport(app, 'baseball', { controller: ['controller.html', 'controllerReady'], receiver: ['receiver.html', 'receiverReady'] }, READY_MS);
    browser = await launch();
    const r = await browserReceiver(browser, base);
    const press = () => app.c.run('controller', "document.getElementById('btn-vis-plus').click(); return true");
    const inApp = () => app.c.run('receiver', 'return window.__baseballReceiver.page.prevMsg?.visScore ?? null');
    await press();
    await until('the first press in the browser receiver', showsBoard(r, { visScore: '1' }), READY_MS);
    await until('the first press in the receiver window', async () => (await inApp()) === 1, READY_MS);

    client = new WebSocket(`${base.replace('http:', 'ws:')}/ws`);
    const received = [];
    client.on('message', (data) => received.push(JSON.parse(String(data))));
    await new Promise((resolve, reject) => {
      client.once('open', resolve);
      client.once('error', reject);
    });
    const replayed = await until('the score in the replay', () =>
      received.find((m) => m.channel === 'score_channel_34' && typeof m.payload?.visScore === 'number'), READY_MS);
    const controller = replayed.payload._from.slice(0, replayed.payload._from.lastIndexOf(':'));
    const forged = `${controller}:999999999999999`;
    client.send(JSON.stringify({ channel: 'score_channel_34', payload: { ...replayed.payload, visScore: 99, _from: forged } }));
    const echo = await until('the forged post relayed', () => received.find((m) => m.payload?.visScore === 99), READY_MS);
    assert.notEqual(echo.payload._from, forged);
    assert.ok(!echo.payload._from.startsWith(`${controller}:`), echo.payload._from);

    await press();
    await until('the next press in the browser receiver', showsBoard(r, { visScore: '2' }), READY_MS);
    await until('the next press in the receiver window', async () => (await inApp()) === 2, READY_MS);
  } finally {
    client?.terminate();
    await browser?.close();
    await app.stop();
    app.cleanup();
  }
});

// Two presses of the visitor "+" 150 ms apart, five times, with every core
// busy: the receiver window ends on the controller's score each round, and
// what it showed never went back to an older score (neither a late copy of
// the first press by another way nor the first press's score flip may put it
// back over the second).
test('in the application: two quick presses under load leave the receiver on the controller\'s score', {
  skip: process.env.DISPLAY ? false : 'needs an X server (DISPLAY)',
}, async () => {
  const app = await startApp({ args: ['--port', '0'] });
  const loops = [];
  try {
    // the operator's road: the launch shows the controller and the receiver,
    // whose board animates the score in
    await launchSport(app, 'baseball', { controller: ['controller.html', 'controllerReady'], receiver: ['receiver.html', 'receiverReady'] }, READY_MS);
    // every score the receiver's board shows, in order
    await app.c.run('receiver', `
      const num = document.getElementById('bso-score-vis');
      window.__shown = [num.textContent];
      new MutationObserver(() => { if (window.__shown.at(-1) !== num.textContent) window.__shown.push(num.textContent); })
        .observe(num, { childList: true, characterData: true, subtree: true });
      return true`);
    const controllerScore = async () => Number(await app.c.run('controller', "return document.getElementById('mon-vis-score').textContent"));
    const shown = async () => app.c.run('receiver', 'return window.__shown.at(-1)');

    for (let i = 0; i < cpus().length; i++) loops.push(spawn('sh', ['-c', 'while :; do :; done'], { stdio: 'ignore' }));
    for (let round = 1; round <= 5; round++) {
      const want = (await controllerScore()) + 2;
      await app.c.run('controller', `
        const plus = document.getElementById('btn-vis-plus');
        plus.click();
        await new Promise((r) => setTimeout(r, 150));
        plus.click();
        return true`);
      await until(`the controller's score ${want}`, async () => (await controllerScore()) === want, READY_MS);
      await until(`round ${round}: the receiver's score ${want}`, async () => (await shown()) === String(want), READY_MS);
    }
    const all = await app.c.run('receiver', 'return window.__shown');
    const numbers = all.map(Number);
    assert.ok(numbers.every((n, i) => i === 0 || n > numbers[i - 1]), `the receiver never went back: ${all.join(' ')}`);
    assert.equal(numbers.at(-1), await controllerScore());
  } finally {
    for (const l of loops) l.kill('SIGKILL');
    await app.stop();
    app.cleanup();
  }
});
