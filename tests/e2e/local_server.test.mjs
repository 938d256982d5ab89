// The real binary serves its pages, the clock and the relay on the port it
// is given (0: any free port, read back from its log line).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import net from 'node:net';
import WebSocket from 'ws';

const BIN = process.env.ZEMLOX_BIN;

function startApp() {
  const dir = mkdtempSync(join(tmpdir(), 'zemlox-e2e-server-'));
  const sock = join(dir, 'control.sock');
  const child = spawn(BIN, ['--headless', '--control-socket', sock, '--port', '0'], {
    env: { ...process.env, XDG_DATA_HOME: join(dir, 'data'), XDG_CACHE_HOME: join(dir, 'cache'), HOME: dir },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  const port = new Promise((resolve, reject) => {
    child.stderr.on('data', (d) => {
      stderr += d;
      const m = /\[Server\] listening on [\d.]+:(\d+)/.exec(stderr);
      if (m) resolve(Number(m[1]));
    });
    child.on('exit', () => reject(new Error('exited early: ' + stderr)));
  });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  return { dir, sock, child, port, exited };
}

async function control(sock, deadlineMs = 10000) {
  const start = Date.now();
  let socket;
  while (!socket) {
    try {
      socket = await new Promise((resolve, reject) => {
        const s = net.createConnection(sock, () => resolve(s));
        s.once('error', reject);
      });
    } catch (e) {
      if (Date.now() - start > deadlineMs) throw e;
      await new Promise((r) => setTimeout(r, 20));
    }
  }
  let buf = '';
  let id = 1;
  const pending = new Map();
  socket.on('data', (d) => {
    buf += d;
    let i;
    while ((i = buf.indexOf('\n')) >= 0) {
      const msg = JSON.parse(buf.slice(0, i));
      buf = buf.slice(i + 1);
      pending.get(msg.id)?.(msg);
    }
  });
  return {
    call(command, args = {}) {
      const n = id++;
      return new Promise((resolve) => {
        pending.set(n, resolve);
        socket.write(JSON.stringify({ id: n, command, args }) + '\n');
      });
    },
    end: () => socket.end(),
  };
}

function nextMessage(ws) {
  return new Promise((resolve, reject) => {
    ws.once('message', (data) => resolve(data.toString()));
    ws.once('close', () => reject(new Error('closed')));
  });
}

test('pages, clock and relay over the port the binary was given', async () => {
  const app = startApp();
  try {
    const port = await app.port;
    const c = await control(app.sock);

    const page = await fetch(`http://127.0.0.1:${port}/`);
    assert.equal(page.status, 200);
    assert.match(page.headers.get('content-type'), /^text\/html/);
    const fonts = await fetch(`http://127.0.0.1:${port}/fonts/fonts.css`);
    assert.equal(fonts.status, 200);
    assert.match(await fonts.text(), /font-family: 'Noto Sans JP'/);
    assert.equal((await fetch(`http://127.0.0.1:${port}/nothing-here.js`)).status, 404);
    const time = await (await fetch(`http://127.0.0.1:${port}/time`)).text();
    assert.match(time, /^\d{13}$/);

    const r = await c.call('ws_broadcast', { channel: 'score_channel_34', payload: '{"inning":7}' });
    assert.equal(r.result, null);
    const ws = new WebSocket(`ws://127.0.0.1:${port}/ws`, { origin: 'zemlox://app' });
    const first = nextMessage(ws);
    await new Promise((resolve, reject) => {
      ws.once('open', resolve);
      ws.once('error', reject);
    });
    assert.equal(await first, '{"channel":"score_channel_34","payload":{"inning":7}}');
    const live = nextMessage(ws);
    await c.call('ws_broadcast', { channel: 'media_channel', payload: '{"type":"play"}' });
    assert.equal(await live, '{"channel":"media_channel","payload":{"type":"play"}}');

    const refused = new WebSocket(`ws://127.0.0.1:${port}/ws`, { origin: 'http://evil.example' });
    const status = await new Promise((resolve) => refused.once('unexpected-response', (_, res) => resolve(res.statusCode)));
    assert.equal(status, 403);

    ws.close();
    c.end();
    app.child.kill('SIGTERM');
    assert.equal(await app.exited, 0);
  } finally {
    app.child.kill('SIGKILL');
    rmSync(app.dir, { recursive: true, force: true });
  }
});
