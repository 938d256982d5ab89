// The rig itself: lookup order of the static server and the fake shell's
// recording and fixture answers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, mkdir, writeFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { lookupPage, pageRig, waitFor } from './support/index.mjs';

test('static lookup follows the embedded order', async () => {
  const root = await mkdtemp(join(tmpdir(), 'rig-'));
  try {
    await mkdir(join(root, 'baseball'));
    await writeFile(join(root, 'index.html'), 'i');
    await writeFile(join(root, 'launcher.html'), 'l');
    await writeFile(join(root, 'baseball', 'receiver.html'), 'r');
    const cases = [
      ['/', 'index.html'],
      ['/launcher', 'launcher.html'],
      ['/launcher.html', 'launcher.html'],
      ['/baseball/receiver.html', join('baseball', 'receiver.html')],
      ['/baseball/', 'index.html'],
      ['/Launcher.html', 'index.html'],
      ['/../../etc/passwd', 'index.html'],
    ];
    for (const [path, want] of cases) assert.equal(await lookupPage(root, path), join(root, want), path);
  } finally {
    await rm(root, { recursive: true, force: true });
  }
});

const PAGE = `<!doctype html><script type="module">
  const s = window.__ZEMLOX__;
  window.results = [];
  s.listen('ping', (e) => window.results.push(['event', e.payload]));
  for (const c of ['a', 'b', 'b', 'b', 'c']) {
    s.invoke(c, { n: 1 }).then((v) => window.results.push([c, v]), (e) => window.results.push([c, 'error:' + e]));
  }
</script>`;

const rig = pageRig({ routes: { '/__rig.html': (req, res) => res.writeHead(200, { 'content-type': 'text/html' }).end(PAGE) } });

test('fake shell records invokes and answers from fixtures', async () => {
  const { page, shell } = await rig.open('/__rig.html', {
    shell: { commands: { a: { x: 1 }, b: { $sequence: [1, { $error: 'nope' }] }, c: { $hold: true } } },
  });
  await waitFor(async () => (await page.evaluate(() => window.results.length)) === 4);
  assert.deepEqual(await page.evaluate(() => window.results), [
    ['a', { x: 1 }],
    ['b', 1],
    ['b', 'error:nope'],
    ['b', 'error:nope'],
  ]);
  assert.equal(await shell.heldCount('c'), 1);
  await shell.release('c', 'late');
  await shell.fire('ping', { k: 2 });
  await waitFor(async () => (await page.evaluate(() => window.results.length)) === 6);
  assert.deepEqual((await page.evaluate(() => window.results)).slice(4), [['c', 'late'], ['event', { k: 2 }]]);
  assert.deepEqual(await shell.argsOf('a'), [{ n: 1 }]);
});

test('events reach every page of a context', async () => {
  const context = await rig.newContext();
  const one = await rig.open('/__rig.html', { context, shell: { label: 'settings' } });
  const two = await rig.open('/__rig.html', { context, shell: { label: 'output' } });
  await one.page.evaluate(() => window.__ZEMLOX__.emit('ping', 'hello'));
  await waitFor(async () => (await two.page.evaluate(() => window.results)).some((r) => r[0] === 'event'));
  assert.deepEqual((await two.page.evaluate(() => window.results)).find((r) => r[0] === 'event'), ['event', 'hello']);
});
