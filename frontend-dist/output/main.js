// The output manager page: recording, overlay recording and snapshots,
// streaming, NDI output, the DeckLink badge, the master preview, the camera
// input, the network link and the output relay. One module per panel in
// panels/ (with the shared page context in panels/page.js, the settings,
// the output relay and the keys beside them); this module starts the page.
import { OUTPUT_SETTINGS_CHANNEL, openChannel, parsePayload } from '../shared/channels.js';
import * as T from './texts.js';
import {
  closeControl, emitAudioMixActive, on, openControl, releaseWakeLock, state, takeWakeLock,
} from './panels/page.js';
import { checkPermissionAtStart } from './panels/permission.js';
import { applySettings, loadSettings } from './panels/settings.js';
import {
  renderRec, showFolder, recEndedUnexpectedly, recFileEnded, recoverRecording, wireRecording,
} from './panels/recording.js';
import { renderOverlay, wireOverlayRec } from './panels/overlay-rec.js';
import { drawGraph, renderStream, recoverStream, streamEndedUnexpectedly, wireStream } from './panels/stream.js';
import { renderNdi, wireNdi } from './panels/ndi.js';
import { refreshDecklink, wireDecklink } from './panels/decklink.js';
import {
  refreshOutputLabels, renderCamera, renderCrop, startMicMonitor, stopMicMonitor, wireCameraInput,
} from './panels/camera-input.js';
import { refreshAddresses, renderZxlink, wireZxlink } from './panels/zxlink.js';
import { initPanels, rescalePreview, startPreview, stopPreview, wirePreview } from './panels/preview.js';
import { closeRelays, isSyncSettings, onGlobalControl, startRelays } from './panels/relay.js';
import { closeShortcutChannel, loadShortcuts, startShortcutChannel, wireKeys } from './panels/shortcuts.js';

const channels = [];

// A pipeline that fails while its start runs belongs to that start
// (panels/page.js, duringStart); the late end of a file whose stop answered
// that it was still finishing belongs to that file; otherwise it ends what
// runs.
function onPipelineError(payload) {
  const p = parsePayload(payload);
  const message = T.pipelineErrorMessage(p);
  const kind = p && typeof p === 'object' ? p.kind : undefined;
  const starting = kind === 'rec' || kind === 'rtmp' ? state.starting[kind] : null;
  if (kind === 'rec' && T.isLateRecordingFailure(message)) {
    recFileEnded(message);
  } else if (starting) {
    if (starting.message === undefined) starting.message = message;
  } else if (kind === 'rec' && state.isRecording) {
    recEndedUnexpectedly(message);
  } else if (kind === 'rtmp' && state.isStreaming) {
    streamEndedUnexpectedly(message);
  }
}

function wireControls() {
  wireRecording();
  wireOverlayRec();
  wireStream();
  wireNdi();
  wireDecklink();
  wireCameraInput();
  wireZxlink();
  wirePreview();
  wireKeys();
  on('pipeline_error', onPipelineError);
  on('zvx-loaded', () => loadSettings());
  document.addEventListener('mousedown', () => window.focus());
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible' && (state.isRecording || state.isStreaming)) takeWakeLock();
  });
}

async function recoverRunning() {
  await recoverStream();
  await recoverRecording();
}

function onUnload() {
  for (const ch of channels) ch.close();
  closeRelays();
  closeShortcutChannel();
  closeControl();
  stopMicMonitor();
  stopPreview();
  clearInterval(state.announceTimer);
  releaseWakeLock();
}

// The help script calls this after applying a language: the device lines,
// the fixed texts and the buttons (whose text follows their state) again.
window.__refreshOutputLabels = () => {
  refreshOutputLabels();
  T.applyUiTexts();
  renderRec();
  renderOverlay();
  renderStream();
  renderCamera();
};

async function start() {
  wireControls();
  initPanels();
  // The language may have been applied before this module ran.
  T.applyUiTexts();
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
  startMicMonitor();
  openControl({ events: true, onMessage: (m, _from, identity) => onGlobalControl(m, identity) });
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
