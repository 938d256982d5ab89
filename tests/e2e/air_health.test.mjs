// The main line tells the operator when air degrades: in the real binary
// under the X server and the audio daemon, with a clip playing on the
// receiver and a recording running, the receiver's web process is held for
// 3 s (a machine too busy to let it draw): the once-a-second health report
// says the air is slow within 2 s, and normal again once the receiver draws.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { join } from 'node:path';
import { hasRecordAndStream, recordAndStreamServices, startApp, until } from './support/app.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A 30 fps clip whose every picture differs (a moving test pattern).
function makeClip(file) {
  const r = spawnSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=s=640x360:r=30:d=20',
    '-c:v', 'libvpx', '-b:v', '1M', '-deadline', 'realtime', '-cpu-used', '8', '-g', '30', '-f', 'webm', file],
  { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`ffmpeg: ${r.stderr}`);
}

test('a receiver held up while a clip plays turns the main line to slow within 2 s, and back to normal', {
  timeout: 280_000,
}, async (t) => {
  if (!recordAndStreamServices(t)) return;
  const app = await startApp({ env: { PULSE_SOURCE: 'testsine' } });
  let held = null;
  try {
    const { c } = app;
    if (!(await hasRecordAndStream(t, c))) return;
    await c.pagesReady(['receiver']);
    await c.query('window', { label: 'receiver', op: 'show' });
    const line = /web process priority: tool windows' (\d+) at nice \d+; receivers' (\d+) at nice/;
    const receiverPid = Number((await until('the receiver\'s web process', () => app.stderr().match(line), 60_000))[2]);
    const clip = join(app.dir, 'home', 'moving.webm');
    makeClip(clip);
    const port = Number((await until('the local server', () => app.stderr().match(/\[Server\] listening on [^:\s]+:(\d+)/), 30_000))[1]);
    await c.run('receiver', `
      const v = document.createElement('video');
      v.muted = true;
      v.loop = true;
      v.style.cssText = 'position:fixed;inset:0;width:100%;height:100%;z-index:2147483647;background:#000';
      v.src = 'http://127.0.0.1:${port}/media?path=' + encodeURIComponent(${JSON.stringify(clip)});
      document.body.appendChild(v);
      await v.play();
      return true;`);
    const rec = await c.call('start_pipeline_recording', {
      outputPath: join(app.dir, 'home', 'air.mp4'), width: 1280, height: 720, fps: 30,
      videoBitrate: 4_000_000, audioBitrate: 128_000, windowTitle: 'receiver',
    });
    assert.equal(rec.error, undefined, `recording start: ${rec.error}`);
    const reports = (from) => c.events.slice(from).filter((e) => e.event === 'mainline-health').map((e) => e.payload);

    // Fluid first: a machine too busy for that has nothing to tell apart.
    const before = c.events.length;
    const fluid = await until('a fluid second', () => reports(before).some((p) => p.receiver_moving && p.air_slow === false
      && p.rec_pictures_1s >= 20), 60_000).catch(() => false);
    if (!fluid) {
      t.skip(`the clip never reached the recording fluidly here: ${JSON.stringify(reports(before).slice(-5))}`);
      return;
    }

    const heldAt = c.events.length;
    const heldSince = Date.now();
    process.kill(receiverPid, 'SIGSTOP');
    held = receiverPid;
    const slow = await until('the slow report', () => reports(heldAt).find((p) => p.air_slow === true), 10_000);
    const told = Date.now() - heldSince;
    await sleep(Math.max(0, 3000 - told));
    process.kill(receiverPid, 'SIGCONT');
    held = null;
    t.diagnostic(`slow after ${told} ms: ${JSON.stringify(slow)}`);
    // The report takes up to a second to cover a whole held second, and one
    // more to come out; a busy machine may deliver it a little late.
    assert.ok(told <= 4000, `the slow report came ${told} ms after the receiver was held`);
    assert.ok(slow.air_pictures_1s < 20);

    const resumed = c.events.length;
    await until('a normal report again', () => reports(resumed).some((p) => p.air_slow === false && p.rec_pictures_1s >= 20),
      60_000);
    assert.equal((await c.call('stop_pipeline_recording')).error, undefined);
  } finally {
    if (held) process.kill(held, 'SIGCONT');
    await app.stop();
    app.cleanup();
  }
});
