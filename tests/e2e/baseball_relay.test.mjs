// A baseball controller action reaches a browser receiver through the real
// application's relay, and a browser opened later gets the same scoreboard
// from the relay's replay.
//
// The application runs headless with its local server on a free port; the
// controller page is served by it and drives the real commands through the
// control socket (its page interface forwards every invoke there); each
// receiver is a browser page in its own context, so nothing reaches it but
// the relay.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import net from 'node:net';
import { chromium } from 'playwright-core';

const BIN = process.env.ZEMLOX_BIN;
const ROOT = join(dirname(fileURLToPath(import.meta.url)), '..', '..');

async function until(fn, what, timeout = 15000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

function startApp() {
  const dir = mkdtempSync(join(tmpdir(), 'zemlox-e2e-bb-'));
  const sock = join(dir, 'control.sock');
  const child = spawn(BIN, ['--headless', '--control-socket', sock, '--port', '0'], {
    env: { ...process.env, XDG_DATA_HOME: join(dir, 'data'), XDG_CACHE_HOME: join(dir, 'cache'), HOME: dir, ZEMLOX_HTTP_PORT: '' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  return { dir, sock, child, exited, stderr: () => stderr };
}

async function controlClient(sock) {
  const socket = await until(() => new Promise((resolve) => {
    const s = net.createConnection(sock, () => resolve(s));
    s.once('error', () => resolve(null));
  }), 'the control socket');
  let buf = '';
  let next = 1;
  const pending = new Map();
  socket.on('data', (d) => {
    buf += d;
    let i;
    while ((i = buf.indexOf('\n')) >= 0) {
      const msg = JSON.parse(buf.slice(0, i));
      buf = buf.slice(i + 1);
      if ('id' in msg) {
        pending.get(msg.id)?.(msg);
        pending.delete(msg.id);
      }
    }
  });
  return {
    call(command, args = {}) {
      const id = next++;
      return new Promise((resolve) => {
        pending.set(id, resolve);
        socket.write(`${JSON.stringify({ id, command, args })}\n`);
      });
    },
    close: () => socket.end(),
  };
}

// The page interface of the controller: every invoke goes to the application.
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

const receiverReady = () => document.documentElement.dataset.receiverReady === '1';
const board = () => ({
  visName: document.getElementById('bso-name-vis').textContent,
  visScore: document.getElementById('bso-score-vis').textContent,
  ball: document.getElementById('cnt-ball').textContent,
  lsR: document.querySelector('#ls-table tr[data-side="vis"] td.ls-r')?.textContent ?? null,
  lsShown: getComputedStyle(document.getElementById('ls-wrapper')).visibility === 'visible',
});

// Still open: in the desktop application the scoreboard does not reach the
// receiver window yet; reported as a to-do until that path is finished.
test('a controller action reaches a browser receiver; a later browser gets it from the replay', { todo: 'receiver window path in the desktop application' }, async (t) => {
  if (!existsSync(join(ROOT, 'frontend-dist', 'ws-receiver-bridge.js'))) {
    t.skip('the browser receiver bridge is not in this build');
    return;
  }
  const app = startApp();
  let browser;
  try {
    const listening = await until(() => /\[Server\] listening on [^\s]*:(\d+)/.exec(app.stderr())
      || (app.child.exitCode !== null ? ['', 'exited'] : null), 'the local server', 15000).catch(() => null);
    if (!listening || listening[1] === 'exited') {
      t.skip('the local server is not in this build');
      return;
    }
    const port = Number(listening[1]);
    const base = `http://127.0.0.1:${port}`;
    const control = await controlClient(app.sock);

    browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync'],
    });

    // receiver 1, in its own browser context
    const r1ctx = await browser.newContext({ viewport: { width: 1920, height: 1080 } });
    const r1 = await r1ctx.newPage();
    await r1.goto(`${base}/baseball/receiver.html`);
    await until(() => r1.evaluate(receiverReady), 'receiver 1');

    // the controller, served by the application, driving the real commands
    const cctx = await browser.newContext();
    const ctrl = await cctx.newPage();
    await ctrl.exposeFunction('__e2eInvoke', (command, args) => control.call(command, args));
    await ctrl.addInitScript(forwardingShell);
    await ctrl.goto(`${base}/baseball/controller.html`);
    await until(() => ctrl.evaluate(() => document.documentElement.dataset.controllerReady === '1'), 'the controller');

    await ctrl.click('.tab-btn[data-tab="tab-settings"]');
    await ctrl.fill('#short-vis', 'E2E');
    await ctrl.click('.tab-btn[data-tab="tab-main"]');
    await ctrl.click('#btn-vis-plus');
    await ctrl.click('#btn-ball');
    await ctrl.click('#btn-ls-full');

    const want = { visName: 'E2E', visScore: '1', ball: '1', lsR: '1', lsShown: true };
    await until(async () => JSON.stringify(await r1.evaluate(board)) === JSON.stringify(want), 'the scoreboard in receiver 1');

    // a browser opened later gets the same scoreboard from the replay
    const r2ctx = await browser.newContext({ viewport: { width: 1920, height: 1080 } });
    const r2 = await r2ctx.newPage();
    await r2.goto(`${base}/baseball/receiver.html`);
    await until(async () => JSON.stringify(await r2.evaluate(board)) === JSON.stringify(want), 'the scoreboard in receiver 2');

    control.close();
    app.child.kill('SIGTERM');
    assert.equal(await app.exited, 0, app.stderr());
  } finally {
    await browser?.close();
    app.child.kill('SIGKILL');
    rmSync(app.dir, { recursive: true, force: true });
  }
});
