// The media layer in a receiver page (the studio receiver, whose layers are
// the media layer's alone) with real clips made by ffmpeg: seamless source
// changes, one start for a message that arrives three ways, the late start,
// the stall reload, the sound upload of the application's window, images and
// text overlays.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { pageRig, routeAppPort, waitFor, postAppRelay, postOnChannel, channelSpyInit, channelMessages } from '../support/index.mjs';
import { makeClips, mediaRoute, pixelAt, colourName, soundPeak } from './clips.mjs';
import { gsapRoute } from '../baseball/libs.mjs';
import * as game from '../../../frontend-dist/baseball/game.js';

let clips;
before(() => {
  clips = makeClips({
    red: { colour: 'red', seconds: 3, ext: 'clip' },
    blue: { colour: 'blue', seconds: 3, ext: 'clip' },
    long: { colour: 'green', seconds: 12, ext: 'clip' },
    loop4: { colour: 'green', seconds: 4, ext: 'clip' },
    alpha: { colour: 'blue', seconds: 3 },
    tone: { colour: 'green', seconds: 10, tone: 1000, ext: 'clip' },
  });
});
after(() => clips?.cleanup());

const rig = pageRig({ routes: { '/media': mediaRoute(() => clips.dir), ...gsapRoute } });
const PAGE = '/studio/studio-receiver.html';

async function receiver({ shell = null, query = '', clock } = {}) {
  // the upload goes to "localhost:8080": routed to the rig like 127.0.0.1:8080
  let local = [];
  const opened = await rig.open(`${PAGE}${query}`, {
    before: async (page) => {
      local = await routeAppPort(page, rig.server, { host: 'localhost' });
    },
    viewport: { width: 1920, height: 1080 },
    init: [channelSpyInit(['video_channel_1'])],
    ...(shell ? { shell } : {}),
    ...(clock ? { clock } : {}),
  });
  await waitFor(() => opened.page.evaluate(() => !!window.__mediaLayer && window.__mediaLayer.players.length === 2));
  opened.sockets = [...opened.sockets, ...local];
  Object.defineProperty(opened, 'uploads', { get: () => local.filter((s) => s.path === '/audio-mix') });
  return opened;
}

const start = (name, over = {}) => ({
  type: 'updateVideo',
  index: 1,
  active: true,
  file: null,
  playAt: 0,
  config: { mode: 'full-front', loop: false, mute: true, volume: 1 },
  layout: null,
  fileSrc: null,
  filePath: clips.path(name),
  isAlpha: false,
  ...over,
});

const diagLines = (lines) => lines.filter((l) => l.includes('[MediaDiag]')).map((l) => l.replace(/^.*\[MediaDiag\] \S+ /, ''));
const centre = (page) => pixelAt(page, 960, 540).then(colourName);
const shown = (page) =>
  page.evaluate(() => {
    const L = window.__mediaLayer;
    const p = L.players[L.shown];
    return { idx: L.shown, src: p.dataset.src || '', time: p.currentTime, paused: p.paused, rate: p.playbackRate };
  });

test('A then B: B is shown, and A plays on until B presents its first frame, then is released', async () => {
  const { page, console: lines } = await receiver();
  await postAppRelay(page, 'video_channel_1', start('red', { config: { mode: 'full-front', loop: true, mute: true, volume: 1 } }));
  await waitFor(async () => (await centre(page)) === 'red', { message: 'A on screen', timeout: 10_000 });
  // watch A at the moment B takes over
  await page.evaluate(() => {
    const L = window.__mediaLayer;
    const a = L.players[L.shown];
    window.__atSwap = null;
    const b = L.players[1 - L.shown];
    b.requestVideoFrameCallback(() => {
      window.__atSwap = { aSrc: !!a.getAttribute('src'), aPaused: a.paused };
    });
  });
  await postAppRelay(page, 'video_channel_1', start('blue', { index: 2 }));
  await waitFor(async () => (await centre(page)) === 'blue', { message: 'B on screen', timeout: 10_000 });
  await waitFor(() => diagLines(lines).some((l) => l.startsWith('release')), { message: 'A released' });
  const order = diagLines(lines).filter((l) => /^(start|swap|release)/.test(l));
  assert.deepEqual(order.map((l) => l.split(' ')[0]), ['start', 'swap', 'start', 'swap', 'release']);
  assert.deepEqual(await page.evaluate(() => window.__atSwap), { aSrc: true, aPaused: false }, 'A still played at B\'s first frame');
  const s = await shown(page);
  assert.ok(s.src.includes('blue.clip'));
  const other = await page.evaluate(() => {
    const L = window.__mediaLayer;
    const p = L.players[1 - L.shown];
    return { src: p.getAttribute('src'), paused: p.paused };
  });
  assert.deepEqual(other, { src: null, paused: true });
});

test('a transparent WebM is drawn through its canvas, revealed at its first frame', async () => {
  const { page } = await receiver();
  await postAppRelay(page, 'video_channel_1', start('alpha'));
  await waitFor(async () => (await centre(page)) === 'blue', { message: 'the canvas shows the clip', timeout: 10_000 });
  const state = await page.evaluate(() => {
    const L = window.__mediaLayer;
    return { opacity: L.players[L.shown].style.opacity, canvas: L.canvases[L.shown].style.display };
  });
  assert.deepEqual(state, { opacity: '0.001', canvas: 'block' });
});

test('one "updateVideo" arriving as shell event, relay and channel starts once, at its start time; a repeat while it plays changes nothing', async () => {
  const { page, shell, console: lines } = await receiver({ shell: { label: 'receiver' } });
  const playAt = (await page.evaluate(() => Date.now())) + 1500;
  const msg = start('long', { playAt });
  await page.evaluate(() => {
    window.__plays = [];
    for (const p of window.__mediaLayer.players) p.addEventListener('playing', () => window.__plays.push(Date.now()));
  });
  await shell.fire('video_channel_1', JSON.stringify(msg));
  await postAppRelay(page, 'video_channel_1', msg);
  await postOnChannel(page, 'video_channel_1', msg);
  await waitFor(() => diagLines(lines).some((l) => l.startsWith('swap')), { timeout: 10_000, message: 'the clip started' });
  const plays = await page.evaluate(() => window.__plays);
  assert.equal(plays.length, 1);
  assert.ok(plays[0] >= playAt - 20, `started ${playAt - plays[0]} ms early`);
  await postAppRelay(page, 'video_channel_1', msg);
  await shell.fire('video_channel_1', msg);
  const before = (await shown(page)).time;
  await waitFor(async () => (await shown(page)).time > before + 0.3);
  assert.equal(diagLines(lines).filter((l) => l.startsWith('start')).length, 1, diagLines(lines).join('\n'));
});

test('a late start seeks into the clip: a plain clip by its lateness, a looping one modulo its length', async () => {
  const cases = [
    ['long', false, 10, 9.5, 11.5],
    ['loop4', true, 10, 1.5, 3.5],
  ];
  for (const [name, loop, lateS, lo, hi] of cases) {
    const { page, context } = await receiver();
    const now = await page.evaluate(() => Date.now());
    await postAppRelay(page, 'video_channel_1', start(name, { playAt: now - lateS * 1000, config: { mode: 'full-front', loop, mute: true, volume: 1 } }));
    await waitFor(async () => (await shown(page)).src.includes(name) && !(await shown(page)).paused, { timeout: 10_000 });
    const t = (await shown(page)).time;
    assert.ok(t >= lo && t <= hi, `${name}: started at ${t}`);
    await context.close();
  }
});

test('a clip whose time freezes is reloaded at its frozen position', async () => {
  const { page, console: lines } = await receiver({ clock: { running: true } });
  await postAppRelay(page, 'video_channel_1', start('long'));
  await waitFor(async () => (await shown(page)).time > 1, { timeout: 10_000 });
  // the decoder stops: the clip plays on but its time stands still
  const frozen = await page.evaluate(() => {
    const L = window.__mediaLayer;
    const p = L.players[L.shown];
    p.playbackRate = 0;
    return p.currentTime;
  });
  for (let i = 0; i < 3 && !diagLines(lines).some((l) => l.startsWith('watchdog reload')); i++) await page.clock.runFor(3100);
  const reload = diagLines(lines).find((l) => l.startsWith('watchdog reload'));
  assert.ok(reload, diagLines(lines).join('\n'));
  const at = Number(/at (\S+)/.exec(reload)[1]);
  assert.ok(Math.abs(at - frozen) < 0.1, `reloaded at ${at}, frozen at ${frozen}`);
  await waitFor(async () => {
    const s = await shown(page);
    return s.rate === 1 && s.time > frozen + 0.2;
  }, { timeout: 10_000, message: 'plays on from there' });
});

test('output 1 uploads the clip\'s sound at the slot\'s gain; output 2 never uploads', async () => {
  for (const output of [1, 2]) {
    const opened = await receiver({
      shell: { label: output === 2 ? 'receiver2' : 'receiver' },
      query: output === 2 ? '?output=2' : '',
    });
    const { page, shell, context } = opened;
    await page.evaluate(() => {
      window.__packets = [];
      const send = WebSocket.prototype.send;
      WebSocket.prototype.send = function (data) {
        if (this.url.endsWith('/audio-mix') && data instanceof ArrayBuffer) {
          const v = new DataView(data);
          let peak = 0;
          for (let o = 6; o < data.byteLength; o += 4) peak = Math.max(peak, Math.abs(v.getFloat32(o, true)));
          window.__packets.push(peak);
        }
        return send.call(this, data);
      };
    });
    await shell.fire('audio_mix_active', { active: true });
    // Looped: on a busy machine the measurements below outlast the clip's 10 s.
    await shell.fire('video_channel_1', start('tone', { config: { mode: 'full-front', loop: true, mute: false, volume: 0.3 } }));
    await waitFor(async () => (await shown(page)).time > 2, { timeout: 15_000 });
    const uploads = opened.uploads;
    if (output === 2) {
      assert.equal(uploads.length, 0, 'output 2 opened no upload');
    } else {
      assert.equal(uploads.length, 1);
      const peaks = await page.evaluate(() => window.__packets.slice());
      const loud = peaks.filter((p) => p > 0.005);
      assert.ok(loud.length > 50, `${loud.length} packets with sound of ${peaks.length}`);
      const peak = Math.max(...loud);
      // the slot plays the clip at 0.3 of its own level
      const clipPeak = soundPeak(clips.path('tone'));
      const want = 0.3 * clipPeak;
      assert.ok(peak > want * 0.85 && peak < want * 1.15, `peak ${peak}, want ${want}`);
      // "Audio" off and on again while it plays: silence, then the sound at the new volume
      const mark = async () => page.evaluate(() => window.__packets.length);
      await shell.fire('video_channel_1', { type: 'updateVideoConfig', index: 1, volume: 0, loop: true, mute: true, mode: 'full-front' });
      let from = await mark();
      await waitFor(async () => (await mark()) > from + 40);
      from = await mark();
      await waitFor(async () => (await mark()) > from + 40);
      const muted = await page.evaluate((k) => window.__packets.slice(k), from);
      assert.ok(Math.max(...muted) < 0.001, `muted peak ${Math.max(...muted)}`);
      await shell.fire('video_channel_1', { type: 'updateVideoConfig', index: 1, volume: 0.6, loop: true, mute: false, mode: 'full-front' });
      from = await mark();
      await waitFor(async () => (await mark()) > from + 60);
      const again = Math.max(...(await page.evaluate((k) => window.__packets.slice(k + 20), from)));
      assert.ok(again > 0.6 * clipPeak * 0.85 && again < 0.6 * clipPeak * 1.15, `unmuted peak ${again}, want ${0.6 * clipPeak}`);
    }
    await context.close();
  }
});

test('a clip started without sound gets it when "Audio" is switched on while it plays', async () => {
  const { page, shell } = await receiver({ shell: { label: 'receiver' } });
  await page.evaluate(() => {
    window.__peaks = [];
    const send = WebSocket.prototype.send;
    WebSocket.prototype.send = function (data) {
      if (this.url.endsWith('/audio-mix') && data instanceof ArrayBuffer) {
        const v = new DataView(data);
        let peak = 0;
        for (let o = 6; o < data.byteLength; o += 4) peak = Math.max(peak, Math.abs(v.getFloat32(o, true)));
        window.__peaks.push(peak);
      }
      return send.call(this, data);
    };
  });
  await shell.fire('audio_mix_active', { active: true });
  await shell.fire('video_channel_1', start('tone', { config: { mode: 'full-front', loop: false, mute: true, volume: 0.5 } }));
  await waitFor(async () => (await shown(page)).time > 1, { timeout: 15_000 });
  assert.equal(await page.evaluate(() => window.__peaks.filter((p) => p > 0.001).length), 0, 'silent while muted');
  await shell.fire('video_channel_1', { type: 'updateVideoConfig', index: 1, volume: 0.5, loop: false, mute: false, mode: 'full-front' });
  await waitFor(() => page.evaluate(() => window.__peaks.filter((p) => p > 0.005).length > 40), { timeout: 10_000, message: 'sound uploaded' });
  const peak = await page.evaluate(() => Math.max(...window.__peaks));
  const want = 0.5 * soundPeak(clips.path('tone'));
  assert.ok(peak > want * 0.85 && peak < want * 1.15, `peak ${peak}, want ${want}`);
  assert.equal(await page.evaluate(() => window.__mediaLayer.players[window.__mediaLayer.shown].muted), false);
});

test('images: shown and hidden per slot, in front or behind, placed for the page\'s output', async () => {
  for (const output of [1, 2]) {
    const { page, context } = await receiver({ query: output === 2 ? '?output=2' : '' });
    const layout = { o1: { x: 30, y: 0, scale: 1 }, ...(output === 2 ? {} : {}) };
    await postAppRelay(page, 'overlay_channel_8', { type: 'updateSingle', index: 5, active: true, filePath: '/nowhere/a.png', src: null, mode: 'full-back', layout });
    await waitFor(() => page.evaluate(() => getComputedStyle(document.getElementById('ov-5')).opacity === '1'));
    const st = await page.evaluate(() => {
      const el = document.getElementById('ov-5');
      return { src: el.getAttribute('src'), transform: el.style.transform, layer: el.parentElement.style.zIndex };
    });
    // from the server that served the page, on its port
    assert.equal(st.src, `${rig.server.origin}/media?path=%2Fnowhere%2Fa.png`);
    assert.equal(st.transform, 'translate(30px, 0px) scale(1)', `output ${output} uses o1 without o2`);
    assert.equal(st.layer, '1');
    await postAppRelay(page, 'overlay_channel_8', { type: 'updateMediaLayout', kind: 'image', index: 5, layout: { o1: { x: 0, y: 0, scale: 1 }, o2: { x: 5, y: 6, scale: 2 } } });
    const t = await page.evaluate(() => document.getElementById('ov-5').style.transform);
    assert.equal(t, output === 2 ? 'translate(5px, 6px) scale(2)' : '');
    await postAppRelay(page, 'overlay_channel_8', { type: 'updateSingle', index: 5, active: false, filePath: '/nowhere/a.png', mode: 'full-back', layout: null });
    await waitFor(() => page.evaluate(() => getComputedStyle(document.getElementById('ov-5')).display === 'none'));
    await context.close();
  }
});

test('text overlays go in as text, anchored by x, faded out when switched off', async () => {
  const { page } = await receiver();
  const slot = (over) => ({ type: 'text-overlay', data: { id: 3, text: '<b>A&B</b>', x: 30, y: 40, active: true, config: { animLoop: 'char-rotate', size: 50 }, ...over } });
  await postAppRelay(page, 'overlay_channel_8', slot({}));
  const el = await page.evaluate(() => {
    const e = document.getElementById('txt-slot-3');
    return { text: e.textContent, bold: !!e.querySelector('b'), chars: e.querySelectorAll('.mtx-char').length, transform: e.style.transform, left: e.style.left };
  });
  assert.deepEqual(el, { text: '<b>A&B</b>', bold: false, chars: 10, transform: 'translate(0px, -50%)', left: '30%' });
  for (const [x, want] of [[31, 'translate(-50%, -50%)'], [70, 'translate(-100%, -50%)']]) {
    await postAppRelay(page, 'overlay_channel_8', slot({ x }));
    assert.equal(await page.evaluate(() => document.getElementById('txt-slot-3').style.transform), want);
  }
  await postAppRelay(page, 'overlay_channel_8', slot({ active: false }));
  await waitFor(() => page.evaluate(() => !document.getElementById('txt-slot-3')));
});

test('a stop hides both players and reports the end', async () => {
  const { page } = await receiver();
  await postAppRelay(page, 'video_channel_1', start('long'));
  await waitFor(async () => (await shown(page)).time > 0.3, { timeout: 10_000 });
  await postAppRelay(page, 'video_channel_1', { type: 'updateVideo', index: 1, active: false });
  const st = await page.evaluate(() => window.__mediaLayer.players.map((p) => [p.style.display, p.paused]));
  assert.deepEqual(st, [['none', true], ['none', true]]);
  const sent = await channelMessages(page, 'video_channel_1');
  assert.ok(sent.some((m) => m.type === 'videoProgress' && m.duration > 11));
  assert.equal(sent.filter((m) => m.type === 'videoEnded').length, 1);
});

test('in the baseball receiver: the clip keeps its placement for the output through the board\'s video placement', async () => {
  const { page } = await rig.open('/baseball/receiver.html?output=2', { viewport: { width: 1920, height: 1080 } });
  await waitFor(() => page.evaluate(() => document.documentElement.dataset.receiverReady === '1' && !!window.__mediaLayer?.players.length));
  assert.equal(await page.evaluate(() => document.getElementById('ov-60').tagName), 'IMG');
  const layout = { o1: { x: 40, y: 0, scale: 1 }, o2: { x: -40, y: 20, scale: 0.5 } };
  await postAppRelay(page, 'video_channel_1', start('long', { layout, config: { mode: 'full-front', loop: true, mute: true, volume: 1 } }));
  await waitFor(async () => (await shown(page)).time > 0.2, { timeout: 10_000 });
  const s = game.defaultState();
  s.visibility = 'visible';
  s.showBSO = true;
  await postAppRelay(page, 'score_channel_34', game.buildScoreMessage(s, {}));
  await waitFor(() => page.evaluate(() => document.getElementById('layer-video').style.zIndex === '10000'));
  const transforms = await page.evaluate(() => window.__mediaLayer.players.map((p) => p.style.transform));
  assert.deepEqual(transforms, ['translate(-40px, 20px) scale(0.5)', 'translate(-40px, 20px) scale(0.5)']);
});
