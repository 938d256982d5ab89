// DOM-free logic of the output manager page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  defaultConfig, mergeSettings, parseSettings, intSetting, overlayMaxSecs, folderDisplay, streamTargetKbps,
} from '../../../frontend-dist/output/config.js';
import { timeStamp, joinFolder, recordingPath, overlayRecordingPath, snapshotPath } from '../../../frontend-dist/output/files.js';
import {
  recStartFailureText, streamStartFailureText, pipelineErrorMessage, recUnexpectedStopText,
} from '../../../frontend-dist/output/texts.js';
import { hms, overlayTimeText, ndiRecvStatus, mainlineHealth, decklinkBadge } from '../../../frontend-dist/output/status.js';
import { BitrateMeter, BitrateHistory, graphGeometry, formatRate } from '../../../frontend-dist/output/bitrate.js';
import { RelayCopies, relayMessage, stripDataUrls } from '../../../frontend-dist/output/relay.js';
import { interfaceLabel, interfaceOptions, withOutput, receiverPageFor, receiverUrl } from '../../../frontend-dist/output/zxlink.js';
import {
  findDeviceIndex, cameraSource, nextCropMode, audioDeviceArg, audioMixPacket,
} from '../../../frontend-dist/output/camera.js';
import { outputKeyMap } from '../../../frontend-dist/output/keys.js';

test('settings: legacy folder keys, overlay length and bit rates', () => {
  const cases = [
    [{ savePath: '/a', path: '/b' }, '/a'],
    [{ path: '/b' }, '/b'],
    [{ recPath: '', savePath: '/a' }, ''],
    [{}, ''],
  ];
  for (const [stored, want] of cases) assert.equal(mergeSettings(defaultConfig(), stored).recPath, want, JSON.stringify(stored));

  for (const [v, want] of [['60', 60], ['15', 15], ['x', 120], ['0', 120], ['', 120], [undefined, 120], ['-5', 120]]) {
    assert.equal(overlayMaxSecs(v), want, String(v));
  }
  assert.equal(intSetting('abc', 10_000_000), 10_000_000);
  assert.equal(intSetting('', 4_500_000), 4_500_000);
  assert.equal(intSetting('15000000', 1), 15_000_000);
  assert.equal(streamTargetKbps({ streamBitrate: '6000000' }), 6000);
  assert.equal(streamTargetKbps({}), 4500);
  assert.equal(parseSettings('not json'), null);
  assert.equal(parseSettings('[1]'), null);
  assert.deepEqual(parseSettings('{"a":1}'), { a: 1 });
  assert.equal(folderDisplay('/short'), '/short');
  assert.equal(folderDisplay('/' + 'x'.repeat(40)), '...' + 'x'.repeat(30));
});

test('file names come from the local time and the folder loses trailing separators', () => {
  const d = new Date(2026, 0, 5, 7, 8, 9);
  assert.equal(timeStamp(d), '20260105_070809');
  assert.equal(joinFolder('/v/', 'f'), '/v/f');
  assert.equal(joinFolder('C:\\v\\', 'f'), 'C:\\v/f');
  assert.equal(joinFolder('/v//', 'f'), '/v/f');
  assert.equal(recordingPath('/v', d), '/v/zemlox_20260105_070809.mp4');
  assert.equal(overlayRecordingPath('/v', d), '/v/zemlox_overlay_20260105_070809.mov');
  assert.equal(snapshotPath('/v', d), '/v/zemlox_overlay_20260105_070809.png');
});

test('recording and stream failure texts', () => {
  for (const err of ['open: No such file or directory', 'ENOENT', 'recording directory does not exist: /x']) {
    assert.equal(
      recStartFailureText(err, '/x'),
      'Recording folder not found:\n/x\n\nPlease verify the folder exists in Preferences → Recording Settings.'
    );
  }
  assert.equal(recStartFailureText('boom', '/x'), 'Recording failed to start:\nboom');

  assert.equal(
    streamStartFailureText('Connection refused', 'rtmp://h/live'),
    'Streaming failed to start: Connection refused\n\nCould not reach the server. Check the Stream URL, Stream Key and network connection.'
  );
  assert.equal(
    streamStartFailureText("Can't assign requested address", 'rtmp://h/live'),
    "Streaming failed to start: Can't assign requested address\n\nTip: If this keeps failing, try switching the Stream URL to:\nrtmps://a.rtmp.youtube.com/live2\n(port 443 instead of 1935)"
  );
  assert.equal(
    streamStartFailureText('EADDRNOTAVAIL', 'rtmps://h/live'),
    'Streaming failed to start: EADDRNOTAVAIL\n\nConnection failed. Check your network, Stream URL and Stream Key.'
  );
  assert.equal(streamStartFailureText('other', 'rtmp://h'), 'Streaming failed to start: other');

  const DISK = '\n\nThis is often caused by insufficient disk space. Please check available storage before starting again.';
  const REMOVED = '\n\nThe file or its folder was deleted or moved while recording. Please check the recording folder before starting again.';
  for (const [message, want] of [
    ['Recording stopped unexpectedly: write failed: No space left on device', 'write failed: No space left on device' + DISK],
    ['Recording stopped unexpectedly: the recording file was removed (/r/a.mp4)', 'the recording file was removed (/r/a.mp4)' + REMOVED],
    ['the recording file was removed from /r/a.mp4 (what was recorded is kept at /s/a.mp4)',
      'the recording file was removed from /r/a.mp4 (what was recorded is kept at /s/a.mp4)' + REMOVED],
  ]) {
    assert.equal(recUnexpectedStopText(message), '⚠ Recording stopped unexpectedly:\n' + want, message);
  }

  assert.equal(pipelineErrorMessage({ kind: 'rec', message: 'disk full' }), 'disk full');
  assert.equal(pipelineErrorMessage('plain'), 'plain');
  assert.equal(pipelineErrorMessage(null), 'Unknown error');
});

test('status texts', () => {
  assert.equal(hms(0), '00:00:00');
  assert.equal(hms(3725), '01:02:05');
  assert.equal(overlayTimeText(5, 60), '00:05 / 01:00');
  assert.equal(overlayTimeText(75, 60), '01:00 / 01:00');
  assert.equal(overlayTimeText(0, 120), '00:00 / 02:00');

  const ndi = [
    ['searching', 'NDI: Searching...'],
    ['not_found', 'NDI: Source not found (retrying)'],
    ['connected', 'ON AIR'],
    ['stalled', 'NDI: No signal (reconnecting)'],
    ['error', 'NDI: Error (reconnecting)'],
    ['crashed', 'NDI: Crashed — please turn Camera Input off/on to restart'],
  ];
  for (const [s, text] of ndi) assert.equal(ndiRecvStatus(s).text, text);
  assert.equal(ndiRecvStatus('crashed').color, '#f44');
  assert.equal(ndiRecvStatus('stopped'), null);

  assert.deepEqual(mainlineHealth({ total_drops_1s: 3 }), { text: '🔴 Main Line: Dropping (3/s)', color: '#f44', border: '#622' });
  assert.deepEqual(mainlineHealth({ total_drops_1s: 0 }), { text: '🟢 Main Line: Normal', color: '#4a4', border: '#252525' });
  // A moving stage that reaches the outputs as a few pictures a second is
  // told before the drops, and plainly; once it keeps up again it is normal.
  const choppy = { text: '🟠 Main Line: Choppy picture (2 pictures/s)', color: '#fa3', border: '#653' };
  assert.deepEqual(mainlineHealth({ total_drops_1s: 0, air_slow: true, air_pictures_1s: 2 }), choppy);
  assert.deepEqual(mainlineHealth({ total_drops_1s: 4, air_slow: true, air_pictures_1s: 2 }), choppy);
  assert.equal(mainlineHealth({ total_drops_1s: 0, air_slow: false, air_pictures_1s: 28 }).text, '🟢 Main Line: Normal');

  assert.deepEqual(decklinkBadge({ active: false, outputs: [] }), { lit: false, text: 'Off' });
  assert.deepEqual(
    decklinkBadge({
      active: true,
      outputs: [
        { deviceIndex: 0, deviceName: 'Card A', formatLabel: '1080p59.94', output: 1 },
        { deviceIndex: 1, deviceName: 'Card B', formatLabel: '1080p50', output: 2 },
      ],
    }),
    { lit: true, text: 'Card A — 1080p59.94 · Out 1 / Card B — 1080p50 · Out 2' }
  );
  assert.equal(decklinkBadge({ active: true, formatLabel: '720p50' }).text, 'ON — 720p50');
  assert.equal(decklinkBadge({ active: true, deviceName: 'Card', formatLabel: '720p50', outputs: [] }).text, 'Card — 720p50');
});

test('bit rate: three-reading average, the low-rate colour rule, unsmoothed recovery', () => {
  const m = new BitrateMeter();
  assert.equal(m.push(4400).text, '4.4 Mbps');
  assert.equal(m.push(4600).text, '4.5 Mbps');
  assert.equal(m.push(900.4).text, '3.3 Mbps');

  const low = new BitrateMeter();
  for (let i = 1; i <= 9; i++) assert.equal(low.push(900).red, false, `reading ${i}`);
  const tenth = low.push(900);
  assert.equal(tenth.red, true);
  assert.equal(tenth.text, '900 kbps');
  const cleared = low.push(1000);
  assert.equal(cleared.red, false);
  assert.equal(low.push(900).red, false, 'the count starts again');

  const raw = new BitrateMeter();
  raw.push(5000, { smooth: false });
  assert.equal(raw.push(800, { smooth: false }).text, '800 kbps');
  assert.equal(formatRate(999.6), '1000 kbps');
});

test('bit-rate history ring and graph geometry', () => {
  const h = new BitrateHistory(4);
  for (const v of [1, 2, 3, 4, 5, 6]) h.push(v);
  assert.deepEqual(h.newest(10), [3, 4, 5, 6]);
  assert.deepEqual(h.newest(2), [5, 6]);

  const hist = new BitrateHistory();
  hist.push(4500);
  assert.equal(graphGeometry({ history: hist, windowSecs: 60, width: 118, height: 68, targetKbps: 4500 }).waiting, true);
  hist.push(3000);
  const g = graphGeometry({ history: hist, windowSecs: 60, width: 118, height: 68, targetKbps: 4500 });
  assert.equal(g.waiting, false);
  assert.equal(g.max, 1.15 * 4500);
  assert.deepEqual(g.points.map(([x]) => x), [58 * 2, 59 * 2], 'right-aligned');
  assert.ok(Math.abs(g.points[0][1] - (68 - (4500 / g.max) * 66 - 1)) < 1e-9);
  assert.equal(g.newestLabel, '3.0M');
  assert.equal(g.newestColor, '#cc4444', '3,000 is below 70% of 4,500');
  assert.equal(g.targetLabel, '4.5M');
  hist.push(3200);
  assert.equal(graphGeometry({ history: hist, windowSecs: 60, width: 118, height: 68, targetKbps: 4500 }).newestColor, '#888');
  assert.equal(graphGeometry({ history: hist, windowSecs: 60, width: 118, height: 68, targetKbps: 100000 }).targetLabelY, 18);
});

test('relay: each post once by its identity, messages without one every time, a bounded memory', () => {
  const c = new RelayCopies({ size: 3 });
  const video = { type: 'updateVideo', side: 'home', group: 'a', src: 'x' };
  // the re-post carries the identity on, for the receivers' own copies
  const wrap = (m, _from) => ({ type: 'app-relay', channel: 'video_channel_1', payload: _from ? { ...m, _from } : m });
  assert.deepEqual(relayMessage(c, 'video_channel_1', video, 'p:1'), wrap(video, 'p:1'));
  assert.equal(relayMessage(c, 'video_channel_1', video, 'p:1'), null, 'a copy');
  assert.deepEqual(relayMessage(c, 'video_channel_1', video, 'p:2'), wrap(video, 'p:2'), 'the same words, another post');
  assert.deepEqual(relayMessage(c, 'video_channel_1', video, null), wrap(video));
  assert.deepEqual(relayMessage(c, 'video_channel_1', video, null), wrap(video), 'no identity: never taken for a copy');
  for (const id of ['q:1', 'q:2', 'q:3']) relayMessage(c, 'video_channel_1', video, id);
  assert.equal(c.seen.size, 3, 'the oldest identities are forgotten');
});

test('relay strips data addresses only beside a file path, to five levels', () => {
  const msg = {
    type: 'updateImage',
    filePath: '/m/a.png',
    fileSrc: 'data:image/png;base64,AAA',
    name: 'data:kept? no',
    items: [{ filePath: '/b', src: 'data:x' }, { src: 'data:y' }],
  };
  const out = stripDataUrls(msg);
  assert.equal('fileSrc' in out, false);
  assert.equal('name' in out, false, 'every data: text of that object goes');
  assert.deepEqual(out.items, [{ filePath: '/b' }, { src: 'data:y' }]);
  assert.equal(msg.fileSrc, 'data:image/png;base64,AAA', 'the original is untouched');

  const noPath = { type: 'updateImage', fileSrc: 'data:z' };
  assert.deepEqual(stripDataUrls(noPath), noPath);

  // Level 5 is still stripped; level 6 is kept as it is.
  const nest = (levels) => {
    let o = { filePath: '/f', src: 'data:q' };
    for (let i = 1; i < levels; i++) o = { inner: o };
    return o;
  };
  const dig = (o, levels) => { for (let i = 1; i < levels; i++) o = o.inner; return o; };
  assert.equal('src' in dig(stripDataUrls(nest(5)), 5), false);
  assert.equal(dig(stripDataUrls(nest(6)), 6).src, 'data:q');

  const d = new RelayCopies();
  assert.deepEqual(relayMessage(d, 'score_channel_34', '{"type":"score","home":1}'), {
    type: 'app-relay', channel: 'score_channel_34', payload: { type: 'score', home: 1 },
  });
  assert.deepEqual(relayMessage(d, 'score_channel_34', 'not json'), {
    type: 'app-relay', channel: 'score_channel_34', payload: 'not json',
  });
});

test('network link labels, choices and the output query', () => {
  assert.equal(interfaceLabel('en0', '10.0.0.5'), 'Wi-Fi (en0) — 10.0.0.5');
  assert.equal(interfaceLabel('bridge100', '10.0.0.6'), 'Wired (bridge100) — 10.0.0.6');
  assert.equal(interfaceLabel('wifi-eth', '1.2.3.4'), 'Wi-Fi (wifi-eth) — 1.2.3.4');
  assert.equal(interfaceLabel('eth0', '1.2.3.4'), 'Wired (eth0) — 1.2.3.4');
  assert.equal(interfaceLabel('utun3', '1.2.3.4'), 'utun3 — 1.2.3.4');

  assert.equal(receiverPageFor('football'), 'football/receiver_football.html');
  assert.equal(receiverPageFor('studio'), 'studio/studio-receiver.html');
  assert.equal(receiverPageFor(''), 'baseball/receiver.html');
  assert.equal(receiverUrl('fe80::1', 'p.html'), 'http://[fe80::1]:8080/p.html');

  const entries = [{ name: 'en0', ip: '10.0.0.5' }, { name: 'eth1', ip: '192.168.1.2' }];
  const page = 'baseball/receiver.html';
  assert.equal(interfaceOptions(entries, page, '').selected, 'http://10.0.0.5:8080/baseball/receiver.html');
  assert.equal(
    interfaceOptions(entries, page, 'http://192.168.1.2:8080/baseball/receiver.html').selected,
    'http://192.168.1.2:8080/baseball/receiver.html'
  );
  assert.equal(interfaceOptions(entries, page, 'http://9.9.9.9:8080/x').selected, 'http://10.0.0.5:8080/baseball/receiver.html');
  assert.deepEqual(interfaceOptions([], page, ''), { options: [], selected: '' });

  const u = 'http://10.0.0.5:8080/baseball/receiver.html';
  assert.equal(withOutput(u + '?output=2', 1), u);
  assert.equal(withOutput(withOutput(u, 2), 2), u + '?output=2');
  assert.equal(withOutput(u + '?x=1&output=2', '1'), u + '?x=1');
});

test('camera: source, device lookup, crop modes, microphone argument', () => {
  assert.deepEqual(cameraSource('__NDI__:CAM (Studio)'), { ndi: true, sourceName: 'CAM (Studio)' });
  assert.deepEqual(cameraSource('abc'), { ndi: false });

  const list = [
    { index: 0, name: 'Built-in HD Camera' },
    { index: 1, name: 'USB Capture HDMI' },
    { index: 2, name: 'Virtual Camera Out' },
  ];
  const cases = [
    [[], 'anything', 0],
    [list, '', 0],
    [list, 'Virtual Camera Out', 2],
    [list, 'HDMI to USB (Capture)', 1], // first device containing a word of 3+ letters
    [list, 'Virtual thing', 2],
    [list, 'virtual cam', 0], // the first entry containing any word wins
    [list, 'a b hd', 0], // short words never match: the first entry
    [[{ index: 4, name: 'X' }, { index: 7, name: 'Virtual' }], 'ob', 4],
  ];
  for (const [l, wanted, want] of cases) assert.equal(findDeviceIndex(l, wanted), want, wanted);

  assert.equal(nextCropMode('auto'), true);
  assert.equal(nextCropMode(true), false);
  assert.equal(nextCropMode(false), 'auto');

  const cfg = (label) => ({ audioDeviceLabel: label });
  assert.equal(audioDeviceArg(cfg('Default - Laptop Mic'), true), 'Laptop Mic');
  assert.equal(audioDeviceArg(cfg('Default - Laptop Mic'), false), null);
  assert.equal(audioDeviceArg(cfg('Default - default '), true), null);
  assert.equal(audioDeviceArg(cfg(''), true), null);
});

test('camera-audio packet layout', () => {
  const l = new Float32Array([0.5, -1]);
  const r = new Float32Array([0.25, 1]);
  const buf = audioMixPacket(l, r);
  const v = new DataView(buf);
  assert.equal(buf.byteLength, 6 + 2 * 2 * 4);
  assert.equal(v.getUint8(0), 0xaa);
  assert.equal(v.getUint32(1, true), 48000);
  assert.equal(v.getUint8(5), 2);
  assert.deepEqual([0, 1, 2, 3].map((i) => v.getFloat32(6 + i * 4, true)), [0.5, 0.25, -1, 1]);
});

test('the output key map: defaults, stored keys normalised, other actions ignored', () => {
  const defaults = outputKeyMap(null);
  assert.equal(defaults['F10'], 'stream_toggle');
  assert.equal(defaults['⌘+Shift+R'], 'preview_reload');
  assert.equal(Object.keys(defaults).length, 9);
  const stored = outputKeyMap({ rec_toggle: 'Shift+Ctrl+R', unknown_action: 'F1', cam_toggle: '' });
  assert.deepEqual(stored, { 'Ctrl+Shift+R': 'rec_toggle' });
});
