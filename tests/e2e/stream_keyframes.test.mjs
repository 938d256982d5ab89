// The stream in the real binary under the X server, the audio daemon and the
// nginx ingest of scripts/test.sh: with a busy loop on every core it keeps a
// keyframe at least every 2 s (and one frame) at the ingest, as services
// expect.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { availableParallelism } from 'node:os';
import { join } from 'node:path';
import { hasRecordAndStream, recordAndStreamServices, startApp, until } from './support/app.mjs';
import { loadCores } from './support/load.mjs';
import { ANIMATE } from './support/animate.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const FRAME = 1 / 30;
// FLV keeps milliseconds.
const FLV_ROUNDING = 0.002;

// The video packets of a file: [time, keyframe] in order.
function videoPackets(file) {
  const r = spawnSync('ffprobe', ['-v', 'error', '-select_streams', 'v', '-show_entries', 'packet=pts_time,flags',
    '-of', 'csv=p=0', file], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`ffprobe ${file}: ${r.stderr}`);
  return r.stdout.split('\n').filter(Boolean).map((l) => {
    const [t, flags] = l.split(',');
    return [Number(t), (flags ?? '').includes('K')];
  }).sort((a, b) => a[0] - b[0]);
}

async function receiverMoving(c) {
  await c.pagesReady(['receiver']);
  await c.query('window', { label: 'receiver', op: 'show' });
  await c.run('receiver', ANIMATE);
}

test('with a busy loop on every core the stream keeps a keyframe at least every 2 s at the ingest', {
  timeout: 540_000,
}, async (t) => {
  const services = recordAndStreamServices(t);
  if (!services) return;
  const { rtmpUrl, recFolder } = services;
  const app = await startApp({ env: { PULSE_SOURCE: 'testsine' } });
  let unload = () => {};
  try {
    const { c } = app;
    if (!(await hasRecordAndStream(t, c))) return;
    await receiverMoving(c);
    unload = loadCores(availableParallelism());
    const key = `keys${process.pid}${Date.now()}`;
    const flv = join(recFolder, `${key}.flv`);
    const started = await c.call('start_ffmpeg_streaming', { rtmpUrl, streamKey: key, videoBitrate: 2_500_000 });
    assert.equal(started.error, undefined, `stream start: ${started.error}`);
    await sleep(20_000);
    const stopped = await c.call('stop_ffmpeg_streaming');
    unload();
    assert.equal(stopped.error, undefined, `stream stop: ${stopped.error}`);
    // nginx closes the recorded FLV when the publisher leaves.
    const packets = await until('the ingest recording to be readable', async () => {
      const p = existsSync(flv) ? videoPackets(flv) : [];
      return p.length > 30 ? p : null;
    }, 30_000);
    assert.ok(packets[0][1], 'the stream starts on a keyframe');
    const keys = packets.filter(([, k]) => k).map(([time]) => time);
    let longest = 0;
    for (let i = 1; i < keys.length; i++) longest = Math.max(longest, keys[i] - keys[i - 1]);
    longest = Math.max(longest, packets[packets.length - 1][0] - keys[keys.length - 1]);
    t.diagnostic(`${keys.length} keyframes over ${packets[packets.length - 1][0]} s; longest interval ${longest.toFixed(3)} s`);
    assert.ok(longest <= 2 + FRAME + FLV_ROUNDING, `keyframes ${longest} s apart: ${keys.join(' ')}`);
  } finally {
    unload();
    await app.stop();
    app.cleanup();
  }
});
