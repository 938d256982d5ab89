// Streaming from the output manager page in its own window of the real
// application, under the X server, the audio daemon and the RTMP ingest of
// scripts/test.sh: a refused ingest shows the back end's error with its hint;
// a stream to the ingest shows its bit rate and stops after the confirmation.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { spawnSync } from 'node:child_process';
import { existsSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { startApp, until } from './support/app.mjs';

// A loopback port nothing listens on.
async function closedPort() {
  const s = net.createServer();
  await new Promise((resolve) => s.listen(0, '127.0.0.1', resolve));
  const { port } = s.address();
  await new Promise((resolve) => s.close(resolve));
  return port;
}

test('stream from the page: refused ingest and its hint; a running stream with its bit rate; stop after the dialog', {
  timeout: 240_000,
}, async (t) => {
  const { DISPLAY, PULSE_SERVER, ZEMLOX_TEST_RTMP_URL, ZEMLOX_TEST_RTMP_REC } = process.env;
  if (!DISPLAY || !PULSE_SERVER || !ZEMLOX_TEST_RTMP_URL) {
    t.skip('needs the X server, audio daemon and RTMP ingest of scripts/test.sh');
    return;
  }
  const app = await startApp({ args: ['--port', '0'], env: { PULSE_SOURCE: 'testsine' } });
  try {
    const { c } = app;
    for (const [probe, what] of [['stop_ffmpeg_streaming', 'streaming pipeline'], ['list_capture_targets', 'screen capture']]) {
      if ((await c.call(probe)).error?.endsWith('not available in this build')) {
        t.skip(`the ${what} is not in this build`);
        return;
      }
    }
    const saveSettings = async (s) =>
      assert.equal((await c.call('save_app_state', { sport: 'io_settings', data: JSON.stringify(s) })).error, undefined);
    await saveSettings({ rtmpUrl: `rtmp://127.0.0.1:${await closedPort()}/live`, rtmpKey: 'refused', recPath: '/e2e/one' });

    await c.pagesReady(['output', 'receiver']);
    await c.query('window', { label: 'receiver', op: 'show' });
    await c.run('output', "location.replace('/output.html?sport=baseball'); return true;");
    await until('the output page', async () =>
      (await c.query('eval', {
        label: 'output',
        script: "return location.search === '?sport=baseball' && document.body.dataset.ready === '1';",
      })).result === true, 60_000);
    const page = (body) => c.run('output', body);
    await page('window.__alerts = []; window.alert = (m) => window.__alerts.push(String(m)); return true;');
    const alerts = () => page('return window.__alerts;');
    const text = (id) => page(`return document.getElementById('${id}').textContent;`);
    const click = (id) => page(`document.getElementById('${id}').click(); return true;`);

    // Refused: the back end's own error text gets the unreachable-server hint.
    await click('btn-stream');
    await until('the idle stream controls', async () => (await text('btn-stream')) === 'Start Stream', 60_000);
    // The pipeline's own error event arrives before the refusal: one alert only.
    const shown = await until('the refusal', async () => {
      const a = await alerts();
      return a.length ? a : null;
    }, 60_000);
    assert.equal(shown.length, 1, shown.join(' | '));
    const [refused] = shown;
    assert.match(refused, /^Streaming failed to start: .*Connection refused/s);
    assert.ok(
      refused.endsWith('\n\nCould not reach the server. Check the Stream URL, Stream Key and network connection.'),
      refused
    );
    assert.equal(await text('bitrate-disp'), '0 kbps');
    assert.equal((await c.call('get_pipeline_active')).result, false);

    // To the ingest, with the settings reloaded after a project load.
    const key = `page-${process.pid}`;
    await saveSettings({ rtmpUrl: ZEMLOX_TEST_RTMP_URL, rtmpKey: key, streamBitrate: '2000000', recPath: '/e2e/two' });
    await c.call('emit_event', { event: 'zvx-loaded', payload: '{}' });
    await until('the reloaded settings', async () => (await text('rec-path-disp')) === '/e2e/two');
    await page('window.__alerts = []; return true;');
    await click('btn-stream');
    await until('a bit-rate reading on the page', async () => {
      const a = await alerts();
      if (a.length) throw new Error('the stream did not start: ' + a.join(' | '));
      return /^\d+(\.\d)? (kbps|Mbps)$/.test(await text('bitrate-disp'));
    }, 90_000);
    assert.equal(await text('btn-stream'), 'Stop Stream');
    assert.equal(await page("return document.getElementById('status-live').classList.contains('on');"), true);
    assert.equal((await c.call('get_pipeline_active')).result, true);

    // Stop: the shell's dialog first; the page shows idle once the stop answered.
    await click('btn-stream');
    const dialog = await c.nextEvent('dialog', (e) => e.payload.message === 'Are you sure you want to stop streaming?');
    assert.deepEqual(dialog.payload, {
      title: 'Stop Stream', message: 'Are you sure you want to stop streaming?', buttons: ['Stop', 'Cancel'],
    });
    assert.equal((await c.call('get_pipeline_active')).result, true, 'nothing stops before the answer');
    assert.equal((await c.query('answer_dialog', { button: 'Stop' })).error, undefined);
    await until('the stopped stream', async () => (await text('btn-stream')) === 'Start Stream', 90_000);
    assert.equal(await text('bitrate-disp'), '0 kbps');
    assert.equal((await c.call('get_pipeline_active')).result, false);
    assert.deepEqual(await alerts(), []);

    // The ingest received a playable video under the stream key.
    if (ZEMLOX_TEST_RTMP_REC) {
      const file = join(ZEMLOX_TEST_RTMP_REC, `${key}.flv`);
      await until('the ingest recording', () => existsSync(file) && statSync(file).size > 0, 30_000);
      const r = spawnSync('ffprobe', ['-v', 'error', '-select_streams', 'v', '-show_entries', 'stream=codec_name',
        '-of', 'csv=p=0', file], { encoding: 'utf8' });
      assert.equal(r.stdout.trim(), 'h264', r.stderr);
    }
  } finally {
    await app.stop();
    app.cleanup();
  }
});
