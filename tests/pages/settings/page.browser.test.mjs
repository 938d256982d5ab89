// The Preferences page against the fake shell and a fixture settings file.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { channelMessages, channelSpyInit, FIXTURES_DIR, pageRig, postOnChannel, waitFor } from '../support/index.mjs';
import { SETTINGS_KEYS } from '../../../frontend-dist/shared/settings-model.js';

const rig = pageRig();
const FIXTURE = await readFile(`${FIXTURES_DIR}/state_io_settings.json`, 'utf8');

const DEVICES = [
  { kind: 'videoinput', deviceId: 'cam-linkcap', label: 'Cam Link 4K (Video)', groupId: 'g1' },
  { kind: 'videoinput', deviceId: 'cam-facetime', label: 'FaceTime HD Camera', groupId: 'g2' },
  { kind: 'videoinput', deviceId: 'abcdef123', label: '', groupId: 'g3' },
  { kind: 'audioinput', deviceId: 'default', label: 'Default', groupId: 'g0' },
  { kind: 'audioinput', deviceId: 'mic-usb', label: 'USB Audio CODEC', groupId: 'g4' },
  { kind: 'audioinput', deviceId: 'mic-link', label: 'Cam Link 4K Audio', groupId: 'g1' },
  { kind: 'audioinput', deviceId: 'mic-96k', label: 'Hi-Res Interface 96k', groupId: 'g5' },
];

function fakeMedia(devices) {
  const md = {
    getUserMedia: async () => ({ getTracks: () => [{ stop() {} }] }),
    enumerateDevices: async () => devices.map((d) => ({ ...d, toJSON() { return d; } })),
    addEventListener() {},
  };
  Object.defineProperty(navigator, 'mediaDevices', { value: md, configurable: true });
}

const ONE_DISPLAY = [{ index: 0, id: 1, label: 'Built-in Display', x: 0, y: 0, width: 1920, height: 1080, is_primary: true }];
const TWO_DISPLAYS = [...ONE_DISPLAY, { index: 1, id: 2, label: 'HDMI', x: 1920, y: 0, width: 1920, height: 1080, is_primary: false }];

async function openSettings({ stored, commands = {}, displays = ONE_DISPLAY, clock, localStorage: ls } = {}) {
  const alerts = [];
  const opened = await rig.open('/settings.html', {
    before: (p) =>
      p.on('dialog', (d) => {
        alerts.push(d.message());
        d.dismiss().catch(() => {});
      }),
    shell: {
      label: 'settings',
      videoDir: '/home/op/Videos',
      appState: stored === undefined ? {} : { io_settings: stored },
      commands: {
        get_monitor_list: displays,
        list_audio_input_devices: [
          { name: 'USB Audio CODEC', supports_required_rate: true },
          { name: 'Hi-Res Interface 96k', supports_required_rate: false },
        ],
        ndi_list_sources: ['STUDIO (Cam 1)', 'STUDIO (Cam 2)'],
        get_camera_fps: 29.97002997,
        get_pipeline_active: false,
        get_recording_active: false,
        fill_key_output_status: { outputs: [] },
        ...commands,
      },
    },
    init: [{ fn: fakeMedia, arg: DEVICES }, channelSpyInit(['zemlox_global_control', 'zemlox_output_settings']), ...(ls ? [{ fn: (e) => Object.entries(e).forEach(([k, v]) => localStorage.setItem(k, v)), arg: ls }] : [])],
    clock,
  });
  opened.alerts = alerts;
  await waitFor(() => opened.page.evaluate(() => window.__settingsReady === true), { message: 'settings page ready' });
  return opened;
}

const value = (page, id) => page.$eval(`#${id}`, (el) => el.value);
const tab = (page, name) => page.click(`#sidebar .tab[data-panel="${name}"]`);

test('first run: only the language is stored; defaults shown, nothing written until a change, then every key in order', async () => {
  const { page, shell } = await openSettings({ stored: '{"language":"ko"}' });
  assert.equal(await value(page, 'language'), 'ko');
  assert.equal(await value(page, 'rec-codec'), 'h264');
  assert.equal(await value(page, 'stream-bitrate'), '4500000');
  assert.equal(await value(page, 'overlay-max'), '60');
  assert.equal(await value(page, 'cam-device'), '');
  assert.equal(await value(page, 'audio-device'), 'default');
  assert.equal(await value(page, 'capture-fps'), '0');
  assert.equal(await value(page, 'rec-path'), '');
  assert.equal(await page.getAttribute('#rec-path', 'placeholder'), '/home/op/Videos');
  assert.equal((await shell.calls('save_app_state')).length, 0);

  await tab(page, 'recording');
  await page.selectOption('#rec-bitrate', '15000000');
  const saved = await shell.waitForCall('save_app_state');
  assert.equal(saved.sport, 'io_settings');
  assert.equal(
    saved.data,
    '{"language":"ko","recPath":"","recCodec":"h264","recBitrate":"15000000","overlayRecMaxSecs":"60","winEncoder":"libx264",' +
      '"rtmpUrl":"","rtmpKey":"","streamBitrate":"4500000","camDeviceId":"","camDeviceLabel":"(None)","audioDeviceId":"default",' +
      '"audioDeviceLabel":"System Default Mic","captureFrameRate":0}',
  );
  // The output manager's own channel carries every key; the channel every
  // window hears carries all but the stream key.
  const whole = await waitFor(async () => (await channelMessages(page, 'zemlox_output_settings')).find((m) => m.type === 'sync-settings'));
  assert.deepEqual(Object.keys(whole.payload), SETTINGS_KEYS);
  const sync = await waitFor(async () => (await channelMessages(page, 'zemlox_global_control')).find((m) => m.type === 'sync-settings'));
  assert.deepEqual(Object.keys(sync.payload), SETTINGS_KEYS.filter((k) => k !== 'rtmpKey'));
});

test('a stored settings file is shown; the stream key never goes to the receivers', async () => {
  const { page, shell } = await openSettings({ stored: FIXTURE });
  assert.equal(await value(page, 'language'), 'ja');
  assert.equal(await value(page, 'rec-path'), '/home/op/Videos/Games');
  assert.equal(await value(page, 'rec-codec'), 'hevc');
  assert.equal(await value(page, 'rec-bitrate'), '25000000');
  assert.equal(await value(page, 'overlay-max'), '30');
  assert.equal(await value(page, 'rtmp-key'), 'abcd-efgh-ijkl');
  assert.equal(await value(page, 'stream-bitrate'), '6000000');
  assert.equal(await value(page, 'cam-device'), '__NDI__');
  assert.equal(await value(page, 'ndi-source'), 'STUDIO (Cam 2)');
  assert.equal(await page.$eval('#ndi-row', (e) => e.hidden), false);
  assert.equal(await value(page, 'audio-device'), 'mic-usb');
  assert.equal(await value(page, 'capture-fps'), '50');
  assert.equal((await shell.calls('save_app_state')).length, 0, 'loading writes nothing');

  await tab(page, 'streaming');
  await page.click('.preset[data-preset="twitch"]');
  await waitFor(async () => (await shell.argsOf('send_to_receiver')).some((a) => a.payload.includes('sync-settings')));
  assert.equal(await page.textContent('#preset-note'), 'Twitch — Get your Stream Key from the Twitch Dashboard.');
  const stored = JSON.parse((await shell.argsOf('save_app_state')).at(-1).data);
  assert.equal(stored.rtmpKey, 'abcd-efgh-ijkl', 'the key stays in the settings');
  assert.equal(stored.rtmpUrl, 'rtmp://live.twitch.tv/app');
  assert.equal(stored.camDeviceId, '__NDI__:STUDIO (Cam 2)');
  assert.equal(stored.camDeviceLabel, 'NDI: STUDIO (Cam 2)');
  for (const call of [...(await shell.argsOf('send_to_receiver')), ...(await shell.argsOf('ws_broadcast'))]) {
    assert.ok(!call.payload.includes('abcd-efgh-ijkl'), `stream key in ${call.payload}`);
  }
  for (const msg of await channelMessages(page, 'zemlox_global_control')) {
    assert.ok(!JSON.stringify(msg).includes('abcd-efgh-ijkl'), `stream key on the shared channel: ${JSON.stringify(msg)}`);
  }
  assert.ok((await channelMessages(page, 'zemlox_output_settings')).some((m) => m.payload?.rtmpKey === 'abcd-efgh-ijkl'));
  const sync = (await shell.argsOf('send_to_receiver')).find((a) => a.payload.includes('sync-settings'));
  assert.equal(sync.channel, 'zemlox_global_control');
  assert.equal(JSON.parse(sync.payload).payload.rtmpUrl, 'rtmp://live.twitch.tv/app');
});

test('start-up makes the receivers transparent and, with one display, moves the receiver to index 0', async () => {
  const { page, shell } = await openSettings({ stored: '{"language":"en-us"}' });
  const bg = await shell.waitForCall('send_to_receiver', (a) => a.payload.includes('set-bg-color'));
  assert.deepEqual(JSON.parse(bg.payload), { type: 'set-bg-color', payload: 'transparent' });
  assert.deepEqual(await shell.argsOf('ws_broadcast'), [{ channel: 'zemlox_global_control', payload: '{"type":"set-bg-color","payload":"transparent"}' }]);
  assert.deepEqual(await shell.argsOf('move_receiver_to_monitor'), [{ monitorIndex: 0 }]);
  // a second display plugged in: the list is read again, nothing is moved
  await shell.setAnswer('get_monitor_list', TWO_DISPLAYS);
  await shell.fire('displays-changed', TWO_DISPLAYS);
  await waitFor(async () => (await page.$$eval('#display-select option', (o) => o.length)) === 3);
  assert.equal(await value(page, 'display-select'), '1');
  assert.equal(await page.evaluate(() => localStorage.getItem('zemlox_saved_display_index')), '1');
  assert.deepEqual(await shell.argsOf('move_receiver_to_monitor'), [{ monitorIndex: 0 }]);
});

test('with an external display the receiver moves there at load; moving by hand needs a choice and no live output', async () => {
  const { page, shell, alerts } = await openSettings({
    stored: '{}',
    displays: TWO_DISPLAYS,
    commands: { is_any_output_active: { $sequence: [true, false] }, move_receiver_to_target: { $sequence: ['live_output', null] } },
  });
  assert.deepEqual(await shell.argsOf('move_receiver_to_monitor'), [{ monitorIndex: 1 }]);
  await tab(page, 'outputs');
  await page.click('button.edit[data-edit="display-panel"]');
  await page.selectOption('#display-select', '');
  await page.click('#btn-move-receiver');
  await page.selectOption('#display-select', '1');
  await page.click('#btn-move-receiver');
  await page.click('#btn-move-receiver');
  await page.click('#btn-move-receiver');
  await waitFor(() => alerts.length === 3);
  const busy = 'Cannot move the Receiver while streaming, recording, or another live output is active.\nPlease stop it first.';
  assert.deepEqual(alerts, ['Please select a display first.', busy, busy]);
  await waitFor(async () => (await shell.argsOf('move_receiver_to_target')).length === 2);
  assert.deepEqual((await shell.argsOf('move_receiver_to_target')).at(-1), { monitorIndex: 1 });
});

test('choosing a camera picks the matching microphone, else the system default', async () => {
  const { page, shell } = await openSettings({ stored: '{}' });
  await tab(page, 'camera');
  assert.deepEqual(await page.$$eval('#cam-device option', (os) => os.map((o) => o.textContent)), [
    '(None)', 'Cam Link 4K (Video)', 'FaceTime HD Camera', 'Camera abcde', '— NDI —',
  ]);
  await page.selectOption('#cam-device', 'cam-linkcap');
  await waitFor(async () => (await value(page, 'audio-device')) === 'mic-link');
  await waitFor(async () => (await page.textContent('#fps-hint')) === 'Detected: 29.970 fps');
  assert.deepEqual(await shell.argsOf('get_camera_fps'), [{ deviceName: 'Cam Link 4K (Video)' }]);
  await page.selectOption('#cam-device', 'cam-facetime');
  await waitFor(async () => (await value(page, 'audio-device')) === 'default');
  const last = JSON.parse((await shell.argsOf('save_app_state')).at(-1).data);
  assert.equal(last.camDeviceLabel, 'FaceTime HD Camera');
  assert.equal(last.audioDeviceId, 'default');
  // an unsupported microphone is disabled with its reason
  assert.deepEqual(await page.$eval('#audio-device option[value="mic-96k"]', (o) => [o.disabled, o.title]), [
    true,
    '"Hi-Res Interface 96k" cannot be used due to its sample rate — please select another device.',
  ]);
});

test('a stored microphone that became unsupported is replaced by the default with one alert', async () => {
  const { page, shell, alerts } = await openSettings({ stored: '{"language":"en-us","audioDeviceId":"mic-96k"}' });
  await waitFor(() => alerts.length === 1);
  assert.equal(alerts[0], '"Hi-Res Interface 96k" cannot be used due to its sample rate — please select another device. Switched to System Default Mic for now.');
  assert.equal(await value(page, 'audio-device'), 'default');
  const saved = await shell.waitForCall('save_app_state');
  assert.equal(JSON.parse(saved.data).audioDeviceId, 'default');
});

test('key colour: the hex text must be "#" and six hex digits', async () => {
  const { page, shell, alerts } = await openSettings({ stored: '{}', clock: true });
  await tab(page, 'outputs');
  const sent = async () => (await shell.argsOf('ws_broadcast')).map((a) => JSON.parse(a.payload).payload);
  for (const bad of ['00b140', '#00b14', '#00g140', 'green']) {
    await page.fill('#bg-hex', bad);
    await page.click('#btn-bg-apply');
  }
  await waitFor(() => alerts.length === 4);
  assert.ok(alerts.every((a) => a === 'Invalid HEX color code.'));
  assert.deepEqual(await sent(), ['transparent']);
  await page.fill('#bg-hex', '#0047bb');
  assert.deepEqual(await Promise.all(['bg-r', 'bg-g', 'bg-b', 'bg-h', 'bg-s', 'bg-v'].map((id) => value(page, id))), ['0', '71', '187', '217', '100', '73']);
  await page.click('#btn-bg-apply');
  await waitFor(async () => (await sent()).length === 2);
  assert.deepEqual(await sent(), ['transparent', '#0047BB']);
  assert.equal(await page.textContent('#btn-bg-apply'), 'Applied!');
  await page.clock.runFor(1001);
  assert.equal(await page.textContent('#btn-bg-apply'), 'Apply');
  // RGB fields are clamped and written back in upper-case hex
  await page.fill('#bg-r', '300');
  await page.dispatchEvent('#bg-r', 'change');
  assert.equal(await value(page, 'bg-r'), '255');
  assert.equal(await value(page, 'bg-hex'), '#FF47BB');
  await page.click('.bg-preset[data-colour="#00b140"]');
  await waitFor(async () => (await sent()).length === 3);
  assert.equal((await channelMessages(page, 'zemlox_global_control')).filter((m) => m.type === 'set-bg-color').at(-1).payload, '#00b140');
});

test('streaming and recording lock their controls', async () => {
  const { page } = await openSettings({ stored: '{}', commands: { get_recording_active: true } });
  const disabled = (ids) => Promise.all(ids.map((id) => page.$eval(`#${id}`, (e) => e.disabled)));
  assert.deepEqual(await disabled(['rec-path', 'btn-rec-path', 'rec-codec', 'rec-bitrate', 'cam-device', 'audio-device', 'capture-fps', 'btn-refresh-devices']), Array(8).fill(true));
  assert.deepEqual(await disabled(['rtmp-url', 'rtmp-key', 'stream-bitrate', 'btn-test-rtmp']), Array(4).fill(false));
  await postOnChannel(page, 'zemlox_global_control', { type: 'recording-state', active: false });
  await postOnChannel(page, 'zemlox_global_control', { type: 'streaming-state', active: true });
  await waitFor(async () => (await disabled(['rtmp-url']))[0] === true);
  assert.deepEqual(await disabled(['rec-codec', 'cam-device', 'rtmp-key', 'btn-test-rtmp']), [false, true, true, true]);
  assert.equal(await page.$eval('#stream-lock-note', (e) => e.hidden), false);
  assert.equal(await page.textContent('#stream-lock-note'), 'Cannot change settings while streaming');
  assert.ok(await page.$eval('.preset', (e) => e.disabled && getComputedStyle(e).opacity === '0.4'));
});

test('test connection reports the result; the language change is broadcast before the save', async () => {
  const { page, shell } = await openSettings({ stored: '{}', commands: { test_rtmp_connection: { $sequence: [42, { $error: 'Connection refused' }] } } });
  await tab(page, 'streaming');
  await page.click('#btn-test-rtmp');
  assert.equal(await page.textContent('#rtmp-test-result'), 'Enter a Stream URL first.');
  await page.fill('#rtmp-url', '  rtmp://127.0.0.1/live  ');
  await page.click('#btn-test-rtmp');
  assert.equal(await page.textContent('#rtmp-test-result'), 'Enter a Stream Key first.');
  await page.fill('#rtmp-key', 'k');
  await page.click('#btn-test-rtmp');
  await waitFor(async () => (await page.textContent('#rtmp-test-result')).startsWith('TCP OK'));
  assert.equal(await page.textContent('#rtmp-test-result'), 'TCP OK — connected in 42ms. Port is reachable.');
  assert.deepEqual((await shell.argsOf('test_rtmp_connection'))[0], { rtmpUrl: 'rtmp://127.0.0.1/live' });
  await page.click('#btn-test-rtmp');
  await waitFor(async () => (await page.textContent('#rtmp-test-result')) === 'TCP FAILED: Connection refused');

  await tab(page, 'general');
  await page.selectOption('#language', 'es');
  await waitFor(async () => (await shell.argsOf('save_app_state')).some((a) => JSON.parse(a.data).language === 'es'));
  const msgs = (await channelMessages(page, 'zemlox_global_control')).map((m) => m.type);
  assert.ok(msgs.indexOf('language-change') < msgs.lastIndexOf('sync-settings'));
  assert.deepEqual((await channelMessages(page, 'zemlox_global_control')).find((m) => m.type === 'language-change'), { type: 'language-change', lang: 'es' });
});

test('SDI fill and key: devices, permission, start and stop on the selected device', async () => {
  const { page, shell, alerts } = await openSettings({
    stored: '{}',
    commands: {
      list_decklink_display_modes: [{ code: 1, label: '1080i50' }, { code: 7, label: '1080p59.94' }],
      list_decklink_devices: [{ name: 'DeckLink 8K Pro', supportsExternalKeying: true }, { name: 'DeckLink 8K Pro', supportsExternalKeying: true }],
      screen_capture_permission: { $sequence: [false, true] },
      start_fill_key_output: { $sequence: [null, { $error: 'device busy' }] },
      fill_key_output_status: { $sequence: [{ outputs: [] }, { outputs: [] }, { outputs: [] }, { outputs: [{ deviceIndex: 0, deviceName: 'DeckLink 8K Pro', formatLabel: '1080p59.94', output: 2 }] }] },
    },
    dialogs: undefined,
  });
  await shell.setDialog('ask', false);
  await tab(page, 'outputs');
  await page.click('button.edit[data-edit="fk-panel"]');
  await waitFor(async () => (await page.$$eval('#fk-device option', (o) => o.map((x) => x.textContent))).length === 2);
  assert.deepEqual(await page.$$eval('#fk-device option', (o) => o.map((x) => x.textContent)), ['DeckLink 8K Pro (1)', 'DeckLink 8K Pro (2)']);
  assert.equal(await value(page, 'fk-format'), '7');
  await page.selectOption('#fk-source', '2');
  assert.equal(await page.evaluate(() => localStorage.getItem('zemlox_fillkey_output')), '2');
  await page.click('#btn-fk-toggle');
  await waitFor(async () => (await shell.dialogs('ask')).length === 1);
  const ask = (await shell.dialogs('ask'))[0];
  assert.equal(ask.options.title, 'Screen Recording permission required');
  assert.ok(ask.message.startsWith('ZEMLOX-QTV needs Screen Recording permission to output SDI Fill/Key.\n\nTurn on "Zemlox-QTV" in System Settings'));
  assert.equal((await shell.calls('start_fill_key_output')).length, 0);
  await page.click('#btn-fk-toggle');
  const started = await shell.waitForCall('start_fill_key_output');
  assert.deepEqual(started, { deviceIndex: 0, displayMode: 7, output: 2 });
  await waitFor(async () => (await page.textContent('#btn-fk-toggle')) === '■ STOP OUTPUT');
  assert.equal(await page.textContent('#fk-status'), 'DeckLink 8K Pro — 1080p59.94 · Output 2');
  assert.equal(await page.$eval('#fk-format', (e) => e.disabled), true);
  // the second device is free to start
  await page.selectOption('#fk-device', '1');
  assert.equal(await page.textContent('#btn-fk-toggle'), '● START OUTPUT');
  await page.click('#btn-fk-toggle');
  await waitFor(() => alerts.length === 1);
  assert.equal(alerts[0], 'Failed to start SDI Fill/Key output:\ndevice busy');
});

test('SDI fill and key without DeckLink support: the panel says why and offers no start', async () => {
  const notInstalled = 'DeckLink support is not installed: the DeckLink library libzemlox_decklink_shim.so was not found.';
  const { page, shell } = await openSettings({
    stored: '{}',
    commands: {
      list_decklink_display_modes: [{ code: 7, label: '1080p59.94' }],
      list_decklink_devices: { $error: notInstalled },
      fill_key_output_status: { outputs: [] },
    },
    dialogs: undefined,
  });
  await tab(page, 'outputs');
  await page.click('button.edit[data-edit="fk-panel"]');
  await waitFor(async () => (await page.$$eval('#fk-device option', (o) => o.map((x) => x.textContent))).includes(notInstalled));
  assert.equal(await page.$eval('#btn-fk-toggle', (e) => e.disabled), true);
  assert.equal((await shell.calls('start_fill_key_output')).length, 0);
});
