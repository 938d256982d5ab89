// The receiver stage in a real browser: zoom fitting inside the application
// at two window sizes, the cover transform in a browser loaded from the
// server's port, the key colour, text overlays, the hide key and the camera layer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageRig, postAppRelay, postOnChannel, waitFor } from '../support/index.mjs';

const rig = pageRig({ routes: { '/__held/missing.png': (req, res) => res.writeHead(404).end() } });
const PAGE = '/__fixtures/receiver-page.html';

const stageRect = (page) => page.$eval('#app-scaler', (el) => el.getBoundingClientRect().toJSON());
const near = (a, b, tol = 1) => Math.abs(a - b) <= tol;

test('inside the application the whole stage fits the window at two sizes', async () => {
  for (const [w, h, top] of [
    [1280, 720, 0],
    [1000, 1000, (1000 - 1080 * (1000 / 1920)) / 2],
  ]) {
    const { page } = await rig.open(PAGE, { shell: { label: 'receiver' }, viewport: { width: w, height: h } });
    await page.waitForFunction(() => window.fixtureReady);
    const zoom = await page.evaluate(() => parseFloat(getComputedStyle(document.documentElement).zoom));
    assert.ok(near(zoom, Math.min(w / 1920, h / 1080), 0.001), `zoom ${zoom} at ${w}x${h}`);
    const r = await stageRect(page);
    assert.ok(near(r.left, 0) && near(r.width, w) && near(r.top, top), `${w}x${h}: ${JSON.stringify(r)}`);
    assert.equal(await page.$eval('#app-scaler', (el) => el.style.transform), '');
  }
});

test('a browser window from the server port is covered by the stage', async () => {
  const { page } = await rig.open(rig.appUrl(PAGE), { viewport: { width: 2560, height: 1080 } });
  await page.waitForFunction(() => window.fixtureReady);
  let r = await stageRect(page);
  assert.ok(near(r.left, 0) && near(r.top, -180) && near(r.width, 2560) && near(r.height, 1440), JSON.stringify(r));
  assert.equal(await page.evaluate(() => document.documentElement.style.zoom), '');
  // the size observer refits on a window change
  await page.setViewportSize({ width: 1920, height: 1080 });
  await waitFor(async () => (await page.$eval('#app-scaler', (el) => el.style.transform)) === '', { message: 'refit at 1920x1080' });
  r = await stageRect(page);
  assert.ok(near(r.top, 0) && near(r.width, 1920), JSON.stringify(r));
});

test('key colour from a channel message and from an app-relay message', async () => {
  const { page } = await rig.open(PAGE, { shell: { label: 'receiver' } });
  await page.waitForFunction(() => window.fixtureReady);
  const bg = () => page.evaluate(() => [document.documentElement, document.body, document.getElementById('app-scaler')].map((e) => e.style.backgroundColor || e.style.background));
  await postOnChannel(page, 'zemlox_global_control', { type: 'set-bg-color', payload: '#00b140' });
  await waitFor(async () => (await bg()).every((c) => c === 'rgb(0, 177, 64)'), { message: 'green' });
  await postAppRelay(page, 'zemlox_global_control', JSON.stringify({ type: 'set-bg-color' }));
  await waitFor(async () => (await bg()).every((c) => c === 'transparent'), { message: 'transparent' });
  await postAppRelay(page, 'other_channel', { type: 'set-bg-color', payload: '#0047bb' });
  await postAppRelay(page, 'zemlox_global_control', 'not json');
  assert.deepEqual(await bg(), ['transparent', 'transparent', 'transparent']);
});

test('the hide key hides the application; other keys do not', async () => {
  const { page, shell } = await rig.open(PAGE, { shell: { label: 'receiver' } });
  await page.waitForFunction(() => window.fixtureReady);
  await page.keyboard.press('Control+Shift+H');
  await page.keyboard.press('Meta+h');
  await page.keyboard.press('Control+h');
  await waitFor(async () => (await shell.calls('hide_app')).length === 2);
});

test('text overlay slots are placed and removed', async () => {
  const { page } = await rig.open(PAGE, { clock: true });
  await page.waitForFunction(() => window.fixtureReady);
  await postOnChannel(page, 'overlay_channel_8', { type: 'text-overlay', id: 3, active: true });
  await page.waitForSelector('#app-scaler > #txt-slot-3.txt-layer');
  assert.deepEqual(await page.$eval('#txt-slot-3', (el) => [el.style.left, el.style.top, el.style.zIndex]), ['50%', '85%', '500']);
  await postOnChannel(page, 'overlay_channel_8', { type: 'text-overlay', id: 3, active: true, x: 10, y: 20 });
  await waitFor(async () => (await page.$eval('#txt-slot-3', (el) => el.style.left)) === '10%');
  // with content of its own the slot fades out and goes after 500 ms
  await page.evaluate(() => (document.getElementById('txt-slot-3').innerHTML = '<span class="txt-content">HELLO</span>'));
  await postOnChannel(page, 'overlay_channel_8', { type: 'text-overlay', id: 3, active: false });
  await page.waitForSelector('#txt-slot-3 .txt-content.fading');
  await page.clock.runFor(499);
  assert.ok(await page.$('#txt-slot-3'));
  await page.clock.runFor(2);
  assert.equal(await page.$('#txt-slot-3'), null);
  // without content it goes at once
  await postOnChannel(page, 'overlay_channel_8', { type: 'text-overlay', id: 'a', active: true });
  await page.waitForSelector('#txt-slot-a');
  await postOnChannel(page, 'overlay_channel_8', { type: 'text-overlay', id: 'a', active: false });
  await page.waitForSelector('#txt-slot-a', { state: 'detached' });
});

async function jpeg(page, colour, w, h) {
  const url = await page.evaluate(
    ([c, w, h]) => {
      const cv = document.createElement('canvas');
      cv.width = w;
      cv.height = h;
      const x = cv.getContext('2d');
      x.fillStyle = c;
      x.fillRect(0, 0, w, h);
      return cv.toDataURL('image/jpeg', 0.95);
    },
    [colour, w, h],
  );
  return Buffer.from(url.split(',')[1], 'base64');
}

const centrePixel = (page) =>
  page.evaluate(() => {
    const c = document.getElementById('native-camera-bg');
    return [...c.getContext('2d').getImageData(960, 540, 1, 1).data];
  });

test('camera layer: the newest picture is drawn, and it goes transparent 2 s after the last one', async () => {
  const { page, sockets } = await rig.open(PAGE, { shell: { label: 'receiver' }, clock: true });
  await page.waitForFunction(() => window.fixtureReady);
  await postOnChannel(page, 'zemlox_global_control', { type: 'native-camera', active: true });
  await waitFor(() => sockets.find((s) => s.path === '/camera/ws'), { message: 'camera socket' });
  const cam = sockets.find((s) => s.path === '/camera/ws').ws;
  assert.equal(await page.$eval('#app-scaler > canvas:first-child', (c) => [c.id, c.style.display, c.width, c.height].join()), 'native-camera-bg,block,1920,1080');
  // inside the application no camera audio socket is opened
  assert.equal(sockets.filter((s) => s.path === '/camera/audio').length, 0);
  cam.send(await jpeg(page, '#f00', 64, 36));
  cam.send(await jpeg(page, '#00f', 64, 36));
  await waitFor(
    async () => {
      await page.clock.runFor(16);
      const [r, g, b, a] = await centrePixel(page);
      return b > 200 && r < 40 && a === 255;
    },
    { message: 'blue picture drawn' },
  );
  await page.clock.runFor(1900);
  assert.equal((await centrePixel(page))[3], 255, 'picture kept within 2 s');
  await page.clock.runFor(200);
  assert.equal((await centrePixel(page))[3], 0, 'transparent after 2 s');
  await postOnChannel(page, 'zemlox_global_control', { type: 'camera', active: false });
  await waitFor(async () => (await page.$eval('#native-camera-bg', (c) => c.style.display)) === 'none');
  assert.equal(await page.evaluate(() => document.body.classList.contains('camera-active')), false);
});

test('in a browser, camera audio follows "audio-control"; inside the application it does not', async () => {
  const browser = await rig.open(rig.appUrl(PAGE));
  await browser.page.waitForFunction(() => window.fixtureReady);
  await postOnChannel(browser.page, 'zemlox_global_control', { type: 'audio-control', enabled: true });
  await waitFor(() => browser.sockets.find((s) => s.path === '/camera/audio'), { message: 'audio socket in a browser' });

  const app = await rig.open(PAGE, { shell: { label: 'receiver' } });
  await app.page.waitForFunction(() => window.fixtureReady);
  await postOnChannel(app.page, 'zemlox_global_control', { type: 'audio-control', enabled: true });
  // a later message on the same channel is handled after it
  await postOnChannel(app.page, 'zemlox_global_control', { type: 'set-bg-color', payload: '#123456' });
  await waitFor(async () => (await app.page.evaluate(() => document.body.style.backgroundColor)) === 'rgb(18, 52, 86)');
  assert.equal(app.sockets.filter((s) => s.path === '/camera/audio').length, 0);
});

// The silent keep-alive tone plays where pages get throttled (browsers, Apple
// systems) and not inside the application on Linux, where it would only keep
// an audio thread busy.
function countAudioContexts() {
  const Original = window.AudioContext;
  window.__audioContexts = 0;
  window.AudioContext = class extends Original {
    constructor(...args) {
      super(...args);
      window.__audioContexts += 1;
    }
  };
}

function appleUserAgent() {
  Object.defineProperty(navigator, 'userAgent', {
    get: () => 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)',
  });
}

test('the keep-alive tone plays in a browser and on Apple systems, not in the application on Linux', async () => {
  for (const [name, options, want] of [
    ['browser', {}, 1],
    ['application on Linux', { shell: { label: 'receiver' } }, 0],
    ['application on an Apple system', { shell: { label: 'receiver' }, init: [appleUserAgent] }, 1],
  ]) {
    const { page } = await rig.open(PAGE, { ...options, init: [countAudioContexts, ...(options.init ?? [])] });
    await page.waitForFunction(() => window.fixtureReady);
    assert.equal(await page.evaluate(() => window.__audioContexts), want, name);
  }
});
