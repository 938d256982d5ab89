// The Overlay Rec (Alpha) panel: the transparent overlay recording with its
// running time over the maximum, and the PNG snapshot.
//
// Exports: renderOverlay(), toggleOverlayRec(), captureOverlayPng(), wireOverlayRec()
import { $, alertText, invoke, log, on, recordingFolder, setLight, state } from './page.js';
import { permissionGranted } from './permission.js';
import { parsePayload } from '../../shared/channels.js';
import { overlayRecordingPath, snapshotPath } from '../files.js';
import { ms, overlayTimeText } from '../status.js';
import * as T from '../texts.js';

export function renderOverlay() {
  const btn = $('btn-overlay-rec');
  btn.textContent = T.uiText(
    state.overlayFinishing ? 'overlay-finishing' : state.isOverlayRecording ? 'overlay-stop' : 'overlay-rec');
  // The movie still being finished holds the button until its status comes.
  btn.disabled = state.overlayFinishing || state.overlayBusy;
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

export async function toggleOverlayRec() {
  if (state.overlayBusy) return;
  const clicked = new Date();
  state.overlayBusy = true;
  $('btn-overlay-rec').disabled = true;
  try {
    if (state.isOverlayRecording) {
      await stopOverlayRec();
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
    renderOverlay();
  }
}

// The stop answers once the movie is finished: saved, failed (the status
// event says so too: told once, whichever comes first), or still finishing
// (its status event ends the wait). Any other error: the recording may
// still run.
async function stopOverlayRec() {
  try {
    await invoke('stop_overlay_recording');
    setOverlayIdle();
    return;
  } catch (e) {
    const err = T.errorText(e);
    const failure = T.overlayStopFailure(err);
    if (T.isOverlayStillFinishing(err)) {
      state.overlayFinishing = true;
      setOverlayIdle();
      alertText(err);
    } else if (failure !== null) {
      if (!state.isOverlayRecording) return;  // its status event came first and told it
      state.overlayFailureTold = true;
      setOverlayIdle();
      alertText(T.overlayErrorText(failure));
    } else {
      log('overlay recording stop failed:', err);
      alertText(T.overlayStopFailureText(err));
    }
  }
}

function onOverlayStatus(payload) {
  const p = parsePayload(payload) ?? {};
  const finishing = state.overlayFinishing;
  if (p.state === 'stopped' || p.state === 'error') state.overlayFinishing = false;
  if (p.state === 'max_duration_reached') {
    setOverlayIdle();
    alertText(T.OVERLAY_MAX_REACHED);
  } else if (p.state === 'error') {
    setOverlayIdle();
    if (state.overlayFailureTold) {
      state.overlayFailureTold = false;
    } else {
      alertText(T.overlayErrorText(p.message));
    }
  } else if (p.state === 'stopped') {
    setOverlayIdle();
    if (finishing) alertText(T.OVERLAY_SAVED);
  }
}

export async function captureOverlayPng() {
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

export function wireOverlayRec() {
  $('btn-overlay-rec').addEventListener('click', toggleOverlayRec);
  $('btn-overlay-png').addEventListener('click', captureOverlayPng);
  on('overlay-recording-status', onOverlayStatus);
}
