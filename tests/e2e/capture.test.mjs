// The binary's capture platform: X11 targets, PulseAudio devices and the
// once-a-second drop report, through the control socket.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { client, connect, makeDirs, spawnApp } from './support/app.mjs';

const startApp = () => spawnApp(makeDirs(), { args: ['--headless'] });

test('capture targets, audio devices and the drop report come from the real platform', async () => {
  const app = startApp();
  try {
    const c = client(await connect(app.sock));
    const health = c.nextEvent('mainline-health');

    assert.equal((await c.call('screen_capture_permission')).result, true);
    assert.equal((await c.call('request_screen_capture_permission')).result, true);

    const targets = (await c.call('list_capture_targets')).result;
    assert.ok(Array.isArray(targets));
    if (process.env.DISPLAY) {
      assert.ok(targets.length >= 1);
      assert.equal(targets[0].kind, 'display');
      assert.deepEqual(Object.keys(targets[0]), ['kind', 'id', 'title']);
      const firstWindow = targets.findIndex((t) => t.kind === 'window');
      if (firstWindow >= 0) assert.ok(targets.slice(firstWindow).every((t) => t.kind === 'window'));
    }

    const devices = (await c.call('list_audio_input_devices', { targetRate: 48000 })).result;
    assert.ok(Array.isArray(devices));
    if (process.env.PULSE_SERVER) {
      assert.ok(devices.length >= 1, JSON.stringify(devices));
      for (const d of devices) {
        assert.deepEqual(Object.keys(d), ['name', 'supports_required_rate']);
        assert.equal(d.supports_required_rate, true);
      }
    }

    assert.deepEqual((await health).payload, {
      rec_drops_1s: 0, rtmp_drops_1s: 0, total_drops_1s: 0, rec_audio_dropped_ms_1s: 0, rtmp_audio_dropped_ms_1s: 0,
      // No output runs: no picture rates, and a still receiver is never slow.
      rec_pictures_1s: null, rtmp_pictures_1s: null, receiver_moving: false, air_slow: false, air_pictures_1s: null,
    });

    app.child.kill('SIGTERM');
    const { code } = await app.exited;
    assert.equal(code, 0, app.stderr());
  } finally {
    app.child.kill('SIGKILL');
    rmSync(app.dir, { recursive: true, force: true });
  }
});
