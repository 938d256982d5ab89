// The stray pages: the media browser page's signalling and reconnects, and
// the old sign-in page reading its service settings at run time.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageRig, waitFor } from '../support/index.mjs';

const rig = pageRig();

test('media browser page: "ready" on open, retries after 3, 6, 12, 24 and then every 30 s', async () => {
  const relay = () => rig.server.relay;
  const { page } = await rig.open('/obs-media.html', { clock: true });
  await waitFor(() => relay().received.length === 1);
  assert.deepEqual(JSON.parse(relay().received[0]), { channel: 'webrtc_signal', payload: { role: 'receiver', type: 'ready' } });
  assert.equal(await page.$eval('video', (v) => [v.autoplay, v.muted, v.playsInline].join()), 'true,true,true');
  relay().refuse = true;
  relay().closeAll();
  const closed = () => page.evaluate(() => !!window.__obsMedia.timer);
  await waitFor(closed, { message: 'close seen' });
  let attempts = 0;
  for (const delay of [3000, 6000, 12000, 24000, 30000, 30000]) {
    await page.clock.runFor(delay - 1);
    assert.equal(relay().refused, attempts, `no attempt before ${delay} ms`);
    await page.clock.runFor(1);
    attempts++;
    await waitFor(() => relay().refused === attempts, { message: `attempt after ${delay} ms` });
    await waitFor(closed, { message: 'refusal seen' });
  }
  // only sender messages on the signal channel count: nothing else breaks the page
  relay().refuse = false;
  await page.clock.runFor(30000);
  await waitFor(() => relay().clients.size === 1);
  relay().broadcast({ channel: 'webrtc_signal', payload: { role: 'receiver', type: 'offer', sdp: 'x' } });
  relay().broadcast({ channel: 'other', payload: { role: 'sender', type: 'offer', sdp: 'x' } });
  relay().broadcast('not json');
  assert.equal(await page.evaluate(() => window.__obsMedia.pc), null);
});

test('old sign-in page: its texts, and the service settings read at run time', async () => {
  const { page, shell } = await rig.open('/index.html', {
    shell: { label: 'main', appState: { signin_config: JSON.stringify({ projectId: 'other-project' }) } },
  });
  await shell.waitForCall('load_app_state', (a) => a.sport === 'signin_config');
  assert.equal(await page.textContent('#signed-out p'), '利用を開始するにはログインしてください');
  assert.equal(await page.textContent('#btn-login'), 'Googleでログイン');
  const cfg = await page.evaluate(async () => (await import('/firebase.js')).readSigninConfig());
  assert.equal(cfg.projectId, 'other-project');
  assert.equal(cfg.apiKey.length, 39);
  // the root of the server (and any unknown path) is this page
  const root = await rig.open('/no/such/page');
  assert.equal(await root.page.title(), 'ZemLox Launcher');
});
