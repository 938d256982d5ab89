// What another machine on the LAN reads through /media once LAN access is on:
// the picture picked in the file dialog (answered over the control socket),
// and nothing beside it. The other machine is a network namespace joined to
// this one by a veth pair, both made and removed by the test.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startApp, until } from './support/app.mjs';

function sh(argv) {
  return spawnSync(argv[0], argv.slice(1), { encoding: 'utf8' });
}

// Another host at 10.201.N.2 that reaches this one at 10.201.N.1; null
// where this machine does not let the test make namespaces.
function peerHost() {
  const id = process.pid % 100000;
  const ns = `zxlan${id}`;
  const hostIf = `zxlh${id}`;
  const peerIf = `zxlp${id}`;
  const net = `10.201.${100 + (id % 150)}`;
  if (sh(['ip', 'netns', 'add', ns]).status !== 0) return null;
  const remove = () => {
    sh(['ip', 'netns', 'del', ns]);
    sh(['ip', 'link', 'del', hostIf]);
  };
  const inNs = ['ip', 'netns', 'exec', ns];
  const steps = [
    ['ip', 'link', 'add', hostIf, 'type', 'veth', 'peer', 'name', peerIf],
    ['ip', 'link', 'set', peerIf, 'netns', ns],
    ['ip', 'addr', 'add', `${net}.1/24`, 'dev', hostIf],
    ['ip', 'link', 'set', hostIf, 'up'],
    [...inNs, 'ip', 'addr', 'add', `${net}.2/24`, 'dev', peerIf],
    [...inNs, 'ip', 'link', 'set', peerIf, 'up'],
    [...inNs, 'ip', 'link', 'set', 'lo', 'up'],
  ];
  for (const step of steps) {
    if (sh(step).status !== 0) {
      remove();
      return null;
    }
  }
  const host = `${net}.1`;
  return {
    host,
    remove,
    // GET from inside the namespace: { status, body }.
    get(port, target, out) {
      const r = sh([...inNs, 'curl', '-sS', '-m', '60', '-o', out, '-w', '%{http_code}', `http://${host}:${port}${target}`]);
      return { status: Number(r.stdout), error: r.stderr, body: () => readFileSync(out) };
    },
  };
}

test('a picked picture is served to the LAN and its neighbour is not', async (t) => {
  if (process.getuid() !== 0) return t.skip('network namespaces need root');
  const peer = peerHost();
  if (!peer) return t.skip('ip netns is not permitted here');
  const app = await startApp({ args: ['--headless'] });
  try {
    const pics = join(app.dir, 'home', 'Pictures');
    mkdirSync(join(pics, 'sub'), { recursive: true });
    const picked = join(pics, 'sponsorA.png');
    writeFileSync(picked, Buffer.from('89504e470d0a1a0a0000000d49484452', 'hex'));
    writeFileSync(join(pics, 'neighbour.png'), 'neighbour');
    writeFileSync(join(pics, 'secret.txt'), 'secret');
    writeFileSync(join(pics, 'sub', 'deeper.png'), 'deeper');
    const m = await until('the local server', () => /\[Server\] listening on [^\s]*:(\d+)/.exec(app.stderr()));
    const port = Number(m[1]);

    const dialog = app.c.nextEvent('file-dialog');
    const picking = app.c.call('select_image_file');
    await dialog;
    assert.equal((await app.c.query('answer_dialog', { path: picked })).error, undefined);
    const r = await picking;
    assert.equal(r.error, undefined, r.error);
    assert.equal(r.result, picked);
    assert.equal((await app.c.call('set_zxlink_enabled', { enabled: true })).error, undefined);

    const out = join(app.dir, 'tmp', 'got');
    const address = (p) => `/media?path=${encodeURIComponent(p)}`;
    const served = peer.get(port, address(picked), out);
    assert.equal(served.status, 200, served.error);
    assert.deepEqual(served.body(), readFileSync(picked));
    for (const name of ['neighbour.png', 'secret.txt', join('sub', 'deeper.png')]) {
      const refused = peer.get(port, address(join(pics, name)), out);
      assert.equal(refused.status, 403, `${name}: ${refused.error}`);
    }
  } finally {
    await app.stop();
    app.cleanup();
    peer.remove();
  }
});
