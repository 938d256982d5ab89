// A recording and a stream at once on the application's one shared capture,
// in the real binary under the X server, the audio daemon and the nginx
// ingest of scripts/test.sh: both start and stop through the control socket,
// the MP4 and the FLV the ingest recorded both carry H.264 and AAC.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { hasRecordAndStream, recordAndStreamServices, startApp, until } from './support/app.mjs';

function probe(file) {
  const r = spawnSync('ffprobe', ['-v', 'error', '-show_entries',
    'stream=codec_type,codec_name,width,height:format=duration', '-of', 'json', file], { encoding: 'utf8' });
  return r.status === 0 ? JSON.parse(r.stdout) : null;
}

const byType = (info, type) => info.streams.find((s) => s.codec_type === type);

test('record and stream at once: both start, both stop, MP4 and ingest FLV are H.264 + AAC', { timeout: 300_000 }, async (t) => {
  const services = recordAndStreamServices(t);
  if (!services) return;
  const { rtmpUrl, recFolder } = services;
  const app = await startApp({ args: ['--port', '0'], env: { PULSE_SOURCE: 'testsine' } });
  try {
    const { c } = app;
    if (!(await hasRecordAndStream(t, c))) return;
    await c.pagesReady(['receiver']);
    await c.query('window', { label: 'receiver', op: 'show' });

    const mp4 = join(app.dir, 'both.mp4');
    const key = `both${process.pid}${Date.now()}`;
    const rec = await c.call('start_pipeline_recording', {
      outputPath: mp4, width: 1280, height: 720, fps: 30,
      videoBitrate: 4_000_000, audioBitrate: 128_000, windowTitle: 'receiver',
    });
    assert.equal(rec.error, undefined, `recording start: ${rec.error}`);
    const stream = await c.call('start_ffmpeg_streaming', { rtmpUrl: rtmpUrl + '/', streamKey: key, videoBitrate: 2_500_000 });
    assert.equal(stream.error, undefined, `stream start: ${stream.error}`);
    assert.equal((await c.call('get_recording_active')).result, true);

    // The stream reports what it sends; wait for bytes to flow, then a little more.
    await until('a stream_bitrate above 0', async () =>
      c.events.some((e) => e.event === 'stream_bitrate' && e.payload > 0), 60_000);
    const flv = join(recFolder, `${key}.flv`);
    await until('the ingest to record', async () => existsSync(flv) && statSync(flv).size > 200_000, 60_000);

    const stopStream = await c.call('stop_ffmpeg_streaming');
    assert.equal(stopStream.error, undefined, `stream stop: ${stopStream.error}`);
    assert.equal((await c.call('get_recording_active')).result, true, 'the recording outlives the stream');
    const stopRec = await c.call('stop_pipeline_recording');
    assert.equal(stopRec.error, undefined, `recording stop: ${stopRec.error}`);
    assert.equal((await c.call('get_recording_active')).result, false);
    assert.equal((await c.call('stop_ffmpeg_streaming')).error, 'Streaming is not active.');
    assert.deepEqual(c.events.filter((e) => e.event === 'pipeline_error'), []);

    const file = probe(mp4);
    assert.ok(file, 'ffprobe reads the MP4');
    assert.equal(byType(file, 'video')?.codec_name, 'h264');
    assert.equal(byType(file, 'audio')?.codec_name, 'aac');
    assert.equal(byType(file, 'video').width, 1280);
    assert.ok(Number(file.format.duration) >= 1, `MP4 duration ${file.format.duration}`);

    // nginx closes the recorded FLV when the publisher leaves.
    const sent = await until('the ingest recording to be readable', async () => {
      const info = probe(flv);
      return info && byType(info, 'video') && byType(info, 'audio') ? info : null;
    }, 30_000);
    assert.equal(byType(sent, 'video').codec_name, 'h264');
    assert.equal(byType(sent, 'audio').codec_name, 'aac');
    assert.equal(byType(sent, 'video').width, 1920);
    assert.equal(byType(sent, 'video').height, 1080);
  } finally {
    await app.stop();
    app.cleanup();
  }
});
