// A clip played from the media controller in the real application while the
// output manager records: the receiver window uploads the clip's sound, and
// the recorded MP4 carries it at the slot's volume, within a decibel. The
// microphone is off (no camera), so the recording's sound comes from the
// media upload alone.
//
// The pages reach the local server on its fixed port 8080: the application
// runs in a network namespace of its own where it can take that port (or,
// where no namespace can be made, on the machine's port when it is free).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, readdirSync } from 'node:fs';
import net from 'node:net';
import { join } from 'node:path';
import { privateNetwork, roomyRecordingFolder, startApp, until } from './support/app.mjs';

const SLOT_VOLUME = 0.3;
// The capture's audio source: the audio server's mono sine source.
const SOURCE = 'testsine';

function portFree(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen(port, '0.0.0.0', () => s.close(() => resolve(true)));
  });
}

// Peak level in dB of a file's sound, optionally through a band-pass at `hz`.
function peakDb(file, hz) {
  const filter = hz ? `bandpass=f=${hz}:width_type=q:w=8,volumedetect` : 'volumedetect';
  const r = spawnSync('ffmpeg', ['-v', 'info', '-nostats', '-i', file, '-vn', '-af', filter, '-f', 'null', '-'], { encoding: 'utf8' });
  const m = /max_volume: (-?[\d.]+|-inf) dB/.exec(r.stderr);
  assert.ok(m, `no level of ${file}: ${r.stderr.slice(-500)}`);
  return m[1] === '-inf' ? -Infinity : Number(m[1]);
}

// volumedetect's mean and max level in dB of a file's sound; `sounding`
// leaves out the silence before the first sound and after the last.
function level(file, sounding = false) {
  const trim = 'silenceremove=start_periods=1:start_threshold=-50dB';
  const filter = sounding ? `${trim},areverse,${trim},areverse,volumedetect` : 'volumedetect';
  const r = spawnSync('ffmpeg', ['-v', 'info', '-nostats', '-i', file, '-vn', '-af', filter, '-f', 'null', '-'], { encoding: 'utf8' });
  const mean = /mean_volume: (-?[\d.]+) dB/.exec(r.stderr);
  const max = /max_volume: (-?[\d.]+) dB/.exec(r.stderr);
  assert.ok(mean && max, `no level of ${file}: ${r.stderr.slice(-500)}`);
  return { mean: Number(mean[1]), max: Number(max[1]) };
}

// The level in dB of each channel of a file's sound while it sounds: the
// upper quartile of its RMS levels over 10 ms windows (ten periods of the
// 1 kHz tone). The short holes a loaded machine leaves in the upload lower
// the windows they fall in, however many they are, not the level of the
// others; a lost channel or a level step lowers or raises them all.
function channelLevels(file) {
  const trim = 'silenceremove=start_periods=1:start_threshold=-50dB';
  const keys = [1, 2].map((ch) => `ametadata=mode=print:key=lavfi.astats.${ch}.RMS_level`).join(',');
  const filter = `${trim},areverse,${trim},areverse,asetnsamples=n=480,astats=metadata=1:reset=1,${keys}`;
  const r = spawnSync('ffmpeg', ['-v', 'info', '-nostats', '-i', file, '-vn', '-af', filter, '-f', 'null', '-'], { encoding: 'utf8', maxBuffer: 64 << 20 });
  return [1, 2].map((ch) => {
    const levels = [...r.stderr.matchAll(new RegExp(`lavfi\\.astats\\.${ch}\\.RMS_level=(-?[\\d.]+|-inf)`, 'g'))]
      .map((m) => (m[1] === '-inf' ? -Infinity : Number(m[1])))
      .sort((a, b) => a - b);
    assert.ok(levels.length > 10, `no levels of channel ${ch} of ${file}: ${r.stderr.slice(-500)}`);
    return levels[Math.floor(levels.length * 0.75)];
  });
}

test('a tone clip played from the media controller is in the recording, at the slot\'s volume', { timeout: 540_000 }, async (t) => {
  if (!process.env.DISPLAY || !process.env.PULSE_SERVER) {
    t.skip('needs the X server and audio daemon of scripts/test.sh');
    return;
  }
  const ownNet = privateNetwork();
  if (!ownNet && !(await portFree(8080))) {
    t.skip('port 8080 is taken and no network namespace can be made');
    return;
  }
  // The sine source keeps the capture's clock running; with the microphone
  // off its sound is replaced by the media audio.
  const disk = roomyRecordingFolder(t);
  if (!disk) return;
  const recDir = disk.folder;
  const app = await startApp({ dir: disk.dir, args: ['--port', '8080'], env: { PULSE_SOURCE: SOURCE }, wrap: [...(ownNet ?? []), ...disk.wrap] });
  try {
    const { c } = app;
    for (const [probe, what] of [['stop_pipeline_recording', 'recording pipeline'], ['list_capture_targets', 'screen capture']]) {
      if ((await c.call(probe)).error?.endsWith('not available in this build')) {
        t.skip(`the ${what} is not in this build`);
        return;
      }
    }
    const clipDir = join(app.dir, 'clips');
    mkdirSync(clipDir);
    // A 1 kHz tone in a Matroska file (VP8 and Opus: what the web view decodes).
    const clip = join(clipDir, 'tone.mkv');
    const made = spawnSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'color=c=0x2040ff:s=320x180:r=25:d=12',
      '-f', 'lavfi', '-i', 'sine=frequency=1000:sample_rate=48000:duration=12', '-c:v', 'libvpx', '-b:v', '200k',
      '-deadline', 'realtime', '-c:a', 'libopus', '-b:a', '96k', '-ac', '2', clip], { encoding: 'utf8' });
    assert.equal(made.status, 0, made.stderr);
    const clipLevel = level(clip);

    // Looping, so that a start that reaches a slow machine late still plays on.
    const media = { images: [], videos: [{ name: 'Tone', filePath: clip, volume: SLOT_VOLUME, loop: true, mode: 'full-front' }], textSlots: [] };
    for (const [sport, data] of [['media', media], ['io_settings', { recPath: recDir }]]) {
      assert.equal((await c.call('save_app_state', { sport, data: JSON.stringify(data) })).error, undefined);
    }
    await c.pagesReady(['output', 'receiver', 'media-controller']);
    await c.query('window', { label: 'receiver', op: 'show' });
    await c.run('output', "location.replace('/output.html?sport=baseball'); return true;");
    await c.run('media-controller', "location.replace('/media-controller/media-controller.html'); return true;");
    await until('the output page', async () =>
      (await c.query('eval', { label: 'output', script: "return location.search === '?sport=baseball' && document.body.dataset.ready === '1';" })).result === true, 60_000);
    await until('the media controller with its slot', async () =>
      (await c.query('eval', {
        label: 'media-controller',
        script: "return document.body.dataset.ready === '1' && document.querySelector('#btn-cv-0 .v-name').textContent === 'Tone';",
      })).result === true, 60_000);
    await until('the receiver\'s media layer', async () =>
      (await c.query('eval', { label: 'receiver', script: 'return !!window.__mediaLayer && window.__mediaLayer.players.length === 2;' })).result === true, 60_000);

    const out = (body) => c.run('output', body);
    await out('window.__alerts = []; window.alert = (m) => window.__alerts.push(String(m)); return true;');
    await out("document.getElementById('btn-rec').click(); return true;");
    await until('the recording to run', async () => {
      const a = await out('return window.__alerts;');
      if (a.length) throw new Error('recording did not start: ' + a.join(' | '));
      return (await out("return document.getElementById('btn-rec').textContent;")) === '■ STOP RECORDING';
    }, 60_000);

    // Count what the receiver window uploads (packets that carry sound).
    await c.run('receiver', `
      window.__uploaded = 0;
      window.__uploadPeak = [0, 0];
      const send = WebSocket.prototype.send;
      WebSocket.prototype.send = function (data) {
        if (this.url.endsWith('/audio-mix') && data instanceof ArrayBuffer && this.readyState === 1) {
          const v = new DataView(data);
          // interleaved left and right
          const peak = [0, 0];
          for (let o = 6, i = 0; o + 4 <= data.byteLength; o += 4, i ^= 1) peak[i] = Math.max(peak[i], Math.abs(v.getFloat32(o, true)));
          if (Math.max(...peak) > 0.001) window.__uploaded += 1;
          window.__uploadPeak = window.__uploadPeak.map((p, i) => Math.max(p, peak[i]));
        }
        return send.call(this, data);
      };
      return true;`);
    await c.run('media-controller', "document.getElementById('btn-cv-0').click(); return true;");
    // 470 packets of 512 frames: five seconds of the clip's sound
    const played = await until('five seconds of the clip\'s sound uploaded', async () => {
      const s = await c.run('receiver', 'const L = window.__mediaLayer; const p = L.players[L.shown]; return { n: window.__uploaded, peak: window.__uploadPeak, src: p.dataset.src || "", audio: L.audioMix, socket: L.socket ? L.socket.readyState : -1 };');
      return s.n >= 470 ? s : null;
    }, 90_000);
    assert.ok(played.src.includes('tone.mkv'), played.src);
    assert.equal(played.audio, true, 'the receiver heard that an output runs');
    assert.equal(played.socket, 1, 'the upload is connected');

    await out("document.getElementById('btn-rec').click(); return true;");
    const said = await until('the stop answer', async () => {
      const a = await out('return window.__alerts;');
      return a.length ? a : null;
    }, 120_000);
    assert.deepEqual(said, ['Recording saved successfully.']);

    const seenDir = disk.seen(app.child.pid, recDir);
    const files = readdirSync(seenDir).filter((f) => f.endsWith('.mp4'));
    assert.equal(files.length, 1, readdirSync(seenDir).join(', '));
    const file = join(seenDir, files[0]);
    // the clip's tone, not the sine source's 440 Hz
    const [at1k, at440] = [peakDb(file, 1000), peakDb(file, 440)];
    assert.ok(at1k > at440 + 12, `the recorded sound is the clip's tone (1 kHz ${at1k} dB, 440 Hz ${at440} dB)`);
    // The clip at the slot's volume, then what left the page and what the
    // recording kept of it (its sounding part: the recording starts before
    // the clip and ends after it).
    const gain = 20 * Math.log10(SLOT_VOLUME);
    const want = { mean: clipLevel.mean + gain, max: clipLevel.max + gain };
    const [left, right] = played.peak;
    const perChannel = `left ${(20 * Math.log10(left)).toFixed(1)} dB, right ${(20 * Math.log10(right)).toFixed(1)} dB`;
    const sentDb = 20 * Math.log10(Math.max(left, right));
    assert.ok(Math.abs(sentDb - want.max) < 1, `uploaded peak ${sentDb.toFixed(1)} dB (${perChannel}), the clip at ${SLOT_VOLUME} peaks at ${want.max.toFixed(1)} dB`);
    const rec = level(file, true);
    t.diagnostic(`clip ${clipLevel.mean} / ${clipLevel.max} dB at volume ${SLOT_VOLUME}: ${want.mean.toFixed(1)} / ${want.max.toFixed(1)} dB; recorded ${rec.mean} / ${rec.max} dB (mean / max)`);
    assert.ok(Math.abs(rec.max - want.max) <= 1, `recorded max ${rec.max} dB, the clip at ${SLOT_VOLUME}: ${want.max.toFixed(1)} dB`);
    // Each channel's level while it sounds: the mean over the whole file
    // would also count the short holes a loaded machine leaves in the upload.
    const channels = channelLevels(file);
    t.diagnostic(`recorded level by channel (upper quartile of 10 ms windows): ${channels.map((l) => l.toFixed(1)).join(' / ')} dB`);
    for (const [i, l] of channels.entries()) {
      assert.ok(Math.abs(l - want.mean) <= 1, `recorded channel ${i + 1} at ${l.toFixed(1)} dB, the clip at ${SLOT_VOLUME}: ${want.mean.toFixed(1)} dB`);
    }
  } catch (e) {
    console.error(app.stderr().split('\n').filter((l) => !/^\s*$/.test(l)).slice(-80).join('\n'));
    throw e;
  } finally {
    await app.stop();
    app.cleanup();
  }
});
