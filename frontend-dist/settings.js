// The Preferences window: edits the application-wide input and output
// settings, stores them under "io_settings" and broadcasts every change; also
// moves the receiver to a display, sets the receivers' key colour and drives
// the DeckLink fill-and-key outputs.
import { dialog, hasShell, invoke, listen, videoDir } from './shared/api.js';
import { SETTINGS_LANGUAGES } from './shared/lang-tables.js';
import { GLOBAL_CONTROL, OUTPUT_SETTINGS_CHANNEL, openChannel } from './shared/channels.js';
import {
  NDI_ID,
  NDI_PREFIX,
  SETTINGS_STATE_KEY,
  decklinkEntries,
  fillKeyStatusText,
  fpsHint,
  hexToRgb,
  hsbToRgb,
  initialDisplayChoice,
  isHexColour,
  orderedSettings,
  pickMicrophone,
  receiverSafeSettings,
  rereadDisplayChoice,
  rgbToHex,
  rgbToHsb,
  clamp,
} from './shared/settings-model.js';

export { GLOBAL_CONTROL };
export const PRESETS = Object.freeze({
  'youtube-rtmps': { url: 'rtmps://a.rtmp.youtube.com/live2', note: 'YouTube (RTMPS / port 443) — Recommended. Works even when port 1935 is blocked.' },
  'youtube-rtmp': { url: 'rtmp://a.rtmp.youtube.com/live2', note: 'YouTube (RTMP / port 1935) — Legacy. Use RTMPS if connection fails.' },
  twitch: { url: 'rtmp://live.twitch.tv/app', note: 'Twitch — Get your Stream Key from the Twitch Dashboard.' },
  kick: { url: 'rtmps://fa723fc1b171.global-contribute.live-video.net/app', note: 'Kick — Get your Stream Key from the Kick Dashboard.' },
  facebook: { url: 'rtmps://live-api-s.facebook.com:443/rtmp/', note: 'Facebook Live (RTMPS / port 443).' },
});
const DISPLAY_KEY = 'zemlox_saved_display_index';
const FILLKEY_KEY = 'zemlox_fillkey_output';
const UNSUPPORTED_MIC = ' cannot be used due to its sample rate — please select another device.';

const $ = (id) => document.getElementById(id);
// Global control: the page's own posts stay in the application unless a
// post names more doors; the output manager's settings channel never leaves it.
const control = openChannel(GLOBAL_CONTROL, { onMessage: (m) => onControl(m) });
const outputSettings = openChannel(OUTPUT_SETTINGS_CHANNEL);

const state = {
  winEncoder: 'libx264',
  streaming: false,
  recording: false,
  displays: [],
  displayIds: null,
  displayIndex: null,
  fkOutputs: [],
  fkDevices: [],
};
window.__settingsState = state;

const warn = (what) => (err) => console.warn(`[settings] ${what}`, err);

// ------------------------------------------------------------------ settings object

function selectedCameraIsNdi() {
  return $('cam-device').value === NDI_ID;
}

function collect() {
  const cam = $('cam-device');
  const mic = $('audio-device');
  const ndi = selectedCameraIsNdi();
  const source = $('ndi-source').value;
  const camOption = cam.selectedOptions[0];
  const micOption = mic.selectedOptions[0];
  return orderedSettings({
    language: $('language').value,
    recPath: $('rec-path').value,
    recCodec: $('rec-codec').value,
    recBitrate: $('rec-bitrate').value,
    overlayRecMaxSecs: $('overlay-max').value,
    winEncoder: state.winEncoder,
    rtmpUrl: $('rtmp-url').value,
    rtmpKey: $('rtmp-key').value,
    streamBitrate: $('stream-bitrate').value,
    camDeviceId: ndi ? (source ? NDI_PREFIX + source : NDI_ID) : cam.value,
    camDeviceLabel: ndi ? (source ? `NDI: ${source}` : 'NDI') : camOption ? camOption.textContent : '(None)',
    audioDeviceId: mic.value || 'default',
    audioDeviceLabel: micOption ? micOption.textContent : 'System Default Mic',
    captureFrameRate: Number($('capture-fps').value) || 0,
  });
}

async function save() {
  const settings = collect();
  try {
    await invoke('save_app_state', { sport: SETTINGS_STATE_KEY, data: JSON.stringify(settings) });
  } catch (err) {
    warn('save failed')(err);
  }
  // The output manager needs the stream key and takes the whole settings from
  // its own channel; every other window, receivers included, gets them without it.
  outputSettings.post({ type: 'sync-settings', payload: settings });
  await control.post({ type: 'sync-settings', payload: receiverSafeSettings(settings) }, { receivers: true });
}

function setSelect(sel, value) {
  const v = String(value);
  if ([...sel.options].some((o) => o.value === v)) {
    sel.value = v;
    return true;
  }
  return false;
}

async function applySettings(obj) {
  if (!obj || typeof obj !== 'object' || Array.isArray(obj)) return;
  const present = (k) => obj[k] !== undefined && obj[k] !== null && obj[k] !== '';
  if (present('language')) setSelect($('language'), obj.language);
  if (present('recPath')) $('rec-path').value = String(obj.recPath);
  if (present('recCodec')) setSelect($('rec-codec'), obj.recCodec);
  if (present('recBitrate')) setSelect($('rec-bitrate'), obj.recBitrate);
  if (present('overlayRecMaxSecs')) setSelect($('overlay-max'), obj.overlayRecMaxSecs);
  if (present('winEncoder')) state.winEncoder = String(obj.winEncoder);
  if (present('rtmpUrl')) $('rtmp-url').value = String(obj.rtmpUrl);
  if (present('rtmpKey')) $('rtmp-key').value = String(obj.rtmpKey);
  if (present('streamBitrate')) setSelect($('stream-bitrate'), obj.streamBitrate);
  let mustSave = false;
  if (present('audioDeviceId')) {
    const mic = $('audio-device');
    const opt = [...mic.options].find((o) => o.value === String(obj.audioDeviceId));
    if (opt && opt.disabled) {
      mic.value = 'default';
      window.alert(`"${opt.textContent}"${UNSUPPORTED_MIC} Switched to System Default Mic for now.`);
      mustSave = true;
    } else if (opt) mic.value = opt.value;
  }
  if (obj.captureFrameRate !== undefined && obj.captureFrameRate !== null) setSelect($('capture-fps'), Number(obj.captureFrameRate) || 0);
  if (present('camDeviceId')) {
    const id = String(obj.camDeviceId);
    if (id.startsWith(NDI_PREFIX)) {
      $('cam-device').value = NDI_ID;
      $('ndi-row').hidden = false;
      await scanNdi({ want: id.slice(NDI_PREFIX.length), save: false });
    } else {
      setSelect($('cam-device'), id);
      $('ndi-row').hidden = id !== NDI_ID;
    }
  }
  refreshFpsHint();
  if (mustSave) await save();
}

async function readStored() {
  try {
    const text = await invoke('load_app_state', { sport: SETTINGS_STATE_KEY });
    if (typeof text !== 'string') return null;
    return JSON.parse(text);
  } catch (err) {
    warn('settings not read')(err);
    return null;
  }
}

// ------------------------------------------------------------------ locks

function setLocked(ids, locked) {
  for (const id of ids) {
    const el = typeof id === 'string' ? $(id) : id;
    if (!el) continue;
    el.disabled = locked;
    el.classList.toggle('locked', locked);
  }
}

function applyLocks() {
  const streamIds = ['rtmp-url', 'rtmp-key', 'stream-bitrate', 'btn-test-rtmp', ...document.querySelectorAll('.preset')];
  setLocked(streamIds, state.streaming);
  $('stream-lock-note').hidden = !state.streaming;
  setLocked(['rec-path', 'btn-rec-path', 'rec-codec', 'rec-bitrate'], state.recording);
  $('rec-lock-note').hidden = !state.recording;
  const live = state.streaming || state.recording;
  setLocked(['cam-device', 'audio-device', 'ndi-source', 'btn-ndi-scan', 'capture-fps', 'btn-refresh-devices'], live);
  $('device-lock-note').hidden = !live;
}

async function readLocks() {
  try {
    state.streaming = !!(await invoke('get_pipeline_active'));
  } catch (err) {
    warn('get_pipeline_active failed')(err);
  }
  try {
    state.recording = !!(await invoke('get_recording_active'));
  } catch (err) {
    warn('get_recording_active failed')(err);
  }
  applyLocks();
}

// ------------------------------------------------------------------ devices

function option(value, text) {
  const o = document.createElement('option');
  o.value = value;
  o.textContent = text;
  return o;
}

async function listMediaDevices() {
  const md = navigator.mediaDevices;
  if (!md || !md.enumerateDevices) return [];
  const stop = (s) => s && s.getTracks().forEach((t) => t.stop());
  let stream = null;
  try {
    stream = await md.getUserMedia({ video: true, audio: true });
  } catch {
    try {
      stream = await md.getUserMedia({ video: true });
    } catch {}
    try {
      stop(await md.getUserMedia({ audio: true }));
    } catch {}
  }
  try {
    return await md.enumerateDevices();
  } catch (err) {
    warn('devices not listed')(err);
    return [];
  } finally {
    stop(stream);
  }
}

async function loadDevices() {
  const cam = $('cam-device');
  const mic = $('audio-device');
  const before = cam.value;
  const devices = await listMediaDevices();
  cam.replaceChildren(option('', '(None)'));
  for (const d of devices) if (d.kind === 'videoinput' && d.deviceId) cam.appendChild(option(d.deviceId, d.label || `Camera ${d.deviceId.slice(0, 5)}`));
  cam.appendChild(option(NDI_ID, '— NDI —'));
  const micBefore = mic.value;
  mic.replaceChildren(option('default', 'System Default Mic'));
  for (const d of devices) if (d.kind === 'audioinput' && d.deviceId !== 'default') mic.appendChild(option(d.deviceId, d.label || `Mic ${d.deviceId.slice(0, 5)}`));
  try {
    const list = await invoke('list_audio_input_devices', { targetRate: 48000 });
    const bad = new Set((Array.isArray(list) ? list : []).filter((e) => e && e.supports_required_rate === false).map((e) => e.name));
    for (const o of mic.options) {
      if (o.value === 'default' || !bad.has(o.textContent)) continue;
      o.disabled = true;
      o.style.color = '#888';
      o.title = `"${o.textContent}"${UNSUPPORTED_MIC}`;
    }
  } catch (err) {
    warn('list_audio_input_devices failed')(err);
  }
  setSelect(cam, before);
  setSelect(mic, micBefore);
}

async function onCameraChange() {
  if (selectedCameraIsNdi()) {
    $('ndi-row').hidden = false;
    const listed = [...$('ndi-source').options].some((o) => o.value);
    if (!listed) await scanNdi({ save: true });
    else await save();
    return;
  }
  $('ndi-row').hidden = true;
  const cam = $('cam-device');
  const label = cam.value ? cam.selectedOptions[0].textContent : '';
  const mics = [...$('audio-device').options].map((o) => ({ value: o.value, text: o.textContent, disabled: o.disabled }));
  $('audio-device').value = pickMicrophone(label, mics);
  refreshFpsHint();
  await save();
}

async function refreshFpsHint() {
  const hint = $('fps-hint');
  hint.textContent = '';
  const cam = $('cam-device');
  if ($('capture-fps').value !== '0' || !cam.value || cam.value === NDI_ID) return;
  const label = cam.selectedOptions[0]?.textContent ?? '';
  try {
    const fps = await invoke('get_camera_fps', { deviceName: label });
    if ($('cam-device').value === cam.value) hint.textContent = fpsHint(fps);
  } catch (err) {
    warn('get_camera_fps failed')(err);
  }
}

async function scanNdi({ want, save: saveAfter = true } = {}) {
  const sel = $('ndi-source');
  const btn = $('btn-ndi-scan');
  const status = $('ndi-status');
  const previous = want ?? sel.value;
  btn.textContent = '…';
  btn.disabled = true;
  status.textContent = 'Scanning…';
  try {
    const names = await invoke('ndi_list_sources');
    const list = Array.isArray(names) ? names.map(String) : [];
    if (!list.length) {
      sel.replaceChildren(option('', '(No NDI sources found)'));
      status.textContent = 'No sources found — make sure NDI device is on the same network';
    } else {
      sel.replaceChildren(...list.map((n) => option(n, n)));
      setSelect(sel, previous);
      status.textContent = `${list.length} source(s) found`;
    }
    if (saveAfter) await save();
  } catch (err) {
    warn('ndi_list_sources failed')(err);
    status.textContent = 'Scan failed';
  } finally {
    btn.textContent = '↻';
    btn.disabled = state.streaming || state.recording;
  }
}

// ------------------------------------------------------------------ displays

function storedDisplay() {
  const v = localStorage.getItem(DISPLAY_KEY);
  return v === null || v === '' || Number.isNaN(Number(v)) ? null : Number(v);
}

function storeDisplay(index) {
  if (index === null || index === undefined) localStorage.removeItem(DISPLAY_KEY);
  else localStorage.setItem(DISPLAY_KEY, String(index));
}

function fillDisplays(list, index) {
  const sel = $('display-select');
  sel.replaceChildren(option('', '-- Select Target Display --'), ...list.map((d) => option(String(d.index), d.label)));
  sel.value = index === null || index === undefined ? '' : String(index);
}

async function readDisplays() {
  const list = await invoke('get_monitor_list');
  return Array.isArray(list) ? list : [];
}

async function loadDisplays() {
  const sel = $('display-select');
  sel.replaceChildren(option('', 'Loading...'));
  let list;
  try {
    list = await readDisplays();
  } catch (err) {
    sel.replaceChildren(option('', 'Error getting displays'));
    warn('get_monitor_list failed')(err);
    return;
  }
  const choice = initialDisplayChoice(list, state.displayIndex, storedDisplay());
  state.displays = list;
  state.displayIds = list.map((d) => d.id);
  state.displayIndex = choice.index;
  fillDisplays(list, choice.index);
  if (choice.index !== null) storeDisplay(choice.index);
  if (choice.move) {
    try {
      await invoke('move_receiver_to_monitor', { monitorIndex: choice.index ?? choice.moveIndex ?? 0 });
    } catch (err) {
      warn('move_receiver_to_monitor failed')(err);
    }
  }
}

let rereading = false;
async function rereadDisplays() {
  if (rereading || state.displayIds === null) return;
  rereading = true;
  try {
    const list = await readDisplays();
    const r = rereadDisplayChoice(state.displayIds, list, state.displayIndex);
    if (!r.changed) return;
    state.displays = list;
    state.displayIds = list.map((d) => d.id);
    state.displayIndex = r.index;
    fillDisplays(list, r.index);
    storeDisplay(r.index);
  } catch (err) {
    warn('display list not read')(err);
  } finally {
    rereading = false;
  }
}

async function moveReceiver() {
  const v = $('display-select').value;
  if (v === '') {
    window.alert('Please select a display first.');
    return;
  }
  const busy = 'Cannot move the Receiver while streaming, recording, or another live output is active.\nPlease stop it first.';
  try {
    if (await invoke('is_any_output_active')) {
      window.alert(busy);
      return;
    }
    const r = await invoke('move_receiver_to_target', { monitorIndex: Number(v) });
    if (r === 'live_output') window.alert(busy);
  } catch (err) {
    const msg = typeof err === 'string' ? err : err?.message ?? String(err);
    if (msg === 'live_output') window.alert(busy);
    else window.alert(`Display move failed: ${msg}`);
  }
}

// ------------------------------------------------------------------ key colour

async function sendBackground(colour) {
  await control.post({ type: 'set-bg-color', payload: colour }, { receivers: true, browsers: true });
}

function showColour(rgb, from) {
  const hex = rgbToHex(rgb);
  const hsb = rgbToHsb(rgb);
  if (from !== 'hex') $('bg-hex').value = hex;
  if (from !== 'picker') $('bg-picker').value = hex.toLowerCase();
  if (from !== 'rgb') {
    $('bg-r').value = rgb.r;
    $('bg-g').value = rgb.g;
    $('bg-b').value = rgb.b;
  }
  if (from !== 'hsb') {
    $('bg-h').value = hsb.h;
    $('bg-s').value = hsb.s;
    $('bg-v').value = hsb.b;
  }
}

function wireColour() {
  for (const b of document.querySelectorAll('.bg-preset')) b.addEventListener('click', () => sendBackground(b.dataset.colour));
  $('bg-picker').addEventListener('input', () => {
    const rgb = hexToRgb($('bg-picker').value);
    if (rgb) showColour(rgb, 'picker');
  });
  $('bg-hex').addEventListener('input', () => {
    const rgb = hexToRgb($('bg-hex').value.trim());
    if (rgb) showColour(rgb, 'hex');
  });
  const fromRgb = () => {
    const rgb = {};
    for (const [k, id] of [['r', 'bg-r'], ['g', 'bg-g'], ['b', 'bg-b']]) {
      rgb[k] = Math.round(clamp(Number($(id).value), 0, 255));
      $(id).value = rgb[k];
    }
    showColour(rgb, 'rgb');
  };
  const fromHsb = () => {
    const h = Math.round(clamp(Number($('bg-h').value), 0, 360));
    const s = Math.round(clamp(Number($('bg-s').value), 0, 100));
    const v = Math.round(clamp(Number($('bg-v').value), 0, 100));
    $('bg-h').value = h;
    $('bg-s').value = s;
    $('bg-v').value = v;
    showColour(hsbToRgb({ h, s, b: v }), 'hsb');
  };
  for (const id of ['bg-r', 'bg-g', 'bg-b']) $(id).addEventListener('change', fromRgb);
  for (const id of ['bg-h', 'bg-s', 'bg-v']) $(id).addEventListener('change', fromHsb);
  let appliedTimer = 0;
  $('btn-bg-apply').addEventListener('click', () => {
    const hex = $('bg-hex').value.trim();
    if (!isHexColour(hex)) {
      window.alert('Invalid HEX color code.');
      return;
    }
    sendBackground(hex.toUpperCase());
    const btn = $('btn-bg-apply');
    btn.textContent = 'Applied!';
    btn.classList.add('applied');
    clearTimeout(appliedTimer);
    appliedTimer = setTimeout(() => {
      btn.textContent = 'Apply';
      btn.classList.remove('applied');
    }, 1000);
  });
  showColour(hexToRgb('#00B140'), null);
}

// ------------------------------------------------------------------ SDI fill and key

function selectedFkDevice() {
  const v = $('fk-device').value;
  return v === '' ? null : Number(v);
}

function renderFkStatus() {
  const outputs = state.fkOutputs;
  $('fk-light').classList.toggle('on', outputs.length > 0);
  $('fk-status').textContent = fillKeyStatusText(outputs);
  const dev = selectedFkDevice();
  const running = outputs.find((o) => o.deviceIndex === dev);
  $('btn-fk-toggle').textContent = running ? '■ STOP OUTPUT' : '● START OUTPUT';
  $('fk-format').disabled = !!running;
  $('fk-source').disabled = !!running;
  $('btn-fk-toggle').disabled = dev === null;
}

async function readFkStatus() {
  try {
    const s = await invoke('fill_key_output_status');
    state.fkOutputs = Array.isArray(s?.outputs) ? s.outputs : [];
  } catch (err) {
    warn('fill_key_output_status failed')(err);
  }
  renderFkStatus();
}

async function openFkPanel() {
  const format = $('fk-format');
  try {
    const modes = await invoke('list_decklink_display_modes');
    format.replaceChildren(...(Array.isArray(modes) ? modes : []).map((m) => option(String(m.code), m.label)));
    const pre = [...format.options].find((o) => o.textContent === '1080p59.94');
    if (pre) format.value = pre.value;
  } catch (err) {
    warn('list_decklink_display_modes failed')(err);
  }
  const dev = $('fk-device');
  let listError = null;
  try {
    state.fkDevices = await invoke('list_decklink_devices');
  } catch (err) {
    warn('list_decklink_devices failed')(err);
    state.fkDevices = [];
    // Why there is no device (DeckLink support not installed, …) tells more than "none".
    listError = typeof err === 'string' ? err : err?.message ?? null;
  }
  const entries = decklinkEntries(state.fkDevices);
  if (!entries.length) {
    dev.replaceChildren(option('', listError || 'No Blackmagic device found'));
    renderFkStatus();
    $('btn-fk-toggle').disabled = true;
    return;
  }
  dev.replaceChildren(
    ...entries.map((e) => {
      const o = option(String(e.index), e.text);
      o.disabled = e.disabled;
      return o;
    }),
  );
  const sel = entries.find((e) => e.selected);
  dev.value = sel ? String(sel.index) : '';
  await readFkStatus();
}

async function toggleFk() {
  const dev = selectedFkDevice();
  if (dev === null) return;
  const btn = $('btn-fk-toggle');
  btn.disabled = true;
  try {
    if (state.fkOutputs.some((o) => o.deviceIndex === dev)) {
      try {
        await invoke('stop_fill_key_output', { deviceIndex: dev });
      } catch (err) {
        warn('stop_fill_key_output failed')(err);
      }
      return;
    }
    let granted = true;
    try {
      granted = (await invoke('screen_capture_permission')) !== false;
    } catch {
      granted = true;
    }
    if (!granted) {
      const text =
        'ZEMLOX-QTV needs Screen Recording permission to output SDI Fill/Key.\n\n' +
        'Turn on "Zemlox-QTV" in System Settings → Privacy & Security → Screen & System Audio Recording, then restart the app.';
      const open = await dialog()
        ?.ask(text, { title: 'Screen Recording permission required', kind: 'warning', okLabel: 'Open Settings', cancelLabel: 'Later' })
        .catch(() => false);
      if (open) invoke('open_screen_capture_settings').catch(warn('open_screen_capture_settings failed'));
      return;
    }
    const displayMode = Number($('fk-format').value) || 0;
    const output = $('fk-source').value === '2' ? 2 : 1;
    try {
      await invoke('start_fill_key_output', { deviceIndex: dev, displayMode, output });
    } catch (err) {
      window.alert(`Failed to start SDI Fill/Key output:\n${typeof err === 'string' ? err : err?.message ?? String(err)}`);
    }
  } finally {
    await readFkStatus();
  }
}

// ------------------------------------------------------------------ streaming and recording tabs

async function testRtmp() {
  const out = $('rtmp-test-result');
  const url = $('rtmp-url').value.trim();
  out.style.color = '#f90';
  if (!url) {
    out.textContent = 'Enter a Stream URL first.';
    return;
  }
  if (!$('rtmp-key').value.trim()) {
    out.textContent = 'Enter a Stream Key first.';
    return;
  }
  const btn = $('btn-test-rtmp');
  const label = btn.textContent;
  btn.textContent = 'Testing...';
  try {
    const ms = await invoke('test_rtmp_connection', { rtmpUrl: url });
    out.style.color = '#4caf50';
    out.textContent = `TCP OK — connected in ${ms}ms. Port is reachable.`;
  } catch (err) {
    out.style.color = '#f44';
    out.textContent = `TCP FAILED: ${typeof err === 'string' ? err : err?.message ?? String(err)}`;
  } finally {
    btn.textContent = label;
  }
}

async function selectFolder() {
  if (!hasShell()) {
    window.alert('Folder selection is not available here.');
    return;
  }
  try {
    const path = await invoke('select_save_path');
    if (typeof path === 'string' && path !== '') {
      $('rec-path').value = path;
      await save();
    }
  } catch (err) {
    warn('select_save_path failed')(err);
    window.alert('Folder selection is not available.');
  }
}

async function showDefaultFolder() {
  if ($('rec-path').value) return;
  try {
    $('rec-path').placeholder = (await videoDir()) || '';
    $('rec-path').classList.add('placeholder-shown');
  } catch (err) {
    warn('video folder not read')(err);
  }
}

function openTool(label, url, title, width, height) {
  invoke('open_new_window', { label, url, title, width, height }).catch(warn('open_new_window failed'));
}

// ------------------------------------------------------------------ wiring

function wire() {
  const langSel = $('language');
  for (const l of SETTINGS_LANGUAGES) langSel.appendChild(option(l.code, l.label));
  for (const t of document.querySelectorAll('#sidebar .tab')) {
    t.addEventListener('click', () => {
      for (const x of document.querySelectorAll('#sidebar .tab')) x.classList.toggle('active', x === t);
      for (const p of document.querySelectorAll('.panel')) p.classList.toggle('active', p.id === `panel-${t.dataset.panel}`);
    });
  }
  langSel.addEventListener('change', () => {
    control.post({ type: 'language-change', lang: langSel.value });
    save();
  });
  for (const id of ['rec-codec', 'rec-bitrate', 'overlay-max', 'rtmp-url', 'rtmp-key', 'stream-bitrate', 'audio-device', 'ndi-source']) {
    $(id).addEventListener('change', () => save());
  }
  $('capture-fps').addEventListener('change', () => {
    refreshFpsHint();
    save();
  });
  $('cam-device').addEventListener('change', onCameraChange);
  $('btn-ndi-scan').addEventListener('click', () => scanNdi({ save: true }));
  $('btn-refresh-devices').addEventListener('click', async () => {
    await loadDevices();
    refreshFpsHint();
  });
  $('btn-rec-path').addEventListener('click', selectFolder);
  $('btn-test-rtmp').addEventListener('click', testRtmp);
  $('btn-key-eye').addEventListener('click', () => {
    const key = $('rtmp-key');
    const show = key.type === 'password';
    key.type = show ? 'text' : 'password';
    $('btn-key-eye').textContent = show ? '🔒' : '👁';
  });
  for (const b of document.querySelectorAll('.preset')) {
    b.addEventListener('click', () => {
      const p = PRESETS[b.dataset.preset];
      $('rtmp-url').value = p.url;
      $('preset-note').textContent = p.note;
      save();
    });
  }
  for (const b of document.querySelectorAll('button.edit')) {
    b.addEventListener('click', () => {
      const panel = $(b.dataset.edit);
      panel.hidden = !panel.hidden;
      if (!panel.hidden && panel.id === 'fk-panel') openFkPanel();
    });
  }
  $('display-select').addEventListener('change', () => {
    const v = $('display-select').value;
    state.displayIndex = v === '' ? null : Number(v);
    storeDisplay(state.displayIndex);
  });
  $('display-select').addEventListener('mouseenter', rereadDisplays);
  window.addEventListener('focus', rereadDisplays);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') rereadDisplays();
  });
  $('btn-move-receiver').addEventListener('click', moveReceiver);
  const savedSource = localStorage.getItem(FILLKEY_KEY);
  if (savedSource === '1' || savedSource === '2') $('fk-source').value = savedSource;
  $('fk-source').addEventListener('change', () => localStorage.setItem(FILLKEY_KEY, $('fk-source').value));
  $('fk-device').addEventListener('change', renderFkStatus);
  $('btn-fk-toggle').addEventListener('click', toggleFk);
  $('btn-open-shortcuts').addEventListener('click', () => openTool('shortcuts-config', 'shortcuts-config.html', 'Keyboard Shortcuts Config', 680, 750));
  $('btn-open-layout').addEventListener('click', () => openTool('layout-editor', 'layout-editor.html', 'Layout Editor', 900, 620));
  wireColour();
  listen('zvx-loaded', async () => applySettings(await readStored())).catch(() => {});
  listen('displays-changed', () => rereadDisplays()).catch(() => {});
  listen('decklink-fill-key-status', () => readFkStatus()).catch(() => {});
}

function onControl(m) {
  if (!m || typeof m !== 'object') return;
  if (m.type === 'streaming-state') {
    state.streaming = !!m.active;
    applyLocks();
  } else if (m.type === 'recording-state') {
    state.recording = !!m.active;
    applyLocks();
  }
}

async function start() {
  wire();
  await loadDevices();
  await loadDisplays();
  await applySettings(await readStored());
  await showDefaultFolder();
  await sendBackground('transparent');
  await readLocks();
  await readFkStatus();
  window.__settingsReady = true;
}

start();
