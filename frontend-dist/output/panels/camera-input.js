// The Camera Input panel: the camera or NDI source sent to the receivers,
// its announcements, the crop mode, the camera and microphone lines, and the
// microphone meter with the camera-audio upload.
//
// Exports: refreshOutputLabels(), renderCamera(), renderCrop(), toggleCamera({ forced }),
//   toggleCameraRotate(), startMicMonitor(), stopMicMonitor(), cameraSettingsChanged(before),
//   wireCameraInput()
// Global: __refreshOutputLabels (for the language script)
import {
  $, alertText, config, confirmBox, invoke, log, on, quiet, sendBoth, sendToReceiver, state, wsBroadcast,
} from './page.js';
import { parsePayload } from '../../shared/channels.js';
import { cameraSource, findDeviceIndex, nextCropMode, cropModeView, cameraOnMessage } from '../camera.js';
import { ndiRecvStatus } from '../status.js';
import { serverPort } from '../../shared/api.js';
import { MicMonitor } from '../mic.js';
import * as T from '../texts.js';

let mic = null;

// Started with the page's relays (only with the `sport` parameter).
export function startMicMonitor() {
  mic = new MicMonitor({
    meterBar: $('audio-meter-bar'),
    uploadUrl: 'ws://localhost:' + serverPort() + '/camera/audio',
  });
}

export function stopMicMonitor() {
  mic?.stop();
}

// A settings change while the camera runs: a new camera restarts it, a new
// microphone restarts only the meter and the upload.
export function cameraSettingsChanged(before) {
  if (!state.cameraOn) return;
  if (config.camDeviceLabel && config.camDeviceLabel !== before.label) {
    toggleCamera({ forced: true });
  } else if (config.audioDeviceId !== before.audio && !state.camSource?.ndi) {
    mic?.start(config.audioDeviceId);
  }
}

export function refreshOutputLabels() {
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

export function renderCamera() {
  $('btn-cam').textContent = T.uiText(state.cameraOn ? 'cam-stop' : 'cam-start');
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

export async function toggleCamera({ forced = false } = {}) {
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

export function toggleCameraRotate() {
  state.cropMode = nextCropMode(state.cropMode);
  renderCrop();
  sendBoth({ type: 'camera_rotate90', value: state.cropMode });
}

export function renderCrop() {
  const v = cropModeView(state.cropMode);
  const btn = $('btn-cam-rotate');
  btn.textContent = 'Landscape Mode: ' + v.text;
  btn.style.color = v.color;
  btn.style.background = v.background;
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

function onNdiRecvStatus(payload) {
  if (!state.cameraOn) return;
  const p = parsePayload(payload) ?? {};
  const s = ndiRecvStatus(p.state);
  if (!s) return;
  const el = $('status-cam');
  el.textContent = s.text;
  el.style.color = s.color ?? '';
}

export function wireCameraInput() {
  $('btn-cam').addEventListener('click', () => toggleCamera());
  $('btn-cam-rotate').addEventListener('click', toggleCameraRotate);
  on('mic-stall', onMicStall);
  on('ndi-recv-status', onNdiRecvStatus);
  on('camera-thread-crashed', () => alertText(T.CAMERA_THREAD_CRASHED));
}
