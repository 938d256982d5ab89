// The folder of a running recording is removed, as a careless user or a
// cleaning script would: the application says so within two seconds
// ("pipeline_error" naming the removed file), shows the recording inactive,
// and its stop answers an error instead of "saved".
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, rmSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { startApp, until } from './support/app.mjs';

const recordArgs = (outputPath) => ({
  outputPath, width: 1280, height: 720, fps: 30, videoBitrate: 4_000_000, audioBitrate: 128_000,
  windowTitle: 'receiver',
});

test('removing the folder of a running recording ends it with pipeline_error, inactive, and a stop that fails',
  { timeout: 180_000 }, async (t) => {
    const { DISPLAY, PULSE_SERVER } = process.env;
    if (!DISPLAY || !PULSE_SERVER) {
      t.skip('needs the X server and audio daemon of scripts/test.sh');
      return;
    }
    const app = await startApp({ env: { PULSE_SOURCE: 'testsine' } });
    try {
      const { c } = app;
      await c.pagesReady(['receiver']);
      await c.query('window', { label: 'receiver', op: 'show' });
      const folder = join(app.dir, 'show');
      mkdirSync(folder);
      const file = join(folder, 'take1.mp4');
      const rec = await c.call('start_pipeline_recording', recordArgs(file));
      assert.equal(rec.error, undefined, `recording start: ${rec.error}`);
      await until('the recording on the disk', () => existsSync(file) && statSync(file).size > 0, 30_000);

      const removedAt = Date.now();
      rmSync(folder, { recursive: true, force: true });
      const err = await until('pipeline_error', () => c.events.find((e) => e.event === 'pipeline_error'), 30_000, 10);
      const took = Date.now() - removedAt;
      assert.deepEqual(err.payload, {
        kind: 'rec',
        message: `Recording stopped unexpectedly: the recording file was removed (${file})`,
      });
      assert.ok(took <= 2000, `pipeline_error came ${took} ms after the folder was removed`);
      assert.equal((await c.call('get_recording_active')).result, false);
      assert.equal((await c.call('is_any_output_active')).result, false);
      const stop = await c.call('stop_pipeline_recording');
      assert.equal(stop.error, err.payload.message);
      assert.equal(c.events.filter((e) => e.event === 'pipeline_error').length, 1);
    } catch (e) {
      console.error(app.stderr().split('\n').slice(-60).join('\n'));
      throw e;
    } finally {
      await app.stop();
      app.cleanup();
    }
  });
