// How far apart the stream's keyframes come at the ingest while a busy loop
// runs on every core: the real application streams its receiver (every pixel
// changing on every frame) to the RTMP ingest of scripts/test.sh, and the
// ingest's copy of the stream is read back. Prints, per run, the longest
// interval between keyframes (the last one counted to the stream's end),
// whether the stream starts on one, and the copy's distinct pictures a
// second; then min/median/max over the runs. Ingest services expect one at
// least every 2 s (and one frame).
//
//   bash scripts/with-services.sh node bench/stream_keyframes.mjs [binary]
//
// RUNS (default 3) runs of STREAM_SECONDS (default 20) each; LOADS=none
// streams without the busy loops.
import { spawnSync } from 'node:child_process';
import { existsSync, rmSync } from 'node:fs';
import { availableParallelism } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const bin = resolve(process.argv[2] ?? join(here, '..', 'build', 'zemlox'));
process.env.ZEMLOX_BIN ??= bin;
const { startApp, until } = await import('../tests/e2e/support/app.mjs');
const { loadCores } = await import('../tests/e2e/support/load.mjs');
const { ANIMATE } = await import('../tests/e2e/support/animate.mjs');

const RUNS = Number(process.env.RUNS || 3);
const SECONDS = Number(process.env.STREAM_SECONDS || 20);
const BUSY = process.env.LOADS !== 'none';
const FPS = 30;
const { ZEMLOX_TEST_RTMP_URL: rtmpUrl, ZEMLOX_TEST_RTMP_REC: recFolder } = process.env;
if (!rtmpUrl || !recFolder || !process.env.DISPLAY) {
  console.error('needs the X server, audio daemon and RTMP ingest of scripts/with-services.sh');
  process.exit(2);
}

// The video packets of a file: [time, keyframe] in presentation order.
function videoPackets(file) {
  const r = spawnSync('ffprobe', ['-v', 'error', '-select_streams', 'v', '-show_entries', 'packet=pts_time,flags',
    '-of', 'csv=p=0', file], { encoding: 'utf8', maxBuffer: 64 << 20 });
  if (r.status !== 0) return [];
  return r.stdout.split('\n').filter(Boolean).map((l) => {
    const [t, flags] = l.split(',');
    return [Number(t), (flags ?? '').includes('K')];
  }).sort((a, b) => a[0] - b[0]);
}

// The count of a file's pictures that differ from the one before.
function distinct(file) {
  const r = spawnSync('ffmpeg', ['-v', 'info', '-nostats', '-i', file, '-an',
    '-vf', 'mpdecimate=hi=64*4:lo=64:frac=0.1,showinfo', '-f', 'null', '-'], { encoding: 'utf8', maxBuffer: 64 << 20 });
  return [...r.stderr.matchAll(/\bn:\s*\d+\s+pts:/g)].length;
}

async function measure() {
  const app = await startApp({ env: { PULSE_SOURCE: 'testsine' } });
  let unload = () => {};
  try {
    const { c } = app;
    await c.pagesReady(['receiver']);
    await c.query('window', { label: 'receiver', op: 'show' });
    await c.run('receiver', ANIMATE);
    if (BUSY) unload = loadCores(availableParallelism());
    const key = `keysbench${process.pid}${Date.now()}`;
    const flv = join(recFolder, `${key}.flv`);
    const started = await c.call('start_ffmpeg_streaming', { rtmpUrl, streamKey: key, videoBitrate: 2_500_000 });
    if (started.error) throw new Error(`stream start: ${started.error}`);
    await new Promise((r) => setTimeout(r, SECONDS * 1000));
    const loadavg = spawnSync('cat', ['/proc/loadavg'], { encoding: 'utf8' }).stdout.split(' ')[0];
    const stopped = await c.call('stop_ffmpeg_streaming');
    unload();
    if (stopped.error) throw new Error(`stream stop: ${stopped.error}`);
    // nginx closes the recorded FLV when the publisher leaves.
    const packets = await until('the ingest recording', () => {
      const p = existsSync(flv) ? videoPackets(flv) : [];
      return p.length > 30 ? p : null;
    }, 60_000);
    const keys = packets.filter(([, k]) => k).map(([time]) => time);
    let longest = 0;
    for (let i = 1; i < keys.length; i++) longest = Math.max(longest, keys[i] - keys[i - 1]);
    const end = packets[packets.length - 1][0];
    longest = Math.max(longest, end - keys[keys.length - 1]);
    const rate = end > 0 ? distinct(flv) / end : 0;
    rmSync(flv, { force: true });
    return { longest, firstKey: packets[0][1], keys: keys.length, end, rate, loadavg };
  } finally {
    unload();
    await app.stop();
    app.cleanup();
  }
}

const up = () => spawnSync('uptime', { encoding: 'utf8' }).stdout.trim();
console.log(`# ${availableParallelism()} cores; ${BUSY ? 'a busy loop on every core' : 'no extra load'}; ${up()}`);
const rows = [];
for (let i = 0; i < RUNS; i++) {
  const r = await measure();
  rows.push(r);
  console.log(`run ${i + 1}: longest keyframe interval ${r.longest.toFixed(3)} s (${r.keys} keyframes over ${r.end.toFixed(1)} s, ` +
    `${r.firstKey ? 'starts on one' : 'NOT starting on one'}), ${r.rate.toFixed(1)} distinct pictures/s (load average ${r.loadavg})`);
}
const sorted = (f) => rows.map(f).sort((a, b) => a - b);
const mmm = (a, d) => `${a[0].toFixed(d)}/${a[Math.floor(a.length / 2)].toFixed(d)}/${a.at(-1).toFixed(d)}`;
console.log(`longest keyframe interval min/median/max ${mmm(sorted((r) => r.longest), 3)} s (bound ${(2 + 1 / FPS).toFixed(3)} s); ` +
  `distinct pictures/s ${mmm(sorted((r) => r.rate), 1)}`);
console.log(`# ${up()}`);
