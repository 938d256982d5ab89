// The master preview in the real application: the output manager page starts
// it, /master/ws pushes 960 x 540 JPEG pictures of the receiver window, and
// the page's first picture announces "output_ready", on which the receivers
// get the controller's current state again.
//
// The pages reach the local server on its fixed port 8080, so this test runs
// the application there (ctest runs the end-to-end tests one at a time).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import WebSocket from 'ws';
import { startApp, until } from './support/app.mjs';

function portFree(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen(port, '0.0.0.0', () => s.close(() => resolve(true)));
  });
}

// Width and height from a JPEG's start-of-frame segment.
function jpegSize(buf) {
  assert.equal(buf.readUInt16BE(0), 0xffd8, 'starts with the start marker');
  assert.equal(buf.readUInt16BE(buf.length - 2), 0xffd9, 'ends with the end marker');
  let i = 2;
  while (i + 9 < buf.length) {
    assert.equal(buf[i], 0xff, `a segment at ${i}`);
    const marker = buf[i + 1];
    const len = buf.readUInt16BE(i + 2);
    if (marker >= 0xc0 && marker <= 0xc2) return { height: buf.readUInt16BE(i + 5), width: buf.readUInt16BE(i + 7) };
    i += 2 + len;
  }
  throw new Error('no start-of-frame segment');
}

function nextPicture(ws) {
  return new Promise((resolve, reject) => {
    ws.once('message', (data, binary) => (binary ? resolve(Buffer.from(data)) : reject(new Error('a text message'))));
    ws.once('close', () => reject(new Error('the preview socket closed')));
    ws.once('error', reject);
  });
}

function within(ms, what, promise) {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms); }),
  ]);
}

test('master preview: pictures of the receiver on /master/ws, output_ready re-syncs the receivers', { timeout: 240_000 }, async (t) => {
  if (!process.env.DISPLAY) {
    t.skip('needs the X server of scripts/test.sh');
    return;
  }
  if (!(await portFree(8080))) {
    t.skip('port 8080 is taken on this machine');
    return;
  }
  const app = await startApp({ args: ['--port', '8080'] });
  let ws;
  try {
    const { c } = app;
    await c.pagesReady(['output', 'receiver', 'controller']);
    // What the receiver hears, in order: the announcement and the score.
    await c.run('receiver', `
      window.__heard = [];
      window.__score = new BroadcastChannel('score_channel_34');
      window.__score.onmessage = () => window.__heard.push('score');
      window.addEventListener('message', (e) => {
        if (e.data?.type === 'app-relay' && e.data.payload?.type === 'output_ready') window.__heard.push('output_ready');
      });
      return true;`);

    // The output manager with a sport starts the preview and its client.
    await c.run('output', "location.replace('/output.html?sport=baseball'); return true;");
    const ready = await within(90_000, 'the output_ready event', c.nextEvent('output_ready'));
    assert.deepEqual(ready.payload, {});

    // The receivers get the announcement, and the controller sends its score after it.
    await until('the score after output_ready', async () => {
      const heard = await c.run('receiver', 'return window.__heard;');
      const at = heard.indexOf('output_ready');
      return at >= 0 && heard.slice(at + 1).includes('score');
    }, 20_000);

    // A second start while it runs changes nothing.
    const again = await c.call('start_master_preview');
    assert.ok(!('error' in again), again.error);
    assert.equal(again.result, null);

    // Any viewer of /master/ws gets the pictures as single binary messages.
    ws = new WebSocket('ws://127.0.0.1:8080/master/ws');
    const first = await within(20_000, 'a preview picture', nextPicture(ws));
    assert.deepEqual(jpegSize(first), { width: 960, height: 540 });
    await within(20_000, 'a second preview picture', nextPicture(ws));

    // Stopped, the socket hears nothing more and ends after its silence time.
    assert.equal((await c.call('stop_master_preview')).result, null);
    const closed = new Promise((resolve) => ws.once('close', resolve));
    ws.on('message', () => {});
    await within(20_000, 'the end of the preview socket', closed);
  } finally {
    ws?.terminate();
    await app.stop();
    app.cleanup();
  }
});
