// The Recording panel: the program recording (MP4) with its light, running
// time and folder, started and stopped by its button.
//
// Exports: renderRec(), showFolder(), toggleRec(), setRecRunning(since),
//   recEndedUnexpectedly(message), recFileEnded(message), recoverRecording(), wireRecording()
import {
  $, alertAfterPaint, alertText, config, duringStart, emitAudioMixActive, invoke, log, on, postGlobal, quiet, recordingFolder,
  releaseWakeLockUnlessBusy, setLight, state, takeWakeLock,
} from './page.js';
import { permissionGranted } from './permission.js';
import { folderDisplay, intSetting, DEFAULT_REC_BITRATE } from '../config.js';
import { recordingPath } from '../files.js';
import { hms } from '../status.js';
import { audioDeviceArg } from '../camera.js';
import * as T from '../texts.js';

export function showFolder() {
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

export function renderRec() {
  const btn = $('btn-rec');
  btn.textContent = T.uiText(state.isRecording ? 'rec-stop' : 'rec-start');
  btn.classList.toggle('active', state.isRecording);
  setLight($('rec-status-light'), state.isRecording);
  $('rec-time').classList.toggle('on', state.isRecording);
  if (!state.isRecording) $('rec-time').textContent = '00:00:00';
}

function recTick() {
  $('rec-time').textContent = hms((Date.now() - state.recStartedAt) / 1000);
}

export function setRecRunning(since) {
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
    const err = T.errorText(e);
    if (T.isRecStillFinishing(err)) {
      // The back end tells how the file ended once it has (recFileEnded).
      alertText(err);
    } else {
      alertText(T.MSG['rec-error'] + err);
    }
  }
  setRecIdle();
  postGlobal({ type: 'recording-state', active: false });
  emitAudioMixActive();
  releaseWakeLockUnlessBusy();
}

export async function toggleRec() {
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

export function recEndedUnexpectedly(message) {
  setRecIdle();
  postGlobal({ type: 'recording-state', active: false });
  emitAudioMixActive();
  releaseWakeLockUnlessBusy();
  // The ended pipeline stays held until it is stopped; release it so the
  // next start is not refused.
  quiet('stop_pipeline_recording');
  alertAfterPaint(T.recUnexpectedStopText(message));
}

// The end of a file whose stop answered that it was still finishing: saved
// (no message), or why it could not be finished. The back end tells it once.
export function recFileEnded(message) {
  alertAfterPaint(message === undefined ? T.MSG['rec-saved'] : T.MSG['rec-error'] + message);
}

// A recording already running when the page loads counts from the load.
export async function recoverRecording() {
  try {
    if ((await invoke('get_recording_active')) === true) setRecRunning(Date.now());
  } catch (e) {
    log('get_recording_active failed:', T.errorText(e));
  }
}

export function wireRecording() {
  $('btn-rec').addEventListener('click', toggleRec);
  on('recording-finished', () => recFileEnded());
}
