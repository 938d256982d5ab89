// Starts the real binary with a control socket and talks to it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, readFileSync, existsSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import net from 'node:net';

const BIN = process.env.ZEMLOX_BIN;

function startApp() {
  const dir = mkdtempSync(join(tmpdir(), 'zemlox-e2e-'));
  const sock = join(dir, 'control.sock');
  const child = spawn(BIN, ['--headless', '--control-socket', sock, '--port', '0'], {
    env: { ...process.env, XDG_DATA_HOME: join(dir, 'data'), XDG_CACHE_HOME: join(dir, 'cache'), HOME: dir },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return { dir, sock, child, exited, stderr: () => stderr };
}

async function connect(sock, deadlineMs = 10000) {
  const start = Date.now();
  while (true) {
    try {
      return await new Promise((resolve, reject) => {
        const s = net.createConnection(sock, () => resolve(s));
        s.once('error', reject);
      });
    } catch (e) {
      if (Date.now() - start > deadlineMs) throw e;
      await new Promise((r) => setTimeout(r, 20));
    }
  }
}

function client(socket) {
  let buf = '';
  let nextId = 1;
  const pending = new Map();
  const events = [];
  const eventWaiters = [];
  socket.on('data', (d) => {
    buf += d;
    let i;
    while ((i = buf.indexOf('\n')) >= 0) {
      const msg = JSON.parse(buf.slice(0, i));
      buf = buf.slice(i + 1);
      if ('event' in msg) {
        events.push(msg);
        eventWaiters.splice(0).forEach((w) => w());
      } else {
        pending.get(msg.id)?.(msg);
        pending.delete(msg.id);
      }
    }
  });
  return {
    call(command, args = {}) {
      const id = nextId++;
      return new Promise((resolve) => {
        pending.set(id, resolve);
        socket.write(JSON.stringify({ id, command, args }) + '\n');
      });
    },
    query(query, args = {}) {
      const id = nextId++;
      return new Promise((resolve) => {
        pending.set(id, resolve);
        socket.write(JSON.stringify({ id, query, args }) + '\n');
      });
    },
    async nextEvent(name) {
      while (true) {
        const e = events.find((x) => x.event === name);
        if (e) return e;
        await new Promise((r) => eventWaiters.push(r));
      }
    },
  };
}

test('commands answer by name over the control socket, events reach it, SIGTERM ends cleanly', async () => {
  const app = startApp();
  try {
    const socket = await connect(app.sock);
    const c = client(socket);

    assert.deepEqual(await c.call('get_current_sport'), { id: 1, result: 'baseball' });

    const unknown = await c.call('get_displays');
    assert.ok(typeof unknown.error === 'string' && unknown.error.includes('get_displays'));

    const badArg = await c.call('save_app_state', { data: 'x' });
    assert.ok(badArg.error.includes('sport'));

    assert.equal((await c.call('save_app_state', { sport: 'io_settings', data: '{"language":"ja"}' })).result, null);
    const stateFile = join(app.dir, 'data', 'live.zemlox.qtv', 'state_io_settings.json');
    assert.equal(readFileSync(stateFile, 'utf8'), '{"language":"ja"}');
    assert.equal((await c.call('load_app_state', { sport: 'io_settings' })).result, '{"language":"ja"}');

    const eventSeen = c.nextEvent('zvx-loaded');
    assert.equal((await c.call('emit_event', { event: 'zvx-loaded', payload: '{"a":1}' })).result, null);
    assert.deepEqual(await eventSeen, { event: 'zvx-loaded', payload: '{"a":1}' });

    const unbuilt = await c.call('ndi_list_sources');
    assert.equal(unbuilt.error, 'ndi_list_sources: not available in this build');

    // A project file opened through the file dialog, answered over the socket.
    const project = join(app.dir, 'show.zvx');
    writeFileSync(project, '{"sport":"baseball"}');
    const shown = c.nextEvent('file-dialog');
    const loading = c.call('load_zvx_dialog');
    assert.deepEqual((await shown).payload, { title: '', save: false, filters: [{ name: 'Zemlox Project', extensions: ['zvx'] }] });
    assert.equal((await c.query('answer_dialog', { path: project })).error, undefined);
    assert.equal((await loading).result, '{"sport":"baseball"}');

    socket.end();
    app.child.kill('SIGTERM');
    const { code } = await app.exited;
    assert.equal(code, 0, app.stderr());
    assert.equal(existsSync(app.sock), false);
  } finally {
    app.child.kill('SIGKILL');
    rmSync(app.dir, { recursive: true, force: true });
  }
});
