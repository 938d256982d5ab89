// The output manager in headless Chromium with the fake page interface:
// recording, overlay recording, snapshots.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { outputRig, openOutputPage } from './harness.mjs';

const rig = outputRig();

// 2026-03-04 23:05:06 in Tokyo (the browser's zone) is 14:05:06 UTC.
const CLICK = new Date('2026-03-04T14:05:06Z');

test('recording start: file name from the clock, exact arguments, running display', async () => {
  const h = await openOutputPage(rig, {
    time: CLICK,
    settings: { recPath: '/media/rec/', recBitrate: 'abc', recCodec: 'hevc', audioDeviceLabel: 'Default - USB Mic' },
    answers: {
      check_disk_space: { result: 5_368_709_120 },
      start_pipeline_recording: { result: null },
      stop_pipeline_recording: { result: null },
    },
  });
  try {
    await h.waitText('rec-path-disp', '/media/rec/');
    await h.click('btn-rec');
    const [args] = await h.waitCalls('start_pipeline_recording');
    assert.deepEqual(await h.calls('check_disk_space'), [{ path: '/media/rec/' }]);
    assert.deepEqual(args, {
      outputPath: '/media/rec/zemlox_20260304_230506.mp4',
      width: 1920,
      height: 1080,
      fps: 30,
      videoBitrate: 10_000_000,
      audioBitrate: 192000,
      audioDevice: null, // the camera is off
      windowTitle: 'receiver',
      codec: 'hevc',
    });
    await h.waitText('btn-rec', '■ STOP RECORDING');
    assert.deepEqual(await h.posted('zemlox_global_control'), [{ type: 'recording-state', active: true }]);
    assert.deepEqual((await h.emitted('audio_mix_active')).at(-1), { active: true });

    await h.page.clock.runFor(3_000);
    assert.equal(await h.text('rec-time'), '00:00:03');

    await h.click('btn-rec');
    await h.waitText('btn-rec', '● REC START');
    assert.deepEqual(await h.alerts(), ['Recording saved successfully.']);
    assert.deepEqual((await h.posted('zemlox_global_control')).at(-1), { type: 'recording-state', active: false });
    assert.deepEqual((await h.emitted('audio_mix_active')).at(-1), { active: false });
  } finally {
    await h.close();
  }
});

test('free space: one byte under 5 GiB refuses to record', async () => {
  const h = await openOutputPage(rig, {
    settings: { recPath: '/media/rec' },
    answers: { check_disk_space: { result: 5_368_709_119 }, start_pipeline_recording: { result: null } },
  });
  try {
    await h.click('btn-rec');
    const alerts = await h.waitAlerts();
    assert.deepEqual(alerts, [
      'Warning: Less than 5GB of free space at the recording destination.\nRecording may stop unexpectedly due to insufficient storage.',
    ]);
    assert.deepEqual(await h.calls('start_pipeline_recording'), []);
    assert.equal(await h.text('btn-rec'), '● REC START');
  } finally {
    await h.close();
  }
});

test('recording falls back to the video folder; a failed disk check is skipped; start errors', async () => {
  const h = await openOutputPage(rig, {
    videoDir: '/home/op/Movies',
    answers: {
      check_disk_space: { error: 'Cannot determine disk for save path: /home/op/Movies' },
      start_pipeline_recording: { error: 'Recording directory does not exist: /home/op/Movies' },
    },
  });
  try {
    await h.waitText('rec-path-disp', '/home/op/Movies');
    await h.click('btn-rec');
    const [args] = await h.waitCalls('start_pipeline_recording');
    assert.match(args.outputPath, /^\/home\/op\/Movies\/zemlox_\d{8}_\d{6}\.mp4$/);
    assert.deepEqual(await h.waitAlerts(), [
      'Recording folder not found:\n/home/op/Movies\n\nPlease verify the folder exists in Preferences → Recording Settings.',
    ]);
    assert.equal(await h.text('btn-rec'), '● REC START');

    // In this build the back end may not be there: its error is shown like any other.
    await h.answer('start_pipeline_recording', { error: 'start_pipeline_recording: not available in this build' });
    await h.click('btn-rec');
    await h.waitAlerts(2);
    assert.equal((await h.alerts())[1], 'Recording failed to start:\nstart_pipeline_recording: not available in this build');
    assert.deepEqual(await h.posted('zemlox_global_control'), []);
  } finally {
    await h.close();
  }
});

test('a second press while the start runs is ignored; a failed stop is shown', async () => {
  const h = await openOutputPage(rig, {
    settings: { recPath: '/r' },
    answers: {
      check_disk_space: { result: 1e12 },
      start_pipeline_recording: { pending: true },
      stop_pipeline_recording: { error: 'Timed out finishing the file' },
    },
  });
  try {
    await h.click('btn-rec');
    await h.waitCalls('start_pipeline_recording');
    assert.equal(await h.page.evaluate(() => document.getElementById('btn-rec').disabled), true);
    await h.page.evaluate(() => document.getElementById('btn-rec').dispatchEvent(new MouseEvent('click')));
    await h.page.keyboard.press('Shift+F10'); // rec_toggle shortcut
    await h.settle('start_pipeline_recording', { result: null });
    await h.waitText('btn-rec', '■ STOP RECORDING');
    assert.equal((await h.calls('start_pipeline_recording')).length, 1);

    await h.click('btn-rec');
    assert.deepEqual(await h.waitAlerts(), ['Recording Error: Timed out finishing the file']);
    await h.waitText('btn-rec', '● REC START');
  } finally {
    await h.close();
  }
});

test('pipeline_error: ignored while idle; while recording it stops the controls and releases the pipeline', async () => {
  const h = await openOutputPage(rig, {
    settings: { recPath: '/r' },
    answers: {
      check_disk_space: { result: 1e12 },
      start_pipeline_recording: { result: null },
      stop_pipeline_recording: { result: null },
    },
  });
  try {
    await h.fire('pipeline_error', { kind: 'rec', message: 'x' });
    assert.deepEqual(await h.alerts(), []);
    assert.deepEqual(await h.calls('stop_pipeline_recording'), []);

    await h.click('btn-rec');
    await h.waitText('btn-rec', '■ STOP RECORDING');
    await h.fire('pipeline_error', { kind: 'rtmp', message: 'not ours' });
    await h.fire('pipeline_error', { kind: 'rec', message: 'Recording stopped unexpectedly: disk full' });
    assert.deepEqual(await h.waitAlerts(), [
      // The pipeline's own opening words are not said twice.
      '⚠ Recording stopped unexpectedly:\ndisk full\n\nThis is often caused by insufficient disk space. Please check available storage before starting again.',
    ]);
    await h.waitText('btn-rec', '● REC START');
    await h.waitCalls('stop_pipeline_recording');
    assert.deepEqual((await h.posted('zemlox_global_control')).at(-1), { type: 'recording-state', active: false });
  } finally {
    await h.close();
  }
});

test('recovery at load: a running recording counts from the load', async () => {
  const h = await openOutputPage(rig, {
    time: CLICK,
    answers: { get_recording_active: { result: true } },
  });
  try {
    await h.waitText('btn-rec', '■ STOP RECORDING');
    await h.page.clock.runFor(61_000);
    assert.equal(await h.text('rec-time'), '00:01:01');
  } finally {
    await h.close();
  }
});

test('overlay recording: time display over the maximum, and the maximum-duration event', async () => {
  const h = await openOutputPage(rig, {
    time: CLICK,
    settings: { recPath: '/r', overlayRecMaxSecs: '30' },
    answers: { start_overlay_recording: { result: null }, stop_overlay_recording: { result: null } },
  });
  try {
    await h.waitText('overlay-rec-time', '00:00 / 00:30');
    await h.click('btn-overlay-rec');
    const [args] = await h.waitCalls('start_overlay_recording');
    assert.deepEqual(args, { outputPath: '/r/zemlox_overlay_20260304_230506.mov', maxDurationSecs: 30 });
    await h.waitText('btn-overlay-rec', '■ STOP REC');
    await h.page.clock.runFor(12_000);
    assert.equal(await h.text('overlay-rec-time'), '00:12 / 00:30');
    await h.page.clock.runFor(40_000);
    assert.equal(await h.text('overlay-rec-time'), '00:30 / 00:30', 'elapsed is capped at the maximum');

    await h.fire('overlay-recording-status', { state: 'max_duration_reached' });
    assert.deepEqual(await h.waitAlerts(), [
      'Overlay recording reached the configured max duration and stopped automatically.',
    ]);
    assert.equal(await h.text('btn-overlay-rec'), '● OVERLAY REC');
    assert.equal(await h.text('overlay-rec-time'), '00:00 / 00:30');

    await h.click('btn-overlay-rec');
    await h.waitCalls('start_overlay_recording', 2);
    await h.waitText('btn-overlay-rec', '■ STOP REC');
    await h.fire('overlay-recording-status', JSON.stringify({ state: 'error' }));
    assert.equal((await h.waitAlerts(2))[1], '⚠ Overlay recording error:\nUnknown error');
    assert.equal(await h.text('btn-overlay-rec'), '● OVERLAY REC');
  } finally {
    await h.close();
  }
});

test('overlay maximum that does not parse gives 120 s; a failed stop keeps the recording shown', async () => {
  const h = await openOutputPage(rig, {
    settings: { recPath: '/r', overlayRecMaxSecs: 'x' },
    answers: {
      start_overlay_recording: { result: null },
      stop_overlay_recording: { error: 'stop_overlay_recording: not available in this build' },
    },
  });
  try {
    await h.waitText('overlay-rec-time', '00:00 / 02:00');
    await h.click('btn-overlay-rec');
    assert.equal((await h.waitCalls('start_overlay_recording'))[0].maxDurationSecs, 120);
    await h.waitText('btn-overlay-rec', '■ STOP REC');
    await h.click('btn-overlay-rec');
    assert.deepEqual(await h.waitAlerts(), [
      'Failed to stop overlay recording:\nstop_overlay_recording: not available in this build',
    ]);
    assert.equal(await h.text('btn-overlay-rec'), '■ STOP REC');
  } finally {
    await h.close();
  }
});

test('snapshot: saved path or the error', async () => {
  const h = await openOutputPage(rig, {
    time: CLICK,
    settings: { recPath: '/r\\' },
    answers: { capture_overlay_png_snapshot: { result: null } },
  });
  try {
    await h.click('btn-overlay-png');
    assert.deepEqual(await h.waitAlerts(), ['PNG saved:\n/r/zemlox_overlay_20260304_230506.png']);
    await h.answer('capture_overlay_png_snapshot', { error: 'No frame captured yet' });
    await h.click('btn-overlay-png');
    assert.equal((await h.waitAlerts(2))[1], 'Failed to save PNG:\nNo frame captured yet');
  } finally {
    await h.close();
  }
});

test('a denied screen-recording permission abandons the start and shows the notice and dialog once', async () => {
  const h = await openOutputPage(rig, {
    askAnswer: false,
    settings: { recPath: '/r' },
    answers: {
      screen_capture_permission: { result: false },
      request_screen_capture_permission: { result: null },
      start_pipeline_recording: { result: null },
    },
  });
  try {
    await h.waitCalls('request_screen_capture_permission');
    await h.page.waitForSelector('#screen-capture-notice');
    await h.click('btn-rec');
    await h.waitCalls('screen_capture_permission', 2);
    const asks = await h.asks();
    assert.ok(asks.length >= 1);
    assert.equal(asks[0].title, 'Screen Recording permission required');
    assert.equal(asks[0].okLabel, 'Open Settings');
    assert.equal(asks[0].cancelLabel, 'Later');
    assert.equal(
      asks[0].message,
      'ZEMLOX-QTV needs Screen Recording permission to show the preview, record, and stream.\n\nTurn on "Zemlox-QTV" in System Settings → Privacy & Security → Screen & System Audio Recording, then restart the app.'
    );
    assert.equal(await h.page.locator('#screen-capture-notice').count(), 1);
    assert.deepEqual(await h.calls('start_pipeline_recording'), []);
  } finally {
    await h.close();
  }
});

test('a stop whose file is still finishing says so, and the file\'s end is told when it comes', async () => {
  const STILL = 'Recording is still finishing: the file is being completed in the background, and you will be told when it is saved.';
  const h = await openOutputPage(rig, {
    settings: { recPath: '/r' },
    answers: {
      check_disk_space: { result: 1e12 },
      start_pipeline_recording: { result: null },
      stop_pipeline_recording: { error: STILL },
    },
  });
  try {
    await h.click('btn-rec');
    await h.waitText('btn-rec', '■ STOP RECORDING');
    await h.click('btn-rec');
    assert.deepEqual(await h.waitAlerts(), [STILL]);
    await h.waitText('btn-rec', '● REC START');
    await h.fire('recording-finished', { kind: 'rec', path: '/r/zemlox_1.mp4' });
    assert.deepEqual((await h.waitAlerts(2))[1], 'Recording saved successfully.');

    // The next one's file cannot be finished, and is told so while another
    // recording runs: that one goes on.
    await h.click('btn-rec');
    await h.waitText('btn-rec', '■ STOP RECORDING');
    await h.click('btn-rec');
    await h.waitAlerts(3);
    await h.waitText('btn-rec', '● REC START');
    await h.answer('stop_pipeline_recording', { result: null });
    await h.click('btn-rec');
    await h.waitText('btn-rec', '■ STOP RECORDING');
    const stops = (await h.calls('stop_pipeline_recording')).length;
    await h.fire('pipeline_error', { kind: 'rec', message: 'Recording could not be finished: the disk is full' });
    assert.equal((await h.waitAlerts(4))[3], 'Recording Error: Recording could not be finished: the disk is full');
    assert.equal(await h.text('btn-rec'), '■ STOP RECORDING');
    assert.equal((await h.calls('stop_pipeline_recording')).length, stops);
  } finally {
    await h.close();
  }
});

test('overlay stop answers once the movie is finished: a failure is told once, a movie still finishing holds the button', async () => {
  const STILL =
    'Overlay recording is still finishing: the movie is being completed in the background, and you will be told when it is saved.';
  const h = await openOutputPage(rig, {
    settings: { recPath: '/r' },
    answers: {
      start_overlay_recording: { result: null },
      stop_overlay_recording: { error: 'Overlay recording failed: write_trailer failed: No space left on device' },
    },
  });
  try {
    // The failure comes with the stop's answer, then again as the status event.
    await h.click('btn-overlay-rec');
    await h.waitText('btn-overlay-rec', '■ STOP REC');
    await h.click('btn-overlay-rec');
    assert.deepEqual(await h.waitAlerts(), ['⚠ Overlay recording error:\nwrite_trailer failed: No space left on device']);
    await h.waitText('btn-overlay-rec', '● OVERLAY REC');
    await h.fire('overlay-recording-status', { state: 'error', message: 'write_trailer failed: No space left on device' });
    // ... or the event first, then the answer.
    await h.answer('stop_overlay_recording', { pending: true });
    await h.click('btn-overlay-rec');
    await h.waitText('btn-overlay-rec', '■ STOP REC');
    await h.click('btn-overlay-rec');
    await h.waitCalls('stop_overlay_recording', 2);
    await h.fire('overlay-recording-status', { state: 'error', message: 'encoder panicked' });
    await h.settle('stop_overlay_recording', { error: 'Overlay recording failed: encoder panicked' });
    assert.deepEqual((await h.waitAlerts(2))[1], '⚠ Overlay recording error:\nencoder panicked');
    await h.waitText('btn-overlay-rec', '● OVERLAY REC');

    // Still finishing: the button waits for the movie's status.
    await h.answer('stop_overlay_recording', { error: STILL });
    await h.click('btn-overlay-rec');
    await h.waitText('btn-overlay-rec', '■ STOP REC');
    await h.click('btn-overlay-rec');
    assert.equal((await h.waitAlerts(3))[2], STILL);
    await h.waitText('btn-overlay-rec', '… FINISHING');
    assert.equal(await h.page.evaluate(() => document.getElementById('btn-overlay-rec').disabled), true);
    await h.fire('overlay-recording-status', { state: 'stopped' });
    assert.equal((await h.waitAlerts(4))[3], 'Overlay recording saved.');
    await h.waitText('btn-overlay-rec', '● OVERLAY REC');
    assert.equal(await h.page.evaluate(() => document.getElementById('btn-overlay-rec').disabled), false);
    assert.equal((await h.alerts()).length, 4);
  } finally {
    await h.close();
  }
});
