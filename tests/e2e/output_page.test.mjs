// The output manager page in its own window of the real application (under
// the X server of scripts/test.sh): it starts with the sport's mode, relays
// controller messages to the receiver windows, and sends its own messages
// into them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startApp, until } from './support/app.mjs';

async function openOutput(c, sport = 'baseball') {
  await c.pagesReady(['output', 'receiver', 'controller']);
  await c.run('output', `location.replace('/output.html?sport=${sport}'); return true;`);
  await until('the output page', async () =>
    (await c.query('eval', {
      label: 'output',
      script: `return location.search === '?sport=${sport}' && document.body.dataset.ready === '1';`,
    })).result === true);
}

test('output manager window: relay to the receivers and messages into them', { timeout: 120_000 }, async (t) => {
  if (!process.env.DISPLAY) {
    t.skip('needs the X server of scripts/test.sh');
    return;
  }
  const app = await startApp({ args: ['--port', '0'] });
  try {
    const { c } = app;
    await openOutput(c);
    const mixActive = await c.nextEvent('audio_mix_active');
    assert.deepEqual(mixActive.payload, { active: false });

    // The server took any free port: the pages are told it and build their
    // addresses (network link, preview, camera) on it.
    const port = Number(/\[Server\] listening on \S+:(\d+)/.exec(app.stderr())?.[1]);
    assert.ok(port > 0 && port !== 8080, `port ${port}`);
    assert.equal(await c.run('output', 'return window.__ZEMLOX__.serverPort;'), port);
    assert.equal(await c.run('output', "return (await import('/output/zxlink.js')).receiverUrl('10.0.0.7', 'baseball/receiver.html');"),
      `http://10.0.0.7:${port}/baseball/receiver.html`);
    // A result holding half of a surrogate pair still comes back as JSON.
    assert.equal(await c.run('output', "return 'cut \\ud83d';"), 'cut \ufffd');

    await c.run('receiver', `
      window.__got = [];
      window.__relayIn = new BroadcastChannel('_zemlox_output_relay');
      window.__relayIn.onmessage = (e) => window.__got.push({ via: 'relay', ...e.data });
      window.addEventListener('message', (e) => {
        if (e.data && e.data.type === 'app-relay') window.__got.push({ via: 'window', ...e.data });
      });
      return true;`);
    const got = () => c.run('receiver', 'return window.__got;');

    // A controller posts on its channel; the output manager re-posts it.
    const score = { type: 'update_score', side: 'home', value: 3 };
    await c.run('controller', `new BroadcastChannel('score_channel_34').postMessage(${JSON.stringify(score)}); return true;`);
    // The controller page posts its own state on that channel too: pick ours.
    const ours = (m) => m.via === 'relay' && m.channel === 'score_channel_34' && m.payload?.type === 'update_score';
    await until('the relayed score', async () => (await got()).some(ours));
    // The controller may also mirror it (with its relay mark); either copy is the message.
    const relayed = (await got()).find(ours);
    delete relayed.payload._relayed;
    assert.deepEqual(relayed, { via: 'relay', type: 'app-relay', channel: 'score_channel_34', payload: score });

    // The crop mode goes into the receiver windows through send_to_receiver.
    await c.run('output', "document.getElementById('btn-cam-rotate').click(); return true;");
    await until('the crop mode in the receiver', async () =>
      (await got()).some((m) => m.via === 'window' && m.payload?.type === 'camera_rotate90'));
    const rotate = (await got()).find((m) => m.via === 'window' && m.payload?.type === 'camera_rotate90');
    // with the identity of the output manager's post, as every copy of it
    assert.match(String(rotate.payload._from), /^\w+:\d+$/);
    delete rotate.payload._from;
    assert.deepEqual(rotate, {
      via: 'window', type: 'app-relay', channel: 'zemlox_global_control', payload: { type: 'camera_rotate90', value: true },
    });

    // Start Camera on a machine without cameras: the camera commands answer
    // (no device is no error), the page goes on air and tells the receivers.
    await c.run('output', 'window.__alerts = []; window.alert = (m) => window.__alerts.push(String(m)); return true;');
    await c.run('output', "document.getElementById('btn-cam').click(); return true;");
    await until('the camera message in the receiver', async () =>
      (await got()).some((m) => m.via === 'window' && m.payload?.type === 'camera'));
    const cam = (await got()).find((m) => m.via === 'window' && m.payload?.type === 'camera');
    assert.equal(cam.payload.active, true);
    assert.equal(await c.run('output', "return document.getElementById('btn-cam').textContent;"), 'Stop Camera');
    assert.deepEqual(await c.run('output', 'return window.__alerts;'), []);
  } finally {
    await app.stop();
    app.cleanup();
  }
});
