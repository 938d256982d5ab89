// The output manager against the real relay: a browser that joins after the
// camera was stopped must not be told the camera is on. The page runs in
// headless Chromium; its commands go to the real binary (the camera commands
// answer from a stand-in, there is no camera here); a second browser joins
// the real local server's /ws afterwards and reads the replayed state.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { outputRig, openBridgedOutputPage, waitUntil } from '../pages/outputmgr/harness.mjs';
import { startApp, connect, controlClient } from './outputmgr_app.mjs';

const rig = outputRig();

const CAMERA = {
  camera_list: { result: [{ index: 1, name: 'Stand-in Camera' }] },
  camera_start: { result: null },
  camera_stop: { result: null },
};

// What a browser joining now receives first: the relay's replay.
let replays = 0;
async function replayFor(port) {
  const marker = 'replay-end-' + ++replays;
  const context = await rig.browser.newContext();
  try {
    const page = await context.newPage();
    await page.goto(`http://127.0.0.1:${port}/`);
    return await page.evaluate(async ([p, end]) => {
      const got = [];
      const ws = new WebSocket(`ws://127.0.0.1:${p}/ws`);
      // The replay comes first; a marker of our own sent after connecting
      // comes back after it (earlier markers are replayed too: skipped).
      await new Promise((resolve, reject) => {
        ws.onerror = () => reject(new Error('socket error'));
        ws.onopen = () => ws.send(JSON.stringify({ channel: 'window_mgr_channel', payload: { type: end } }));
        ws.onmessage = (e) => {
          const m = JSON.parse(e.data);
          const payload = typeof m.payload === 'string' ? JSON.parse(m.payload) : m.payload;
          if (payload?.type === end) resolve();
          else if (!String(payload?.type).startsWith('replay-end-')) got.push({ channel: m.channel, payload });
        };
      });
      ws.close();
      return got;
    }, [port, marker]);
  } finally {
    await context.close();
  }
}

test('stopping the camera replaces the relayed camera-on state', { timeout: 120_000 }, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'zemlox-e2e-cam-'));
  const app = startApp(dir, ['--headless']);
  try {
    const c = controlClient(await connect(app.sock));
    const port = await app.httpPort();
    const h = await openBridgedOutputPage(rig, async (cmd, args) => CAMERA[cmd] ?? c.call(cmd, args));
    await c.call('save_app_state', { sport: 'io_settings', data: JSON.stringify({ camDeviceLabel: 'Stand-in Camera' }) });
    await h.fire('zvx-loaded', '{}');
    await h.waitText('cam-name-disp', '📷 Stand-in Camera');

    await h.click('btn-cam');
    await h.waitText('btn-cam', 'Stop Camera');
    const on = await waitUntil(async () => {
      const r = await replayFor(port);
      return r.some((m) => m.payload?.type === 'native-camera') ? r : null;
    }, { timeout: 20_000, message: 'the camera-on state in the relay' });
    // the message as the page wrote it, with its post's identity (copies of
    // it reaching a browser by other ways are told by it)
    const { _from, ...cameraOn } = on.find((m) => m.payload.type === 'native-camera').payload;
    assert.match(String(_from), /^\w+:\d+$/);
    assert.deepEqual(cameraOn, { type: 'native-camera', active: true, deviceIndex: 1 });

    await h.click('btn-cam');
    await h.waitText('btn-cam', 'Start Camera');
    const off = await waitUntil(async () => {
      const r = await replayFor(port);
      const nc = r.find((m) => m.payload?.type === 'native-camera');
      return nc && nc.payload.active === false ? r : null;
    }, { timeout: 20_000, message: 'the camera-off state in the relay' });
    const camera = off.filter((m) => m.payload?.type === 'camera' || m.payload?.type === 'native-camera');
    assert.deepEqual(camera.map((m) => m.payload.active), [false, false], JSON.stringify(camera));
  } finally {
    await app.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});
