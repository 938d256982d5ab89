// Camera input, crop mode, microphone line and NDI camera status.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startRig, openOutputPage, waitUntil } from './harness.mjs';

let rig;
before(async () => { rig = await startRig(); });
after(async () => { await rig?.close(); });

const T0 = new Date('2026-03-04T10:00:00Z');
const sent = async (h, cmd) => (await h.calls(cmd)).map((a) => JSON.parse(a.payload));

test('camera start picks the device by name, announces it, and stop clears the announced state', async () => {
  const h = await openOutputPage(rig, {
    time: T0,
    settings: { camDeviceLabel: 'HDMI Capture (USB)', captureFrameRate: 30, audioDeviceId: 'default', audioDeviceLabel: 'USB Audio' },
    answers: {
      camera_list: { result: [{ index: 0, name: 'Built-in HD Camera' }, { index: 2, name: 'USB Capture HDMI' }] },
      camera_start: { result: null },
      camera_stop: { result: null },
    },
  });
  try {
    assert.equal(await h.text('cam-name-disp'), '📷 HDMI Capture (USB)');
    assert.equal(await h.text('audio-name-disp'), '🎤 USB Audio');
    await h.click('btn-cam');
    const [args] = await h.waitCalls('camera_start');
    assert.deepEqual(args, { deviceIndex: 2, deviceName: 'HDMI Capture (USB)', targetFps: 30 });
    await h.waitText('btn-cam', 'Stop Camera');
    assert.equal(await h.text('status-cam'), 'ON AIR');
    assert.deepEqual(await h.calls('set_mic_enabled'), [{ enabled: true }]);
    assert.deepEqual(await sent(h, 'send_to_receiver'), [
      { type: 'camera', active: true, deviceId: '', deviceLabel: 'HDMI Capture (USB)', audioDeviceId: 'default' },
    ]);
    assert.deepEqual(await sent(h, 'ws_broadcast'), [{ type: 'native-camera', active: true, deviceIndex: 2 }]);
    await h.page.clock.runFor(10_000);
    assert.equal((await sent(h, 'ws_broadcast')).length, 3, 're-announced every 5 s');

    await h.click('btn-cam');
    await h.waitCalls('camera_stop');
    const [ask] = await h.asks();
    assert.equal(ask.message, 'Are you sure you want to stop the camera input?');
    assert.equal(ask.title, 'Stop Camera');
    await h.waitText('btn-cam', 'Start Camera');
    assert.equal(await h.text('status-cam'), 'OFF');
    assert.deepEqual((await h.calls('set_mic_enabled')).at(-1), { enabled: false });
    assert.deepEqual((await sent(h, 'send_to_receiver')).at(-1), { type: 'camera', active: false });
    const ws = await sent(h, 'ws_broadcast');
    assert.deepEqual(ws.slice(-2), [{ type: 'camera', active: false }, { type: 'native-camera', active: false }]);
    await h.page.clock.runFor(20_000);
    assert.equal((await sent(h, 'ws_broadcast')).length, ws.length, 'no announcement after the stop');
  } finally {
    await h.close();
  }
});

test('camera errors are alerted, including a back end that is not built', async () => {
  const h = await openOutputPage(rig, { settings: { camDeviceLabel: 'Cam' } });
  try {
    await h.click('btn-cam');
    assert.deepEqual(await h.waitAlerts(), ['Camera Error: camera_start: not available in this build']);
    assert.deepEqual(await h.calls('camera_start'), [{ deviceIndex: 0, deviceName: 'Cam', targetFps: 0 }]);
    assert.equal(await h.text('btn-cam'), 'Start Camera');
    assert.deepEqual(await h.calls('send_to_receiver'), []);
  } finally {
    await h.close();
  }
});

test('NDI camera source: receive by name, status texts, stop through the NDI command', async () => {
  const h = await openOutputPage(rig, {
    settings: { camDeviceId: '__NDI__:STUDIO (Cam 1)', camDeviceLabel: 'NDI: STUDIO (Cam 1)' },
    answers: { ndi_start_receive: { result: null }, ndi_stop_receive: { result: null } },
  });
  try {
    await h.fire('ndi-recv-status', { source: 'x', state: 'searching' });
    assert.equal(await h.text('status-cam'), 'OFF', 'ignored while the camera is off');
    await h.click('btn-cam');
    assert.deepEqual(await h.waitCalls('ndi_start_receive'), [{ sourceName: 'STUDIO (Cam 1)' }]);
    await h.waitText('btn-cam', 'Stop Camera');
    assert.deepEqual(await h.calls('set_mic_enabled'), [{ enabled: false }]);
    assert.deepEqual(await sent(h, 'ws_broadcast'), [{ type: 'native-camera', active: true, deviceIndex: 0 }]);
    for (const [state, text] of [
      ['searching', 'NDI: Searching...'],
      ['stalled', 'NDI: No signal (reconnecting)'],
      ['stopped', 'NDI: No signal (reconnecting)'],
      ['crashed', 'NDI: Crashed — please turn Camera Input off/on to restart'],
    ]) {
      await h.fire('ndi-recv-status', { source: 'STUDIO (Cam 1)', state });
      assert.equal(await h.text('status-cam'), text, state);
    }
    assert.equal(await h.page.evaluate(() => document.getElementById('status-cam').style.color), 'rgb(255, 68, 68)');
    await h.click('btn-cam');
    await h.waitCalls('ndi_stop_receive');
    await h.waitText('status-cam', 'OFF');
    assert.deepEqual(await h.calls('camera_stop'), []);

    await h.answer('ndi_start_receive', { error: 'Source not found' });
    await h.click('btn-cam');
    assert.deepEqual(await h.waitAlerts(), ['NDI Camera Error: Source not found']);
  } finally {
    await h.close();
  }
});

test('a new camera in the settings restarts a running camera without asking', async () => {
  const h = await openOutputPage(rig, {
    settings: { camDeviceLabel: 'Cam A' },
    answers: {
      camera_list: { result: [{ index: 0, name: 'Cam A' }, { index: 1, name: 'Cam B' }] },
      camera_start: { result: null },
      camera_stop: { result: null },
    },
  });
  try {
    await h.click('btn-cam');
    await h.waitText('btn-cam', 'Stop Camera');
    await h.page.evaluate(() => {
      new BroadcastChannel('zemlox_global_control').postMessage({
        type: 'sync-settings', payload: { camDeviceLabel: 'Cam B', rtmpKey: 'secret' },
      });
    });
    const starts = await h.waitCalls('camera_start', 2);
    assert.equal(starts[1].deviceIndex, 1);
    assert.deepEqual(await h.calls('camera_stop'), [{}]);
    assert.deepEqual(await h.asks(), []);
    assert.equal(await h.text('cam-name-disp'), '📷 Cam B');
  } finally {
    await h.close();
  }
});

test('crop mode cycles AUTO, ON, OFF and is sent on both paths', async () => {
  const h = await openOutputPage(rig);
  try {
    assert.equal(await h.text('btn-cam-rotate'), 'Landscape Mode: AUTO');
    for (const [label, value] of [['ON', true], ['OFF', false], ['AUTO', 'auto']]) {
      await h.click('btn-cam-rotate');
      assert.equal(await h.text('btn-cam-rotate'), 'Landscape Mode: ' + label);
      const msg = { type: 'camera_rotate90', value };
      await waitUntil(async () => (await sent(h, 'ws_broadcast')).length > 0);
      assert.deepEqual((await sent(h, 'send_to_receiver')).at(-1), msg);
      assert.deepEqual((await sent(h, 'ws_broadcast')).at(-1), msg);
    }
  } finally {
    await h.close();
  }
});

test('microphone line: defaults, stall warning and recovery', async () => {
  const h = await openOutputPage(rig);
  try {
    assert.equal(await h.text('cam-name-disp'), '📷 (Not selected)');
    assert.equal(await h.text('audio-name-disp'), '🎤 System Default Mic');
    await h.fire('mic-stall', { kind: 'rec', stalled: true });
    assert.equal(await h.text('audio-name-disp'), '⚠ No mic input detected');
    await h.fire('mic-stall', { kind: 'rec', stalled: false });
    assert.equal(await h.text('audio-name-disp'), '🎤 System Default Mic');
  } finally {
    await h.close();
  }
});

// A stand-in for the shared audio worklet: posts blocks of 512 frames.
const WORKLET = `
class Stub extends AudioWorkletProcessor {
  constructor() { super(); this.sent = 0; }
  process() {
    if (this.sent < 3) {
      this.sent += 1;
      const l = new Float32Array(512).fill(0.25);
      const r = new Float32Array(512).fill(-0.5);
      this.port.postMessage({ l, r }, [l.buffer, r.buffer]);
    }
    return true;
  }
}
registerProcessor('audio-mix-processor', Stub);
`;

test('camera microphone: meter and camera-audio packets to /camera/audio, closed at stop', async () => {
  rig.server.extra['/audio-worklet-processor.js'] = { type: 'text/javascript', body: WORKLET };
  const packets = [];
  let audioSocket = null;
  const h = await openOutputPage(rig, {
    settings: { camDeviceLabel: 'Cam' },
    answers: { camera_list: { result: [] }, camera_start: { result: null }, camera_stop: { result: null } },
    websockets: (ws) => {
      if (!ws.url().endsWith('/camera/audio')) return;
      audioSocket = ws;
      ws.onMessage((m) => packets.push(m));
    },
  });
  let closed = false;
  try {
    await h.click('btn-cam');
    await waitUntil(() => packets.length >= 1, { message: 'a camera-audio packet' });
    assert.equal(audioSocket.url(), 'ws://localhost:8080/camera/audio');
    audioSocket.onClose(() => { closed = true; });
    const b = packets[0];
    assert.ok(Buffer.isBuffer(b));
    assert.equal(b.length, 6 + 512 * 8);
    assert.equal(b[0], 0xaa);
    assert.equal(b.readUInt32LE(1), 48000);
    assert.equal(b[5], 2);
    assert.deepEqual([b.readFloatLE(6), b.readFloatLE(10), b.readFloatLE(6 + 511 * 8 + 4)], [0.25, -0.5, -0.5]);
    await waitUntil(() => h.page.evaluate(() => parseFloat(document.getElementById('audio-meter-bar').style.width) > 0), {
      message: 'the meter to move',
    });

    await h.page.evaluate(() => { window.__fake.askAnswer = true; });
    await h.click('btn-cam');
    await h.waitCalls('camera_stop');
    await waitUntil(() => closed, { message: 'the upload socket to close' });
    await waitUntil(() => h.page.evaluate(() => document.getElementById('audio-meter-bar').style.width === '0%'));
  } finally {
    delete rig.server.extra['/audio-worklet-processor.js'];
    await h.close();
  }
});
