// What the recording of the receiver shows while the receiver first changes
// its drawing for transparency (the first overlay recording of a run), with a
// busy loop on every core: the real application records the receiver while a
// box on its page moves on every animation frame, starts an overlay
// recording 4 s in, and the recording's pictures are read back.
//
//   bash scripts/with-services.sh node bench/road_change.mjs [binary]
//
// Runs RUNS times (default 3) and prints, per run and as min / median / max:
//   still     the longest stretch of the recording without a new picture,
//             from half a second before the overlay's start to a second
//             after the receiver's change ended (ffmpeg's mpdecimate keeps a
//             picture only when it differs from the last one kept);
//   frozen    the longest stretch of the recording over which the box did
//             not move on (its place read from every picture kept): the page
//             itself standing still, whether or not the window was drawn;
//   held      how long the receiver held its window's picture (its log);
//   first     the overlay movie's first picture after its start (its log),
//             or the reason it ended.
// KEEP=<folder> keeps each run's recording and overlay movie there.
import { spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { startApp, until } from '../tests/e2e/support/app.mjs';
import { loadCores } from '../tests/e2e/support/load.mjs';

const bin = resolve(process.argv[2] ?? process.env.ZEMLOX_BIN ?? 'build/zemlox');
const runs = Number(process.env.RUNS ?? 3);
const keep = process.env.KEEP;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The box: 240 px square at the page's top 300 px, 1/3 px a millisecond to
// the right, back to the left edge every 1600 px.
const ROW = 280; // the box's middle row in a 1280 × 720 recording of the 1920 × 1080 page
const SPEED = (1 / 3) * (1280 / 1920); // recording px a millisecond

// The pictures of a movie that differ from the one before: their times (s)
// and the box's left edge along ROW in each (-1 where it is not seen).
function pictures(file) {
  const info = spawnSync('ffmpeg', ['-v', 'info', '-nostats', '-i', file, '-an',
    '-vf', 'mpdecimate=hi=64*4:lo=64:frac=0.1,showinfo', '-f', 'null', '-'], { encoding: 'utf8', maxBuffer: 64 << 20 });
  const times = [...info.stderr.matchAll(/\bn:\s*\d+\s+pts:\s*\d+\s+pts_time:([\d.]+)/g)].map((m) => Number(m[1]));
  const raw = spawnSync('ffmpeg', ['-v', 'error', '-i', file, '-an',
    '-vf', `mpdecimate=hi=64*4:lo=64:frac=0.1,crop=1280:2:0:${ROW},scale=1280:1`, '-fps_mode', 'passthrough',
    '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], { maxBuffer: 1 << 30 }).stdout;
  const left = [];
  for (let i = 0; i * 1280 * 3 < raw.length; i++) {
    let x = 0;
    for (; x < 1280; x++) {
      const o = (i * 1280 + x) * 3;
      if (raw[o + 1] > 150 && raw[o] < 90 && raw[o + 2] < 140) break;
    }
    left.push(x < 1280 ? x : -1);
  }
  return times.map((t, i) => ({ t, x: left[i] ?? -1 }));
}

function duration(file) {
  const r = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', file], { encoding: 'utf8' });
  return Number(r.stdout);
}

async function once(n) {
  const app = await startApp({ bin, env: { PULSE_SOURCE: 'testsine' } });
  let unload = () => {};
  try {
    const { c } = app;
    await c.pagesReady(['receiver']);
    await c.query('window', { label: 'receiver', op: 'show' });
    await c.run('receiver', `
      const box = document.createElement('div');
      box.style.cssText = 'position:fixed;left:0;top:300px;width:240px;height:240px;background:#2c6;z-index:2147483646';
      document.body.appendChild(box);
      const step = (t) => { box.style.transform = 'translateX(' + Math.round((t / 3) % 1600) + 'px)'; requestAnimationFrame(step); };
      requestAnimationFrame(step);
      return true;`);
    unload = loadCores();
    const mp4 = join(app.dir, 'tmp', 'air.mp4');
    const mov = join(app.dir, 'tmp', 'overlay.mov');
    const recCalled = Date.now();
    const rec = await c.call('start_pipeline_recording', {
      outputPath: mp4, width: 1280, height: 720, fps: 30,
      videoBitrate: 4_000_000, audioBitrate: 128_000, windowTitle: 'receiver',
    });
    if (rec.error) throw new Error(`recording start: ${rec.error}`);
    await sleep(4000);
    const seen = c.events.length;
    const overlayAt = (Date.now() - recCalled) / 1000;
    const start = await c.call('start_overlay_recording', { outputPath: mov, maxDurationSecs: 60 });
    if (start.error) throw new Error(`overlay start: ${start.error}`);
    await sleep(9000);
    await c.call('stop_overlay_recording');
    const status = await until('the overlay\'s end', () =>
      c.events.slice(seen).find((e) => e.event === 'overlay-recording-status' && e.payload.state !== 'max_duration_reached'), 60_000);
    await sleep(3000);
    await c.call('stop_pipeline_recording');
    const recStoppedAt = Date.now();
    unload();

    const log = app.stderr();
    const first = log.match(/before the first picture \(after (\d+) ms/);
    const change = log.match(/receiver: the road change ended; the picture was held (\d+) ms/);
    const held = change ? Number(change[1]) / 1000 : 0;
    const pics = pictures(mp4);
    const length = duration(mp4);
    // The recording ends at its stop: the overlay's start lies that long before.
    const startsAt = length - (recStoppedAt - recCalled) / 1000 + overlayAt;
    const from = startsAt - 0.5, to = startsAt + held + 1;
    let still = 0, frozen = 0;
    for (let i = 1; i <= pics.length; i++) {
      const a = pics[i - 1].t, b = i < pics.length ? pics[i].t : length;
      if (b < from || a > to) continue;
      still = Math.max(still, b - a);
    }
    // The box moved on where it lies ahead of where the time since the last
    // move would have taken it, less a few pictures (it wraps at the edge).
    let lastMove = null;
    for (const p of pics) {
      if (p.t < from || p.t > to || p.x < 0) continue;
      if (!lastMove) {
        lastMove = p;
        continue;
      }
      const ahead = (p.x - lastMove.x + 1067) % 1067;
      const expected = (p.t - lastMove.t) * 1000 * SPEED;
      if (ahead > 2 && ahead >= expected * 0.25) {
        frozen = Math.max(frozen, p.t - lastMove.t);
        lastMove = p;
      }
    }
    if (lastMove) frozen = Math.max(frozen, Math.min(to, length) - lastMove.t);
    if (keep) {
      mkdirSync(keep, { recursive: true });
      copyFileSync(mp4, join(keep, `air-${n}.mp4`));
      if (existsSync(mov)) copyFileSync(mov, join(keep, `overlay-${n}.mov`));
    }
    return {
      still, frozen, held,
      first: status.payload.state === 'stopped' && first ? Number(first[1]) / 1000 : null,
      ended: status.payload.state === 'stopped' ? 'stopped' : status.payload.message,
    };
  } finally {
    unload();
    await app.stop();
    app.cleanup();
  }
}

const stat = (xs) => {
  const s = xs.filter((x) => x !== null).sort((a, b) => a - b);
  if (!s.length) return '-';
  return `${s[0].toFixed(2)} / ${s[s.length >> 1].toFixed(2)} / ${s[s.length - 1].toFixed(2)} s`;
};

const results = [];
for (let n = 1; n <= runs; n++) {
  const r = await once(n);
  results.push(r);
  console.log(`run ${n}: still ${r.still.toFixed(2)} s, frozen ${r.frozen.toFixed(2)} s, held ${r.held.toFixed(2)} s, ` +
    `first ${r.first === null ? '-' : r.first.toFixed(2) + ' s'} (${r.ended})`);
}
console.log(`min / median / max: still ${stat(results.map((r) => r.still))}; frozen ${stat(results.map((r) => r.frozen))}; ` +
  `held ${stat(results.map((r) => r.held))}; first ${stat(results.map((r) => r.first))}`);
