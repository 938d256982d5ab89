// The receiver window draws what its page shows, in the drawing the
// application picks for this machine (on one without a GPU render node:
// shared memory, the page painted directly while the receiver shows its
// dark background, in composited layers from the moment an output first
// needs its transparency): a box moved across the page is exactly where it
// is, in the window's own pixels and in an overlay recording, over the dark
// and over the transparent background; whole-window repaints one after
// another each show in the window, never the one before; a recording made
// while the drawing moves onto layers shows a sliding box whole in every
// picture, never behind where it was (no blank picture, no old one); PNG
// snapshots taken one after another, each switching the receiver to its
// transparent background and back, never show the dark one.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchSport, startApp, until, webProcesses } from './support/app.mjs';

const XWINDOW = process.env.ZEMLOX_XWINDOW;
const TITLE = 'Zemlox-QTV Receiver';
const ROW = 540; // the row of the window the box covers
const BOX = 400; // its width
const DARK = [13, 13, 13, 255];
const CLEAR = [0, 0, 0, 0];

// The runs of the box's colour (pure green, any alpha above half) along one
// row of RGBA pixels, as [first, last] pairs. `green`: the least green
// channel taken for the box (a movie in YUV gives it back a little darker).
function greenRuns(rgba, width, green = 216) {
  const runs = [];
  let start = -1;
  for (let x = 0; x <= width; x++) {
    const i = x * 4;
    const on = x < width && rgba[i] < 40 && rgba[i + 1] >= green && rgba[i + 2] < 40 && rgba[i + 3] > 128;
    if (on && start < 0) start = x;
    if (!on && start >= 0) {
      runs.push([start, x - 1]);
      start = -1;
    }
  }
  return runs;
}

// One row of the receiver window's own pixels as RGBA, read from the X server.
function windowRow(y) {
  const out = execFileSync(XWINDOW, [TITLE], { maxBuffer: 64 << 20 });
  const nl = out.indexOf(10);
  const [width, height] = out.subarray(0, nl).toString().split(' ').map(Number);
  assert.equal(height, 1080);
  const bgra = out.subarray(nl + 1 + y * width * 4, nl + 1 + (y + 1) * width * 4);
  const rgba = Buffer.alloc(bgra.length);
  for (let i = 0; i < bgra.length; i += 4) {
    rgba[i] = bgra[i + 2];
    rgba[i + 1] = bgra[i + 1];
    rgba[i + 2] = bgra[i];
    rgba[i + 3] = bgra[i + 3];
  }
  return { width, rgba };
}

function hasRenderNode() {
  try {
    return readdirSync('/dev/dri').some((n) => n.startsWith('renderD'));
  } catch {
    return false;
  }
}

const pixel = (row, x) => [...row.rgba.subarray(x * 4, x * 4 + 4)];

// The window's background beside the box, at an end of the row the box
// does not reach.
function background() {
  const row = windowRow(ROW);
  const runs = greenRuns(row.rgba, row.width);
  return pixel(row, runs.length && runs[0][0] === 0 ? row.width - 1 : 0);
}

// Rows `y` of every picture of a movie or image, RGBA, through ffmpeg.
function fileRows(path, y, width = 1920) {
  const raw = execFileSync('ffmpeg', ['-v', 'error', '-i', path, '-vf', `format=rgba,crop=${width}:1:0:${y}`, '-pix_fmt', 'rgba',
    '-f', 'rawvideo', '-'], { maxBuffer: 256 << 20 });
  const rows = [];
  for (let o = 0; o + width * 4 <= raw.length; o += width * 4) rows.push({ width, rgba: raw.subarray(o, o + width * 4) });
  return rows;
}

const DIRECT = /\[Windows\] receiver: the page is painted directly/g;
const LAYERS = /\[Windows\] receiver: the page is drawn in composited layers/g;
const count = (text, re) => (text.match(re) ?? []).length;
// Moves the box to `x` and waits until the window shows it there; then the
// whole row must be the box and the background alone.
async function moveAndCheck(c, x, background) {
  await c.run('receiver', `document.getElementById('probe-box').style.left = '${x}px'; return true;`);
  let row;
  try {
    await until(`the box at ${x}`, () => {
      row = windowRow(ROW);
      const runs = greenRuns(row.rgba, row.width);
      return runs.length === 1 && runs[0][0] === x ? true : null;
    }, 15000, 50);
  } catch {
    // Checked below with the last picture read.
  }
  assert.deepEqual(greenRuns(row.rgba, row.width), [[x, x + BOX - 1]], `box at ${x} over the ${background} background`);
  const expected = background === 'dark' ? DARK : CLEAR;
  for (const at of [0, x - 1, x + BOX, row.width - 1]) {
    if (at < 0 || at >= row.width || (at >= x && at < x + BOX)) continue;
    assert.deepEqual(pixel(row, at), expected, `pixel ${at} with the box at ${x} (${background})`);
  }
}

// Starts an overlay recording and waits until the receiver shows the
// transparent background; the index of the first event after the start is
// returned. The first picture comes within 5 s of the start or the recording
// ends saying so: on a busy machine the run's first change of road can take
// longer, and the next start finds the road changed.
async function overlayOnAir(c, movie) {
  for (let attempt = 1; ; attempt++) {
    const from = c.events.length;
    assert.equal((await c.call('start_overlay_recording', { outputPath: movie, maxDurationSecs: 60 })).result, null);
    let failure = null;
    await until('the transparent background', () => {
      const ended = c.events.slice(from).find((e) => e.event === 'overlay-recording-status' && e.payload.state === 'error');
      if (ended) failure = ended.payload.message;
      return failure !== null || background().join() === CLEAR.join() ? true : null;
    }, 30_000, 50);
    if (failure === null) return from;
    assert.equal(failure, 'No frame arrived from the alpha capture within 5 seconds');
    assert.ok(attempt < 3, `${attempt} starts without a first picture`);
    await until('the dark background', () => background().join() === DARK.join(), 30_000, 50);
  }
}

test('the receiver window draws a moving box exactly, over both backgrounds and in an overlay recording',
  { timeout: 540_000 }, async (t) => {
    const app = await startApp({ env: { PULSE_SOURCE: 'testsine' } });
    try {
      const { c } = app;
      await c.pagesReady(['main']);
      // The receiver page the launch loads, not the one it replaces (a box
      // put on that one would go with it).
      await launchSport(app, 'baseball', { receiver: ['receiver.html', 'receiverReady'] }, 90000);
      await until('the receiver shown', async () => (await c.windows()).find((w) => w.label === 'receiver' && w.visible),
        60000);
      await until('the drawing chosen', () => /\[Windows\] (no GPU render node|the views draw on the GPU)/.test(app.stderr()));
      if (!hasRenderNode()) {
        // The receiver starts on its dark background, painted directly.
        assert.match(app.stderr(), /no GPU render node: the views draw in shared memory; .*; painted directly: [^(]*\breceiver\b/);
        // Every web process keeps the shared memory of its drawn updates
        // (the library the application has them load).
        const pids = webProcesses(app.child.pid);
        const keeping = pids.filter((p) => readFileSync(`/proc/${p}/maps`, 'utf8').includes('/libzemlox_update_bitmaps.so'));
        assert.ok(pids.length >= 2 && keeping.length === pids.length, `web processes ${pids}, keeping ${keeping}`);
      }
      // Only the box on the page (the receiver's own graphics hidden), above
      // everything, at the stage's natural size.
      await c.run('receiver', `
        const style = document.createElement('style');
        style.textContent = 'body > *:not(#probe-box) { visibility: hidden !important; }';
        document.head.appendChild(style);
        const b = document.createElement('div');
        b.id = 'probe-box';
        b.style.cssText = 'position:fixed;left:0;top:${ROW - 40}px;width:${BOX}px;height:80px;background:rgb(0,255,0);z-index:2147483647;zoom:1';
        document.body.appendChild(b);
        return document.documentElement.clientWidth;`);

      await t.test('dark background', async () => {
        for (const x of [0, 300, 760, 1200, 1520]) await moveAndCheck(c, x, 'dark');
      });

      await t.test('whole-window repaints one after another', async () => {
        // The box covers the window, then is gone, then covers it again:
        // each update is the whole window, and the window shows each one,
        // never the one before it.
        const set = (css) => c.run('receiver', `Object.assign(document.getElementById('probe-box').style, ${JSON.stringify(css)}); return true;`);
        await set({ left: '0px', top: '0px', width: '100vw', height: '100vh' });
        for (let i = 0; i < 6; i++) {
          const covered = i % 2 === 0;
          await set({ visibility: covered ? 'visible' : 'hidden' });
          let row;
          try {
            await until(covered ? 'the window covered' : 'the window clear', () => {
              row = windowRow(ROW);
              const runs = greenRuns(row.rgba, row.width);
              return (covered ? runs.length === 1 && runs[0][0] === 0 && runs[0][1] === row.width - 1 : runs.length === 0) ? true : null;
            }, 15000, 50);
          } catch {
            // Checked below with the last picture read.
          }
          if (covered) assert.deepEqual(greenRuns(row.rgba, row.width), [[0, row.width - 1]], `repaint ${i}`);
          else for (const at of [0, row.width >> 1, row.width - 1]) assert.deepEqual(pixel(row, at), DARK, `repaint ${i}, pixel ${at}`);
        }
        await set({ visibility: 'visible', top: `${ROW - 40}px`, width: `${BOX}px`, height: '80px' });
        await moveAndCheck(c, 300, 'dark');
      });

      await t.test('a recording of a sliding box while the drawing moves onto layers', async (st) => {
        // 30 px a second to the right from 100: a blank picture, a trail or
        // an old picture of a road shows in a row of the recording.
        await moveAndCheck(c, 100, 'dark');
        await c.run('receiver', `
          const b = document.getElementById('probe-box');
          const t0 = performance.now();
          const slide = () => {
            if (window.__stopSlide) return;
            b.style.left = Math.round(100 + (performance.now() - t0) * 0.03) + 'px';
            requestAnimationFrame(slide);
          };
          requestAnimationFrame(slide);
          return true;`);
        const mp4 = join(app.dir, 'tmp', 'roads.mp4');
        const rec = await c.call('start_pipeline_recording', {
          outputPath: mp4, width: 1920, height: 1080, fps: 30,
          videoBitrate: 8_000_000, audioBitrate: 128_000, windowTitle: 'receiver',
        });
        assert.equal(rec.error, undefined, `recording start: ${rec.error}`);
        // Nothing has needed the receiver's transparency yet.
        assert.equal(count(app.stderr(), LAYERS), 0);
        try {
          // Onto layers while the overlay records; they stay once it ends.
          const movie = join(app.dir, 'tmp', 'slide.mov');
          await overlayOnAir(c, movie);
          await until('the layers', () => (count(app.stderr(), LAYERS) > 0 ? true : null), 30_000, 50);
          assert.equal((await c.call('stop_overlay_recording')).result, null);
          await until('the dark background', () => background().join() === DARK.join(), 30_000, 50);
          // The window shows the layers' pictures for a while: the box
          // slides on for 2.5 s, so the recording holds at least the 60
          // pictures checked below however quickly the steps before went.
          const at = Number((await c.run('receiver', "return parseInt(document.getElementById('probe-box').style.left);")));
          await until('the box further on', async () =>
            Number(await c.run('receiver', "return parseInt(document.getElementById('probe-box').style.left);")) > at + 75,
          30_000, 100);
          assert.deepEqual([count(app.stderr(), LAYERS), count(app.stderr(), DIRECT)], [1, 0], 'changes of road');
        } finally {
          assert.equal((await c.call('stop_pipeline_recording')).error, undefined);
          await c.run('receiver', 'window.__stopSlide = true; return true;');
        }
        for (const line of app.stderr().split('\n').filter((l) => l.includes('[Windows] receiver:'))) st.diagnostic(line);
        const pictures = fileRows(mp4, ROW);
        const corners = fileRows(mp4, 8, 64);
        // The recording's own start (before its capture's first picture) is
        // black; from the first picture with the box on, every one shows it.
        const from0 = pictures.findIndex((row) => greenRuns(row.rgba, row.width, 160).length > 0);
        assert.ok(from0 >= 0 && pictures.length - from0 >= 60, `${pictures.length} pictures, the box from ${from0}`);
        // Pictures of the page shown while the drawing changes road are
        // painted apart from either road, and the box slides on in them; the
        // new road's first picture shown is newer than each. A step back is
        // an old picture.
        let last = -1, still = 0, longestStill = 0;
        for (let i = from0; i < pictures.length; i++) {
          const runs = greenRuns(pictures[i].rgba, pictures[i].width, 160);
          assert.equal(runs.length, 1, `picture ${i}: ${JSON.stringify(runs)}`);
          const [from, to] = runs[0];
          // The encoder's colour planes at half size blur an edge by a pixel or two.
          assert.ok(Math.abs(to - from + 1 - BOX) <= 4, `picture ${i}: box ${from}..${to}`);
          assert.ok(from >= last - 3, `picture ${i}: box at ${from} after ${last}, a step back`);
          still = from <= last + 1 ? still + 1 : 0;
          longestStill = Math.max(longestStill, still);
          last = Math.max(last, from);
          // The window's top-left corner, where the page briefly shows a
          // mark while its drawing changes road, is background throughout.
          const [r, g, b] = pixel(corners[i], 8);
          assert.ok(Math.max(r, g, b) < 40 && Math.max(r, g, b) - Math.min(r, g, b) < 12, `picture ${i}: corner ${r},${g},${b}`);
        }
        st.diagnostic(`longest stretch without the box moving: ${longestStill + 1} pictures`);
      });
      await t.test('transparent background, and two pictures of an overlay recording', async () => {
        const movie = join(app.dir, 'tmp', 'overlay.mov');
        // The output turns the receiver transparent once its capture runs.
        const from = await overlayOnAir(c, movie);
        const stopped = () => until('the end of the overlay recording', () => c.events.slice(from)
          .find((e) => e.event === 'overlay-recording-status' && e.payload.state !== 'max_duration_reached'), 60_000, 50);
        try {
          for (const x of [1000, 100, 1400]) await moveAndCheck(c, x, 'transparent');
          // Each position stays long enough to be filmed.
          await new Promise((r) => setTimeout(r, 700));
          await moveAndCheck(c, 500, 'transparent');
          await new Promise((r) => setTimeout(r, 700));
        } finally {
          await c.call('stop_overlay_recording');
        }
        const end = (await stopped()).payload;
        assert.equal(end.state, 'stopped', JSON.stringify(end));
        await until('the receiver dark again', () => {
          const row = windowRow(ROW);
          return pixel(row, 1919).join() === DARK.join();
        }, 15000, 50);

        assert.ok(existsSync(movie));
        const pictures = fileRows(movie, ROW);
        assert.ok(pictures.length >= 2, `${pictures.length} pictures`);
        const seen = new Set();
        for (const [i, row] of pictures.entries()) {
          const runs = greenRuns(row.rgba, row.width);
          // A picture holds the box once, whole, and nothing else but clear.
          assert.equal(runs.length, 1, `picture ${i}: ${JSON.stringify(runs)}`);
          assert.equal(runs[0][1] - runs[0][0] + 1, BOX, `picture ${i}: ${JSON.stringify(runs)}`);
          const outside = runs[0][0] > 0 ? 0 : 1919;
          assert.equal(pixel(row, outside)[3], 0, `picture ${i}: alpha at ${outside}`);
          seen.add(runs[0][0]);
        }
        assert.ok(seen.has(1400) && seen.has(500), `positions filmed: ${[...seen].join(', ')}`);
      });

      await t.test('snapshots right after the switch of background never show the dark one', async () => {
        await moveAndCheck(c, 700, 'dark');
        for (let i = 0; i < 4; i++) {
          const png = join(app.dir, 'tmp', `snap-${i}.png`);
          assert.equal((await c.call('capture_overlay_png_snapshot', { outputPath: png })).result, null);
          const [row] = fileRows(png, ROW);
          assert.deepEqual(greenRuns(row.rgba, row.width), [[700, 700 + BOX - 1]], `snapshot ${i}`);
          assert.deepEqual(pixel(row, 0), CLEAR, `snapshot ${i}: pixel 0`);
          assert.deepEqual(pixel(row, 1919), CLEAR, `snapshot ${i}: pixel 1919`);
        }
      });

    } finally {
      await app.stop();
      app.cleanup();
    }
  });
