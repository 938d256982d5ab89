// The master preview in the real application: the output manager page starts
// it, /master/ws pushes 960 x 540 JPEG pictures of the receiver window, and
// the page's first picture announces "output_ready", on which the receivers
// get the controller's current state again.
//
// The pages reach the local server on its fixed port 8080: the application
// runs in a network namespace of its own where it can take that port (or,
// where no namespace can be made, on the machine's port when it is free).
// The sockets are opened from the application's own pages, inside it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { privateNetwork, startApp, until } from './support/app.mjs';

function portFree(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen(port, '0.0.0.0', () => s.close(() => resolve(true)));
  });
}

function within(ms, what, promise) {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms); }),
  ]);
}

// In a page: the first two pictures of a new /master/ws socket, as the page
// decodes them, and the bytes that frame the first.
const READ_PICTURES = `
  const ws = new WebSocket('ws://127.0.0.1:8080/master/ws');
  ws.binaryType = 'blob';
  const blobs = await new Promise((resolve, reject) => {
    const got = [];
    ws.onmessage = (e) => { got.push(e.data); if (got.length === 2) resolve(got); };
    ws.onclose = () => reject(new Error('closed after ' + got.length + ' pictures'));
    setTimeout(() => reject(new Error('only ' + got.length + ' pictures')), 20000);
  });
  ws.onclose = null;
  ws.close();
  const bytes = new Uint8Array(await blobs[0].arrayBuffer());
  const out = [];
  for (const b of blobs) {
    const bmp = await createImageBitmap(b);
    out.push([bmp.width, bmp.height, typeof b === 'string' ? 'text' : 'binary']);
  }
  return { pictures: out, head: [bytes[0], bytes[1]], tail: [bytes[bytes.length - 2], bytes[bytes.length - 1]] };`;

// In a page: how long a new /master/ws socket stays open (it ends after
// five seconds without a picture).
const TIME_TO_CLOSE = `
  const ws = new WebSocket('ws://127.0.0.1:8080/master/ws');
  const t0 = Date.now();
  let pictures = 0;
  ws.onmessage = () => { pictures += 1; };
  await new Promise((resolve, reject) => {
    ws.onclose = resolve;
    setTimeout(() => reject(new Error('still open')), 20000);
  });
  return { ms: Date.now() - t0, pictures };`;

test('master preview: pictures of the receiver on /master/ws, output_ready re-syncs the receivers', { timeout: 240_000 }, async (t) => {
  if (!process.env.DISPLAY) {
    t.skip('needs the X server of scripts/test.sh');
    return;
  }
  const wrap = privateNetwork();
  if (!wrap && !(await portFree(8080))) {
    t.skip('port 8080 is taken and no network namespace can be made');
    return;
  }
  const app = await startApp({ args: ['--port', '8080'], wrap: wrap ?? [] });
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

    // The output manager with a sport starts the preview and its client;
    // the client's first decoded picture announces the output.
    await c.run('output', "location.replace('/output.html?sport=baseball'); return true;");
    const ready = await within(90_000, 'the output_ready event', c.nextEvent('output_ready'));
    // The page emits it with an empty JSON object as its payload text.
    assert.deepEqual(typeof ready.payload === 'string' ? JSON.parse(ready.payload) : ready.payload, {});

    // The receivers get the announcement, and the controller its score after it.
    await until('the score after output_ready', async () => {
      const heard = await c.run('receiver', 'return window.__heard;');
      const at = heard.indexOf('output_ready');
      return at >= 0 && heard.slice(at + 1).includes('score');
    }, 20_000);

    // A second start while it runs changes nothing.
    const again = await c.call('start_master_preview');
    assert.ok(!('error' in again), again.error);
    assert.equal(again.result, null);

    // Any other viewer gets the pictures too: one binary JPEG message each, 960 x 540.
    const seen = await c.run('output', READ_PICTURES);
    assert.deepEqual(seen.pictures, [[960, 540, 'binary'], [960, 540, 'binary']]);
    assert.deepEqual(seen.head, [0xff, 0xd8]);
    assert.deepEqual(seen.tail, [0xff, 0xd9]);

    // Stopped, a viewer hears nothing and its socket ends after the silence time.
    assert.equal((await c.call('stop_master_preview')).result, null);
    await new Promise((r) => setTimeout(r, 300));  // pictures already under way
    const closed = await c.run('output', TIME_TO_CLOSE);
    assert.equal(closed.pictures, 0);
    assert.ok(closed.ms >= 4000 && closed.ms < 15000, JSON.stringify(closed));
  } finally {
    await app.stop();
    app.cleanup();
  }
});
