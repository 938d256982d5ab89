// The output manager page: recording, overlay recording and snapshots,
// streaming, NDI output, the DeckLink badge, the master preview, the camera
// input, the network link and the output relay.
import * as api from '../shared/api.js';
import { OUTPUT_SETTINGS_CHANNEL, SHORTCUTS_CHANNEL, openChannel } from '../shared/channels.js';
import {
  defaultConfig, parseSettings, mergeSettings, intSetting, overlayMaxSecs, streamTargetKbps,
  folderDisplay, DEFAULT_RTMP_URL, DEFAULT_REC_BITRATE, DEFAULT_STREAM_BITRATE,
} from './config.js';
import { recordingPath, overlayRecordingPath, snapshotPath } from './files.js';
import * as T from './texts.js';
import { hms, ms, overlayTimeText, ndiRecvStatus, mainlineHealth, decklinkBadge } from './status.js';
import { BitrateMeter, BitrateHistory, graphGeometry, RED } from './bitrate.js';
import {
  RELAY_CHANNELS, RELAY_OUT_CHANNEL, GLOBAL_CONTROL, RelayDeduper, relayMessage, parsePayload,
} from './relay.js';
import { receiverPageFor, interfaceOptions, withOutput, receiverUrl, SERVER_PORT } from './zxlink.js';
import {
  cameraSource, findDeviceIndex, nextCropMode, cropModeView, audioDeviceArg, cameraOnMessage,
} from './camera.js';
import { outputKeyMap, OUTPUT_ACTIONS } from './keys.js';
import { matchKey } from '../shortcut-keys.js';
import { claimKeys } from '../shared/key-claims.js';
import { PreviewClient } from './preview.js';
import { MicMonitor } from './mic.js';

const $ = (id) => document.getElementById(id);
const log = (...a) => console.warn('[output]', ...a);
const alertText = (text) => window.alert(text);

const config = defaultConfig();

const state = {
  mode: 'baseball',
  started: false,
  isRecording: false,
  recBusy: false,
  // While a start command runs, a "pipeline_error" of its kind belongs to
  // that start: held here (the message) and settled by the start's answer.
  starting: { rec: null, rtmp: null },
  recStartedAt: 0,
  recTimer: null,
  isOverlayRecording: false,
  overlayBusy: false,
  overlayStartedAt: 0,
  overlayTimer: null,
  overlayMax: overlayMaxSecs(config.overlayRecMaxSecs),
  pngBusy: false,
  isStreaming: false,
  streamBusy: false,
  bitrateListening: false,
  bitrateSmooth: true,
  graphWindow: 60,
  ndiOn: false,
  ndiBusy: false,
  cameraOn: false,
  camBusy: false,
  camSource: null,
  announceTimer: null,
  cropMode: 'auto',
  micStalled: false,
  micLineText: '',
  zxlinkOn: false,
  zxSelected: '',
  noNetwork: false,
  defaultFolder: undefined,
  permissionDialogOpen: false,
  keyMap: outputKeyMap(null),
};

const meter = new BitrateMeter();
const history = new BitrateHistory();
const deduper = new RelayDeduper();
const channels = [];
let globalChannel = null; // the global control channel: posts stay in the application unless doors are named
let relayOut = null;
let preview = null;
let mic = null;
let wakeLock = null;

// ---------------------------------------------------------------- helpers

function invoke(cmd, args) {
  return api.invoke(cmd, args);
}

function quiet(cmd, args) {
  return invoke(cmd, args).catch((e) => log(cmd, 'failed:', T.errorText(e)));
}

// Global control messages for the receivers: into the receiver windows,
// to browser receivers, or both; never on the in-application channel.
// Opened at start-up with its readers; a page without the `sport`
// parameter reads nothing but may still send.
function control() {
  globalChannel ??= openChannel(GLOBAL_CONTROL);
  return globalChannel;
}

function sendToReceiver(msg) {
  return control().post(msg, { local: false, receivers: true });
}

function wsBroadcast(msg) {
  return control().post(msg, { local: false, browsers: true });
}

function sendBoth(msg) {
  return control().post(msg, { local: false, receivers: true, browsers: true });
}

// On the in-application channel only.
function postGlobal(msg) {
  control().post(msg);
}

function emitAudioMixActive() {
  const active = state.isRecording || state.isStreaming || state.ndiOn;
  Promise.resolve(api.emit('audio_mix_active', { active })).catch((e) => log('emit failed:', e));
}

async function confirmBox(text, { title, okLabel, cancelLabel }) {
  const d = api.dialog();
  if (d && typeof d.ask === 'function') {
    try {
      return !!(await d.ask(text, { title, kind: 'warning', okLabel, cancelLabel }));
    } catch (e) {
      log('dialog failed:', e);
    }
  }
  return window.confirm(text);
}

function setLight(el, on) {
  el?.classList.toggle('on', !!on);
}

async function takeWakeLock() {
  if (wakeLock || !navigator.wakeLock) return;
  try {
    const lock = await navigator.wakeLock.request('screen');
    wakeLock = lock;
    lock.addEventListener?.('release', () => {
      if (wakeLock === lock) wakeLock = null;
    });
  } catch {
    /* not offered here */
  }
}

function releaseWakeLockUnlessBusy() {
  if (state.isRecording || state.isStreaming) return;
  const lock = wakeLock;
  wakeLock = null;
  lock?.release?.().catch(() => {});
}

async function recordingFolder() {
  if (config.recPath) return config.recPath;
  if (state.defaultFolder === undefined) {
    try {
      state.defaultFolder = (await api.videoDir()) || '';
    } catch {
      state.defaultFolder = '';
    }
  }
  return state.defaultFolder;
}

// ---------------------------------------------------------------- permission

function permissionNotice() {
  if ($('screen-capture-notice')) return;
  const notice = document.createElement('div');
  notice.id = 'screen-capture-notice';
  const title = document.createElement('div');
  title.className = 'notice-title';
  title.textContent = T.PERMISSION_NOTICE_TITLE;
  const text = document.createElement('div');
  text.className = 'notice-text';
  text.textContent = T.PERMISSION_INSTRUCTION;
  const open = document.createElement('button');
  open.textContent = 'Open Settings';
  open.addEventListener('click', () =>
    invoke('open_screen_capture_settings').catch((e) => alertText(T.openSettingsFailedText(T.errorText(e)))));
  const restart = document.createElement('button');
  restart.textContent = 'Restart App';
  restart.addEventListener('click', () =>
    invoke('restart_app').catch((e) => alertText(T.restartFailedText(T.errorText(e)))));
  notice.append(title, text, open, restart);
  $('preview-frame').appendChild(notice);
}

async function permissionDialog() {
  if (state.permissionDialogOpen) return;
  state.permissionDialogOpen = true;
  try {
    const open = await confirmBox(T.PERMISSION_DIALOG_TEXT, {
      title: T.PERMISSION_TITLE, okLabel: 'Open Settings', cancelLabel: 'Later',
    });
    if (open) quiet('open_screen_capture_settings');
  } finally {
    state.permissionDialogOpen = false;
  }
}

// Before any start: an error counts as granted; false shows the notice and
// the dialog and abandons the start.
async function permissionGranted() {
  let granted;
  try {
    granted = await invoke('screen_capture_permission');
  } catch {
    return true;
  }
  if (granted === false) {
    permissionNotice();
    permissionDialog();
    return false;
  }
  return true;
}

async function checkPermissionAtStart() {
  let granted;
  try {
    granted = await invoke('screen_capture_permission');
  } catch {
    return;
  }
  if (granted === false) {
    quiet('request_screen_capture_permission');
    permissionNotice();
    permissionDialog();
  }
}

// ---------------------------------------------------------------- settings

function showFolder() {
  const el = $('rec-path-disp');
  if (config.recPath) {
    el.textContent = folderDisplay(config.recPath);
    el.classList.remove('placeholder');
    return;
  }
  el.textContent = T.label('rec-path-none');
  el.classList.add('placeholder');
  recordingFolder().then((folder) => {
    if (!config.recPath && folder) el.textContent = folderDisplay(folder);
  });
}

function applySettings(stored) {
  const obj = parseSettings(stored);
  if (!obj) return;
  const before = { label: config.camDeviceLabel, audio: config.audioDeviceId };
  mergeSettings(config, obj);
  state.overlayMax = overlayMaxSecs(config.overlayRecMaxSecs);
  if (!state.isOverlayRecording) $('overlay-rec-time').textContent = overlayTimeText(0, state.overlayMax);
  showFolder();
  refreshOutputLabels();
  drawGraph();
  if (state.cameraOn) {
    if (config.camDeviceLabel && config.camDeviceLabel !== before.label) {
      toggleCamera({ forced: true });
    } else if (config.audioDeviceId !== before.audio && !state.camSource?.ndi) {
      mic?.start(config.audioDeviceId);
    }
  }
}

async function loadSettings() {
  try {
    applySettings(await invoke('load_app_state', { sport: 'io_settings' }));
  } catch (e) {
    log('settings not loaded:', T.errorText(e));
  }
}

// ---------------------------------------------------------------- recording

function renderRec() {
  const btn = $('btn-rec');
  btn.textContent = state.isRecording ? '■ STOP RECORDING' : '● REC START';
  btn.classList.toggle('active', state.isRecording);
  setLight($('rec-status-light'), state.isRecording);
  $('rec-time').classList.toggle('on', state.isRecording);
  if (!state.isRecording) $('rec-time').textContent = '00:00:00';
}

function recTick() {
  $('rec-time').textContent = hms((Date.now() - state.recStartedAt) / 1000);
}

function setRecRunning(since) {
  state.isRecording = true;
  state.recStartedAt = since;
  clearInterval(state.recTimer);
  state.recTimer = setInterval(recTick, 1000);
  renderRec();
  recTick();
  takeWakeLock();
}

function setRecIdle() {
  state.isRecording = false;
  clearInterval(state.recTimer);
  state.recTimer = null;
  renderRec();
}

async function startRec(clicked) {
  if (!(await permissionGranted())) return;
  const folder = await recordingFolder();
  if (!folder) {
    alertText(T.MSG['rec-no-path']);
    return;
  }
  try {
    const free = await invoke('check_disk_space', { path: folder });
    if (typeof free === 'number' && free < T.DISK_MIN_FREE) {
      alertText(T.MSG['rec-disk-warning']);
      return;
    }
  } catch (e) {
    log('disk space check skipped:', T.errorText(e));
  }
  const args = {
    outputPath: recordingPath(folder, clicked),
    width: 1920,
    height: 1080,
    fps: 30,
    videoBitrate: intSetting(config.recBitrate, DEFAULT_REC_BITRATE),
    audioBitrate: 192000,
    audioDevice: audioDeviceArg(config, state.cameraOn),
    windowTitle: 'receiver',
    codec: config.recCodec || 'h264',
  };
  let endedEarly;
  try {
    endedEarly = await duringStart('rec', () => invoke('start_pipeline_recording', args));
  } catch (e) {
    alertText(T.recStartFailureText(T.errorText(e), folder));
    setRecIdle();
    return;
  }
  setRecRunning(clicked.getTime());
  postGlobal({ type: 'recording-state', active: true });
  emitAudioMixActive();
  if (endedEarly !== undefined) recEndedUnexpectedly(endedEarly);
}

async function stopRec() {
  try {
    await invoke('stop_pipeline_recording');
    alertText(T.MSG['rec-saved']);
  } catch (e) {
    alertText(T.MSG['rec-error'] + T.errorText(e));
  }
  setRecIdle();
  postGlobal({ type: 'recording-state', active: false });
  emitAudioMixActive();
  releaseWakeLockUnlessBusy();
}

async function toggleRec() {
  if (state.recBusy) return;
  const clicked = new Date();
  state.recBusy = true;
  $('btn-rec').disabled = true;
  try {
    if (state.isRecording) await stopRec();
    else await startRec(clicked);
  } finally {
    state.recBusy = false;
    $('btn-rec').disabled = false;
  }
}

// ---------------------------------------------------------------- overlay recording and snapshot

function renderOverlay() {
  const btn = $('btn-overlay-rec');
  btn.textContent = state.isOverlayRecording ? '■ STOP REC' : '● OVERLAY REC';
  btn.classList.toggle('active', state.isOverlayRecording);
  setLight($('overlay-rec-light'), state.isOverlayRecording);
  $('overlay-rec-time').classList.toggle('on', state.isOverlayRecording);
  if (!state.isOverlayRecording) $('overlay-rec-time').textContent = '00:00 / ' + ms(state.overlayMax);
}

function overlayTick() {
  const elapsed = Math.floor((Date.now() - state.overlayStartedAt) / 1000);
  $('overlay-rec-time').textContent = overlayTimeText(elapsed, state.overlayMax);
}

function setOverlayIdle() {
  state.isOverlayRecording = false;
  clearInterval(state.overlayTimer);
  state.overlayTimer = null;
  renderOverlay();
}

async function toggleOverlayRec() {
  if (state.overlayBusy) return;
  const clicked = new Date();
  state.overlayBusy = true;
  $('btn-overlay-rec').disabled = true;
  try {
    if (state.isOverlayRecording) {
      try {
        await invoke('stop_overlay_recording');
        setOverlayIdle();
      } catch (e) {
        // Shown as failed: the recording may still run.
        log('overlay recording stop failed:', T.errorText(e));
        alertText(T.overlayStopFailureText(T.errorText(e)));
      }
      return;
    }
    if (!(await permissionGranted())) return;
    const folder = await recordingFolder();
    if (!folder) {
      alertText(T.MSG['rec-no-path']);
      return;
    }
    try {
      await invoke('start_overlay_recording', {
        outputPath: overlayRecordingPath(folder, clicked),
        maxDurationSecs: state.overlayMax,
      });
    } catch (e) {
      alertText(T.OVERLAY_START_FAILED + T.errorText(e));
      setOverlayIdle();
      return;
    }
    state.isOverlayRecording = true;
    state.overlayStartedAt = Date.now();
    clearInterval(state.overlayTimer);
    state.overlayTimer = setInterval(overlayTick, 1000);
    renderOverlay();
    overlayTick();
  } finally {
    state.overlayBusy = false;
    $('btn-overlay-rec').disabled = false;
  }
}

function onOverlayStatus(payload) {
  const p = parsePayload(payload) ?? {};
  if (p.state === 'max_duration_reached') {
    setOverlayIdle();
    alertText(T.OVERLAY_MAX_REACHED);
  } else if (p.state === 'error') {
    setOverlayIdle();
    alertText(T.overlayErrorText(p.message));
  } else if (p.state === 'stopped') {
    setOverlayIdle();
  }
}

async function captureOverlayPng() {
  if (state.pngBusy) return;
  const clicked = new Date();
  state.pngBusy = true;
  $('btn-overlay-png').disabled = true;
  try {
    if (!(await permissionGranted())) return;
    const folder = await recordingFolder();
    if (!folder) {
      alertText(T.MSG['rec-no-path']);
      return;
    }
    const outputPath = snapshotPath(folder, clicked);
    try {
      await invoke('capture_overlay_png_snapshot', { outputPath });
      alertText(T.pngSavedText(outputPath));
    } catch (e) {
      alertText(T.pngFailedText(T.errorText(e)));
    }
  } finally {
    state.pngBusy = false;
    $('btn-overlay-png').disabled = false;
  }
}

// ---------------------------------------------------------------- streaming

function renderStream() {
  const btn = $('btn-stream');
  btn.textContent = state.isStreaming ? 'Stop Stream' : 'Start Stream';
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
    alertText(T.streamStartFailureText(T.errorText(e), url));
    setStreamIdle();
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
    // Nothing to stop: the stream has already ended.
    if (err.includes('Streaming is not active.')) {
      streamStoppedHere();
      return;
    }
    renderStream();
    alertText(T.streamStopFailureText(err));
    return;
  }
  streamStoppedHere();
}

async function toggleStream() {
  if (state.streamBusy) return;
  state.streamBusy = true;
  try {
    if (state.isStreaming) await stopStream();
    else await startStream();
  } finally {
    state.streamBusy = false;
  }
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

function drawGraph() {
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

// ---------------------------------------------------------------- NDI output and DeckLink badge

function renderNdi() {
  const btn = $('btn-ndi-toggle');
  btn.textContent = state.ndiOn ? 'ON' : 'OFF';
  btn.classList.toggle('on', state.ndiOn);
}

async function toggleNdiSend() {
  if (state.ndiBusy) return;
  state.ndiBusy = true;
  try {
    if (!state.ndiOn) {
      if (!(await permissionGranted())) return;
      state.ndiOn = true;
      renderNdi();
      try {
        await invoke('ndi_start_send');
      } catch (e) {
        state.ndiOn = false;
        renderNdi();
        alertText(T.ndiStartFailedText(T.errorText(e)));
      }
    } else {
      await quiet('ndi_stop_send');
      state.ndiOn = false;
      renderNdi();
    }
    emitAudioMixActive();
  } finally {
    state.ndiBusy = false;
  }
}

async function refreshDecklink() {
  let status;
  try {
    status = await invoke('fill_key_output_status');
  } catch (e) {
    log('fill_key_output_status failed:', T.errorText(e));
    return;
  }
  const b = decklinkBadge(status);
  setLight($('decklink-status-light'), b.lit);
  $('decklink-status-text').textContent = b.text;
}

// ---------------------------------------------------------------- back-end events

// Runs a start command of `kind` ("rec" or "rtmp"). A pipeline that fails
// while its start runs reports "pipeline_error" before the start answers: a
// failed start then shows only its own failure, and a start that answered
// success hands back the held message (the pipeline has already ended).
async function duringStart(kind, start) {
  const slot = { message: undefined };
  state.starting[kind] = slot;
  try {
    await start();
  } finally {
    if (state.starting[kind] === slot) state.starting[kind] = null;
  }
  return slot.message;
}

function recEndedUnexpectedly(message) {
  setRecIdle();
  postGlobal({ type: 'recording-state', active: false });
  emitAudioMixActive();
  releaseWakeLockUnlessBusy();
  // The ended pipeline stays held until it is stopped; release it so the
  // next start is not refused.
  quiet('stop_pipeline_recording');
  alertText(T.recUnexpectedStopText(message));
}

function streamEndedUnexpectedly(message) {
  streamStoppedHere();
  quiet('stop_ffmpeg_streaming');
  alertText(T.streamUnexpectedStopText(message));
}

function onPipelineError(payload) {
  const p = parsePayload(payload);
  const message = T.pipelineErrorMessage(p);
  const kind = p && typeof p === 'object' ? p.kind : undefined;
  const starting = kind === 'rec' || kind === 'rtmp' ? state.starting[kind] : null;
  if (starting) {
    if (starting.message === undefined) starting.message = message;
  } else if (kind === 'rec' && state.isRecording) {
    recEndedUnexpectedly(message);
  } else if (kind === 'rtmp' && state.isStreaming) {
    streamEndedUnexpectedly(message);
  }
}

function onMicStall(payload) {
  const p = parsePayload(payload) ?? {};
  const el = $('audio-name-disp');
  if (p.stalled === true) {
    if (!state.micStalled) state.micLineText = el.textContent;
    state.micStalled = true;
    el.textContent = T.MIC_STALL_TEXT;
    el.style.color = '#f44';
  } else if (p.stalled === false) {
    if (state.micStalled) el.textContent = state.micLineText;
    state.micStalled = false;
    el.style.color = '#888';
  }
}

function onMainlineHealth(payload) {
  const h = mainlineHealth(parsePayload(payload));
  const el = $('mainline-health-indicator');
  el.textContent = h.text;
  el.style.color = h.color;
  el.style.borderColor = h.border;
}

function onNdiSendStatus(payload) {
  const p = parsePayload(payload) ?? {};
  if (p.state === 'crashed') alertText(T.NDI_SEND_CRASHED);
}

function onDecklinkStatus(payload) {
  const p = parsePayload(payload) ?? {};
  refreshDecklink();
  if (p.state === 'error') alertText(T.decklinkErrorText(p.message));
}

function onNdiRecvStatus(payload) {
  if (!state.cameraOn) return;
  const p = parsePayload(payload) ?? {};
  const s = ndiRecvStatus(p.state);
  if (!s) return;
  const el = $('status-cam');
  el.textContent = s.text;
  el.style.color = s.color ?? '';
}

// ---------------------------------------------------------------- camera input

function refreshOutputLabels() {
  const color = state.cameraOn ? '#ccc' : '#555';
  const cam = $('cam-name-disp');
  cam.textContent = '📷 ' + (config.camDeviceLabel || T.label('cam-not-selected'));
  cam.style.color = color;
  const micText = '🎤 ' + (config.audioDeviceLabel || T.label('cam-default-mic'));
  const micEl = $('audio-name-disp');
  if (state.micStalled) {
    state.micLineText = micText;
  } else {
    micEl.textContent = micText;
    micEl.style.color = color;
  }
}
window.__refreshOutputLabels = refreshOutputLabels;

function setMicEnabled(enabled) {
  quiet('set_mic_enabled', { enabled });
}

function renderCamera() {
  $('btn-cam').textContent = state.cameraOn ? 'Stop Camera' : 'Start Camera';
  $('btn-cam').classList.toggle('active', state.cameraOn);
  const status = $('status-cam');
  status.textContent = state.cameraOn ? 'ON AIR' : 'OFF';
  status.classList.toggle('cam', state.cameraOn);
  status.style.color = '';
}

function announce(deviceIndex) {
  clearInterval(state.announceTimer);
  const send = () => wsBroadcast({ type: 'native-camera', active: true, deviceIndex });
  send();
  state.announceTimer = setInterval(() => {
    if (state.cameraOn) send();
  }, 5000);
}

async function cameraDeviceIndex() {
  let list;
  try {
    list = await invoke('camera_list');
  } catch (e) {
    log('camera_list failed:', T.errorText(e));
    return 0;
  }
  return findDeviceIndex(list, config.camDeviceLabel);
}

async function stopCamera() {
  const src = state.camSource;
  await quiet(src?.ndi ? 'ndi_stop_receive' : 'camera_stop');
  state.cameraOn = false;
  state.camSource = null;
  clearInterval(state.announceTimer);
  state.announceTimer = null;
  setMicEnabled(false);
  renderCamera();
  mic?.stop();
  sendBoth({ type: 'camera', active: false });
  // The relay keeps the last "native-camera" for browsers that join later;
  // replace the camera-on one so they do not show a dead camera.
  wsBroadcast({ type: 'native-camera', active: false });
  refreshOutputLabels();
}

async function startCamera() {
  const src = cameraSource(config.camDeviceId);
  let deviceIndex = 0;
  if (src.ndi) {
    try {
      await invoke('ndi_start_receive', { sourceName: src.sourceName });
    } catch (e) {
      alertText(T.ndiCameraErrorText(T.errorText(e)));
      return;
    }
  } else {
    deviceIndex = await cameraDeviceIndex();
    try {
      await invoke('camera_start', {
        deviceIndex,
        deviceName: config.camDeviceLabel || null,
        targetFps: Number(config.captureFrameRate) || 0,
      });
    } catch (e) {
      alertText(T.cameraErrorText(T.errorText(e)));
      return;
    }
  }
  state.cameraOn = true;
  state.camSource = src;
  setMicEnabled(!src.ndi);
  renderCamera();
  if (!src.ndi) mic?.start(config.audioDeviceId);
  sendToReceiver(cameraOnMessage(config));
  announce(deviceIndex);
  refreshOutputLabels();
}

async function toggleCamera({ forced = false } = {}) {
  if (state.camBusy) return;
  state.camBusy = true;
  try {
    if (state.cameraOn) {
      if (!forced) {
        const ok = await confirmBox(T.MSG['cam-stop-confirm'], {
          title: 'Stop Camera', okLabel: 'Stop', cancelLabel: 'Cancel',
        });
        if (!ok) return;
      }
      await stopCamera();
      if (!forced) return;
    }
    await startCamera();
  } finally {
    state.camBusy = false;
  }
}

function toggleCameraRotate() {
  state.cropMode = nextCropMode(state.cropMode);
  renderCrop();
  sendBoth({ type: 'camera_rotate90', value: state.cropMode });
}

function renderCrop() {
  const v = cropModeView(state.cropMode);
  const btn = $('btn-cam-rotate');
  btn.textContent = 'Landscape Mode: ' + v.text;
  btn.style.color = v.color;
  btn.style.background = v.background;
}

// ---------------------------------------------------------------- network link

function renderZxlink() {
  const btn = $('btn-zxlink-toggle');
  btn.textContent = state.zxlinkOn ? 'ON' : 'OFF';
  btn.classList.toggle('on', state.zxlinkOn);
  const opacity = state.zxlinkOn ? '1' : '0.4';
  $('obs-url').style.opacity = opacity;
  $('obs-iface-select').style.opacity = opacity;
}

async function toggleZxlink() {
  const next = !state.zxlinkOn;
  try {
    await invoke('set_zxlink_enabled', { enabled: next });
  } catch (e) {
    log('set_zxlink_enabled failed:', T.errorText(e));
    return;
  }
  state.zxlinkOn = next;
  renderZxlink();
  if (next) refreshAddresses();
}

function applyOutputChoice() {
  const select = $('obs-iface-select');
  $('obs-url').value = state.noNetwork ? '' : withOutput(select.value, $('zxlink-output-select').value);
}

function setAddressOptions(options, selected) {
  const select = $('obs-iface-select');
  select.replaceChildren(
    ...options.map((o) => {
      const opt = document.createElement('option');
      opt.value = o.value;
      opt.textContent = o.label;
      return opt;
    })
  );
  select.value = selected;
  state.zxSelected = selected;
  state.noNetwork = false;
  $('obs-url').placeholder = '';
  applyOutputChoice();
}

function showNoNetwork() {
  const select = $('obs-iface-select');
  const opt = document.createElement('option');
  opt.value = '';
  opt.textContent = T.NO_NETWORK;
  select.replaceChildren(opt);
  state.noNetwork = true;
  $('obs-url').value = '';
  $('obs-url').placeholder = T.NO_NETWORK;
}

async function refreshAddresses() {
  const page = receiverPageFor(state.mode);
  let entries;
  try {
    entries = await invoke('get_all_local_ips');
  } catch (e) {
    log('get_all_local_ips failed:', T.errorText(e));
    try {
      const ip = await invoke('get_local_ip');
      if (typeof ip === 'string' && ip) {
        const url = receiverUrl(ip, page);
        setAddressOptions([{ value: url, label: ip }], url);
        return;
      }
    } catch (e2) {
      log('get_local_ip failed:', T.errorText(e2));
    }
    showNoNetwork();
    return;
  }
  const { options, selected } = interfaceOptions(entries, page, state.zxSelected);
  if (options.length === 0) showNoNetwork();
  else setAddressOptions(options, selected);
}

async function copyAddress() {
  const field = $('obs-url');
  const text = field.value;
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    field.select();
    try {
      document.execCommand('copy');
    } catch {
      /* nothing more to try */
    }
  }
  const btn = $('btn-obs-copy');
  btn.textContent = 'Copied!';
  btn.style.background = '#0d6a2d';
  setTimeout(() => {
    btn.textContent = 'Copy';
    btn.style.background = '';
  }, 1500);
}

// ---------------------------------------------------------------- panels and preview scale

function rescalePreview() {
  const frame = $('preview-frame');
  const canvas = $('preview-canvas');
  const scale = frame.clientWidth / 1920;
  canvas.style.transform = 'scale(' + scale + ')';
}

function rescaleSoon() {
  requestAnimationFrame(rescalePreview);
  setTimeout(rescalePreview, 50);
}

function setPanelOpen(panel, open) {
  panel.classList.toggle('open', open);
  try {
    localStorage.setItem('panel-open-' + panel.dataset.panel, open ? '1' : '0');
  } catch {
    /* storage refused */
  }
  rescaleSoon();
}

function initPanels() {
  document.querySelectorAll('.collapsible').forEach((panel) => {
    let stored = null;
    try {
      stored = localStorage.getItem('panel-open-' + panel.dataset.panel);
    } catch {
      /* storage refused */
    }
    panel.classList.toggle('open', stored === '1');
    panel.querySelector('.panel-title').addEventListener('click', (ev) => {
      if (ev.target.closest('.help-btn')) return;
      setPanelOpen(panel, !panel.classList.contains('open'));
    });
  });
}

// ---------------------------------------------------------------- output relay

function relayIn(channel, payload) {
  const wrapped = relayMessage(deduper, channel, payload);
  if (!wrapped) return;
  setTimeout(() => {
    relayOut?.post(wrapped);
  }, 0);
}

function isSyncSettings(msg) {
  return msg && typeof msg === 'object' && msg.type === 'sync-settings';
}

function onGlobalControl(raw) {
  const msg = parsePayload(raw);
  if (isSyncSettings(msg)) {
    // Settings are applied here, never relayed: they carry the stream key.
    if (msg.payload != null) applySettings(msg.payload);
    return;
  }
  relayIn(GLOBAL_CONTROL, msg);
}

// Every relayed channel from its page channel and its mirror event; global
// control comes through the page's own global control channel.
function startRelays() {
  relayOut = openChannel(RELAY_OUT_CHANNEL);
  for (const ch of RELAY_CHANNELS) {
    if (ch === GLOBAL_CONTROL) continue;
    channels.push(openChannel(ch, { events: true, onMessage: (m) => relayIn(ch, m) }));
  }
}

// ---------------------------------------------------------------- shortcuts

function setKeyMap(map) {
  const section = map && typeof map === 'object' ? map.output : null;
  state.keyMap = outputKeyMap(section);
}

async function loadShortcuts() {
  try {
    const text = await invoke('load_app_state', { sport: 'shortcuts' });
    const map = parseSettings(text);
    if (map) setKeyMap(map);
  } catch (e) {
    log('shortcuts not loaded:', T.errorText(e));
  }
}

const ACTIONS = {
  stream_toggle: () => toggleStream(),
  rec_toggle: () => toggleRec(),
  overlay_rec_toggle: () => toggleOverlayRec(),
  overlay_png_capture: () => captureOverlayPng(),
  cam_toggle: () => toggleCamera(),
  cam_rotate: () => toggleCameraRotate(),
  zxlink_toggle: () => toggleZxlink(),
  ndi_toggle: () => toggleNdiSend(),
  preview_reload: () => preview?.reconnect(),
};

function isTyping(ev) {
  const t = ev.target;
  if (ev.isComposing || ev.keyCode === 229) return true;
  if (!t || !(t instanceof Element)) return false;
  if (t.isContentEditable) return true;
  const tag = t.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT';
}

function actionForKey(ev) {
  const name = matchKey(ev, state.keyMap);
  return name ? state.keyMap[name] : null;
}

function isWindowKey(ev) {
  const k = typeof ev.key === 'string' ? ev.key.toLowerCase() : '';
  return (ev.metaKey || ev.ctrlKey) && (k === 'w' || k === 'h') ? k : null;
}

function onKeyDown(ev) {
  const windowKey = isWindowKey(ev);
  if (windowKey) {
    ev.preventDefault();
    if (windowKey === 'h') quiet('hide_app');
    return;
  }
  if (isTyping(ev)) return;
  const action = actionForKey(ev);
  if (action && ACTIONS[action]) {
    ev.preventDefault();
    ACTIONS[action]();
  }
}

// Presses this page acts on are not relayed to the controller as well.
claimKeys((ev) => !!isWindowKey(ev) || (!isTyping(ev) && !!actionForKey(ev)));

let highlightEl = null;
function highlight(action, show) {
  highlightEl?.remove();
  highlightEl = null;
  if (!show) return;
  const btn = $(OUTPUT_ACTIONS[action]);
  if (!btn) return;
  btn.scrollIntoView({ block: 'nearest' });
  const r = btn.getBoundingClientRect();
  const ring = document.createElement('div');
  ring.className = 'sc-highlight-ring';
  Object.assign(ring.style, {
    left: r.left - 5 + 'px', top: r.top - 5 + 'px', width: r.width + 10 + 'px', height: r.height + 10 + 'px',
  });
  document.body.appendChild(ring);
  highlightEl = ring;
}

function startShortcutChannel() {
  const onMessage = (msg) => {
    if (!msg || typeof msg !== 'object') return;
    if (msg.type === 'sc-highlight') {
      if (msg.ctrl === 'output') highlight(msg.action, msg.show === true);
    } else if (msg.type == null) {
      setKeyMap(msg);
    }
  };
  channels.push(openChannel(SHORTCUTS_CHANNEL, { onMessage }));
}

// ---------------------------------------------------------------- start-up

function previewUrl() {
  const host = api.hasShell() ? '127.0.0.1' : location.hostname || '127.0.0.1';
  return 'ws://' + host + ':' + SERVER_PORT + '/master/ws';
}

function wireControls() {
  $('btn-rec').addEventListener('click', toggleRec);
  $('btn-overlay-rec').addEventListener('click', toggleOverlayRec);
  $('btn-overlay-png').addEventListener('click', captureOverlayPng);
  $('btn-stream').addEventListener('click', toggleStream);
  $('btn-ndi-toggle').addEventListener('click', toggleNdiSend);
  $('btn-cam').addEventListener('click', () => toggleCamera());
  $('btn-cam-rotate').addEventListener('click', toggleCameraRotate);
  $('btn-zxlink-toggle').addEventListener('click', toggleZxlink);
  $('btn-preview-reload').addEventListener('click', () => preview?.reconnect());
  $('obs-iface-select').addEventListener('change', () => {
    state.zxSelected = $('obs-iface-select').value;
    applyOutputChoice();
  });
  $('obs-iface-select').addEventListener('mousedown', () => {
    if (state.noNetwork) refreshAddresses();
  });
  $('zxlink-output-select').addEventListener('change', applyOutputChoice);
  $('btn-obs-copy').addEventListener('click', copyAddress);
  $('btn-obs-open').addEventListener('click', () => {
    const url = $('obs-url').value;
    if (url) Promise.resolve(api.openUrl(url)).catch((e) => log('open failed:', e));
  });
  $('obs-audio-chk').addEventListener('change', (ev) =>
    sendBoth({ type: 'audio-control', enabled: ev.target.checked }));
  document.querySelectorAll('#bitrate-windows [data-w]').forEach((b) =>
    b.addEventListener('click', () => setGraphWindow(Number(b.dataset.w))));
  document.addEventListener('keydown', onKeyDown);
  document.addEventListener('mousedown', () => window.focus());
  window.addEventListener('resize', rescalePreview);
  window.addEventListener('focus', () => {
    if (state.started) refreshDecklink();
  });
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible' && (state.isRecording || state.isStreaming)) takeWakeLock();
  });
}

function listenEvents() {
  const on = (name, fn) =>
    Promise.resolve(api.listen(name, (e) => fn(e?.payload))).catch((err) => log('listen failed:', name, err));
  on('pipeline_error', onPipelineError);
  on('mic-stall', onMicStall);
  on('stream_bitrate', onBitrate);
  on('overlay-recording-status', onOverlayStatus);
  on('ndi-send-status', onNdiSendStatus);
  on('decklink-fill-key-status', onDecklinkStatus);
  on('camera-thread-crashed', () => alertText(T.CAMERA_THREAD_CRASHED));
  on('mainline-health', onMainlineHealth);
  on('ndi-recv-status', onNdiRecvStatus);
  on('zvx-loaded', () => loadSettings());
}

async function recoverRunning() {
  try {
    if ((await invoke('get_pipeline_active')) === true) {
      setStreamShownRunning({ smooth: false });
      takeWakeLock();
    }
  } catch (e) {
    log('get_pipeline_active failed:', T.errorText(e));
  }
  try {
    if ((await invoke('get_recording_active')) === true) setRecRunning(Date.now());
  } catch (e) {
    log('get_recording_active failed:', T.errorText(e));
  }
}

function startPreview() {
  quiet('start_master_preview');
  preview = new PreviewClient({
    url: previewUrl(),
    canvas: $('preview-canvas'),
    onFirstFrame: () => {
      quiet('emit_event', { event: 'output_ready', payload: '{}' });
      sendToReceiver({ type: 'output_ready' });
    },
  });
  preview.start();
}

function onUnload() {
  for (const ch of channels) ch.close();
  globalChannel?.close();
  relayOut?.close();
  mic?.stop();
  if (preview) {
    preview.stop();
    quiet('stop_master_preview');
  }
  clearInterval(state.announceTimer);
  const lock = wakeLock;
  wakeLock = null;
  lock?.release?.().catch(() => {});
}

async function start() {
  wireControls();
  initPanels();
  renderRec();
  renderOverlay();
  renderStream();
  renderNdi();
  renderCamera();
  renderCrop();
  renderZxlink();
  refreshOutputLabels();
  drawGraph();
  rescalePreview();
  setTimeout(rescalePreview, 100);
  setTimeout(rescalePreview, 500);
  listenEvents();
  startShortcutChannel();
  loadShortcuts();

  const params = new URLSearchParams(location.search);
  if (!params.has('sport')) {
    showFolder();
    document.body.dataset.ready = '1';
    return;
  }
  state.mode = params.get('sport') || 'baseball';
  state.started = true;
  mic = new MicMonitor({
    meterBar: $('audio-meter-bar'),
    uploadUrl: 'ws://localhost:' + SERVER_PORT + '/camera/audio',
  });
  globalChannel = openChannel(GLOBAL_CONTROL, { events: true, onMessage: (m) => onGlobalControl(m) });
  window.addEventListener('pagehide', onUnload);

  startPreview();
  checkPermissionAtStart();
  refreshAddresses();
  startRelays();
  await loadSettings();
  showFolder();
  await recoverRunning();
  emitAudioMixActive();
  refreshDecklink();
  // The whole settings, stream key included, from the settings page.
  channels.push(openChannel(OUTPUT_SETTINGS_CHANNEL, {
    onMessage: (m) => {
      const msg = parsePayload(m);
      if (isSyncSettings(msg) && msg.payload != null) applySettings(msg.payload);
    },
  }));
  document.body.dataset.ready = '1';
}

start();
