// The output manager page against the real application: the page runs in
// headless Chromium and every command it invokes goes to the running binary
// through the control socket; events of the binary reach the page's listeners.
// Start a recording from the page, stop it, and find a playable MP4.
// Needs the X server and the audio daemon that scripts/test.sh starts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, readdirSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import net from 'node:net';
import { startRig, openOutputPage, waitUntil } from '../pages/outputmgr/harness.mjs';

const BIN = process.env.ZEMLOX_BIN;

function startApp(dir) {
  const sock = join(dir, 'control.sock');
  const child = spawn(BIN, ['--control-socket', sock], {
    env: { ...process.env, XDG_DATA_HOME: join(dir, 'data'), XDG_CACHE_HOME: join(dir, 'cache'), HOME: dir },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  child.stdout.on('data', () => {});
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return { sock, child, exited, stderr: () => stderr };
}

async function connect(sock, deadlineMs = 20000) {
  const start = Date.now();
  for (;;) {
    try {
      return await new Promise((resolve, reject) => {
        const s = net.createConnection(sock, () => resolve(s));
        s.once('error', reject);
      });
    } catch (e) {
      if (Date.now() - start > deadlineMs) throw e;
      await new Promise((r) => setTimeout(r, 25));
    }
  }
}

function controlClient(socket) {
  let buf = '';
  let nextId = 1;
  const pending = new Map();
  const eventHandlers = [];
  socket.on('data', (d) => {
    buf += d;
    let i;
    while ((i = buf.indexOf('\n')) >= 0) {
      const msg = JSON.parse(buf.slice(0, i));
      buf = buf.slice(i + 1);
      if ('event' in msg) eventHandlers.forEach((h) => h(msg.event, msg.payload));
      else {
        pending.get(msg.id)?.(msg);
        pending.delete(msg.id);
      }
    }
  });
  return {
    call(command, args = {}) {
      const id = nextId++;
      return new Promise((resolve) => {
        pending.set(id, (m) => resolve('error' in m ? { error: m.error } : { result: m.result ?? null }));
        socket.write(JSON.stringify({ id, command, args }) + '\n');
      });
    },
    onEvent(h) {
      eventHandlers.push(h);
    },
  };
}

function probe(file) {
  const r = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_type,codec_name:format=duration',
    '-of', 'json', file], { encoding: 'utf8' });
  return r.status === 0 ? JSON.parse(r.stdout) : null;
}

// A to-do until the window capture is part of the application: recording
// starts only once the shared capture has its platform layer.
test('record from the page: start, stop, a playable MP4 in the recording folder', { timeout: 180_000, todo: 'window capture is not in the application yet' }, async (t) => {
  if (!process.env.DISPLAY || !process.env.PULSE_SERVER) {
    t.skip('needs the X server and audio daemon of scripts/test.sh');
    return;
  }
  const dir = mkdtempSync(join(tmpdir(), 'zemlox-e2e-rec-'));
  const recDir = join(dir, 'recordings');
  spawnSync('mkdir', ['-p', recDir]);
  const app = startApp(dir);
  let rig;
  try {
    const socket = await connect(app.sock);
    const c = controlClient(socket);

    // The recording back end arrives with its own change; until then there is nothing to drive.
    const stop = await c.call('stop_pipeline_recording');
    if (stop.error?.endsWith('not available in this build')) {
      t.skip('the recording pipeline is not in this build');
      return;
    }
    assert.equal((await c.call('save_app_state', { sport: 'io_settings', data: JSON.stringify({ recPath: recDir }) })).error, undefined);

    rig = await startRig();
    const h = await openOutputPage(rig, { backend: (cmd, args) => c.call(cmd, args) });
    c.onEvent((event, payload) => h.fire(event, payload).catch(() => {}));

    await h.waitText('rec-path-disp', recDir.length > 30 ? '...' + recDir.slice(-30) : recDir);
    await h.click('btn-rec');
    await waitUntil(async () => {
      const text = await h.text('btn-rec');
      const alerts = await h.alerts();
      if (alerts.length) throw new Error('recording did not start: ' + alerts.join(' | '));
      return text === '■ STOP RECORDING';
    }, { timeout: 30_000, message: 'the recording to run' });
    assert.equal((await c.call('get_recording_active')).result, true);

    // Let it record until the file holds a few seconds (the file grows as packets are written).
    const [args] = await h.calls('start_pipeline_recording');
    await waitUntil(async () => (await h.text('rec-time')) >= '00:00:03', {
      timeout: 30_000, message: 'three seconds of recording',
    });

    await h.click('btn-rec');
    const alerts = await h.waitAlerts();
    assert.deepEqual(alerts, ['Recording saved successfully.']);
    await h.waitText('btn-rec', '● REC START');
    assert.equal((await c.call('get_recording_active')).result, false);

    const files = readdirSync(recDir).filter((f) => f.endsWith('.mp4'));
    assert.deepEqual(files.map((f) => join(recDir, f)), [args.outputPath]);
    assert.ok(statSync(args.outputPath).size > 0);
    const info = probe(args.outputPath);
    assert.ok(info, 'ffprobe reads the file');
    const kinds = info.streams.map((s) => `${s.codec_type}:${s.codec_name}`).sort();
    assert.deepEqual(kinds, ['audio:aac', 'video:h264']);
    assert.ok(Number(info.format.duration) >= 2, `duration ${info.format.duration}`);
    const decode = spawnSync('ffmpeg', ['-v', 'error', '-i', args.outputPath, '-f', 'null', '-'], { encoding: 'utf8' });
    assert.equal(decode.status, 0, decode.stderr);

    socket.end();
  } finally {
    await rig?.close();
    app.child.kill('SIGTERM');
    await Promise.race([app.exited, new Promise((r) => setTimeout(r, 5000))]);
    app.child.kill('SIGKILL');
    rmSync(dir, { recursive: true, force: true });
  }
});
