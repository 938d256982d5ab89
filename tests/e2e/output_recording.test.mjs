// Recording from the output manager page in its own window of the real
// application, under the X server and the audio daemon of scripts/test.sh:
// start, stop, and a playable MP4 in the recording folder.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { roomyRecordingFolder, startApp, until } from './support/app.mjs';

function probe(file) {
  const r = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_type,codec_name:format=duration',
    '-of', 'json', file], { encoding: 'utf8' });
  return r.status === 0 ? JSON.parse(r.stdout) : null;
}

test('record from the page: start, stop, a playable MP4 in the recording folder', { timeout: 240_000 }, async (t) => {
  if (!process.env.DISPLAY || !process.env.PULSE_SERVER) {
    t.skip('needs the X server and audio daemon of scripts/test.sh');
    return;
  }
  // The daemon's default source is a pipe that stays silent unless written to;
  // the sine source stands in for a microphone.
  const disk = roomyRecordingFolder(t);
  if (!disk) return;
  const recDir = disk.folder;
  const app = await startApp({ dir: disk.dir, args: ['--port', '0'], env: { PULSE_SOURCE: 'testsine' }, wrap: disk.wrap });
  try {
    const { c } = app;
    // The recording pipeline and the screen capture arrive with their own
    // changes; until both are in the build there is nothing to record.
    for (const [probe, what] of [['stop_pipeline_recording', 'recording pipeline'], ['list_capture_targets', 'screen capture']]) {
      if ((await c.call(probe)).error?.endsWith('not available in this build')) {
        t.skip(`the ${what} is not in this build`);
        return;
      }
    }
    assert.equal((await c.call('save_app_state', { sport: 'io_settings', data: JSON.stringify({ recPath: recDir }) })).error, undefined);

    await c.pagesReady(['output', 'receiver']);
    await c.query('window', { label: 'receiver', op: 'show' });
    await c.run('output', "location.replace('/output.html?sport=baseball'); return true;");
    await until('the output page', async () =>
      (await c.query('eval', {
        label: 'output',
        script: "return location.search === '?sport=baseball' && document.body.dataset.ready === '1';",
      })).result === true);
    const page = (body) => c.run('output', body);
    await page('window.__alerts = []; window.alert = (m) => window.__alerts.push(String(m)); return true;');
    const alerts = () => page('return window.__alerts;');
    const text = (id) => page(`return document.getElementById('${id}').textContent;`);

    await page("document.getElementById('btn-rec').click(); return true;");
    await until('the recording to run', async () => {
      const a = await alerts();
      if (a.length) throw new Error('recording did not start: ' + a.join(' | '));
      return (await text('btn-rec')) === '■ STOP RECORDING';
    }, 60_000);
    assert.equal((await c.call('get_recording_active')).result, true);
    const runningAt = Date.now();

    // The page's own timer shows how long it has recorded. It counts from the
    // click, and a busy machine may take a while to bring the pipeline up, so
    // the file is only held to the time since the recording ran.
    await until('three seconds of recording', async () => (await text('rec-time')) >= '00:00:03'
      && Date.now() - runningAt >= 3000, 60_000);
    await page("document.getElementById('btn-rec').click(); return true;");
    const said = await until('the stop answer', async () => {
      const a = await alerts();
      return a.length ? a : null;
    }, 120_000);
    assert.deepEqual(said, ['Recording saved successfully.']);
    assert.equal(await text('btn-rec'), '● REC START');
    assert.equal((await c.call('get_recording_active')).result, false);

    const seenDir = disk.seen(app.child.pid, recDir);
    const files = readdirSync(seenDir).filter((f) => /^zemlox_\d{8}_\d{6}\.mp4$/.test(f));
    assert.equal(files.length, 1, readdirSync(seenDir).join(', '));
    const file = join(seenDir, files[0]);
    const info = probe(file);
    assert.ok(info, 'ffprobe reads the file');
    assert.deepEqual(info.streams.map((s) => `${s.codec_type}:${s.codec_name}`).sort(), ['audio:aac', 'video:h264']);
    assert.ok(Number(info.format.duration) >= 2, `duration ${info.format.duration}`);
    const decode = spawnSync('ffmpeg', ['-v', 'error', '-i', file, '-f', 'null', '-'], { encoding: 'utf8' });
    assert.equal(decode.status, 0, decode.stderr);
  } catch (e) {
    // The application's own log explains most failures here.
    console.error(app.stderr().split('\n').slice(-80).join('\n'));
    throw e;
  } finally {
    await app.stop();
    app.cleanup();
  }
});
