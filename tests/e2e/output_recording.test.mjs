// The output manager page against the real application: the page runs in
// headless Chromium and every command it invokes goes to the running binary
// through the control socket; events of the binary reach the page's listeners.
// Start a recording from the page, stop it, and find a playable MP4.
// Needs the X server and the audio daemon that scripts/test.sh starts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, readdirSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startRig, openOutputPage, waitUntil } from '../pages/outputmgr/harness.mjs';
import { startApp, connect, controlClient } from './outputmgr_app.mjs';

function probe(file) {
  const r = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_type,codec_name:format=duration',
    '-of', 'json', file], { encoding: 'utf8' });
  return r.status === 0 ? JSON.parse(r.stdout) : null;
}

test('record from the page: start, stop, a playable MP4 in the recording folder', { timeout: 180_000 }, async (t) => {
  if (!process.env.DISPLAY || !process.env.PULSE_SERVER) {
    t.skip('needs the X server and audio daemon of scripts/test.sh');
    return;
  }
  const dir = mkdtempSync(join(tmpdir(), 'zemlox-e2e-rec-'));
  const recDir = join(dir, 'recordings');
  mkdirSync(recDir);
  const app = startApp(dir);
  let rig;
  try {
    const socket = await connect(app.sock);
    const c = controlClient(socket);

    // The recording back end arrives with its own change; until then there is nothing to drive.
    const stop = await c.call('stop_pipeline_recording');
    if (stop.error?.endsWith('not available in this build')) {
      t.skip('the recording pipeline is not in this build');
      return;
    }
    assert.equal((await c.call('save_app_state', { sport: 'io_settings', data: JSON.stringify({ recPath: recDir }) })).error, undefined);

    rig = await startRig();
    const h = await openOutputPage(rig, { backend: (cmd, args) => c.call(cmd, args) });
    c.onEvent((event, payload) => h.fire(event, payload).catch(() => {}));

    await h.waitText('rec-path-disp', recDir.length > 30 ? '...' + recDir.slice(-30) : recDir);
    await h.click('btn-rec');
    await waitUntil(async () => {
      const text = await h.text('btn-rec');
      const alerts = await h.alerts();
      if (alerts.length) throw new Error('recording did not start: ' + alerts.join(' | '));
      return text === '■ STOP RECORDING';
    }, { timeout: 30_000, message: 'the recording to run' });
    assert.equal((await c.call('get_recording_active')).result, true);

    // Let it record until the file holds a few seconds (the file grows as packets are written).
    const [args] = await h.calls('start_pipeline_recording');
    await waitUntil(async () => (await h.text('rec-time')) >= '00:00:03', {
      timeout: 30_000, message: 'three seconds of recording',
    });

    await h.click('btn-rec');
    const alerts = await h.waitAlerts();
    assert.deepEqual(alerts, ['Recording saved successfully.']);
    await h.waitText('btn-rec', '● REC START');
    assert.equal((await c.call('get_recording_active')).result, false);

    const files = readdirSync(recDir).filter((f) => f.endsWith('.mp4'));
    assert.deepEqual(files.map((f) => join(recDir, f)), [args.outputPath]);
    assert.ok(statSync(args.outputPath).size > 0);
    const info = probe(args.outputPath);
    assert.ok(info, 'ffprobe reads the file');
    const kinds = info.streams.map((s) => `${s.codec_type}:${s.codec_name}`).sort();
    assert.deepEqual(kinds, ['audio:aac', 'video:h264']);
    assert.ok(Number(info.format.duration) >= 2, `duration ${info.format.duration}`);
    const decode = spawnSync('ffmpeg', ['-v', 'error', '-i', args.outputPath, '-f', 'null', '-'], { encoding: 'utf8' });
    assert.equal(decode.status, 0, decode.stderr);

    socket.end();
  } finally {
    await rig?.close();
    await app.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});
