// What an operator's recordings and streams go through, in the real
// application under the X server, the audio daemon and the nginx ingest of
// scripts/test.sh, while other processes load every core:
// - a recording and a stream of ten seconds last as long as they ran, with
//   no hole over 2 s in their pictures, even when a page sends a sample
//   that is no number on /audio-mix;
// - quitting during a recording leaves a complete MP4;
// - a disk that fills up stops the recording with "pipeline_error", the
//   status says inactive, and the file plays up to the end of the disk;
// - an application killed mid-recording leaves a file that plays.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { startApp, until, BIN, makeDirs } from './support/app.mjs';
import { openWebSocket } from './support/ws_client.mjs';
import { loadCores } from './support/load.mjs';
import { videoTimes } from './support/probe.mjs';

const FRAME = 1 / 30;
// Under load an output encodes no repeats of an unchanged picture that it
// cannot afford (it encodes one at least every half second when its encoder
// gets the time); on a loaded machine its pictures never stand still for
// more than 2 s.
const MAX_HOLE = 2;

function probeFormat(file, nsPid) {
  const cmd = ['ffprobe', '-v', 'error', '-show_entries', 'format=duration', '-of', 'json', file];
  const r = nsPid ? spawnSync('nsenter', ['-t', String(nsPid), '-m', ...cmd], { encoding: 'utf8' })
    : spawnSync(cmd[0], cmd.slice(1), { encoding: 'utf8' });
  return r.status === 0 ? Number(JSON.parse(r.stdout).format?.duration) : NaN;
}

function decodes(file, nsPid) {
  const cmd = ['ffmpeg', '-v', 'error', '-i', file, '-f', 'null', '-'];
  const r = nsPid ? spawnSync('nsenter', ['-t', String(nsPid), '-m', ...cmd], { encoding: 'utf8' })
    : spawnSync(cmd[0], cmd.slice(1), { encoding: 'utf8' });
  return { ok: r.status === 0 && !/Invalid data|error/i.test(r.stderr), stderr: r.stderr };
}

function needServices(t, needRtmp = false) {
  const { DISPLAY, PULSE_SERVER, ZEMLOX_TEST_RTMP_URL } = process.env;
  if (!DISPLAY || !PULSE_SERVER || (needRtmp && !ZEMLOX_TEST_RTMP_URL)) {
    t.skip('needs the X server, audio daemon and RTMP ingest of scripts/test.sh');
    return false;
  }
  return true;
}

const recordArgs = (outputPath, extra = {}) => ({
  outputPath, width: 1280, height: 720, fps: 30, videoBitrate: 4_000_000, audioBitrate: 128_000,
  windowTitle: 'receiver', ...extra,
});

function maxGap(times) {
  let gap = 0;
  for (let i = 1; i < times.length; i++) gap = Math.max(gap, times[i] - times[i - 1]);
  return gap;
}

// One /audio-mix packet: 0xAA, rate (u32 LE), channels (u8), float samples.
function audioPacket(samples, rate = 48000, channels = 2) {
  const b = Buffer.alloc(6 + samples.length * 4);
  b[0] = 0xaa;
  b.writeUInt32LE(rate, 1);
  b[5] = channels;
  samples.forEach((v, i) => b.writeFloatLE(v, 6 + i * 4));
  return b;
}

test('under load: ten seconds of recording and stream last ten seconds, a NaN sample ends nothing, quit finishes the file',
  { timeout: 540_000 }, async (t) => {
    if (!needServices(t, true)) return;
    const app = await startApp({ env: { PULSE_SOURCE: 'testsine' } });
    const unload = loadCores();
    try {
      const { c } = app;
      await c.pagesReady(['receiver']);
      await c.query('window', { label: 'receiver', op: 'show' });
      const port = Number(app.stderr().match(/\[Server\] listening on [^:\s]+:(\d+)/)[1]);

      const mp4 = join(app.dir, 'load.mp4');
      const key = `load${process.pid}${Date.now()}`;
      const recCalled = Date.now();
      const rec = await c.call('start_pipeline_recording', recordArgs(mp4));
      const recStarted = Date.now();
      assert.equal(rec.error, undefined, `recording start: ${rec.error}`);
      const streamCalled = Date.now();
      const stream = await c.call('start_ffmpeg_streaming', {
        rtmpUrl: process.env.ZEMLOX_TEST_RTMP_URL, streamKey: key, videoBitrate: 2_500_000,
      });
      const streamStarted = Date.now();
      assert.equal(stream.error, undefined, `stream start: ${stream.error}`);

      // Media audio from a page, then one packet with a sample that is no number.
      const ws = await openWebSocket({ port, path: '/audio-mix' });
      const tone = Array.from({ length: 960 }, (_, i) => 0.2 * Math.sin(i / 10));
      for (let i = 0; i < 20; i++) ws.sendBinary(audioPacket(tone));
      await new Promise((r) => setTimeout(r, 1500));
      ws.sendBinary(audioPacket([NaN, 0.1]));
      for (let i = 0; i < 20; i++) ws.sendBinary(audioPacket(tone));

      // Ten seconds of recording from the start's answer.
      await new Promise((r) => setTimeout(r, Math.max(0, recStarted + 10_000 - Date.now())));
      assert.equal((await c.call('get_recording_active')).result, true, 'the recording still runs');
      assert.deepEqual(c.events.filter((e) => e.event === 'pipeline_error'), []);
      const streamStop = Date.now();
      assert.equal((await c.call('stop_ffmpeg_streaming')).error, undefined);
      const streamStopped = Date.now();
      const recStop = Date.now();
      const stopRec = await c.call('stop_pipeline_recording');
      const recStopped = Date.now();
      assert.equal(stopRec.error, undefined, `recording stop: ${stopRec.error}`);
      ws.close();

      // The file lasts from start to stop within a frame, with no hole over 2 s.
      const recLen = probeFormat(mp4);
      const recMin = (recStop - recStarted) / 1000 - FRAME;
      // The stop takes effect between its request and its answer.
      const recMax = (recStopped - recCalled) / 1000 + FRAME;
      assert.ok(recLen >= recMin && recLen <= recMax, `recording lasts ${recLen}s, ran ${recMin}..${recMax}s`);
      const recTimes = videoTimes(mp4);
      assert.ok(recTimes[0] <= FRAME, `first picture at ${recTimes[0]}`);
      assert.ok(maxGap(recTimes) <= MAX_HOLE, `a hole of ${maxGap(recTimes)}s in the recording`);
      assert.ok(decodes(mp4).ok, decodes(mp4).stderr);

      const flv = join(process.env.ZEMLOX_TEST_RTMP_REC, `${key}.flv`);
      const flvLen = await until('the ingest recording', async () => {
        if (!existsSync(flv)) return null;
        const d = probeFormat(flv);
        return Number.isFinite(d) && d > 1 ? d : null;
      }, 30_000);
      const streamMin = (streamStop - streamStarted) / 1000 - FRAME;
      const streamMax = (streamStopped - streamCalled) / 1000 + FRAME;
      assert.ok(flvLen >= streamMin - 0.05 && flvLen <= streamMax + 0.05,
        `stream lasts ${flvLen}s, ran ${streamMin}..${streamMax}s`);
      assert.ok(maxGap(videoTimes(flv)) <= MAX_HOLE, `a hole of ${maxGap(videoTimes(flv))}s in the stream`);

      // Quit during a recording: the application waits for the file.
      const last = join(app.dir, 'quit.mp4');
      assert.equal((await c.call('start_pipeline_recording', recordArgs(last))).error, undefined);
      await new Promise((r) => setTimeout(r, 3000));
      c.call('quit_app').catch(() => {});
      await until('the quit question', async () =>
        c.events.some((e) => e.event === 'dialog' && e.payload.title === 'Confirm Quit'), 30_000);
      assert.equal((await c.query('answer_dialog', { button: 'Quit' })).error, undefined);
      // The operator sees what the application waits for.
      const wait = await until('the wait notice', async () =>
        c.events.find((e) => e.event === 'dialog' && e.payload.title === 'Quitting Zemlox'), 30_000);
      assert.equal(wait.payload.message, 'Finishing Recording. Zemlox quits when the files are complete.');
      const exit = await Promise.race([app.exited, new Promise((r) => setTimeout(() => r(null), 60_000))]);
      assert.deepEqual(exit, { code: 0, signal: null });
      const bytes = readFileSync(last);
      assert.ok(bytes.indexOf('moov') >= 0 && bytes.indexOf('moov') < bytes.indexOf('mdat'), 'a complete MP4');
      assert.ok(probeFormat(last) >= 2.5, `quit file lasts ${probeFormat(last)}s`);
      assert.ok(decodes(last).ok, decodes(last).stderr);
    } catch (e) {
      console.error(app.stderr().split('\n').slice(-60).join('\n'));
      throw e;
    } finally {
      unload();
      await app.stop();
      app.cleanup();
    }
  });

test('a disk that fills up stops the recording with its reason; a killed application leaves a file that plays',
  { timeout: 200_000 }, async (t) => {
    if (!needServices(t)) return;
    const dir = makeDirs();
    const small = join(dir, 'small');
    mkdirSync(small);
    // The application runs in a mount namespace of its own with a disk of 512 KiB
    // at `small`; the test looks into it (and fills it) through that namespace.
    const probeMount = spawnSync('unshare', ['-m', '--propagation', 'private', 'sh', '-c',
      `mount -t tmpfs -o size=1m tmpfs ${small}`]);
    if (probeMount.status !== 0) {
      t.skip('mounting a small disk in a namespace of its own is not allowed here');
      return;
    }
    const app = await startApp({
      dir,
      env: { PULSE_SOURCE: 'testsine' },
      wrap: ['unshare', '-m', '--propagation', 'private', 'sh', '-c',
        `mount -t tmpfs -o size=512k tmpfs ${small} && exec "$0" "$@"`],
    });
    try {
      const { c } = app;
      const pid = app.child.pid;
      await c.pagesReady(['receiver']);
      await c.query('window', { label: 'receiver', op: 'show' });

      const full = join(small, 'full.mp4');
      const rec = await c.call('start_pipeline_recording', recordArgs(full));
      assert.equal(rec.error, undefined, `recording start: ${rec.error}`);
      // A few seconds are on the disk, then another writer takes what is left.
      await until('the first seconds on the disk', async () => probeFormat(full, pid) >= 1, 60_000, 250);
      spawnSync('nsenter', ['-t', String(pid), '-m', 'sh', '-c', `cat /dev/zero > ${join(small, 'filler')}`]);
      const err = await until('the disk to fill up', async () =>
        c.events.find((e) => e.event === 'pipeline_error'), 120_000);
      assert.equal(err.payload.kind, 'rec');
      assert.match(err.payload.message, /^Recording stopped unexpectedly: the disk is full/);
      assert.equal((await c.call('get_recording_active')).result, false);
      assert.equal((await c.call('is_any_output_active')).result, false);
      const played = probeFormat(full, pid);
      assert.ok(played > 0.5, `the full disk's file plays ${played}s`);
      assert.ok(decodes(full, pid).ok, decodes(full, pid).stderr);
      // The next recording starts (the ended one is cleared away).
      const killed = join(dir, 'killed.mp4');
      assert.equal((await c.call('start_pipeline_recording', recordArgs(killed))).error, undefined);
      await new Promise((r) => setTimeout(r, 4500));
      app.child.kill('SIGKILL');
      await app.exited;
      assert.ok(statSync(killed).size > 0);
      const len = probeFormat(killed);
      assert.ok(len >= 1.9, `the killed recording plays ${len}s`);
      assert.ok(decodes(killed).ok, decodes(killed).stderr);
    } catch (e) {
      console.error(app.stderr().split('\n').slice(-60).join('\n'));
      throw e;
    } finally {
      await app.stop();
      app.cleanup();
    }
  });
