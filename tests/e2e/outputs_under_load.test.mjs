// Recording and streaming at once on a machine whose cores other programs
// keep busy, with the receiver repainted every frame, in the real binary
// under the X server, the audio daemon and the nginx ingest of
// scripts/test.sh: the file lasts as long as the recording ran (within 1 %),
// the stream's copy at the ingest keeps moving, also alone once the
// recording has stopped, and both stops answer within 10 s.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, statSync } from 'node:fs';
import { availableParallelism } from 'node:os';
import { join } from 'node:path';
import { hasRecordAndStream, recordAndStreamServices, startApp, until } from './support/app.mjs';
import { loadCores } from './support/load.mjs';
import { formatDuration, videoTimes } from './support/probe.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test('on a busy machine: the file lasts as long as the recording ran, the stream keeps moving and goes on alone once the recording stops, stops answer within 10 s', {
  timeout: 540_000,
}, async (t) => {
  const services = recordAndStreamServices(t);
  if (!services) return;
  const { rtmpUrl, recFolder } = services;
  const app = await startApp({ args: ['--port', '0'], env: { PULSE_SOURCE: 'testsine' } });
  let unload = () => {};
  try {
    const { c } = app;
    if (!(await hasRecordAndStream(t, c))) return;
    await c.pagesReady(['receiver']);
    await c.query('window', { label: 'receiver', op: 'show' });
    // Every pixel of the receiver changes on every frame.
    await c.run('receiver', `
      const stage = document.createElement('div');
      stage.style.cssText = 'position:fixed;inset:0;z-index:2147483647';
      const box = document.createElement('div');
      box.style.cssText = 'position:absolute;left:0;top:0;width:320px;height:180px;background:#fff';
      stage.appendChild(box);
      document.body.appendChild(stage);
      let n = 0;
      const step = () => {
        n += 1;
        stage.style.background = 'hsl(' + ((n * 7) % 360) + ',60%,40%)';
        box.style.transform = 'translate(' + ((n * 14) % 1600) + 'px,' + ((n * 9) % 900) + 'px)';
        requestAnimationFrame(step);
      };
      requestAnimationFrame(step);
      return true;`);
    // Busy loops on all cores but two, as other programs keep them.
    unload = loadCores(availableParallelism() - 2);

    const mp4 = join(app.dir, 'busy.mp4');
    const key = `busy${process.pid}${Date.now()}`;
    const flv = join(recFolder, `${key}.flv`);
    const recCalled = Date.now();
    const rec = await c.call('start_pipeline_recording', {
      outputPath: mp4, width: 1280, height: 720, fps: 30,
      videoBitrate: 4_000_000, audioBitrate: 128_000, windowTitle: 'receiver',
    });
    const recStarted = Date.now();
    assert.equal(rec.error, undefined, `recording start: ${rec.error}`);
    const stream = await c.call('start_ffmpeg_streaming', { rtmpUrl: rtmpUrl + '/', streamKey: key, videoBitrate: 2_500_000 });
    const streamStarted = Date.now();
    assert.equal(stream.error, undefined, `stream start: ${stream.error}`);

    // 20 s of both; the ingest's copy grows all along.
    const sizes = [];
    while (Date.now() - recStarted < 20_000) {
      await sleep(Math.min(4000, 20_000 - (Date.now() - recStarted)));
      sizes.push(existsSync(flv) ? statSync(flv).size : 0);
    }
    const recStopSent = Date.now();
    const stopRec = await c.call('stop_pipeline_recording');
    const recStopped = Date.now();
    const recStopMs = recStopped - recStopSent;
    // the stream goes on alone for a while: with the recording's encoder
    // gone it must catch up at once (the hole check below covers it)
    await sleep(5000);
    const streamStopSent = Date.now();
    const stopStream = await c.call('stop_ffmpeg_streaming');
    const streamStopMs = Date.now() - streamStopSent;
    unload();
    assert.equal(stopRec.error, undefined, `recording stop: ${stopRec.error}`);
    assert.equal(stopStream.error, undefined, `stream stop: ${stopStream.error}`);
    assert.ok(recStopMs <= 10_000, `the recording stop answered after ${recStopMs} ms`);
    assert.ok(streamStopMs <= 10_000, `the stream stop answered after ${streamStopMs} ms`);
    assert.deepEqual(c.events.filter((e) => e.event === 'pipeline_error'), []);

    // The file lasts as long as the recording ran (within 1 %): at least from
    // the start's answer to the stop's request, at most from the start's
    // request to the stop's answer (each command takes effect in between).
    const ranMin = (recStopSent - recStarted) / 1000;
    const ranMax = (recStopped - recCalled) / 1000;
    const duration = formatDuration(mp4);
    assert.ok(duration >= 0.99 * ranMin && duration <= 1.01 * ranMax,
      `the file lasts ${duration} s for ${ranMin}..${ranMax} s of recording`);

    // The stream kept moving: the ingest's copy grew between every two
    // looks, and its pictures reach the stop without a long hole.
    // A loaded machine may take a few seconds to bring the first pictures
    // to the ingest; from then on the copy must grow at every look.
    const begun = sizes.findIndex((s) => s > sizes[0]);
    assert.ok(begun > 0, `the ingest's copy never grew: ${sizes}`);
    for (let i = begun + 1; i < sizes.length; i++) assert.ok(sizes[i] > sizes[i - 1], `the ingest's copy stalled: ${sizes}`);
    // nginx closes the recorded FLV when the publisher leaves.
    const times = await until('the ingest recording to be readable', async () => {
      const v = videoTimes(flv);
      return v.length ? v : null;
    }, 30_000);
    const streamRan = (streamStopSent - streamStarted) / 1000;
    assert.ok(times[times.length - 1] >= streamRan - 2, `the stream's pictures end at ${times[times.length - 1]} s of ${streamRan} s`);
    let hole = 0;
    for (let i = 1; i < times.length; i++) hole = Math.max(hole, times[i] - times[i - 1]);
    assert.ok(hole <= 2, `the stream stood still for ${hole} s`);
  } finally {
    unload();
    await app.stop();
    app.cleanup();
  }
});
