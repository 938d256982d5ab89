// Receiver helpers without a DOM: stage fitting, file-reference rewriting,
// clock offset, reconnect delays, camera crop probe and votes, audio packets.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { clockOffset, clearMessages, nextDelay, relayAddress, rewriteFileRefs, RELAY_CHANNELS } from '../../../frontend-dist/ws-receiver-bridge.js';
import { computeFit, CropVoter, escapeHtml, fitRect, isLetterboxed, parseAudioMixPacket, probeSize } from '../../../frontend-dist/common-receiver.js';

test('stage fitting inside the application and in browsers', () => {
  const cases = [
    [1920, 1080, true, { mode: 'zoom', zoom: 1, left: 0, top: 0 }],
    [1921, 1080, true, { mode: 'zoom', zoom: 1, left: 0, top: 0 }],
    [1280, 720, true, { mode: 'zoom', zoom: 2 / 3, left: 0, top: 0 }],
    [1000, 1000, true, { mode: 'zoom', zoom: 1000 / 1920, left: 0, top: 420 }],
    [2560, 1080, true, { mode: 'zoom', zoom: 1, left: 0, top: 0 }],
    [3840, 1080, true, { mode: 'zoom', zoom: 1, left: 0, top: 0 }],
  ];
  for (const [w, h, app, want] of cases) {
    const got = computeFit(w, h, app);
    assert.equal(got.mode, want.mode);
    assert.ok(Math.abs(got.zoom - want.zoom) < 1e-9, `${w}x${h} zoom ${got.zoom}`);
    assert.equal(got.left, want.left, `${w}x${h}`);
    assert.equal(got.top, want.top, `${w}x${h}`);
  }
  // 3840 x 1080 inside the app: zoom 1 (min) keeps the stage, centred horizontally
  assert.deepEqual(computeFit(3840, 2160, true), { mode: 'zoom', zoom: 2, left: 0, top: 0 });
  const wide = computeFit(2560, 1080, false);
  assert.ok(Math.abs(wide.scale - 4 / 3) < 1e-9);
  assert.equal(wide.tx, 0);
  assert.equal(wide.ty, -180);
  assert.equal(wide.transform, `translate(0px, -180px) scale(${4 / 3})`);
  assert.equal(computeFit(1920, 1080, false).transform, '');
  const tall = computeFit(1080, 1920, false);
  assert.equal(tall.ty, 0);
  assert.equal(tall.tx, Math.round((1080 - 1920 * (1920 / 1080)) / 2));
});

test('file references are rewritten for browsers', () => {
  const host = '192.168.1.20';
  const payload = {
    type: 'updateImages',
    img: 'file:///Users/op/My%20Logos/a%2Bb.png',
    raw: 'file:///Users/op/plain name.png',
    broken: 'file:///Users/op/100%.png',
    app: 'zemlox://app/baseball/x.png',
    asset: 'asset://localhost/%2FUsers%2Fop%2Fx.png',
    local: 'http://localhost:8080/media?path=%2Fa.png',
    loop: 'http://127.0.0.1/x',
    loopNoSlash: 'http://127.0.0.1',
    other: 'http://example.org/x.png',
    nested: [{ deep: ['file:///v/a.mov', 5, null, true] }],
    n: 3,
  };
  const out = rewriteFileRefs(payload, host);
  assert.equal(out.img, 'http://192.168.1.20:8080/media?path=%2FUsers%2Fop%2FMy%20Logos%2Fa%2Bb.png');
  assert.equal(out.raw, 'http://192.168.1.20:8080/media?path=%2FUsers%2Fop%2Fplain%20name.png');
  assert.equal(out.broken, 'http://192.168.1.20:8080/media?path=%2FUsers%2Fop%2F100%25.png');
  assert.equal(out.app, '');
  assert.equal(out.asset, '');
  assert.equal(out.local, 'http://192.168.1.20:8080/media?path=%2Fa.png');
  assert.equal(out.loop, 'http://192.168.1.20/x');
  assert.equal(out.loopNoSlash, 'http://127.0.0.1');
  assert.equal(out.other, payload.other);
  assert.deepEqual(out.nested, [{ deep: ['http://192.168.1.20:8080/media?path=%2Fv%2Fa.mov', 5, null, true] }]);
  assert.equal(out.n, 3);
  assert.equal(payload.img, 'file:///Users/op/My%20Logos/a%2Bb.png', 'the input is not changed');
  assert.equal(rewriteFileRefs('file:///x', host), 'file:///x', 'a string payload is posted unchanged');
  assert.equal(rewriteFileRefs(null, host), null);
});

test('relay address, clock offset and reconnect delays', () => {
  assert.equal(relayAddress({ protocol: 'http:', host: '10.0.0.2:8080' }), 'ws://10.0.0.2:8080/ws');
  assert.equal(relayAddress({ protocol: 'https:', host: 'box.local' }), 'wss://box.local/ws');
  assert.equal(clockOffset(1000, 6000, 1040), 4980);
  assert.equal(clockOffset(1000, 900, 1002), -101);
  assert.ok(Number.isNaN(clockOffset(1000, NaN, 1010)));
  const delays = [];
  let d = 100;
  for (let i = 0; i < 6; i++) {
    delays.push(d);
    d = nextDelay(d);
  }
  assert.deepEqual(delays, [100, 200, 400, 500, 500, 500]);
  assert.equal(RELAY_CHANNELS.length, 15);
  assert.ok(!RELAY_CHANNELS.includes('zemlox_shortcuts'));
  const clear = clearMessages();
  assert.equal(clear.length, 15 + 6);
  assert.deepEqual(clear.at(-1), ['zemlox_global_control', { type: 'native-camera', active: false }]);
});

function picture(w, h, bandRows, bandValue = 0, content = 200) {
  const px = new Uint8ClampedArray(w * h * 4);
  for (let y = 0; y < h; y++) {
    const v = y < bandRows || y >= h - bandRows ? bandValue : content;
    for (let x = 0; x < w; x++) px.set([v, v, v, 255], (y * w + x) * 4);
  }
  return px;
}

test('letterbox probe', () => {
  assert.deepEqual(probeSize(1080, 1920), { width: 18, height: 32 });
  assert.deepEqual(probeSize(720, 1600), { width: 18, height: 40 });
  assert.deepEqual(probeSize(1920, 1080), { width: 18, height: 32 });
  // 18 x 32: content 10.125 rows, band 10, 8 rows checked at each edge
  assert.equal(isLetterboxed(picture(18, 32, 8), 18, 32), true);
  assert.equal(isLetterboxed(picture(18, 32, 7), 18, 32), false);
  assert.equal(isLetterboxed(picture(18, 32, 8, 28), 18, 32), true);
  assert.equal(isLetterboxed(picture(18, 32, 8, 29), 18, 32), false);
  assert.equal(isLetterboxed(picture(18, 13, 13), 18, 13), false, 'band under 2 rows');
});

test('three probes in a row switch the crop state, both ways', () => {
  const v = new CropVoter();
  const run = (results) => results.map((r) => v.vote(r));
  assert.deepEqual(run([true, true, false, true, true]), [false, false, false, false, false]);
  assert.deepEqual(run([true]), [true]);
  assert.deepEqual(run([false, false, true, false, false, false]), [true, true, true, true, true, false]);
  const probes = [];
  for (let i = 1; i <= 45; i++) if (v.countPicture()) probes.push(i);
  assert.deepEqual(probes, [15, 30, 45]);
  v.reset();
  assert.equal(v.crop, false);
  assert.equal(v.frames, 0);
});

test('camera pictures: crop band of a portrait picture, whole fit otherwise', () => {
  assert.deepEqual(fitRect(1080, 1920, true), { sx: 0, sy: 656, sw: 1080, sh: 608, dx: 0, dy: 0, dw: 1920, dh: 1080 });
  const whole = fitRect(1080, 1920, false);
  assert.equal(whole.dh, 1080);
  assert.equal(whole.dx, (1920 - 1080 * (1080 / 1920)) / 2);
  assert.deepEqual(fitRect(1280, 720, true), { sx: 0, sy: 0, sw: 1280, sh: 720, dx: 0, dy: 0, dw: 1920, dh: 1080 });
});

test('camera audio packets', () => {
  const pack = (rate, channels, floats, first = 0xaa) => {
    const b = new ArrayBuffer(6 + floats.length * 4);
    const v = new DataView(b);
    v.setUint8(0, first);
    v.setUint32(1, rate, true);
    v.setUint8(5, channels);
    floats.forEach((f, i) => v.setFloat32(6 + i * 4, f, true));
    return b;
  };
  const p = parseAudioMixPacket(pack(48000, 2, [0.5, -0.5, 0.25, -0.25, 1]));
  assert.equal(p.rate, 48000);
  assert.equal(p.channels, 2);
  assert.equal(p.frames, 2);
  assert.deepEqual([...p.samples], [0.5, -0.5, 0.25, -0.25]);
  assert.equal(parseAudioMixPacket(pack(48000, 2, [0.5])), null, 'no whole frame');
  assert.equal(parseAudioMixPacket(pack(48000, 1, [0.5], 0xab)), null, 'wrong first byte');
  assert.equal(parseAudioMixPacket(new ArrayBuffer(6)), null, 'too short');
});

test('escaping text for HTML', () => {
  assert.equal(escapeHtml(`<a href="x">Tom & Jerry's</a>`), '&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;');
  assert.equal(escapeHtml(null), '');
  assert.equal(escapeHtml(undefined), '');
  assert.equal(escapeHtml(0), '0');
});
