// Network link panel, output relay and master preview.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { outputRig, openOutputPage, waitUntil } from './harness.mjs';

const rig = outputRig();

const IPS = [
  { name: 'en0', ip: '192.168.1.20' },
  { name: 'bridge100', ip: '10.0.0.1' },
];

// Waits, advancing the page clock, until the red test picture is on the
// preview canvas.
function redPictureDrawn(page, message) {
  return waitUntil(async () => {
    await page.clock.runFor(20);
    return page.evaluate(() => {
      const c = document.getElementById('preview-canvas');
      const px = c.getContext('2d').getImageData(c.width / 2, c.height / 2, 1, 1).data;
      return px[0] > 200 && px[1] < 60;
    });
  }, { message });
}

test('network link: address choice, labels and the receiver URL for each output', async () => {
  const h = await openOutputPage(rig, { query: '?sport=football', answers: { get_all_local_ips: { result: IPS } } });
  try {
    await h.page.evaluate(() => {
      if (!document.getElementById('zxlink-panel').classList.contains('open')) {
        document.querySelector('#zxlink-panel .panel-title').click();
      }
    });
    const base = 'http://192.168.1.20:8080/football/receiver_football.html';
    await waitUntil(async () => (await h.page.inputValue('#obs-url')) === base, { message: 'the first address' });
    assert.deepEqual(
      await h.page.evaluate(() => [...document.querySelectorAll('#obs-iface-select option')].map((o) => o.textContent)),
      ['Wi-Fi (en0) — 192.168.1.20', 'Wired (bridge100) — 10.0.0.1']
    );
    await h.page.selectOption('#zxlink-output-select', '2');
    assert.equal(await h.page.inputValue('#obs-url'), base + '?output=2');
    await h.page.selectOption('#zxlink-output-select', '2');
    assert.equal(await h.page.inputValue('#obs-url'), base + '?output=2');
    await h.page.selectOption('#obs-iface-select', 'http://10.0.0.1:8080/football/receiver_football.html');
    assert.equal(await h.page.inputValue('#obs-url'), 'http://10.0.0.1:8080/football/receiver_football.html?output=2');
    await h.page.selectOption('#zxlink-output-select', '1');
    assert.equal(await h.page.inputValue('#obs-url'), 'http://10.0.0.1:8080/football/receiver_football.html');

    // Switching on refreshes the list and keeps the chosen address.
    await h.click('btn-zxlink-toggle');
    assert.deepEqual(await h.waitCalls('set_zxlink_enabled'), [{ enabled: true }]);
    await h.waitText('btn-zxlink-toggle', 'ON');
    await h.waitCalls('get_all_local_ips', 2);
    assert.equal(await h.page.inputValue('#obs-url'), 'http://10.0.0.1:8080/football/receiver_football.html');
    assert.equal(await h.page.evaluate(() => document.getElementById('obs-url').style.opacity), '1');

    await h.page.click('#btn-obs-open');
    await waitUntil(async () => (await h.shell.opened()).length === 1);
    assert.deepEqual(await h.shell.opened(), ['http://10.0.0.1:8080/football/receiver_football.html']);

    await h.page.check('#obs-audio-chk');
    const msg = JSON.stringify({ type: 'audio-control', enabled: true });
    assert.deepEqual((await h.calls('send_to_receiver')).at(-1), { channel: 'zemlox_global_control', payload: msg });
    assert.deepEqual((await h.calls('ws_broadcast')).at(-1), { channel: 'zemlox_global_control', payload: msg });

    // A refused switch changes nothing.
    await h.answer('set_zxlink_enabled', { error: 'nope' });
    await h.click('btn-zxlink-toggle');
    await h.waitCalls('set_zxlink_enabled', 2);
    assert.equal(await h.text('btn-zxlink-toggle'), 'ON');
  } finally {
    await h.close();
  }
});

test('network link: no network, and the single-address fallback', async () => {
  const h = await openOutputPage(rig, { answers: { get_all_local_ips: { result: [] } } });
  try {
    await waitUntil(() => h.page.evaluate(() => document.getElementById('obs-url').placeholder !== ''));
    assert.equal(await h.page.getAttribute('#obs-url', 'placeholder'), 'No network — connect Wi-Fi or LAN');
    assert.equal(await h.page.inputValue('#obs-url'), '');
    // Pressing the list while it shows no network asks again.
    await h.answer('get_all_local_ips', { error: 'interface list failed' });
    await h.answer('get_local_ip', { result: '172.16.0.9' });
    await h.page.dispatchEvent('#obs-iface-select', 'mousedown');
    await waitUntil(async () => (await h.page.inputValue('#obs-url')) === 'http://172.16.0.9:8080/baseball/receiver.html', {
      message: 'the fallback address',
    });
  } finally {
    await h.close();
  }
});

test('panels open by their title rows and remember it', async () => {
  const h = await openOutputPage(rig);
  try {
    const open = () => h.page.evaluate(() => document.getElementById('zxlink-panel').classList.contains('open'));
    assert.equal(await open(), false);
    await h.page.click('#zxlink-panel .panel-title');
    assert.equal(await open(), true);
    assert.equal(await h.page.evaluate(() => localStorage.getItem('panel-open-zxlink')), '1');
    await h.page.reload();
    await waitUntil(() => h.page.evaluate(() => document.body.dataset.ready === '1'));
    assert.equal(await open(), true);
    await h.page.click('#zxlink-panel .panel-title');
    assert.equal(await h.page.evaluate(() => localStorage.getItem('panel-open-zxlink')), '0');
  } finally {
    await h.close();
  }
});

test('output relay: each post once by its identity, however late its copies; data addresses stripped', async () => {
  const h = await openOutputPage(rig);
  const observer = await h.context.newPage();
  try {
    await observer.goto(rig.server.origin + '/output/output.css'); // same origin, no page script
    await observer.evaluate(() => {
      window.got = [];
      new BroadcastChannel('_zemlox_output_relay').onmessage = (e) => window.got.push(e.data);
      window.sendOn = (ch, msg) => new BroadcastChannel(ch).postMessage(msg);
    });
    const got = () => observer.evaluate(() => window.got);
    const T = Date.parse('2026-03-04T10:00:00Z');
    await h.page.clock.setFixedTime(T);

    // One post of a controller reaches the page on its page channel and as
    // its mirror event (as text): relayed once. A second press, alike and at
    // once, is a post of its own.
    const video = { type: 'updateVideo', side: 'home', group: 'g', slot: 1 };
    await observer.evaluate((m) => sendOn('video_channel_1', { ...m, _from: 'ctl:1' }), video);
    await h.fire('video_channel_1', JSON.stringify({ ...video, _from: 'ctl:1' }));
    await observer.evaluate((m) => sendOn('video_channel_1', { ...m, _from: 'ctl:2' }), video);
    await h.fire('video_channel_1', JSON.stringify({ ...video, _from: 'ctl:2' }));
    await waitUntil(async () => (await got()).length === 2, { message: 'two relays' });

    // A copy of the first post 5 s later is still a copy; a message without
    // an identity is never taken for one.
    await h.page.clock.setFixedTime(T + 5000);
    await h.fire('video_channel_1', { ...video, _from: 'ctl:1', _relayed: true });
    await observer.evaluate((m) => { sendOn('video_channel_1', m); sendOn('video_channel_1', m); }, { ...video, slot: 2 });
    await waitUntil(async () => (await got()).length === 4, { message: 'the relays without identity' });

    await h.fire('overlay_channel_8', { type: 'updateImage', filePath: '/m/a.png', fileSrc: 'data:image/png;base64,AA' });
    await h.fire('overlay_channel_8', { type: 'updateImage', side: 'x', fileSrc: 'data:image/png;base64,BB' });
    await waitUntil(async () => (await got()).length === 6, { message: 'overlay relays' });

    // Settings are applied, never relayed; other global-control messages are.
    await observer.evaluate(() => {
      sendOn('zemlox_global_control', { type: 'sync-settings', payload: { recPath: '/new/folder', rtmpKey: 'secret' } });
      sendOn('zemlox_global_control', { type: 'set-bg-color', payload: '#00b140' });
    });
    await waitUntil(async () => (await got()).length === 7, { message: 'global control relay' });
    await h.waitText('rec-path-disp', '/new/folder');

    // each re-post carries its post's identity on to the receivers
    assert.deepEqual(await got(), [
      { type: 'app-relay', channel: 'video_channel_1', payload: { ...video, _from: 'ctl:1' } },
      { type: 'app-relay', channel: 'video_channel_1', payload: { ...video, _from: 'ctl:2' } },
      { type: 'app-relay', channel: 'video_channel_1', payload: { ...video, slot: 2 } },
      { type: 'app-relay', channel: 'video_channel_1', payload: { ...video, slot: 2 } },
      { type: 'app-relay', channel: 'overlay_channel_8', payload: { type: 'updateImage', filePath: '/m/a.png' } },
      { type: 'app-relay', channel: 'overlay_channel_8', payload: { type: 'updateImage', side: 'x', fileSrc: 'data:image/png;base64,BB' } },
      { type: 'app-relay', channel: 'zemlox_global_control', payload: { type: 'set-bg-color', payload: '#00b140' } },
    ]);
    assert.equal(JSON.stringify(await got()).includes('secret'), false);
  } finally {
    await observer.close();
    await h.close();
  }
});

async function jpegBytes(page) {
  return Buffer.from(await page.evaluate(async () => {
    const c = new OffscreenCanvas(64, 36);
    const g = c.getContext('2d');
    g.fillStyle = '#ff0000';
    g.fillRect(0, 0, 64, 36);
    const blob = await c.convertToBlob({ type: 'image/jpeg' });
    return [...new Uint8Array(await blob.arrayBuffer())];
  }));
}

test('preview: first picture announces output_ready once and is drawn; a silent socket is replaced', async () => {
  const T = new Date('2026-03-04T10:00:00Z');
  const h = await openOutputPage(rig, { time: T });
  try {
    const previews = () => h.sockets.filter((s) => s.url().endsWith(':8080/master/ws'));
    await waitUntil(() => previews().length === 1, { message: 'the preview socket' });
    assert.equal(previews()[0].url(), 'ws://127.0.0.1:8080/master/ws');
    assert.deepEqual(await h.calls('start_master_preview'), [{}]);

    const jpeg = await jpegBytes(h.page);
    previews()[0].send(Buffer.from('not a jpeg'));
    previews()[0].send(jpeg);
    previews()[0].send(jpeg);
    await h.waitCalls('emit_event');
    await h.page.clock.runFor(100); // a few display frames
    await redPictureDrawn(h.page, 'the picture on the canvas');
    assert.deepEqual(await h.calls('emit_event'), [{ event: 'output_ready', payload: '{}' }]);
    assert.deepEqual(await h.calls('send_to_receiver'), [
      { channel: 'zemlox_global_control', payload: '{"type":"output_ready"}' },
    ]);

    // Pictures keep the socket alive; silence for more than 6 s replaces it
    // at the next watchdog tick.
    for (let i = 0; i < 5; i++) {
      previews()[0].send(jpeg);
      await h.page.clock.runFor(1_900);
    }
    assert.equal(previews().length, 1);
    await h.page.clock.runFor(6_100);
    await waitUntil(() => previews().length === 2, { message: 'the replacement socket' });
    assert.equal((await h.calls('emit_event')).length, 1, 'output_ready only once per page life');

    // The reload button replaces it too; a socket closed by the server is retried after 2 s.
    await h.click('btn-preview-reload');
    await waitUntil(() => previews().length === 3, { message: 'reload' });
    previews()[2].close();
    await h.page.clock.runFor(1_000);
    await h.page.clock.runFor(1_100);
    await waitUntil(() => previews().length === 4, { message: 'reconnection after close' });
  } finally {
    await h.close();
  }
});

// The page's visibility, switchable by the test (a hidden or minimised window).
function switchableVisibility() {
  window.__visibility = 'visible';
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => window.__visibility });
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => window.__visibility === 'hidden' });
}

async function setVisibility(page, state) {
  await page.evaluate((s) => {
    window.__visibility = s;
    document.dispatchEvent(new Event('visibilitychange'));
  }, state);
}

test('preview: a hidden page closes its preview socket and reopens it when shown', async () => {
  for (const openedHidden of [false, true]) {
    const closed = new Set();
    const h = await openOutputPage(rig, {
      time: new Date('2026-03-04T10:00:00Z'),
      init: [switchableVisibility],
      websockets: (ws) => ws.onClose(() => closed.add(ws)),
    });
    try {
      if (openedHidden) await setVisibility(h.page, 'hidden');
      const previews = () => h.sockets.filter((s) => s.url().endsWith('/master/ws'));
      await waitUntil(() => previews().length === 1, { message: 'the preview socket' });
      const jpeg = await jpegBytes(h.page);
      previews()[0].send(jpeg);
      // The first picture announces output_ready even to a hidden page: the
      // receivers re-sync on it.
      await h.waitCalls('emit_event');
      if (!openedHidden) {
        await redPictureDrawn(h.page, 'the picture while shown');
        await setVisibility(h.page, 'hidden');
      }
      await waitUntil(() => closed.has(previews()[0]), { message: 'the socket closed while hidden' });
      await h.page.clock.runFor(10_000); // past the retry and the watchdog
      assert.equal(previews().length, 1, 'no socket while hidden');

      // Shown again, it holds no picture from before it was hidden (the
      // previous mode's, when the sport windows were closed meanwhile) until
      // the next one comes, even the same one.
      await setVisibility(h.page, 'visible');
      await waitUntil(() => previews().length === 2, { message: 'the socket reopened when shown' });
      await h.page.clock.runFor(100);
      assert.equal(await h.page.evaluate(() => {
        const c = document.getElementById('preview-canvas');
        return c.getContext('2d').getImageData(0, 0, c.width, c.height).data.some((v) => v !== 0);
      }), false, 'no old picture');
      previews()[1].send(jpeg);
      await redPictureDrawn(h.page, 'the picture drawn after showing');
      assert.equal((await h.calls('emit_event')).length, 1, 'output_ready only once per page life');
      assert.deepEqual(await h.calls('stop_master_preview'), [], 'the back end preview keeps running');
      assert.equal((await h.calls('start_master_preview')).length, 1);
    } finally {
      await h.close();
    }
  }
});

test('without the sport parameter nothing starts', async () => {
  const h = await openOutputPage(rig, { query: '' });
  try {
    for (const cmd of ['start_master_preview', 'get_pipeline_active', 'get_recording_active', 'get_all_local_ips']) {
      assert.deepEqual(await h.calls(cmd), [], cmd);
    }
    assert.equal(h.sockets.length, 0);
    // No relay listens: neither the mirror events nor the relay channel.
    assert.equal(await h.listeners('score_channel_34'), 0);
    assert.equal(await h.listeners('zemlox_global_control'), 0);
  } finally {
    await h.close();
  }
});
