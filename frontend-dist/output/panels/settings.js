// The settings object from the preferences page: applied at start-up, on
// "sync-settings" and after a project load, to every panel that shows it.
//
// Exports: applySettings(stored), loadSettings()
import { $, config, invoke, log, state } from './page.js';
import { parseSettings, mergeSettings, overlayMaxSecs } from '../config.js';
import { overlayTimeText } from '../status.js';
import { showFolder } from './recording.js';
import { drawGraph } from './stream.js';
import { cameraSettingsChanged, refreshOutputLabels } from './camera-input.js';
import * as T from '../texts.js';

export function applySettings(stored) {
  const obj = parseSettings(stored);
  if (!obj) return;
  const before = { label: config.camDeviceLabel, audio: config.audioDeviceId };
  mergeSettings(config, obj);
  state.overlayMax = overlayMaxSecs(config.overlayRecMaxSecs);
  if (!state.isOverlayRecording) $('overlay-rec-time').textContent = overlayTimeText(0, state.overlayMax);
  showFolder();
  refreshOutputLabels();
  drawGraph();
  cameraSettingsChanged(before);
}

export async function loadSettings() {
  try {
    applySettings(await invoke('load_app_state', { sport: 'io_settings' }));
  } catch (e) {
    log('settings not loaded:', T.errorText(e));
  }
}
