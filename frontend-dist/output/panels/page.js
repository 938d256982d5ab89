// The output manager's shared page context: its settings object and state,
// the element lookup, alerts and confirmations, the back end's commands, the
// global control channel, the audio-mix signal, the screen wake lock and the
// recording folder. Every panel module works on these.
//
// Exports (stable for the panel modules):
//   $(id), log(...), alertText(text), config, state
//   invoke(cmd, args), quiet(cmd, args), on(event, handler(payload))
//   openControl(options), closeControl(), sendToReceiver(msg), wsBroadcast(msg), sendBoth(msg), postGlobal(msg)
//   emitAudioMixActive(), confirmBox(text, labels), setLight(el, on)
//   takeWakeLock(), releaseWakeLockUnlessBusy(), releaseWakeLock()
//   recordingFolder(), duringStart(kind, start)
import * as api from '../../shared/api.js';
import { GLOBAL_CONTROL, openChannel } from '../../shared/channels.js';
import { defaultConfig, overlayMaxSecs } from '../config.js';
import { outputKeyMap } from '../keys.js';
import * as T from '../texts.js';

export const $ = (id) => document.getElementById(id);
export const log = (...a) => console.warn('[output]', ...a);
export const alertText = (text) => window.alert(text);
// An alert after the page has painted what changed before it (a modal alert
// stops the page, and the lights it just turned off would stay lit behind it).
// A hidden window paints nothing (no animation frame comes): there the alert
// waits no longer than ALERT_PAINT_WAIT_MS.
const ALERT_PAINT_WAIT_MS = 250;
export function alertAfterPaint(text) {
  let shown = false;
  const show = () => {
    if (shown) return;
    shown = true;
    alertText(text);
  };
  requestAnimationFrame(() => setTimeout(show, 0));
  setTimeout(show, ALERT_PAINT_WAIT_MS);
}

export const config = defaultConfig();

export const state = {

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
  // A stopped overlay recording whose movie is still being finished.
  overlayFinishing: false,
  // The failure of the stopped overlay recording was told with the stop's
  // answer: its status event says it again.
  overlayFailureTold: false,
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

let globalChannel = null; // the global control channel: posts stay in the application unless doors are named
let wakeLock = null;

export function invoke(cmd, args) {
  return api.invoke(cmd, args);
}

export function quiet(cmd, args) {
  return invoke(cmd, args).catch((e) => log(cmd, 'failed:', T.errorText(e)));
}

export function on(name, fn) {
  Promise.resolve(api.listen(name, (e) => fn(e?.payload))).catch((err) => log('listen failed:', name, err));
}

// The global control channel, opened at start-up with its readers; a page
// without the `sport` parameter reads nothing but may still send.
export function openControl(options) {
  globalChannel = openChannel(GLOBAL_CONTROL, options);
  return globalChannel;
}

function control() {
  globalChannel ??= openChannel(GLOBAL_CONTROL);
  return globalChannel;
}

export function closeControl() {
  globalChannel?.close();
}

// Global control messages for the receivers: into the receiver windows,
// to browser receivers, or both; never on the in-application channel.
export function sendToReceiver(msg) {
  return control().post(msg, { local: false, receivers: true });
}

export function wsBroadcast(msg) {
  return control().post(msg, { local: false, browsers: true });
}

export function sendBoth(msg) {
  return control().post(msg, { local: false, receivers: true, browsers: true });
}

// On the in-application channel only.
export function postGlobal(msg) {
  control().post(msg);
}

export function emitAudioMixActive() {
  const active = state.isRecording || state.isStreaming || state.ndiOn;
  Promise.resolve(api.emit('audio_mix_active', { active })).catch((e) => log('emit failed:', e));
}

export async function confirmBox(text, { title, okLabel, cancelLabel }) {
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

export function setLight(el, on) {
  el?.classList.toggle('on', !!on);
}

export async function takeWakeLock() {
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

export function releaseWakeLockUnlessBusy() {
  if (state.isRecording || state.isStreaming) return;
  const lock = wakeLock;
  wakeLock = null;
  lock?.release?.().catch(() => {});
}

export function releaseWakeLock() {
  const lock = wakeLock;
  wakeLock = null;
  lock?.release?.().catch(() => {});
}

export async function recordingFolder() {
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

// Runs a start command of `kind` ("rec" or "rtmp"). A pipeline that fails
// while its start runs reports "pipeline_error" before the start answers: a
// failed start then shows only its own failure, and a start that answered
// success hands back the held message (the pipeline has already ended).
export async function duringStart(kind, start) {
  const slot = { message: undefined };
  state.starting[kind] = slot;
  try {
    await start();
  } finally {
    if (state.starting[kind] === slot) state.starting[kind] = null;
  }
  return slot.message;
}
