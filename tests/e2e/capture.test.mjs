// The binary's capture platform: X11 targets, PulseAudio devices and the
// once-a-second drop report, through the control socket.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import net from 'node:net';

const BIN = process.env.ZEMLOX_BIN;

function startApp() {
  const dir = mkdtempSync(join(tmpdir(), 'zemlox-e2e-'));
  const sock = join(dir, 'control.sock');
  const child = spawn(BIN, ['--headless', '--control-socket', sock], {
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
    async nextEvent(name) {
      while (true) {
        const e = events.find((x) => x.event === name);
        if (e) return e;
        await new Promise((r) => eventWaiters.push(r));
      }
    },
  };
}

test('capture targets, audio devices and the drop report come from the real platform', async () => {
  const app = startApp();
  try {
    const c = client(await connect(app.sock));
    const health = c.nextEvent('mainline-health');

    assert.equal((await c.call('screen_capture_permission')).result, true);
    assert.equal((await c.call('request_screen_capture_permission')).result, true);

    const targets = (await c.call('list_capture_targets')).result;
    assert.ok(Array.isArray(targets));
    if (process.env.DISPLAY) {
      assert.ok(targets.length >= 1);
      assert.equal(targets[0].kind, 'display');
      assert.deepEqual(Object.keys(targets[0]), ['kind', 'id', 'title']);
      const firstWindow = targets.findIndex((t) => t.kind === 'window');
      if (firstWindow >= 0) assert.ok(targets.slice(firstWindow).every((t) => t.kind === 'window'));
    }

    const devices = (await c.call('list_audio_input_devices', { targetRate: 48000 })).result;
    assert.ok(Array.isArray(devices));
    if (process.env.PULSE_SERVER) {
      assert.ok(devices.length >= 1, JSON.stringify(devices));
      for (const d of devices) {
        assert.deepEqual(Object.keys(d), ['name', 'supports_required_rate']);
        assert.equal(d.supports_required_rate, true);
      }
    }

    assert.deepEqual((await health).payload, { rec_drops_1s: 0, rtmp_drops_1s: 0, total_drops_1s: 0 });

    app.child.kill('SIGTERM');
    const { code } = await app.exited;
    assert.equal(code, 0, app.stderr());
  } finally {
    app.child.kill('SIGKILL');
    rmSync(app.dir, { recursive: true, force: true });
  }
});
