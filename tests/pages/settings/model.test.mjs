// The settings rules without a DOM.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  SETTINGS_KEYS,
  decklinkEntries,
  fillKeyStatusText,
  fpsHint,
  hexToRgb,
  hsbToRgb,
  initialDisplayChoice,
  isHexColour,
  orderedSettings,
  pickMicrophone,
  receiverSafeSettings,
  rereadDisplayChoice,
  rgbToHex,
  rgbToHsb,
} from '../../../frontend-dist/shared/settings-model.js';

test('the settings object has its keys in the fixed order with the defaults', () => {
  assert.deepEqual(SETTINGS_KEYS, [
    'language', 'recPath', 'recCodec', 'recBitrate', 'overlayRecMaxSecs', 'winEncoder', 'rtmpUrl', 'rtmpKey',
    'streamBitrate', 'camDeviceId', 'camDeviceLabel', 'audioDeviceId', 'audioDeviceLabel', 'captureFrameRate',
  ]);
  const s = orderedSettings({ captureFrameRate: '30', extra: 1, language: 'ja' });
  assert.deepEqual(Object.keys(s), SETTINGS_KEYS);
  assert.equal(s.captureFrameRate, 30);
  assert.equal(s.camDeviceLabel, '(None)');
  assert.equal(s.audioDeviceLabel, 'System Default Mic');
  const safe = receiverSafeSettings({ ...s, rtmpKey: 'live_secret' });
  assert.equal('rtmpKey' in safe, false);
  assert.equal(safe.language, 'ja');
});

test('the microphone picked for a camera', () => {
  const mics = [
    { value: 'default', text: 'System Default Mic' },
    { value: 'm1', text: 'Built-in Microphone' },
    { value: 'm2', text: 'Studio Link USB Audio (2ch)' },
    { value: 'm3', text: 'HD Pro Webcam C920 Audio', disabled: true },
    { value: 'm4', text: 'Cam Link 4K' },
  ];
  const cases = [
    ['Cam Link 4K (Video)', 'm2'], // "link" is in the Studio Link mic, which comes first
    ['HD Pro Webcam C920', 'default'], // only the disabled mic matches ("HD" is too short)
    ['studio link', 'm2'],
    ['USB', 'm2'],
    ['4K capture', 'default'],
    ['TV (3)', 'default'],
    ['', 'default'],
    ['FaceTime HD Camera', 'default'],
  ];
  for (const [cam, want] of cases) assert.equal(pickMicrophone(cam, mics), want, cam);
  assert.equal(pickMicrophone('Cam Link 4K', mics.filter((m) => m.value !== 'm2')), 'm4');
});

test('receiver display choice at load and after a re-read', () => {
  const one = [{ index: 0, id: 1, is_primary: true }];
  const two = [...one, { index: 1, id: 7, is_primary: false }];
  assert.deepEqual(initialDisplayChoice(one, null, null), { index: null, move: true, moveIndex: 0 });
  assert.deepEqual(initialDisplayChoice(one, null, 0), { index: 0, move: false });
  assert.deepEqual(initialDisplayChoice(one, null, 3), { index: null, move: true, moveIndex: 0 });
  assert.deepEqual(initialDisplayChoice(two, 0, 0), { index: 1, move: true });
  // re-reading never moves; the same ids in the same order change nothing
  assert.deepEqual(rereadDisplayChoice([1], one, null), { changed: false, index: null });
  assert.deepEqual(rereadDisplayChoice([1], two, null), { changed: true, index: 1 });
  assert.deepEqual(rereadDisplayChoice([1], two, 0), { changed: true, index: 1 }, 'primary kept only without an external display');
  assert.deepEqual(rereadDisplayChoice([1, 7], one, 1), { changed: true, index: null });
  assert.deepEqual(rereadDisplayChoice([1, 7], [two[1], two[0]], 1), { changed: true, index: 1 });
});

test('hex colour validation and conversions', () => {
  for (const ok of ['#00b140', '#0047BB', '#FFFFFF']) assert.equal(isHexColour(ok), true, ok);
  for (const bad of ['00b140', '#00b14', '#00b1400', '#00g140', 'green', '', null, '#fff']) assert.equal(isHexColour(bad), false, String(bad));
  assert.deepEqual(hexToRgb('#00b140'), { r: 0, g: 177, b: 64 });
  assert.equal(rgbToHex({ r: 0, g: 71, b: 187 }), '#0047BB');
  assert.equal(rgbToHex({ r: 300, g: -5, b: 12.6 }), '#FF000D');
  assert.deepEqual(rgbToHsb({ r: 0, g: 177, b: 64 }), { h: 142, s: 100, b: 69 });
  assert.deepEqual(rgbToHsb({ r: 255, g: 255, b: 255 }), { h: 0, s: 0, b: 100 });
  assert.deepEqual(hsbToRgb({ h: 0, s: 100, b: 100 }), { r: 255, g: 0, b: 0 });
  assert.deepEqual(hsbToRgb({ h: 400, s: 150, b: -3 }), { r: 0, g: 0, b: 0 });
});

test('DeckLink device entries and the status text', () => {
  const entries = decklinkEntries([
    { name: 'DeckLink Duo 2', supportsExternalKeying: false },
    { name: 'DeckLink 8K Pro', supportsExternalKeying: true },
    { name: '(unknown)', supportsExternalKeying: true },
    { name: 'DeckLink 8K Pro', supportsExternalKeying: true },
  ]);
  assert.deepEqual(
    entries.map((e) => [e.text, e.disabled, e.selected]),
    [
      ['DeckLink Duo 2 (Fill/Key not supported)', true, false],
      ['DeckLink 8K Pro (1)', false, true],
      ['Blackmagic device — update Desktop Video to version 16 or later', true, false],
      ['DeckLink 8K Pro (2)', false, false],
    ],
  );
  assert.deepEqual(decklinkEntries(null), []);
  assert.equal(fillKeyStatusText([]), 'Off');
  assert.equal(
    fillKeyStatusText([
      { deviceIndex: 3, deviceName: 'B', formatLabel: '1080i50', output: 2 },
      { deviceIndex: 1, deviceName: 'A', formatLabel: '1080p59.94', output: 1 },
    ]),
    'A — 1080p59.94 · Output 1  /  B — 1080i50 · Output 2',
  );
  assert.equal(fpsHint(30), 'Detected: 30 fps');
  assert.equal(fpsHint(29.97002997), 'Detected: 29.970 fps');
  assert.equal(fpsHint(0), '');
  assert.equal(fpsHint('x'), '');
});
