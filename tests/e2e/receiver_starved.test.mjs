// The operator is told when air degrades: while the output manager records
// and a clip plays on the receiver, the receiver's web process is held still
// (stopped, as a machine too busy to run it holds it) for a few seconds. The
// output manager's main-line indicator then warns of a choppy picture, and
// reads Normal again once the process runs again and the clip reaches the
// recording fluidly.
//
// The pages reach the local server on its fixed port 8080: the application
// runs in a network namespace of its own where it can take that port (or,
// where no namespace can be made, on the machine's port when it is free).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import net from 'node:net';
import { join } from 'node:path';
import { privateNetwork, roomyRecordingFolder, startApp, until } from './support/app.mjs';

const FPS = 30;
// Held still at least this long: well past the indicator's second of
// pictures, so a warning that a report splits in two still shows.
const STOPPED_MS = 3000;
const NORMAL = '🟢 Main Line: Normal';
const CHOPPY = /^🟠 Main Line: Choppy picture \((\d+) pictures\/s\)$/;

function portFree(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen(port, '0.0.0.0', () => s.close(() => resolve(true)));
  });
}

// The shown receiver's own web process, as the application names it when it
// sets the web processes' priorities.
function receiverProcess(stderr) {
  const lines = stderr.split('\n').filter((l) => l.includes('web process priority:'));
  const m = /receivers' (\d+) at nice/.exec(lines.at(-1) ?? '');
  return m ? Number(m[1]) : null;
}

test('a receiver held still while a clip plays: the main-line indicator warns, then reads Normal again',
  { timeout: 540_000 }, async (t) => {
    if (!process.env.DISPLAY || !process.env.PULSE_SERVER) {
      t.skip('needs the X server and audio daemon of scripts/test.sh');
      return;
    }
    const ownNet = privateNetwork();
    if (!ownNet && !(await portFree(8080))) {
      t.skip('port 8080 is taken and no network namespace can be made');
      return;
    }
    const disk = roomyRecordingFolder(t);
    if (!disk) return;
    const app = await startApp({ dir: disk.dir, args: ['--port', '8080'], env: { PULSE_SOURCE: 'testsine' }, wrap: [...(ownNet ?? []), ...disk.wrap] });
    let stopped = null;
    try {
      const { c } = app;
      for (const [probe, what] of [['stop_pipeline_recording', 'recording pipeline'], ['list_capture_targets', 'screen capture']]) {
        if ((await c.call(probe)).error?.endsWith('not available in this build')) {
          t.skip(`the ${what} is not in this build`);
          return;
        }
      }
      // Every picture of the clip differs from the one before (a moving
      // pattern with a counter); looped, so that it keeps playing however
      // late the machine starts it.
      const clipDir = join(app.dir, 'clips');
      mkdirSync(clipDir);
      const clip = join(clipDir, 'moving.mkv');
      const made = spawnSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `testsrc2=s=640x360:r=${FPS}:d=10`,
        '-c:v', 'libvpx', '-b:v', '1M', '-deadline', 'realtime', '-cpu-used', '16', clip], { encoding: 'utf8' });
      assert.equal(made.status, 0, made.stderr);

      const media = { images: [], videos: [{ name: 'Moving', filePath: clip, volume: 1, loop: true, mode: 'full-front' }], textSlots: [] };
      for (const [sport, data] of [['media', media], ['io_settings', { recPath: disk.folder }]]) {
        assert.equal((await c.call('save_app_state', { sport, data: JSON.stringify(data) })).error, undefined);
      }
      await c.pagesReady(['output', 'receiver', 'media-controller']);
      await c.query('window', { label: 'receiver', op: 'show' });
      await c.run('output', "location.replace('/output.html?sport=baseball'); return true;");
      await c.run('media-controller', "location.replace('/media-controller/media-controller.html'); return true;");
      await until('the output page', async () =>
        (await c.query('eval', { label: 'output', script: "return location.search === '?sport=baseball' && document.body.dataset.ready === '1';" })).result === true, 90_000);
      await until('the media controller with its slot', async () =>
        (await c.query('eval', {
          label: 'media-controller',
          script: "return document.body.dataset.ready === '1' && document.querySelector('#btn-cv-0 .v-name').textContent === 'Moving';",
        })).result === true, 90_000);
      await until('the receiver\'s media layer', async () =>
        (await c.query('eval', { label: 'receiver', script: 'return !!window.__mediaLayer && window.__mediaLayer.players.length === 2;' })).result === true, 90_000);
      const receiver = await until('the receiver\'s web process', () => receiverProcess(app.stderr()), 60_000);

      const out = (body) => c.run('output', body);
      const indicator = () => out("return document.getElementById('mainline-health-indicator').textContent;");
      await out('window.__alerts = []; window.alert = (m) => window.__alerts.push(String(m)); return true;');
      await out("document.getElementById('btn-rec').click(); return true;");
      await until('the recording to run', async () => {
        const a = await out('return window.__alerts;');
        if (a.length) throw new Error('recording did not start: ' + a.join(' | '));
        return (await out("return document.getElementById('btn-rec').textContent;")) === '■ STOP RECORDING';
      }, 120_000);

      await c.run('media-controller', "document.getElementById('btn-cv-0').click(); return true;");
      await until('the clip playing in the receiver', async () =>
        (await c.run('receiver', 'const L = window.__mediaLayer; const p = L.players[L.shown]; return (p.dataset.src || "").includes("moving") && !p.paused && p.currentTime > 0.2;')) === true, 180_000);

      // The reports after the n-th event that satisfy `pred`.
      const health = (from, pred) => c.events.slice(from).filter((e) => e.event === 'mainline-health' && pred(e.payload));
      // Before: the moving clip reaches the recording fluidly and the
      // indicator says so.
      const before = c.events.length;
      await until('the moving clip in the recording at a fluid rate', async () =>
        health(before, (p) => p.receiver_moving === true && p.air_slow === false && p.rec_pictures_1s !== null).length > 0 &&
        (await indicator()) === NORMAL, 120_000);

      // Held still: the receiver draws nothing, the recording gets repeats.
      const from = c.events.length;
      const heldAt = Date.now();
      process.kill(receiver, 'SIGSTOP');
      stopped = receiver;
      const slow = await until('a report of choppy air', () =>
        health(from, (p) => p.air_slow === true && p.receiver_moving === true)[0], 60_000);
      const slowMs = Date.now() - heldAt;
      assert.ok(slow.payload.air_pictures_1s < 20, JSON.stringify(slow.payload));
      assert.notEqual(slow.payload.rec_pictures_1s, null, 'the recording runs on');
      const warned = await until('the indicator\'s warning', async () => {
        const text = await indicator();
        return CHOPPY.test(text) ? text : null;
      }, 60_000);
      t.diagnostic(`held still: a choppy report within ${slowMs} ms, the indicator's warning within ${Date.now() - heldAt} ms (${JSON.stringify(slow.payload)}); the indicator read "${warned}"`);
      const left = STOPPED_MS - (Date.now() - heldAt);
      if (left > 0) await new Promise((r) => setTimeout(r, left));
      process.kill(receiver, 'SIGCONT');
      stopped = null;

      // Running again: the clip plays on and the indicator returns to Normal.
      const resumed = c.events.length;
      await until('the indicator back to Normal', async () =>
        health(resumed, (p) => p.receiver_moving === true && p.air_slow === false && p.air_pictures_1s >= 20).length > 0 &&
        (await indicator()) === NORMAL, 120_000);

      await out("document.getElementById('btn-rec').click(); return true;");
      const said = await until('the stop answer', async () => {
        const a = await out('return window.__alerts;');
        return a.length ? a : null;
      }, 120_000);
      t.diagnostic(`recording stop: ${said.join(' | ')}`);
    } catch (e) {
      console.error(app.stderr().split('\n').filter((l) => !/^\s*$/.test(l)).slice(-80).join('\n'));
      throw e;
    } finally {
      if (stopped) {
        try {
          process.kill(stopped, 'SIGCONT');
        } catch {}
      }
      await app.stop();
      app.cleanup();
    }
  });
