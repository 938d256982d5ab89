// The media tools in the real application without windows: an MTS file is
// converted over the control socket (question and folder picker answered
// there), its progress reaches the clients and the movie is served by the
// local server's media route; quitting during a conversion ends its ffmpeg
// instead of waiting for it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { makeDirs, startApp, until } from './support/app.mjs';

async function serverPort(app) {
  const m = await until('the local server', () => /\[Server\] listening on [^\s]*:(\d+)/.exec(app.stderr()));
  return Number(m[1]);
}

function makeCamcorderClip(path) {
  const r = spawnSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=s=160x90:r=25:d=3', '-f', 'lavfi', '-i',
    'sine=f=440:d=3', '-c:v', 'libx264', '-preset', 'ultrafast', '-c:a', 'mp2', '-f', 'mpegts', path], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
}

test('an MTS file converts after the question and the folder picker, with progress, and is served as media', async () => {
  const app = await startApp({ args: ['--headless'] });
  try {
    const clip = join(app.dir, 'home', 'cam', '00001.MTS');
    mkdirSync(join(app.dir, 'home', 'cam'));
    makeCamcorderClip(clip);
    const out = join(app.dir, 'home', 'movies');
    mkdirSync(out);
    const port = await serverPort(app);

    const question = app.c.nextEvent('dialog');
    const answer = app.c.call('convert_mts_video', { inputPath: clip, idx: 5 });
    const q = (await question).payload;
    assert.equal(q.title, 'Convert MTS to MP4');
    assert.ok(q.message.startsWith('"00001.MTS" is an MTS/M2TS file and cannot be played as-is.\nConvert it to MP4?'), q.message);
    assert.deepEqual(q.buttons, ['Convert', 'Cancel']);
    const picker = app.c.nextEvent('file-dialog');
    assert.equal((await app.c.query('answer_dialog', { button: 'Convert' })).error, undefined);
    assert.equal((await picker).payload.folder, true, 'a folder picker');
    assert.equal((await app.c.query('answer_dialog', { path: out })).error, undefined);

    const r = await answer;
    assert.equal(r.error, undefined, r.error);
    const movie = join(out, '00001_remux.mp4');
    assert.equal(r.result, movie);
    const progress = app.c.events.filter((e) => e.event === 'mts-progress').map((e) => e.payload);
    assert.ok(progress.length >= 1);
    assert.ok(progress.every((p) => p.idx === 5));
    assert.equal(progress.at(-1).percent, 100);
    assert.ok(progress.slice(0, -1).every((p) => p.percent >= 0 && p.percent <= 99));
    assert.deepEqual(readdirSync(out), ['00001_remux.mp4'], 'no temporary file or write test left behind');

    // The movie joined the media allow-list: the page can load it.
    const res = await fetch(`http://127.0.0.1:${port}/media?path=${encodeURIComponent(movie)}`);
    assert.equal(res.status, 200);
    assert.deepEqual(Buffer.from(await res.arrayBuffer()), readFileSync(movie));

    // Cancel: nothing is converted.
    const seen = new Set(app.c.events);
    const again = app.c.nextEvent('dialog', (e) => !seen.has(e));
    const declined = app.c.call('convert_mts_video', { inputPath: clip, idx: 6 });
    await again;
    assert.equal((await app.c.query('answer_dialog', { button: 'Cancel' })).error, undefined);
    assert.equal((await declined).error, 'USER_DECLINED');
  } finally {
    await app.stop();
    app.cleanup();
  }
});

test('quitting during a conversion ends its ffmpeg and leaves no movie', async () => {
  const dir = makeDirs();
  // An ffmpeg that never finishes (found on the PATH: none lies beside the
  // executable); it notes its process id.
  const tools = join(dir, 'tools');
  mkdirSync(tools);
  const pidFile = join(dir, 'ffmpeg.pid');
  writeFileSync(join(tools, 'ffmpeg'), `#!/bin/sh\necho $$ > '${pidFile}'\nexec sleep 600\n`);
  chmodSync(join(tools, 'ffmpeg'), 0o755);
  mkdirSync(join(dir, 'home', 'clips'));
  const clip = join(dir, 'home', 'clips', 'long.mts');
  writeFileSync(clip, 'not really a clip');
  const app = await startApp({ dir, args: ['--headless'], env: { PATH: `${tools}:${process.env.PATH}` } });
  try {
    const question = app.c.nextEvent('dialog');
    app.c.call('convert_mts_video', { inputPath: clip, idx: 1 });
    await question;
    const picker = app.c.nextEvent('file-dialog');
    await app.c.query('answer_dialog', { button: 'Convert' });
    await picker;
    await app.c.query('answer_dialog', {});  // no folder: the clip's own
    const pid = await until('the conversion ffmpeg', () => existsSync(pidFile) && Number(readFileSync(pidFile, 'utf8')));

    app.child.kill('SIGTERM');
    // Without ending ffmpeg the application would wait for it (and stop()
    // would kill it after 10 s).
    const exit = await Promise.race([app.exited, new Promise((res) => setTimeout(() => res(null), 30000))]);
    assert.deepEqual(exit, { code: 0, signal: null }, app.stderr());
    assert.throws(() => process.kill(pid, 0), { code: 'ESRCH' }, 'the ffmpeg child is gone');
    assert.deepEqual(readdirSync(join(dir, 'home', 'clips')), ['long.mts'], 'no movie and no partial file');
  } finally {
    await app.stop();
    app.cleanup();
  }
});
