// Overlay recordings of the real application's receiver window while every
// core is busy: the movie holds exactly the asked duration at 30 pictures a
// second, counted from the start (the capture's first picture takes a while
// to come), a stop ends it at the stop and answers once the movie is
// whole, and "stopped" follows the end.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { join } from 'node:path';
import { receiverOnLayers, startApp, until } from './support/app.mjs';
import { loadCores } from './support/load.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function videoStream(file) {
  const r = spawnSync('ffprobe', ['-v', 'error', '-count_frames', '-select_streams', 'v:0',
    '-show_entries', 'stream=codec_name,r_frame_rate,nb_read_frames', '-of', 'json', file], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout).streams[0];
}

test('overlay recordings hold the asked duration under load', { timeout: 240_000 }, async (t) => {
  if (!process.env.DISPLAY) {
    t.skip('needs the X server of scripts/test.sh');
    return;
  }
  const app = await startApp();
  let unload = () => {};
  try {
    const { c } = app;
    await c.pagesReady(['receiver']);
    await c.query('window', { label: 'receiver', op: 'show' });
    // Something that moves, so every picture is new and the encoder works.
    await c.run('receiver', `
      const box = document.createElement('div');
      box.style.cssText = 'position:fixed;left:0;top:200px;width:300px;height:200px;background:rgba(0,160,255,0.8);z-index:99999';
      document.body.appendChild(box);
      const step = (t) => { box.style.transform = 'translateX(' + ((t / 2) % 1600) + 'px)'; requestAnimationFrame(step); };
      requestAnimationFrame(step);
      return true;`);
    // What is measured is each recording's length, not the run's first
    // change of the receiver's road.
    await receiverOnLayers(c, app.dir);

    unload = loadCores();
    // Each recording: the asked length, or a stop after `stopAfterMs`.
    const runs = [
      { name: 'one.mov', seconds: 1, want: 30 },
      { name: 'four.mov', seconds: 4, want: 120 },
      { name: 'stopped.mov', seconds: 30, stopAfterMs: 2500, want: 75 },
    ];
    for (const run of runs) {
      const file = join(app.dir, run.name);
      const seen = c.events.length;
      const statuses = () => c.events.slice(seen).filter((e) => e.event === 'overlay-recording-status');
      const startSent = Date.now();
      const r = await c.call('start_overlay_recording', { outputPath: file, maxDurationSecs: run.seconds });
      const startAnswered = Date.now();
      assert.equal(r.error, undefined, `${run.name}: ${r.error}`);
      // The pictures the movie must hold: the asked length, or for a stop
      // every interval that began before it. A command reaches the
      // application some time after it is sent; on a busy machine that can
      // differ between the start and the stop by a few intervals, so the
      // stop is held to what the two answers allow.
      let want = [run.want, run.want];
      if (run.stopAfterMs) {
        await sleep(startSent + run.stopAfterMs - Date.now());
        const stopSent = Date.now();
        assert.equal((await c.call('stop_overlay_recording')).error, undefined);
        const stopAnswered = Date.now();
        // The stop answers once the movie is finished: it is whole already.
        assert.equal(videoStream(file).codec_name, 'prores', `${run.name} when the stop answered`);
        assert.equal((await c.call('overlay_recording_active')).result, false);
        want = [Math.ceil((stopSent - startAnswered) * 0.03), Math.ceil((stopAnswered - startSent) * 0.03)];
      }
      const last = await until(`the end of ${run.name}`,
        () => statuses().find((e) => e.payload.state !== 'max_duration_reached'), 90_000);
      const endedAfter = (Date.now() - startSent) / 1000;
      assert.deepEqual(statuses().map((e) => e.payload.state),
        run.stopAfterMs ? ['stopped'] : ['max_duration_reached', 'stopped'], run.name);
      assert.equal(last.payload.state, 'stopped');
      const v = videoStream(file);
      const n = Number(v.nb_read_frames);
      console.log(`# ${run.name}: ${n} pictures (want ${run.want}, between ${want[0]} and ${want[1]} from the commands' times), "stopped" ${endedAfter.toFixed(1)} s after the start`);
      assert.equal(v.codec_name, 'prores');
      assert.equal(v.r_frame_rate, '30/1');
      assert.ok(n >= want[0] - 1 && n <= want[1] + 1, `${run.name}: ${n} pictures, want ${want[0]}..${want[1]} (±1)`);
      await until('the recorder to be idle', async () => (await c.call('overlay_recording_active')).result === false, 30_000);
    }
  } catch (e) {
    throw e;
  } finally {
    console.log(app.stderr().split('\n').filter((l) => l.includes('[OverlayRec]') || l.includes('[AlphaCapture]')).slice(-60).join('\n'));
    unload();
    await app.stop();
    app.cleanup();
  }
});
