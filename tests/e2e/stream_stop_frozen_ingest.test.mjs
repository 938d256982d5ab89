// The stream in the real binary under the X server, the audio daemon and an
// nginx ingest of its own: a stop against an ingest that takes nothing more
// answers within its bound, with the stream's end told later when it said
// it was still ending.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { hasRecordAndStream, recordAndStreamServices, startApp, until } from './support/app.mjs';
import { ANIMATE } from './support/animate.mjs';

async function receiverMoving(c) {
  await c.pagesReady(['receiver']);
  await c.query('window', { label: 'receiver', op: 'show' });
  await c.run('receiver', ANIMATE);
}

// A private ingest: this test freezes it.
function privateIngest() {
  const dir = mkdtempSync(join(tmpdir(), 'zemlox-ingest-'));
  const root = new URL('../../', import.meta.url).pathname;
  const r = spawnSync('bash', ['-c', `source '${root}scripts/services/nginx-rtmp.sh' && nginx_rtmp_instance '${dir}'`],
    { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`nginx: ${r.stderr}`);
  const [pid, port] = r.stdout.trim().split(/\s+/).map(Number);
  return {
    url: `rtmp://127.0.0.1:${port}/live`,
    freeze: () => process.kill(pid, 'SIGSTOP'),
    stop: () => {
      try { process.kill(pid, 'SIGCONT'); process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

test('a stream stop against a frozen ingest answers within its bound; "still ending" is followed by the stream\'s end', {
  timeout: 540_000,
}, async (t) => {
  if (!recordAndStreamServices(t)) return;
  const ingest = privateIngest();
  const app = await startApp({ env: { PULSE_SOURCE: 'testsine' } });
  try {
    const { c } = app;
    if (!(await hasRecordAndStream(t, c))) return;
    await receiverMoving(c);
    const started = await c.call('start_ffmpeg_streaming', { rtmpUrl: ingest.url, streamKey: 'frozen', videoBitrate: 8_000_000 });
    assert.equal(started.error, undefined, `stream start: ${started.error}`);
    await until('the stream to send', () => c.events.some((e) => e.event === 'stream_bitrate' && e.payload > 0), 30_000);
    ingest.freeze();
    // The connection's buffers fill; then nothing more goes out.
    const seen = c.events.length;
    await until('the stream to stand still', () => c.events.slice(seen).some((e) => e.event === 'stream_bitrate' && e.payload === 0),
      60_000);
    const sent = Date.now();
    const stopped = await c.call('stop_ffmpeg_streaming');
    const answered = Date.now() - sent;
    t.diagnostic(`the stop answered after ${answered} ms: ${stopped.error ?? 'null'}`);
    assert.ok(answered <= 10_000, `the stop answered after ${answered} ms`);
    if (stopped.error !== undefined) {
      assert.ok(stopped.error.startsWith('Streaming is still ending'), stopped.error);
      const end = await until('the stream\'s end', () => c.events.slice(seen).find((e) => e.event === 'stream-ended'
        || (e.event === 'pipeline_error' && e.payload?.kind === 'rtmp')), 90_000);
      t.diagnostic(`then ${end.event} after ${Date.now() - sent} ms`);
    }
    assert.equal((await c.call('stop_ffmpeg_streaming')).error, 'Streaming is not active.');
  } finally {
    await app.stop();
    app.cleanup();
    ingest.stop();
  }
});
