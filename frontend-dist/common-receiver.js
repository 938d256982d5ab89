// The receiver page contract shared by the baseball, football and studio
// receivers: a fixed 1920 × 1080 stage (element "app-scaler") scaled to the
// window, a transparent background unless a key colour is set, the back
// end's camera picture as the bottom layer, camera audio in browsers, the
// text-overlay base classes, and the measures that keep the page painting at
// full rate in the background.
//
// Loaded as a module by every receiver page. At load it only installs the
// hide key and, on Apple systems, the display-link loop; the rest starts
// with initCommonFeatures(bus, channelName) (called once by the baseball and
// football receivers; the studio receiver does not call it).
//
// Exports (stable):
//   STAGE_WIDTH, STAGE_HEIGHT, CAMERA_QUEUE_MAX
//   escapeHtml(text)
//   computeFit(viewW, viewH, inApp)   { mode: "zoom", zoom, left, top } or
//                                     { mode: "cover", scale, tx, ty, transform }
//   fitToScreen()
//   initCommonFeatures(bus, channelName)
//   handleGlobalControl(message)      applies one "zemlox_global_control" message
//   isLetterboxed(rgba, width, height)  the automatic crop probe on an 18-px-wide picture
//   probeSize(width, height)          { width: 18, height } of the crop probe
//   CropVoter                         3 votes in a row switch the crop state
//   parseAudioMixPacket(arrayBuffer)  { rate, channels, frames, samples } or null
//   fitRect(srcW, srcH, crop)         where a camera picture is drawn on the stage
// Globals: escapeHtml, fitToScreen, initCommonFeatures.
import { hasShell, serverPort } from './shared/api.js';
import { GLOBAL_CONTROL, openChannel, parsePayload } from './shared/channels.js';
import { Intake, stateKeyByType } from './shared/intake.js';
import { openSocket } from './shared/socket.js';
// The hide key (⌘H / Ctrl+H) comes with the shared hide-key module.
import './hide-app-shortcut.js';

export const STAGE_WIDTH = 1920;
export const STAGE_HEIGHT = 1080;
export const CAMERA_QUEUE_MAX = 5;
const STALE_PICTURE_MS = 2000;
const CAMERA_RETRY_MS = 2000;
const AUDIO_LEAD_S = 0.06;

// ---------------------------------------------------------------- DOM-free helpers

export function escapeHtml(text) {
  if (text === null || text === undefined) return '';
  return String(text).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

export function computeFit(viewW, viewH, inApp) {
  if (inApp) {
    const zoom = Math.min(viewW / STAGE_WIDTH, viewH / STAGE_HEIGHT);
    if (Math.abs(zoom - 1) < 0.001) return { mode: 'zoom', zoom: 1, left: 0, top: 0 };
    const cssW = viewW / zoom;
    const cssH = viewH / zoom;
    return { mode: 'zoom', zoom, left: Math.round((cssW - STAGE_WIDTH) / 2) || 0, top: Math.round((cssH - STAGE_HEIGHT) / 2) || 0 };
  }
  const scale = Math.max(viewW / STAGE_WIDTH, viewH / STAGE_HEIGHT);
  const tx = Math.round((viewW - STAGE_WIDTH * scale) / 2) || 0;
  const ty = Math.round((viewH - STAGE_HEIGHT * scale) / 2) || 0;
  const identity = scale === 1 && tx === 0 && ty === 0;
  return { mode: 'cover', scale, tx, ty, transform: identity ? '' : `translate(${tx}px, ${ty}px) scale(${scale})` };
}

export function probeSize(width, height) {
  return { width: 18, height: Math.max(32, Math.round((18 * height) / width)) };
}

export function isLetterboxed(rgba, width, height) {
  const contentH = (18 * 9) / 16;
  const band = Math.floor((height - contentH) / 2);
  if (band < 2) return false;
  const rows = Math.max(1, Math.floor(band * 0.8));
  const dark = (y) => {
    for (let x = 0; x < width; x++) {
      const i = (y * width + x) * 4;
      if (rgba[i] > 28 || rgba[i + 1] > 28 || rgba[i + 2] > 28) return false;
    }
    return true;
  };
  for (let y = 0; y < rows; y++) if (!dark(y) || !dark(height - 1 - y)) return false;
  return true;
}

export class CropVoter {
  constructor() {
    this.reset();
  }

  reset() {
    this.crop = false;
    this.pending = null;
    this.votes = 0;
    this.frames = 0;
  }

  /** Counts one portrait picture; true when this one is to be probed (every 15th). */
  countPicture() {
    this.frames += 1;
    return this.frames % 15 === 0;
  }

  /** Takes one probe result; returns the crop state afterwards. */
  vote(result) {
    if (result === this.crop) {
      this.pending = null;
      this.votes = 0;
      return this.crop;
    }
    if (this.pending === result) this.votes += 1;
    else {
      this.pending = result;
      this.votes = 1;
    }
    if (this.votes >= 3) {
      this.crop = result;
      this.pending = null;
      this.votes = 0;
    }
    return this.crop;
  }
}

export function fitRect(srcW, srcH, crop) {
  if (crop && srcH > srcW) {
    const bandH = Math.round((srcW * 9) / 16);
    const sy = Math.round((srcH - bandH) / 2);
    return { sx: 0, sy, sw: srcW, sh: bandH, dx: 0, dy: 0, dw: STAGE_WIDTH, dh: STAGE_HEIGHT };
  }
  const scale = Math.min(STAGE_WIDTH / srcW, STAGE_HEIGHT / srcH);
  const dw = srcW * scale;
  const dh = srcH * scale;
  return { sx: 0, sy: 0, sw: srcW, sh: srcH, dx: (STAGE_WIDTH - dw) / 2, dy: (STAGE_HEIGHT - dh) / 2, dw, dh };
}

export function parseAudioMixPacket(buffer) {
  if (!buffer || buffer.byteLength < 7) return null;
  const view = new DataView(buffer);
  if (view.getUint8(0) !== 0xaa) return null;
  const rate = view.getUint32(1, true);
  const channels = view.getUint8(5);
  if (!channels || !rate) return null;
  const frames = Math.floor((buffer.byteLength - 6) / 4 / channels);
  if (frames <= 0) return null;
  const samples = new Float32Array(frames * channels);
  for (let i = 0; i < samples.length; i++) samples[i] = view.getFloat32(6 + i * 4, true);
  return { rate, channels, frames, samples };
}

// ---------------------------------------------------------------- page parts

const isBrowser = typeof window !== 'undefined' && typeof document !== 'undefined';
const inApp = () => hasShell();
const isTop = () => window.top === window;
const isAppleSystem = () => /Mac|iPhone|iPad|iPod/.test(navigator.userAgent);
const stage = () => document.getElementById('app-scaler');
const cameraHost = () => (inApp() ? '127.0.0.1' : window.location.hostname);

export function fitToScreen() {
  const el = stage();
  if (!el) return;
  const vw = window.innerWidth;
  const vh = window.innerHeight;
  if (!vw || !vh) return;
  const fit = computeFit(vw, vh, inApp() && isTop());
  const root = document.documentElement;
  if (fit.mode === 'zoom') {
    el.style.transform = '';
    root.style.zoom = fit.zoom === 1 ? '' : String(fit.zoom);
    el.style.left = `${fit.left}px`;
    el.style.top = `${fit.top}px`;
  } else {
    el.style.transformOrigin = '0 0';
    el.style.transform = fit.transform;
  }
}

// Camera layer ---------------------------------------------------------------

const camera = {
  canvas: null,
  ctx: null,
  socket: null,
  queue: [],
  loop: 0,
  shown: false,
  mode: 'auto',
  manualCrop: false,
  voter: new CropVoter(),
  lastDrawn: 0,
  cleared: true,
  probe: null,
};

function ensureCanvas() {
  if (camera.canvas && camera.canvas.isConnected) return camera.canvas;
  const c = document.createElement('canvas');
  c.id = 'native-camera-bg';
  c.width = STAGE_WIDTH;
  c.height = STAGE_HEIGHT;
  Object.assign(c.style, {
    position: 'absolute',
    left: '0',
    top: '0',
    width: `${STAGE_WIDTH}px`,
    height: `${STAGE_HEIGHT}px`,
    zIndex: '0',
    pointerEvents: 'none',
    background: 'transparent',
    display: 'none',
  });
  const parent = stage() || document.body;
  parent.insertBefore(c, parent.firstChild);
  camera.canvas = c;
  camera.ctx = c.getContext('2d');
  return c;
}

function releaseQueue() {
  for (const bmp of camera.queue) bmp.close?.();
  camera.queue.length = 0;
}

function onCameraPicture(data) {
  if (!(data instanceof ArrayBuffer)) return;
  createImageBitmap(new Blob([data], { type: 'image/jpeg' })).then(
    (bmp) => {
      if (!camera.shown) {
        bmp.close?.();
        return;
      }
      camera.queue.push(bmp);
      while (camera.queue.length > CAMERA_QUEUE_MAX) camera.queue.shift().close?.();
    },
    () => {},
  );
}

// Connects unless connecting or open; a closed socket is retried every 2 s
// while the layer is shown (stopCamera closes it for good).
function connectCamera() {
  camera.socket ??= openSocket(() => `ws://${cameraHost()}:${serverPort()}/camera/ws`, {
    binaryType: 'arraybuffer',
    retry: CAMERA_RETRY_MS,
    connect: false,
    onMessage: onCameraPicture,
    onClose: () => {
      camera.ctx?.clearRect(0, 0, STAGE_WIDTH, STAGE_HEIGHT);
      camera.cleared = true;
      releaseQueue();
    },
  });
  camera.socket.connect();
}

function probePicture(bmp) {
  const { width, height } = probeSize(bmp.width, bmp.height);
  if (!camera.probe) camera.probe = document.createElement('canvas');
  const p = camera.probe;
  p.width = width;
  p.height = height;
  const ctx = p.getContext('2d', { willReadFrequently: true });
  ctx.drawImage(bmp, 0, 0, width, height);
  return isLetterboxed(ctx.getImageData(0, 0, width, height).data, width, height);
}

function drawFrame() {
  camera.loop = 0;
  const c = camera.canvas;
  if (!c || !c.isConnected || !camera.shown) return;
  const ctx = camera.ctx;
  if (camera.queue.length) {
    while (camera.queue.length > 1) camera.queue.shift().close?.();
    const bmp = camera.queue.shift();
    ctx.fillStyle = '#000';
    ctx.fillRect(0, 0, STAGE_WIDTH, STAGE_HEIGHT);
    const portrait = bmp.height > bmp.width;
    if (camera.mode === 'auto' && portrait && camera.voter.countPicture()) {
      try {
        camera.voter.vote(probePicture(bmp));
      } catch {}
    }
    const crop = camera.mode === 'auto' ? camera.voter.crop : camera.manualCrop;
    const r = fitRect(bmp.width, bmp.height, crop);
    ctx.drawImage(bmp, r.sx, r.sy, r.sw, r.sh, r.dx, r.dy, r.dw, r.dh);
    bmp.close?.();
    camera.lastDrawn = performance.now();
    camera.cleared = false;
  } else if (!camera.cleared && performance.now() - camera.lastDrawn > STALE_PICTURE_MS) {
    ctx.clearRect(0, 0, STAGE_WIDTH, STAGE_HEIGHT);
    camera.cleared = true;
  }
  camera.loop = requestAnimationFrame(drawFrame);
}

function startCamera() {
  const c = ensureCanvas();
  c.style.display = 'block';
  camera.shown = true;
  connectCamera();
  if (!camera.loop) camera.loop = requestAnimationFrame(drawFrame);
}

function stopCamera() {
  camera.shown = false;
  if (camera.canvas) {
    camera.canvas.style.display = 'none';
    camera.ctx?.clearRect(0, 0, STAGE_WIDTH, STAGE_HEIGHT);
  }
  camera.cleared = true;
  camera.socket?.close();
  releaseQueue();
  if (camera.loop) cancelAnimationFrame(camera.loop);
  camera.loop = 0;
}

// Camera audio (browsers only) ----------------------------------------------

const audio = { ctx: null, socket: null, nextStart: 0, unlockTimer: 0, unlockHandler: null };

function audioAllowed() {
  return !inApp() && isTop();
}

function resumeAudio() {
  if (audio.ctx && audio.ctx.state === 'suspended') audio.ctx.resume().catch(() => {});
}

function armUnlock() {
  if (!audio.ctx || audio.ctx.state !== 'suspended' || audio.unlockTimer) return;
  const handler = () => resumeAudio();
  audio.unlockHandler = handler;
  for (const type of ['click', 'keydown', 'touchstart', 'mousedown']) window.addEventListener(type, handler, { once: true });
  audio.unlockTimer = window.setInterval(() => {
    if (!audio.ctx || audio.ctx.state === 'running') {
      window.clearInterval(audio.unlockTimer);
      audio.unlockTimer = 0;
      return;
    }
    resumeAudio();
  }, 2000);
}

function playPacket(buffer) {
  const p = parseAudioMixPacket(buffer);
  if (!p || !audio.ctx) return;
  resumeAudio();
  const ab = audio.ctx.createBuffer(p.channels, p.frames, p.rate);
  for (let ch = 0; ch < p.channels; ch++) {
    const data = ab.getChannelData(ch);
    for (let i = 0; i < p.frames; i++) data[i] = p.samples[i * p.channels + ch];
  }
  const src = audio.ctx.createBufferSource();
  src.buffer = ab;
  src.connect(audio.ctx.destination);
  const start = Math.max(audio.nextStart, audio.ctx.currentTime + AUDIO_LEAD_S);
  src.start(start);
  audio.nextStart = start + ab.duration;
}

function startCameraAudio() {
  if (!audioAllowed()) return;
  if (!audio.ctx) {
    try {
      audio.ctx = new AudioContext({ sampleRate: 48000 });
    } catch (err) {
      console.warn('[common-receiver] camera audio unavailable', err);
      return;
    }
    resumeAudio();
  }
  armUnlock();
  if (audio.socket) return;
  // Not reconnected: the next enabling message opens a new one.
  const socket = openSocket(`ws://${cameraHost()}:${serverPort()}/camera/audio`, {
    binaryType: 'arraybuffer',
    onMessage: (data) => {
      if (data instanceof ArrayBuffer) playPacket(data);
    },
    onClose: () => {
      if (audio.socket === socket) audio.socket = null;
    },
  });
  audio.socket = socket;
}

function stopCameraAudio() {
  if (audio.unlockTimer) window.clearInterval(audio.unlockTimer);
  audio.unlockTimer = 0;
  if (audio.unlockHandler) {
    for (const type of ['click', 'keydown', 'touchstart', 'mousedown']) window.removeEventListener(type, audio.unlockHandler);
    audio.unlockHandler = null;
  }
  const socket = audio.socket;
  audio.socket = null;
  socket?.close();
  if (audio.ctx) audio.ctx.close().catch(() => {});
  audio.ctx = null;
  audio.nextStart = 0;
}

// Global control messages ----------------------------------------------------

export function handleGlobalControl(message) {
  let m = message;
  if (typeof m === 'string') {
    try {
      m = JSON.parse(m);
    } catch {
      return;
    }
  }
  if (!m || typeof m !== 'object') return;
  switch (m.type) {
    case 'set-bg-color': {
      const colour = m.payload === undefined || m.payload === null || m.payload === '' ? 'transparent' : String(m.payload);
      document.documentElement.style.background = colour;
      document.body.style.background = colour;
      const s = stage();
      if (s) s.style.background = colour;
      break;
    }
    case 'camera':
    case 'native-camera': {
      // "camera" also sets the body class; both start or stop the layer.
      const on = m.type === 'camera' ? !!m.active : m.active !== false;
      if (m.type === 'camera') document.body.classList.toggle('camera-active', on);
      if (on) {
        if (!camera.shown) startCamera();
        startCameraAudio();
      } else {
        stopCamera();
        stopCameraAudio();
      }
      break;
    }
    case 'camera_rotate90':
      if (m.value === 'auto') {
        camera.mode = 'auto';
        camera.voter.reset();
      } else {
        camera.mode = 'manual';
        camera.manualCrop = m.value === true;
      }
      break;
    case 'audio-control':
      if (inApp() || !isTop()) break;
      if (m.enabled) {
        startCameraAudio();
        armUnlock();
      } else stopCameraAudio();
      break;
    default:
      break;
  }
}

// Text overlays --------------------------------------------------------------

const TEXT_OVERLAY_CSS = `
.txt-layer { position: absolute; white-space: nowrap; pointer-events: none; display: block !important; min-width: 10px; min-height: 10px; transition: left 0.1s ease, top 0.1s ease; }
.anim-in-typewriter { overflow: hidden; clip-path: inset(0 100% 0 0); animation: zx-typewriter 1s steps(30, end) forwards; }
@keyframes zx-typewriter { from { clip-path: inset(0 100% 0 0); } to { clip-path: inset(0 0 0 0); } }
.txt-content { display: inline-block; transition: opacity 0.5s ease; }
.txt-content.fading { opacity: 0; }
.ts-standard { color: #fff; font-weight: 700; text-shadow: 2px 2px 0 rgba(0,0,0,0.6); }
.ts-heavy { color: #fff; font-weight: 900; -webkit-text-stroke: 2px #000; }
.ts-neon { color: #fff; text-shadow: 0 0 6px #0ff, 0 0 12px #0ff; }
.bg-none { background: transparent; }
.bg-dark { background: rgba(0,0,0,0.7); padding: 6px 14px; }
.bg-light { background: rgba(255,255,255,0.85); color: #111; padding: 6px 14px; }
.anim-in-fade { animation: zx-fade-in 0.5s ease both; }
@keyframes zx-fade-in { from { opacity: 0; } to { opacity: 1; } }
.anim-in-slide { animation: zx-slide-in 0.5s ease both; }
@keyframes zx-slide-in { from { transform: translateX(-40px); opacity: 0; } to { transform: none; opacity: 1; } }
`;

function addTextOverlayStyles() {
  if (document.getElementById('common-receiver-text-overlay')) return;
  const style = document.createElement('style');
  style.id = 'common-receiver-text-overlay';
  style.textContent = TEXT_OVERLAY_CSS;
  document.head.appendChild(style);
}

function handleTextOverlay(m) {
  if (!m || m.type !== 'text-overlay' || m.id === undefined || m.id === null) return;
  const id = `txt-slot-${m.id}`;
  let el = document.getElementById(id);
  if (!m.active) {
    if (!el) return;
    const content = el.querySelector('.txt-content');
    if (!content) {
      el.remove();
      return;
    }
    content.classList.add('fading');
    const target = el;
    window.setTimeout(() => target.remove(), 500);
    return;
  }
  if (!el) {
    el = document.createElement('div');
    el.id = id;
    el.className = 'txt-layer';
    el.style.zIndex = '500';
    (stage() || document.body).appendChild(el);
  }
  const x = Number.isFinite(Number(m.x)) && m.x !== null && m.x !== '' ? Number(m.x) : 50;
  const y = Number.isFinite(Number(m.y)) && m.y !== null && m.y !== '' ? Number(m.y) : 85;
  el.style.left = `${x}%`;
  el.style.top = `${y}%`;
}

// Set-up ---------------------------------------------------------------------

const cleanups = [];
let initialised = false;

function watchPixelRatio() {
  if (!window.matchMedia) return;
  const mq = window.matchMedia(`(resolution: ${window.devicePixelRatio}dppx)`);
  const onChange = () => {
    requestAnimationFrame(fitToScreen);
    watchPixelRatio();
  };
  mq.addEventListener('change', onChange, { once: true });
}

function setUpFitting() {
  const top = isTop();
  fitToScreen();
  if (inApp() && top) {
    window.addEventListener('resize', fitToScreen);
  } else if (typeof ResizeObserver === 'function') {
    const ro = new ResizeObserver(() => requestAnimationFrame(fitToScreen));
    ro.observe(document.documentElement);
    cleanups.push(() => ro.disconnect());
  } else {
    window.addEventListener('resize', fitToScreen);
  }
  watchPixelRatio();
  if (top) {
    window.addEventListener('focus', fitToScreen);
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'visible') fitToScreen();
    });
    const timer = window.setInterval(fitToScreen, 2000);
    cleanups.push(() => window.clearInterval(timer));
  }
}

// The states among the global control messages read here (shared/intake.js):
// the background, the camera (shown or not, by either message), its crop
// mode and the camera sound.
const controlStateKey = stateKeyByType({
  [GLOBAL_CONTROL]: {
    'set-bg-color': 'background', camera: 'camera', 'native-camera': 'camera', camera_rotate90: 'crop', 'audio-control': 'sound',
  },
});

// Global control from the page channel (top-level window) and from
// `app-relay` window messages (everywhere), each post once and never an older
// state over a newer; text overlays from the page channel.
function setUpMessages() {
  const intake = new Intake({ stateKey: controlStateKey });
  const control = openChannel(GLOBAL_CONTROL, { window: true, intake, onMessage: (m) => handleGlobalControl(m) });
  const overlay = openChannel('overlay_channel_8', { intake, onMessage: (m) => handleTextOverlay(parsePayload(m)) });
  cleanups.push(() => control.close(), () => overlay.close());
}

// Whether a silent tone has anything to keep awake here. Apple systems nap
// pages without sound, and browsers slow down background tabs; inside the
// application on Linux nothing throttles a shown receiver (WebKitGTK has no
// such nap, and a hidden page is off air), so there the tone would only keep
// an audio thread rendering silence for nothing.
function keepAliveNeeded() {
  return !inApp() || isAppleSystem();
}

function setUpKeepAlive() {
  if (!isTop() || !keepAliveNeeded()) return;
  try {
    const ctx = new AudioContext({ sampleRate: 48000 });
    const osc = ctx.createOscillator();
    const gain = ctx.createGain();
    gain.gain.value = 0;
    osc.connect(gain).connect(ctx.destination);
    osc.start();
    window.addEventListener('click', () => {
      if (ctx.state === 'suspended') ctx.resume().catch(() => {});
    });
    // A hidden page is not on air: its silent tone would only keep the audio
    // thread busy. It plays again as soon as the page is shown.
    const followVisibility = () => {
      if (ctx.state === 'closed') return;
      if (document.visibilityState === 'hidden') ctx.suspend().catch(() => {});
      else if (ctx.state === 'suspended') ctx.resume().catch(() => {});
    };
    document.addEventListener('visibilitychange', followVisibility);
    followVisibility();
    cleanups.push(() => {
      document.removeEventListener('visibilitychange', followVisibility);
      ctx.close().catch(() => {});
    });
  } catch (err) {
    console.warn('[common-receiver] keep-alive audio unavailable', err);
  }
}

export function initCommonFeatures(bus, channelName) {
  if (initialised) return;
  initialised = true;
  addTextOverlayStyles();
  setUpFitting();
  setUpMessages();
  setUpKeepAlive();
  window.__zemloxReceiverChannel = channelName;
  window.addEventListener('pagehide', () => {
    for (const fn of cleanups.splice(0)) {
      try {
        fn();
      } catch {}
    }
    stopCameraAudio();
  });
}

function installAtLoad() {
  if (isAppleSystem()) {
    const tick = () => requestAnimationFrame(tick);
    requestAnimationFrame(tick);
  }
  window.escapeHtml = escapeHtml;
  window.fitToScreen = fitToScreen;
  window.initCommonFeatures = initCommonFeatures;
}

if (isBrowser) installAtLoad();
