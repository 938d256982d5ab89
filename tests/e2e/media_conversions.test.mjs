// The media controller's conversions in the real application, through the
// real ffmpeg and ffprobe: a transparent WebM whose stored conversion is
// stale is converted again when the page loads, into a movie that keeps its
// alpha; an MTS clip is converted to MP4 on its first click once the
// operator says "Convert", and then plays from the MP4. Skips while the
// build has no media tools.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import net from 'node:net';
import { join } from 'node:path';
import { privateNetwork, startApp, until } from './support/app.mjs';

function ffprobe(file, entries) {
  const r = spawnSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries', entries, '-of', 'default=noprint_wrappers=1', file], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout;
}

function portFree(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen(port, '0.0.0.0', () => s.close(() => resolve(true)));
  });
}

function ffmpeg(args) {
  const r = spawnSync('ffmpeg', ['-v', 'error', '-y', ...args], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
}

test('a stale transparent conversion is redone at load; an MTS clip is converted on its first click and plays as MP4', { timeout: 540_000 }, async (t) => {
  if (!process.env.DISPLAY) {
    t.skip('needs the X server of scripts/test.sh');
    return;
  }
  // The receiver pages load media from the local server on its fixed port:
  // the application takes it in a network namespace of its own, or on the
  // machine where it is free; the played MP4 is checked only when the
  // application can have it.
  const wrap = privateNetwork();
  const onPort = !!wrap || (await portFree(8080));
  const app = await startApp(onPort ? { args: ['--port', '8080'], wrap: wrap ?? [] } : {});
  try {
    const { c } = app;
    const probe = await c.call('probe_video_info', { inputPath: join(app.dir, 'none.webm') });
    if (String(probe.error ?? '').endsWith('not available in this build')) {
      t.skip('the media tools are not in this build');
      return;
    }
    const clips = join(app.dir, 'clips');
    mkdirSync(clips);
    // Two seconds of a half-transparent square in VP9 with alpha, and an
    // H.264 transport stream as a camcorder writes it.
    const webm = join(clips, 'logo.webm');
    ffmpeg(['-f', 'lavfi', '-i', 'color=c=red@0.5:s=160x90:r=25:d=2,format=yuva420p', '-c:v', 'libvpx-vp9', '-pix_fmt', 'yuva420p', '-auto-alt-ref', '0', webm]);
    const mts = join(clips, 'camera.MTS');
    ffmpeg(['-f', 'lavfi', '-i', 'testsrc=s=320x180:r=25:d=2', '-f', 'lavfi', '-i', 'sine=frequency=500:duration=2',
      '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-f', 'mpegts', mts]);

    const media = {
      images: [],
      videos: [
        { name: 'Logo', filePath: webm, alphaConvertedPath: join(clips, 'logo_old.mov'), mode: 'full-front' },
        { name: 'Camera', filePath: mts, mode: 'full-front' },
      ],
      textSlots: [],
    };
    assert.equal((await c.call('save_app_state', { sport: 'media', data: JSON.stringify(media) })).error, undefined);
    await c.pagesReady(['media-controller', 'receiver']);
    // The page loaded at start may already show its slots: it is marked, so
    // that only the page loaded here answers.
    await c.run('media-controller', "window.__replaced = true; location.replace('/media-controller/media-controller.html'); return true;");
    const slot = (i) => c.run('media-controller', `
      if (window.__replaced || document.body.dataset.ready !== '1') return null;
      const b = document.getElementById('btn-cv-${i}');
      return b && { state: b.querySelector('.v-state').textContent, tag: b.querySelector('.v-tag').textContent };`);
    const stored = async () => JSON.parse((await c.call('load_app_state', { sport: 'media' })).result).videos;

    // The WebM: converted again without anyone asking, stored, shown ready.
    await until('the WebM converted again', async () => (await slot(0))?.tag === 'α Ready', 120_000);
    const converted = (await stored())[0].alphaConvertedPath;
    assert.match(converted, /_alpha_v3(_prores)?\.mov$/i);
    assert.ok(existsSync(converted), converted);
    assert.match(ffprobe(converted, 'stream=pix_fmt'), /pix_fmt=(yuva|argb|rgba|bgra|abgr|gbrap)/);

    // The MTS clip: its first click asks, the conversion reports progress
    // and ends at 100, and the next click plays the MP4.
    await c.run('media-controller', `
      window.__mts = [];
      window.__ZEMLOX__.listen('mts-progress', (e) => window.__mts.push(e.payload));
      return true;`);
    assert.equal((await slot(1)).tag, 'Not converted (unplayable)');
    await c.run('media-controller', "document.getElementById('btn-cv-1').click(); return true;");
    const asked = await c.nextEvent('dialog', (e) => e.payload.title === 'Convert MTS to MP4');
    assert.deepEqual(asked.payload.buttons, ['Convert', 'Cancel']);
    assert.equal((await c.query('answer_dialog', { button: 'Convert' })).error, undefined);
    // The folder picker: cancelled, so the MP4 goes beside the clip.
    await c.nextEvent('file-dialog');
    assert.equal((await c.query('answer_dialog', {})).error, undefined);
    await until('the MP4', async () => (await slot(1))?.tag === 'MP4 Ready', 120_000);
    const remuxed = (await stored())[1].remuxedPath;
    assert.equal(remuxed, join(clips, 'camera_remux.mp4'));
    assert.match(ffprobe(remuxed, 'stream=codec_name'), /codec_name=h264/);
    const progress = await c.run('media-controller', 'return window.__mts;');
    assert.ok(progress.length > 0 && progress.every((p) => p.idx === 1), JSON.stringify(progress));
    assert.equal(progress.at(-1).percent, 100);

    if (!onPort) return;
    await c.run('media-controller', "document.getElementById('btn-cv-1').click(); return true;");
    await until('the receiver playing the MP4', async () => c.run('receiver', `
      const L = window.__mediaLayer;
      const p = L && L.players[L.shown];
      return !!p && (p.dataset.src || '').includes(encodeURIComponent('camera_remux.mp4')) && p.currentTime > 0.2;`), 60_000);
    assert.equal((await slot(1)).state, '■ STOP');
  } catch (e) {
    console.error(app.stderr().split('\n').filter((l) => !/^\s*$/.test(l)).slice(-60).join('\n'));
    throw e;
  } finally {
    await app.stop();
    app.cleanup();
  }
});
