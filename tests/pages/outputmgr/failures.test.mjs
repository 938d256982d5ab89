// Failures the operator meets: back ends missing from this build, a denied
// screen-recording permission before each kind of start, the overlay
// recorder's status events, and the network-link Copy button.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { outputRig, openOutputPage, waitUntil } from './harness.mjs';

const rig = outputRig();

// Every command of the output manager whose back end is not in this build
// answers as the real command table does.
const notBuilt = (names) =>
  Object.fromEntries(names.map((n) => [n, { error: `${n}: not available in this build` }]));
const MISSING = notBuilt([
  'start_master_preview', 'stop_master_preview', 'camera_list', 'camera_start', 'camera_stop',
  'start_overlay_recording', 'stop_overlay_recording', 'capture_overlay_png_snapshot',
  'ndi_start_send', 'ndi_stop_send', 'ndi_start_receive', 'ndi_stop_receive',
]);

test('a back end missing from this build: its error is shown like any failure and the control returns to idle', async () => {
  const rows = [
    {
      button: 'btn-overlay-rec', settings: { recPath: '/r' },
      alert: 'Failed to start overlay recording:\nstart_overlay_recording: not available in this build',
      idle: '● OVERLAY REC',
    },
    {
      button: 'btn-overlay-png', settings: { recPath: '/r' },
      alert: 'Failed to save PNG:\ncapture_overlay_png_snapshot: not available in this build',
      idle: '📷 Save PNG',
    },
    {
      button: 'btn-ndi-toggle', settings: {},
      alert: 'NDI start failed: ndi_start_send: not available in this build',
      idle: 'OFF',
    },
    {
      button: 'btn-cam', settings: { camDeviceId: '__NDI__:STUDIO', camDeviceLabel: 'NDI: STUDIO' },
      alert: 'NDI Camera Error: ndi_start_receive: not available in this build',
      idle: 'Start Camera',
    },
    {
      button: 'btn-cam', settings: { camDeviceLabel: 'Cam' },
      alert: 'Camera Error: camera_start: not available in this build',
      idle: 'Start Camera',
    },
  ];
  for (const row of rows) {
    const h = await openOutputPage(rig, { settings: row.settings, answers: MISSING });
    const what = `${row.button} ${JSON.stringify(row.settings)}`;
    try {
      // Nothing is alerted at load for the missing preview back end.
      assert.deepEqual(await h.alerts(), [], what);
      await h.click(row.button);
      assert.deepEqual(await h.waitAlerts(), [row.alert], what);
      await h.waitText(row.button, row.idle);
      assert.equal(await h.page.evaluate((id) => document.getElementById(id).disabled, row.button), false, what);
      // Nothing is announced to the receivers or the other pages.
      assert.deepEqual(await h.calls('send_to_receiver'), [], what);
      assert.deepEqual(await h.posted('zemlox_global_control'), [], what);
      assert.equal((await h.emitted('audio_mix_active')).at(-1)?.active, false, what);
    } finally {
      await h.close();
    }
  }
});

test('a denied screen-recording permission abandons each kind of start', async () => {
  const rows = [
    ['btn-rec', 'start_pipeline_recording', '● REC START'],
    ['btn-overlay-rec', 'start_overlay_recording', '● OVERLAY REC'],
    ['btn-overlay-png', 'capture_overlay_png_snapshot', '📷 Save PNG'],
    ['btn-stream', 'start_ffmpeg_streaming', 'Start Stream'],
    ['btn-ndi-toggle', 'ndi_start_send', 'OFF'],
  ];
  const h = await openOutputPage(rig, {
    askAnswer: false,
    settings: { recPath: '/r', rtmpUrl: 'rtmp://127.0.0.1/live', rtmpKey: 'k' },
    answers: {
      screen_capture_permission: { result: false },
      check_disk_space: { result: 1e12 },
    },
  });
  try {
    await h.page.waitForSelector('#screen-capture-notice');
    for (const [button, command, idle] of rows) {
      // The notice is made just before the start is abandoned: once it is
      // back, the press has been handled.
      await h.page.evaluate(() => document.getElementById('screen-capture-notice').remove());
      await h.click(button);
      await h.page.waitForSelector('#screen-capture-notice');
      assert.deepEqual(await h.calls(command), [], command);
      assert.equal(await h.text(button), idle, button);
    }
    assert.equal((await h.calls('screen_capture_permission')).length, 1 + rows.length);

    // Granted (or unknown: an error counts as granted), the same press starts.
    await h.answer('screen_capture_permission', { error: 'not supported here' });
    await h.click('btn-ndi-toggle');
    await h.waitCalls('ndi_start_send');
    await h.waitText('btn-ndi-toggle', 'ON');
  } finally {
    await h.close();
  }
});

test('permission notice and dialog: their buttons and the failures they alert', async () => {
  const h = await openOutputPage(rig, {
    askAnswer: true,
    answers: {
      screen_capture_permission: { result: false },
      open_screen_capture_settings: { error: 'settings pane refused' },
      restart_app: { error: 'restart refused' },
    },
  });
  try {
    // The dialog's "Open Settings" (accepted here) opens the settings; its failure is only logged.
    await h.waitCalls('open_screen_capture_settings');
    assert.deepEqual(await h.alerts(), []);
    assert.equal(
      await h.page.locator('#screen-capture-notice .notice-title').textContent(),
      '⚠ Screen Recording permission is required'
    );
    const rows = [
      ['Open Settings', 'Could not open System Settings:\nsettings pane refused'],
      ['Restart App', 'Could not restart:\nrestart refused'],
    ];
    for (const [i, [label, alert]] of rows.entries()) {
      await h.page.click(`#screen-capture-notice button:text-is("${label}")`);
      assert.equal((await h.waitAlerts(i + 1))[i], alert, label);
    }
  } finally {
    await h.close();
  }
});

test('overlay recorder status events: which end the recording, and what is alerted', async () => {
  const rows = [
    [{ state: 'stopped' }, null, true],
    [{ state: 'error', message: 'Encoder died' }, '⚠ Overlay recording error:\nEncoder died', true],
    [JSON.stringify({ state: 'error', message: '' }), '⚠ Overlay recording error:\nUnknown error', true],
    [{ state: 'max_duration_reached' }, 'Overlay recording reached the configured max duration and stopped automatically.', true],
    [{ state: 'recording' }, null, false],
  ];
  const h = await openOutputPage(rig, {
    settings: { recPath: '/r', overlayRecMaxSecs: '15' },
    answers: { start_overlay_recording: { result: null } },
  });
  try {
    let alerts = 0;
    for (const [i, [payload, alert, ends]] of rows.entries()) {
      const what = JSON.stringify(payload);
      await h.click('btn-overlay-rec');
      await h.waitCalls('start_overlay_recording', i + 1);
      await h.waitText('btn-overlay-rec', '■ STOP REC');
      await h.fire('overlay-recording-status', payload);
      if (alert) {
        alerts += 1;
        assert.equal((await h.waitAlerts(alerts)).at(-1), alert, what);
      }
      if (ends) {
        await h.waitText('btn-overlay-rec', '● OVERLAY REC');
        assert.equal(await h.text('overlay-rec-time'), '00:00 / 00:15', what);
      } else {
        assert.equal(await h.text('btn-overlay-rec'), '■ STOP REC', what);
      }
      assert.equal((await h.alerts()).length, alerts, what);
    }
  } finally {
    await h.close();
  }
});

// Clipboard stand-ins, installed before the page's scripts.
function clipboardWorks() {
  window.__copied = [];
  Object.defineProperty(navigator, 'clipboard', {
    configurable: true,
    value: { writeText: (t) => (window.__copied.push({ via: 'clipboard', text: t }), Promise.resolve()) },
  });
}
function clipboardRefuses() {
  window.__copied = [];
  Object.defineProperty(navigator, 'clipboard', {
    configurable: true,
    value: { writeText: () => Promise.reject(new DOMException('denied', 'NotAllowedError')) },
  });
  document.execCommand = (cmd) => {
    const f = document.getElementById('obs-url');
    window.__copied.push({ via: cmd, text: f.value.slice(f.selectionStart, f.selectionEnd) });
    return true;
  };
}

test('network link Copy: the address to the clipboard, or the selected field when the clipboard refuses', async () => {
  const url = 'http://10.1.2.3:8080/baseball/receiver.html';
  for (const [init, via] of [[clipboardWorks, 'clipboard'], [clipboardRefuses, 'copy']]) {
    const h = await openOutputPage(rig, {
      time: new Date('2026-03-04T10:00:00Z'),
      init: [init],
      answers: { get_all_local_ips: { result: [{ name: 'eth0', ip: '10.1.2.3' }] } },
    });
    try {
      await waitUntil(async () => (await h.page.inputValue('#obs-url')) === url, { message: 'the address' });
      await h.click('btn-obs-copy');
      await h.waitText('btn-obs-copy', 'Copied!');
      assert.deepEqual(await h.page.evaluate(() => window.__copied), [{ via, text: url }], via);
      const bg = () => h.page.evaluate(() => document.getElementById('btn-obs-copy').style.background);
      assert.equal(await bg(), 'rgb(13, 106, 45)');
      await h.page.clock.runFor(1_400);
      assert.equal(await h.text('btn-obs-copy'), 'Copied!');
      await h.page.clock.runFor(200);
      assert.equal(await h.text('btn-obs-copy'), 'Copy');
      assert.equal(await bg(), '');
    } finally {
      await h.close();
    }
  }
});

test('the DeckLink badge is asked again when the window gains focus', async () => {
  const h = await openOutputPage(rig, {
    answers: { fill_key_output_status: { result: { active: false, deviceName: null, formatLabel: null, outputs: [] } } },
  });
  try {
    await h.waitCalls('fill_key_output_status');
    assert.equal(await h.text('decklink-status-text'), 'Off');
    await h.answer('fill_key_output_status', {
      result: {
        active: true, deviceName: 'Card A', formatLabel: '1080p50',
        outputs: [
          { deviceIndex: 0, deviceName: 'Card A', formatLabel: '1080p50', output: 1 },
          { deviceIndex: 1, deviceName: 'Card B', formatLabel: '1080p50', output: 2 },
        ],
      },
    });
    await h.page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await h.waitText('decklink-status-text', 'Card A — 1080p50 · Out 1 / Card B — 1080p50 · Out 2');
    assert.equal(
      await h.page.evaluate(() => document.getElementById('decklink-status-light').classList.contains('on')),
      true
    );
  } finally {
    await h.close();
  }
});

test('a pipeline error while its start runs belongs to that start: one alert, the true end state', async () => {
  const REFUSED = 'Encoder initialization failed: avio_open2 failed: code=-111 (Connection refused)';
  const rows = [
    {
      button: 'btn-stream', start: 'start_ffmpeg_streaming', stop: 'stop_ffmpeg_streaming', kind: 'rtmp',
      answer: { error: REFUSED },
      alert: 'Streaming failed to start: ' + REFUSED +
        '\n\nCould not reach the server. Check the Stream URL, Stream Key and network connection.',
      idle: 'Start Stream', stops: 0, posted: [],
    },
    {
      button: 'btn-stream', start: 'start_ffmpeg_streaming', stop: 'stop_ffmpeg_streaming', kind: 'rtmp',
      answer: { result: null },
      alert: '⚠ Streaming stopped unexpectedly:\nboom\n\nPlease check your network connection and try again.',
      idle: 'Start Stream', stops: 1,
      posted: [{ type: 'streaming-state', active: true }, { type: 'streaming-state', active: false }],
    },
    {
      button: 'btn-rec', start: 'start_pipeline_recording', stop: 'stop_pipeline_recording', kind: 'rec',
      answer: { error: 'Encoder initialization failed: bad codec' },
      alert: 'Recording failed to start:\nEncoder initialization failed: bad codec',
      idle: '● REC START', stops: 0, posted: [],
    },
    {
      button: 'btn-rec', start: 'start_pipeline_recording', stop: 'stop_pipeline_recording', kind: 'rec',
      answer: { result: null },
      alert: '⚠ Recording stopped unexpectedly:\nboom\n\nThis is often caused by insufficient disk space. Please check available storage before starting again.',
      idle: '● REC START', stops: 1,
      posted: [{ type: 'recording-state', active: true }, { type: 'recording-state', active: false }],
    },
  ];
  for (const row of rows) {
    const what = `${row.kind} ${JSON.stringify(row.answer)}`;
    const h = await openOutputPage(rig, {
      settings: { recPath: '/r', rtmpUrl: 'rtmp://127.0.0.1:1/live', rtmpKey: 'k' },
      answers: { check_disk_space: { result: 1e12 }, [row.start]: { pending: true }, [row.stop]: { result: null } },
    });
    try {
      await h.click(row.button);
      await h.waitCalls(row.start);
      await h.fire('pipeline_error', { kind: row.kind, message: 'boom' });
      await h.settle(row.start, row.answer);
      assert.deepEqual(await h.waitAlerts(), [row.alert], what);
      await h.waitText(row.button, row.idle);
      if (row.stops) await h.waitCalls(row.stop, row.stops);
      assert.equal((await h.calls(row.stop)).length, row.stops, what);
      assert.deepEqual(await h.posted('zemlox_global_control'), row.posted, what);
      assert.deepEqual(await h.alerts(), [row.alert], what);
    } finally {
      await h.close();
    }
  }
});
