// Streaming, the bit-rate display, NDI output, DeckLink badge and status events.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { outputRig, openOutputPage, waitUntil } from './harness.mjs';

const rig = outputRig();

const KEY = { rtmpKey: 'abcd-efgh' };

test('stream start refusals: URL scheme first, then the key', async () => {
  const cases = [
    [{ rtmpUrl: 'srt://ingest/live', rtmpKey: '' }, 'Invalid RTMP URL. The URL must start with rtmp:// or rtmps://'],
    [{ rtmpUrl: 'RTMP://ingest/live', ...KEY }, 'Invalid RTMP URL. The URL must start with rtmp:// or rtmps://'],
    [{ rtmpUrl: 'rtmp://ingest/live', rtmpKey: '' }, 'Stream Key not set. Please enter it in Preferences → Streaming (RTMP).'],
    [{ rtmpUrl: '', rtmpKey: '' }, 'Stream Key not set. Please enter it in Preferences → Streaming (RTMP).'],
  ];
  for (const [settings, alert] of cases) {
    const h = await openOutputPage(rig, { settings, answers: { start_ffmpeg_streaming: { result: null } } });
    try {
      await h.click('btn-stream');
      assert.deepEqual(await h.waitAlerts(), [alert], JSON.stringify(settings));
      assert.deepEqual(await h.calls('start_ffmpeg_streaming'), []);
      assert.equal(await h.text('btn-stream'), 'Start Stream');
      assert.equal(await h.text('bitrate-disp'), '0 kbps');
    } finally {
      await h.close();
    }
  }
});

test('stream start: arguments, running display before the answer, refused connection text', async () => {
  const h = await openOutputPage(rig, {
    settings: { rtmpUrl: 'rtmp://127.0.0.1:1/live', streamBitrate: '', ...KEY },
    answers: { start_ffmpeg_streaming: { pending: true } },
  });
  try {
    await h.click('btn-stream');
    const [args] = await h.waitCalls('start_ffmpeg_streaming');
    assert.deepEqual(args, {
      rtmpUrl: 'rtmp://127.0.0.1:1/live', streamKey: 'abcd-efgh', videoBitrate: 4_500_000, audioDevice: null,
    });
    // Shown as running while the command runs.
    assert.equal(await h.text('btn-stream'), 'Stop Stream');
    assert.equal(await h.text('bitrate-disp'), '-- kbps');
    assert.equal(await h.page.evaluate(() => document.getElementById('status-live').classList.contains('on')), true);

    // What the page shows behind the error when it comes up (a modal alert holds the page).
    await h.page.evaluate(() => {
      const record = window.alert;
      window.__behindAlert = [];
      window.alert = (m) => {
        window.__behindAlert.push({
          button: document.getElementById('btn-stream').textContent,
          onAir: document.getElementById('status-live').classList.contains('on'),
          bitrate: document.getElementById('bitrate-disp').textContent,
        });
        record(m);
      };
    });
    await h.settle('start_ffmpeg_streaming', {
      error: 'Error opening output rtmp://127.0.0.1:1/live/abcd-efgh: Connection refused',
    });
    assert.deepEqual(await h.waitAlerts(), [
      'Streaming failed to start: Error opening output rtmp://127.0.0.1:1/live/abcd-efgh: Connection refused' +
        '\n\nCould not reach the server. Check the Stream URL, Stream Key and network connection.',
    ]);
    assert.deepEqual(await h.page.evaluate(() => window.__behindAlert), [{ button: 'Start Stream', onAir: false, bitrate: '0 kbps' }]);
    assert.equal(await h.text('btn-stream'), 'Start Stream');
    assert.deepEqual(await h.posted('zemlox_global_control'), [], 'never announced as streaming');
  } finally {
    await h.close();
  }
});

test('a page that paints nothing (a hidden window) still shows the stream start error', async () => {
  const h = await openOutputPage(rig, {
    settings: { rtmpUrl: 'rtmp://127.0.0.1:1/live', ...KEY },
    answers: { start_ffmpeg_streaming: { pending: true } },
    init: [() => { window.requestAnimationFrame = () => 0; }],
  });
  try {
    await h.click('btn-stream');
    await h.waitCalls('start_ffmpeg_streaming');
    await h.settle('start_ffmpeg_streaming', { error: 'Connection refused' });
    assert.match((await h.waitAlerts())[0], /^Streaming failed to start: Connection refused/);
    assert.equal(await h.text('btn-stream'), 'Start Stream');
  } finally {
    await h.close();
  }
});

test('stream with the default URL; stop asks first and shows idle only once the stop answered', async () => {
  const h = await openOutputPage(rig, {
    settings: { streamBitrate: '6000000', ...KEY },
    answers: { start_ffmpeg_streaming: { result: null }, stop_ffmpeg_streaming: { pending: true } },
  });
  try {
    await h.click('btn-stream');
    const [args] = await h.waitCalls('start_ffmpeg_streaming');
    assert.equal(args.rtmpUrl, 'rtmps://a.rtmp.youtube.com/live2');
    assert.equal(args.videoBitrate, 6_000_000);
    await waitUntil(async () => (await h.posted('zemlox_global_control')).length === 1, { message: 'streaming-state' });
    await h.click('btn-stream');
    await h.waitCalls('stop_ffmpeg_streaming');
    const [ask] = await h.asks();
    assert.deepEqual(
      { message: ask.message, title: ask.title, kind: ask.kind, ok: ask.okLabel, cancel: ask.cancelLabel },
      { message: 'Are you sure you want to stop streaming?', title: 'Stop Stream', kind: 'warning', ok: 'Stop', cancel: 'Cancel' }
    );
    assert.notEqual(await h.text('btn-stream'), 'Start Stream', 'not shown stopped before the answer');
    assert.equal(await h.page.evaluate(() => document.getElementById('status-live').classList.contains('on')), true);

    // The stop fails: the stream is still shown, with the failure.
    await h.settle('stop_ffmpeg_streaming', { error: 'Encoder did not stop within 30 s' });
    const alerts = await h.waitAlerts();
    assert.equal(alerts[0], 'Streaming failed to stop: Encoder did not stop within 30 s\n\nThe stream may still be running.');
    await h.waitText('btn-stream', 'Stop Stream');

    // Second try succeeds.
    await h.click('btn-stream');
    await h.waitCalls('stop_ffmpeg_streaming', 2);
    await h.settle('stop_ffmpeg_streaming', { result: null });
    await h.waitText('btn-stream', 'Start Stream');
    assert.deepEqual(await h.posted('zemlox_global_control'), [
      { type: 'streaming-state', active: true },
      { type: 'streaming-state', active: false },
    ]);
  } finally {
    await h.close();
  }
});

test('stop cancelled in the dialog keeps streaming; "not active" and "still ending" count as stopped', async () => {
  const h = await openOutputPage(rig, {
    askAnswer: false,
    settings: KEY,
    answers: { start_ffmpeg_streaming: { result: null }, stop_ffmpeg_streaming: { error: 'Streaming is not active.' } },
  });
  try {
    await h.click('btn-stream');
    await h.waitCalls('start_ffmpeg_streaming');
    await h.waitText('btn-stream', 'Stop Stream');
    await h.click('btn-stream');
    await waitUntil(async () => (await h.asks()).length === 1, { message: 'the stop dialog' });
    assert.deepEqual(await h.calls('stop_ffmpeg_streaming'), []);
    await h.setAsk(true);
    await h.click('btn-stream');
    await h.waitText('btn-stream', 'Start Stream');
    assert.deepEqual(await h.alerts(), []);

    // Let go of, its connection still closing: it closes by itself.
    await h.answer('stop_ffmpeg_streaming', { error: 'Streaming is still ending: the connection closes in the background.' });
    await h.click('btn-stream');
    await h.waitText('btn-stream', 'Stop Stream');
    await h.click('btn-stream');
    await h.waitText('btn-stream', 'Start Stream');
    assert.deepEqual(await h.alerts(), []);
    assert.deepEqual((await h.posted('zemlox_global_control')).at(-1), { type: 'streaming-state', active: false });
  } finally {
    await h.close();
  }
});

test('bit-rate display: smoothing, red after ten low readings, cleared by one good one, graph labels', async () => {
  const h = await openOutputPage(rig, { settings: KEY, answers: { start_ffmpeg_streaming: { result: null } } });
  try {
    await h.fire('stream_bitrate', 4000);
    assert.equal(await h.text('bitrate-disp'), '0 kbps', 'ignored while not streaming');
    await h.click('btn-stream');
    await h.waitCalls('start_ffmpeg_streaming');
    const color = () => h.page.evaluate(() => getComputedStyle(document.getElementById('bitrate-disp')).color);
    const graph = () => h.page.evaluate(() => ({ ...document.getElementById('bitrate-graph').dataset }));
    for (let i = 1; i <= 9; i++) {
      await h.fire('stream_bitrate', 900);
      assert.notEqual(await color(), 'rgb(255, 68, 68)', `reading ${i}`);
    }
    await h.fire('stream_bitrate', 900);
    assert.equal(await h.text('bitrate-disp'), '900 kbps');
    assert.equal(await color(), 'rgb(255, 68, 68)');
    assert.equal((await graph()).newestColor, '#cc4444', 'below 70% of the 4,500 target');
    await h.fire('stream_bitrate', 1000);
    assert.notEqual(await color(), 'rgb(255, 68, 68)');

    // The text shows the average of the last three readings; the graph the newest.
    await h.fire('stream_bitrate', 4400);
    await h.fire('stream_bitrate', 4600.4);
    assert.equal(await h.text('bitrate-disp'), '3.3 Mbps');
    assert.deepEqual(await graph(), { state: 'drawn', newest: '4.6M', newestColor: '#888' });

    // Window buttons: the chosen one is marked.
    await h.page.click('#bitrate-windows [data-w="600"]');
    assert.deepEqual(
      await h.page.evaluate(() => [...document.querySelectorAll('#bitrate-windows .active')].map((b) => b.dataset.w)),
      ['600']
    );
  } finally {
    await h.close();
  }
});

test('a stream running at load is shown with unsmoothed readings; pipeline_error rtmp ends it', async () => {
  const h = await openOutputPage(rig, {
    answers: { get_pipeline_active: { result: true }, stop_ffmpeg_streaming: { result: null } },
  });
  try {
    await h.waitText('btn-stream', 'Stop Stream');
    await h.fire('stream_bitrate', 5000);
    await h.fire('stream_bitrate', 800);
    assert.equal(await h.text('bitrate-disp'), '800 kbps');
    // A modal alert stops the page: what it shows behind the alert is what
    // was painted before it. The ON AIR light must be off by then.
    await h.page.evaluate(() => {
      const plain = window.alert;
      const light = document.getElementById('status-live');
      let paintedOff = false;
      // A frame drawn after the light went off.
      new MutationObserver(() => {
        if (!light.classList.contains('on')) requestAnimationFrame(() => { paintedOff = true; });
      }).observe(light, { attributes: true, attributeFilter: ['class'] });
      window.__litBehindAlert = [];
      window.alert = (m) => {
        window.__litBehindAlert.push(light.classList.contains('on') || !paintedOff);
        plain(m);
      };
    });
    assert.equal(await h.page.evaluate(() => document.getElementById('status-live').classList.contains('on')), true);
    await h.fire('pipeline_error', { kind: 'rtmp', message: 'Streaming stopped unexpectedly: Broken pipe' });
    assert.deepEqual(await h.waitAlerts(), [
      '⚠ Streaming stopped unexpectedly:\nBroken pipe\n\nPlease check your network connection and try again.',
    ]);
    assert.deepEqual(await h.page.evaluate(() => window.__litBehindAlert), [false]);
    await h.waitText('btn-stream', 'Start Stream');
    await h.waitCalls('stop_ffmpeg_streaming'); // releases the ended pipeline
  } finally {
    await h.close();
  }
});

test('the microphone name goes to the stream only while the camera runs', async () => {
  const h = await openOutputPage(rig, {
    settings: { ...KEY, camDeviceLabel: 'Cam', audioDeviceLabel: 'Default - Studio Mic ', audioDeviceId: 'default' },
    answers: {
      camera_list: { result: [{ index: 3, name: 'Cam' }] },
      camera_start: { result: null },
      start_ffmpeg_streaming: { result: null },
    },
  });
  try {
    await h.click('btn-cam');
    await h.waitText('btn-cam', 'Stop Camera');
    await h.click('btn-stream');
    const [args] = await h.waitCalls('start_ffmpeg_streaming');
    assert.equal(args.audioDevice, 'Studio Mic');
  } finally {
    await h.close();
  }
});

test('NDI output switch, DeckLink badge and status events', async () => {
  const h = await openOutputPage(rig, {
    answers: {
      ndi_start_send: { error: 'NDI runtime not found' },
      ndi_stop_send: { result: null },
      fill_key_output_status: {
        result: {
          active: true, deviceName: 'DeckLink Duo', formatLabel: '1080p59.94',
          outputs: [{ deviceIndex: 0, deviceName: 'DeckLink Duo', formatLabel: '1080p59.94', output: 2 }],
        },
      },
    },
  });
  try {
    await h.waitText('decklink-status-text', 'DeckLink Duo — 1080p59.94 · Out 2');
    await h.click('btn-ndi-toggle');
    assert.deepEqual(await h.waitAlerts(), ['NDI start failed: NDI runtime not found']);
    await h.waitText('btn-ndi-toggle', 'OFF');

    await h.answer('ndi_start_send', { result: null });
    await h.click('btn-ndi-toggle');
    await h.waitText('btn-ndi-toggle', 'ON');
    await waitUntil(async () => (await h.emitted('audio_mix_active')).at(-1)?.active === true, { message: 'audio_mix_active' });
    await h.fire('ndi-send-status', { state: 'crashed' });
    assert.equal((await h.waitAlerts(2))[1], '⚠ NDI output has stopped unexpectedly. Please turn NDI Send off and on again to restart it.');
    assert.equal(await h.text('btn-ndi-toggle'), 'ON', 'left as it is');
    await h.click('btn-ndi-toggle');
    await h.waitText('btn-ndi-toggle', 'OFF');

    await h.answer('fill_key_output_status', { result: { active: false, outputs: [] } });
    await h.fire('decklink-fill-key-status', { state: 'error', deviceIndex: 0, message: 'Card removed' });
    assert.equal((await h.waitAlerts(3))[2], '⚠ SDI Fill/Key output error:\nCard removed');
    await h.waitText('decklink-status-text', 'Off');

    await h.fire('mainline-health', { rec_drops_1s: 2, rtmp_drops_1s: 1, total_drops_1s: 3 });
    assert.equal(await h.text('mainline-health-indicator'), '🔴 Main Line: Dropping (3/s)');
    await h.fire('mainline-health', { rec_drops_1s: 0, rtmp_drops_1s: 0, total_drops_1s: 0 });
    assert.equal(await h.text('mainline-health-indicator'), '🟢 Main Line: Normal');
    await h.fire('camera-thread-crashed', { device: 'x' });
    assert.equal((await h.waitAlerts(4))[3], '⚠ Camera input has stopped unexpectedly. Please turn Camera Input off and on again to restart it.');
  } finally {
    await h.close();
  }
});

test('the stream key comes only on the settings page\'s own channel; settings without it keep it', async () => {
  const h = await openOutputPage(rig, {
    settings: { rtmpUrl: 'rtmp://ingest/live', rtmpKey: '' },
    answers: { start_ffmpeg_streaming: { pending: true } },
  });
  const post = (channel, payload) =>
    h.page.evaluate(([c, p]) => {
      const ch = new BroadcastChannel(c);
      ch.postMessage({ type: 'sync-settings', payload: p });
      ch.close();
    }, [channel, payload]);
  try {
    await post('zemlox_output_settings', { rtmpUrl: 'rtmp://ingest/live', rtmpKey: 'from-settings', recPath: '/one' });
    await h.waitText('rec-path-disp', '/one');
    // What every window hears carries no key: it must not wipe the one held.
    await post('zemlox_global_control', { rtmpUrl: 'rtmp://ingest/live2', streamBitrate: '6000000', recPath: '/two' });
    await h.waitText('rec-path-disp', '/two');
    await h.click('btn-stream');
    const [args] = await h.waitCalls('start_ffmpeg_streaming');
    assert.equal(args.streamKey, 'from-settings');
    assert.equal(args.rtmpUrl, 'rtmp://ingest/live2');
    assert.equal(args.videoBitrate, 6_000_000);
  } finally {
    await h.close();
  }
});
