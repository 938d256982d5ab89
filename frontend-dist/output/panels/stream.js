// The RTMP Stream panel: the stream with its ON AIR box, the bit-rate text
// and the bit-rate graph with its time windows.
//
// Exports: renderStream(), toggleStream(), drawGraph(), streamEndedUnexpectedly(message),
//   recoverStream(), wireStream()
import {
  $, alertAfterPaint, alertText, config, confirmBox, duringStart, emitAudioMixActive, invoke, log, on, postGlobal, quiet,
  releaseWakeLockUnlessBusy, setLight, state, takeWakeLock,
} from './page.js';
import { permissionGranted } from './permission.js';
import { parsePayload } from '../../shared/channels.js';
import { intSetting, streamTargetKbps, DEFAULT_RTMP_URL, DEFAULT_STREAM_BITRATE } from '../config.js';
import { BitrateMeter, BitrateHistory, graphGeometry, RED } from '../bitrate.js';
import { audioDeviceArg } from '../camera.js';
import * as T from '../texts.js';

const meter = new BitrateMeter();
const history = new BitrateHistory();

export function renderStream() {
  const btn = $('btn-stream');
  btn.textContent = T.uiText(state.isStreaming ? 'stream-stop' : 'stream-start');
  btn.classList.toggle('active', state.isStreaming);
  setLight($('status-live'), state.isStreaming);
}

function setStreamShownRunning({ smooth }) {
  state.isStreaming = true;
  state.bitrateListening = true;
  state.bitrateSmooth = smooth;
  meter.reset();
  renderStream();
}

function setStreamIdle() {
  state.isStreaming = false;
  state.bitrateListening = false;
  meter.reset();
  const disp = $('bitrate-disp');
  disp.textContent = '0 kbps';
  disp.style.color = '';
  renderStream();
  releaseWakeLockUnlessBusy();
}

async function startStream() {
  if (!(await permissionGranted())) return;
  const url = config.rtmpUrl || DEFAULT_RTMP_URL;
  if (!url.startsWith('rtmp://') && !url.startsWith('rtmps://')) {
    alertText(T.MSG['rtmp-invalid-url']);
    return;
  }
  if (!config.rtmpKey) {
    alertText(T.MSG['stream-no-key']);
    return;
  }
  const audioDevice = audioDeviceArg(config, state.cameraOn);
  takeWakeLock();
  history.clear();
  setStreamShownRunning({ smooth: true });
  $('bitrate-disp').textContent = '-- kbps';
  $('bitrate-disp').style.color = '';
  drawGraph();
  let endedEarly;
  try {
    endedEarly = await duringStart('rtmp', () =>
      invoke('start_ffmpeg_streaming', {
        rtmpUrl: url,
        streamKey: config.rtmpKey,
        videoBitrate: intSetting(config.streamBitrate, DEFAULT_STREAM_BITRATE),
        audioDevice,
      }));
  } catch (e) {
    // Idle first and the error once that is painted: a modal alert holds the
    // page, and behind it the stream must not look live.
    setStreamIdle();
    alertAfterPaint(T.streamStartFailureText(T.errorText(e), url));
    return;
  }
  postGlobal({ type: 'streaming-state', active: true });
  emitAudioMixActive();
  if (endedEarly !== undefined) streamEndedUnexpectedly(endedEarly);
}

function streamStoppedHere() {
  setStreamIdle();
  postGlobal({ type: 'streaming-state', active: false });
  emitAudioMixActive();
}

async function stopStream() {
  const ok = await confirmBox(T.MSG['stream-confirm-stop'], {
    title: 'Stop Stream', okLabel: 'Stop', cancelLabel: 'Cancel',
  });
  if (!ok) return;
  $('btn-stream').textContent = 'Stopping…';
  try {
    await invoke('stop_ffmpeg_streaming');
  } catch (e) {
    const err = T.errorText(e);
    // Nothing to stop: the stream has already ended. Or it is let go of and
    // its connection still closing: it closes by itself.
    if (err.includes('Streaming is not active.') || T.isStreamStillEnding(err)) {
      if (T.isStreamStillEnding(err)) log(err);
      streamStoppedHere();
      return;
    }
    renderStream();
    alertText(T.streamStopFailureText(err));
    return;
  }
  streamStoppedHere();
}

export async function toggleStream() {
  if (state.streamBusy) return;
  state.streamBusy = true;
  try {
    if (state.isStreaming) await stopStream();
    else await startStream();
  } finally {
    state.streamBusy = false;
  }
}

export function streamEndedUnexpectedly(message) {
  streamStoppedHere();
  quiet('stop_ffmpeg_streaming');
  alertAfterPaint(T.streamUnexpectedStopText(message));
}

function onBitrate(payload) {
  if (!state.bitrateListening) return;
  const v = Number(parsePayload(payload));
  if (!Number.isFinite(v)) return;
  const r = meter.push(v, { smooth: state.bitrateSmooth });
  const disp = $('bitrate-disp');
  disp.textContent = r.text;
  disp.style.color = r.red ? RED : '';
  history.push(r.value);
  drawGraph();
}

export function drawGraph() {
  const canvas = $('bitrate-graph');
  if (!canvas) return;
  const width = canvas.clientWidth || 186;
  const height = 68;
  if (canvas.width !== width) canvas.width = width;
  if (canvas.height !== height) canvas.height = height;
  const ctx = canvas.getContext('2d');
  if (!ctx) return;
  ctx.fillStyle = '#0a0a0a';
  ctx.fillRect(0, 0, width, height);
  const target = streamTargetKbps(config);
  const g = graphGeometry({ history, windowSecs: state.graphWindow, width, height, targetKbps: target });
  canvas.dataset.state = g.waiting ? 'waiting' : 'drawn';
  ctx.font = '10px sans-serif';
  if (g.waiting) {
    ctx.fillStyle = '#555';
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    ctx.fillText('Waiting for data…', width / 2, height / 2);
    return;
  }
  ctx.save();
  ctx.setLineDash([3, 4]);
  ctx.strokeStyle = '#1c3a1c';
  ctx.beginPath();
  ctx.moveTo(0, g.targetY);
  ctx.lineTo(width, g.targetY);
  ctx.stroke();
  ctx.restore();
  ctx.beginPath();
  ctx.moveTo(g.points[0][0], height);
  for (const [x, y] of g.points) ctx.lineTo(x, y);
  ctx.lineTo(g.points[g.points.length - 1][0], height);
  ctx.closePath();
  ctx.fillStyle = 'rgba(0,119,221,0.11)';
  ctx.fill();
  ctx.beginPath();
  g.points.forEach(([x, y], i) => (i ? ctx.lineTo(x, y) : ctx.moveTo(x, y)));
  ctx.lineWidth = 1.5;
  ctx.strokeStyle = '#0077dd';
  ctx.stroke();
  ctx.textAlign = 'right';
  ctx.textBaseline = 'top';
  ctx.fillStyle = g.newestColor;
  ctx.fillText(g.newestLabel, width - 3, 2);
  canvas.dataset.newest = g.newestLabel;
  canvas.dataset.newestColor = g.newestColor;
  ctx.textAlign = 'left';
  ctx.textBaseline = 'alphabetic';
  ctx.fillStyle = '#3a6a3a';
  ctx.fillText(g.targetLabel, 3, g.targetLabelY);
}

function setGraphWindow(secs) {
  state.graphWindow = secs;
  document.querySelectorAll('#bitrate-windows [data-w]').forEach((b) => {
    b.classList.toggle('active', Number(b.dataset.w) === secs);
  });
  drawGraph();
}

// A stream already running when the page loads is shown with unsmoothed readings.
export async function recoverStream() {
  try {
    if ((await invoke('get_pipeline_active')) === true) {
      setStreamShownRunning({ smooth: false });
      takeWakeLock();
    }
  } catch (e) {
    log('get_pipeline_active failed:', T.errorText(e));
  }
}

export function wireStream() {
  $('btn-stream').addEventListener('click', toggleStream);
  document.querySelectorAll('#bitrate-windows [data-w]').forEach((b) =>
    b.addEventListener('click', () => setGraphWindow(Number(b.dataset.w))));
  on('stream_bitrate', onBitrate);
}
