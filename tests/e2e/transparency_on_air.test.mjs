// The first output of a run that needs the receiver's transparency (here an
// overlay recording) while a recording films the receiver, with a busy loop
// on every core: what the recording films keeps moving through the
// receiver's change of drawing (no picture held over half a second), the
// overlay movie's first picture comes within 5 s of its start, and both
// files end whole. Prints the longest still stretch and the first
// picture's time (the receiver's own account of its change in the log).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { startApp, until } from './support/app.mjs';
import { loadCores } from './support/load.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The times (s) of the pictures of a movie that differ from the one before
// (ffmpeg's mpdecimate keeps a picture only when it differs from the last
// one kept); the first is the movie's first picture.
function changes(file) {
  const r = spawnSync('ffmpeg', ['-v', 'info', '-nostats', '-i', file, '-an',
    '-vf', 'mpdecimate=hi=64*4:lo=64:frac=0.1,showinfo', '-f', 'null', '-'], { encoding: 'utf8', maxBuffer: 64 << 20 });
  assert.equal(r.status, 0, r.stderr.slice(-2000));
  return [...r.stderr.matchAll(/\bn:\s*\d+\s+pts:\s*\d+\s+pts_time:([\d.]+)/g)].map((m) => Number(m[1]));
}

function duration(file) {
  const r = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', file], { encoding: 'utf8' });
  return Number(r.stdout);
}

test('the first transparent output while a recording films the receiver: air keeps moving, the overlay\'s first picture within 5 s', {
  timeout: 300_000,
}, async (t) => {
  if (!process.env.DISPLAY || !process.env.PULSE_SERVER) {
    t.skip('needs the X server and audio daemon of scripts/with-services.sh');
    return;
  }
  const app = await startApp({ env: { PULSE_SOURCE: 'testsine' } });
  let unload = () => {};
  try {
    const { c } = app;
    await c.pagesReady(['receiver']);
    await c.query('window', { label: 'receiver', op: 'show' });
    // A box that moves on every frame the page draws, over the page.
    await c.run('receiver', `
      const box = document.createElement('div');
      box.style.cssText = 'position:fixed;left:0;top:300px;width:240px;height:240px;background:#2c6;z-index:2147483646';
      document.body.appendChild(box);
      const step = (t) => { box.style.transform = 'translateX(' + Math.round((t / 3) % 1600) + 'px)'; requestAnimationFrame(step); };
      requestAnimationFrame(step);
      return true;`);
    unload = loadCores();

    const mp4 = join(app.dir, 'tmp', 'air.mp4');
    const recCalled = Date.now();
    const rec = await c.call('start_pipeline_recording', {
      outputPath: mp4, width: 1280, height: 720, fps: 30,
      videoBitrate: 4_000_000, audioBitrate: 128_000, windowTitle: 'receiver',
    });
    assert.equal(rec.error, undefined, `recording start: ${rec.error}`);
    // The recording films the moving page for a while first.
    await sleep(4000);

    const mov = join(app.dir, 'tmp', 'overlay.mov');
    const seen = c.events.length;
    const overlayAt = (Date.now() - recCalled) / 1000;
    const start = await c.call('start_overlay_recording', { outputPath: mov, maxDurationSecs: 60 });
    assert.equal(start.error, undefined, `overlay start: ${start.error}`);
    await sleep(9000);
    const stopped = await c.call('stop_overlay_recording');
    assert.equal(stopped.error, undefined, `overlay stop: ${stopped.error}`);
    const status = await until('the overlay\'s end', () =>
      c.events.slice(seen).find((e) => e.event === 'overlay-recording-status' && e.payload.state !== 'max_duration_reached'), 60_000);
    // The recording films the receiver on its layers for a while after.
    await sleep(3000);
    assert.equal((await c.call('stop_pipeline_recording')).error, undefined);

    const recStoppedAt = Date.now();
    unload();

    const log = app.stderr();
    const firstAfter = log.match(/before the first picture \(after (\d+) ms/);
    const change = log.match(/receiver: the road change ended; the picture was held (\d+) ms(.*)/);
    const held = change ? Number(change[1]) / 1000 : 0;
    // The recording around the change (the recording's end is the moment of
    // its stop: the overlay's start sits that long before the end), from
    // half a second before to a second after the hold: its longest stretch
    // without a new picture.
    const times = changes(mp4);
    const length = duration(mp4);
    const startsAt = length - (recStoppedAt - recCalled) / 1000 + overlayAt;
    const from = startsAt - 0.5, to = startsAt + held + 1;
    let longest = 0, at = 0;
    for (let i = 1; i <= times.length; i++) {
      const a = times[i - 1], b = i < times.length ? times[i] : length;
      if (b < from || a > to) continue;
      if (b - a > longest) {
        longest = b - a;
        at = a;
      }
    }
    const movie = existsSync(mov) ? changes(mov) : [];
    t.diagnostic(`longest still stretch in the recording across the change: ${longest.toFixed(3)} s at ${at.toFixed(2)} s ` +
      `(the overlay started at about ${startsAt.toFixed(1)} s); the overlay's first picture after ${firstAfter ? firstAfter[1] : '-'} ms ` +
      `(${status.payload.state}); road change: ${change ? change[1] + ' ms' + change[2] : 'none'}; ` +
      `${times.length} distinct pictures in ${length.toFixed(1)} s of recording, ${movie.length} in the overlay movie`);

    // The overlay: its first picture within 5 s of the start, or it ends
    // with that reason and no file.
    if (status.payload.state === 'stopped') {
      assert.ok(firstAfter && Number(firstAfter[1]) <= 5000, `the overlay's first picture: ${firstAfter && firstAfter[1]} ms`);
      assert.ok(movie.length >= 2, `the overlay movie's distinct pictures: ${movie.length}`);
    } else {
      assert.deepEqual(status.payload, { state: 'error', message: 'No frame arrived from the alpha capture within 5 seconds' });
      assert.equal(existsSync(mov), false, 'no movie without its first picture');
    }
    // Air: no picture held over half a second; where the machine is so busy
    // that the change itself takes longer, the window still shows new
    // pictures while it lasts (a window held still would be still for all
    // of it).
    assert.ok(longest <= 0.5 || longest < held,
      `the recording held a picture ${longest.toFixed(3)} s at ${at.toFixed(2)} s; the change held the window ${held} s`);
    // The page itself goes on moving while the window holds: the pictures
    // of it shown meanwhile differ (a new one at least every 1.5 s however
    // busy the machine).
    const during = times.filter((x) => x > startsAt && x < startsAt + held).length;
    assert.ok(during >= Math.floor(held / 1.5),
      `${during} new pictures in the recording while the change held the window ${held} s`);
  } catch (e) {
    console.error(app.stderr().split('\n').filter((l) => /\[Windows\]|\[OverlayRec\]|\[AlphaCapture\]|safe_ffi/.test(l)).slice(-40).join('\n'));
    throw e;
  } finally {
    unload();
    await app.stop();
    app.cleanup();
  }
});
