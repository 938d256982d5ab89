// The media layer of the receiver pages (baseball, football, studio; in the
// application's receiver windows, in browsers and in preview frames). It draws
// what the media controller and the text slots send: the 60 image layers, one
// video with seamless source changes (two players, the new clip revealed over
// the old one at its first frame), the synchronised start on the sender's
// `playAt`, transparent WebM through a canvas, the text overlays, and each
// output's placement. In the application's output-1 window it also uploads
// the playing clip's sound to "/audio-mix" at the gain the speaker plays, so
// that recordings, streams and NDI carry it.
//
// Loaded as a module after the page's own script. Host contract: images
// "ov-1".."ov-60" in one layer element, a video "custom-video-player" in the
// video layer, the stage "app-scaler"; optional hooks `handleVideoUpdate`
// (called with every video start and stop) and `__clockOffset` (ms).
//
// Exports (stable): startMediaLayer(win), handleOverlayMessage(msg), handleVideoMessage(msg)
// Globals: handleMediaUpdate(event, message), __mediaLayer (state, for diagnostics and tests).
import { emit, hasShell, listen, invoke, serverPort } from '../shared/api.js';
import { startMotionReport } from '../shared/motion-report.js';
import { openChannel, parsePayload } from '../shared/channels.js';
import { Intake } from '../shared/intake.js';
import {
  IMAGE_SLOTS,
  elementVolume,
  isWebm,
  mediaUrl,
  layoutFor,
  layoutTransform,
  startPlan,
  lateSeekTarget,
  previewCatchUp,
  followRate,
  Watchdog,
  audioMixPacket,
  sameStart,
  clockOffsetOf,
} from './media-rules.js';
import {
  textOverlayData,
  anchorTransform,
  backgroundStyle,
  fontSize,
  textStyle,
  entryClass,
  loopClass,
  characterCells,
  overlaySignature,
} from './text-overlay-rules.js';

const OVERLAY = 'overlay_channel_8';
const VIDEO = 'video_channel_1';
const PROGRESS_EVENT_MS = 500;
const WATCHDOG_MS = 3000;
const RELEASE_AFTER_MS = 400;
const LATE_START_WAIT_MS = 2000;

const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

const S = {
  win: null,
  output: 1,
  preview: false,
  inApp: false,
  topApp: false,
  players: [],
  canvases: [],
  shown: 0,
  gen: 0,
  current: null, // { index, src, playAt } of the clip started last (until stopped)
  videoIndex: null,
  videoLayout: null,
  config: null,
  progress: null, // last receiver progress { currentTime, duration, at }
  correcting: false,
  gain: 1, // the speaker's gain, also applied to the upload
  audioMix: false,
  ctx: null,
  speaker: null,
  sink: null,
  worklet: null,
  workletLoad: null,
  sources: new WeakMap(),
  source: null,
  socket: null,
  watchdogTimer: null,
  watchdog: null,
  objectUrl: null,
  lastProgressEvent: 0,
  channels: {},
  draws: [null, null],
  notice: null,
  started: false,
};

// ---------------------------------------------------------------- diagnostics

function stamp() {
  const d = new Date();
  const p = (n, w = 2) => String(n).padStart(w, '0');
  return `${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}.${p(d.getMilliseconds(), 3)}`;
}

function diag(what) {
  const line = `${stamp()} ${what}`;
  console.log(`[MediaDiag] ${line}`);
  if (S.topApp) invoke('frontend_log', { tag: 'MediaDiag', message: line }).catch(() => {});
}

// ---------------------------------------------------------------- host elements

const $ = (id) => S.win.document.getElementById(id);

// The media route's host: this machine inside the application, the page's
// own host in a browser on the network.
function host() {
  return S.inApp ? '127.0.0.1' : S.win.location.hostname || '127.0.0.1';
}

function fileUrl(path) {
  return mediaUrl(host(), path);
}

function imageLayer() {
  const first = $('ov-1');
  return first ? first.parentElement : null;
}

function videoLayer() {
  return S.players[0] ? S.players[0].parentElement : null;
}

function setUpPlayers() {
  const doc = S.win.document;
  const p1 = $('custom-video-player');
  if (!p1) return false;
  let p2 = $('custom-video-player-2');
  if (!p2) {
    p2 = doc.createElement('video');
    p2.id = 'custom-video-player-2';
    p2.className = 'custom-video-player';
    p2.muted = true;
    p2.playsInline = true;
    p2.autoplay = true;
    p2.setAttribute('playsinline', '');
    p2.style.display = 'none';
    p1.after(p2);
  }
  S.players = [p1, p2];
  S.canvases = [1, 2].map((n) => {
    let c = $(`cvs-alpha-${n}`);
    if (!c) {
      c = doc.createElement('canvas');
      c.id = `cvs-alpha-${n}`;
      Object.assign(c.style, { position: 'absolute', left: '0', top: '0', width: '100%', height: '100%', pointerEvents: 'none', zIndex: '50', display: 'none', background: 'transparent' });
      p2.parentElement.appendChild(c);
    }
    return c;
  });
  for (const p of S.players) {
    p.style.background = 'transparent';
    p.addEventListener('timeupdate', () => onTimeUpdate(p));
    p.addEventListener('ended', () => onEnded(p));
    for (const ev of ['pause', 'error', 'emptied', 'stalled', 'abort', 'waiting', 'playing']) {
      p.addEventListener(ev, () => {
        if (p.getAttribute('src')) diag(`${p.id} ${ev}`);
      });
    }
  }
  mirrorStyle();
  return true;
}

// The host page places the first player; the second and the canvases follow it.
function mirrorStyle() {
  const [p1, p2] = S.players;
  const copy = () => {
    const keep = { display: p2.style.display, opacity: p2.style.opacity, zIndex: p2.style.zIndex };
    p2.setAttribute('style', p1.getAttribute('style') || '');
    Object.assign(p2.style, keep);
    for (const c of S.canvases) {
      for (const k of ['left', 'top', 'width', 'height', 'objectFit', 'objectPosition', 'transform', 'transformOrigin']) c.style[k] = p1.style[k];
      if (!c.style.width) c.style.width = '100%';
      if (!c.style.height) c.style.height = '100%';
    }
  };
  copy();
  if (typeof MutationObserver === 'function') {
    let busy = false;
    new MutationObserver(() => {
      if (busy) return;
      busy = true;
      try {
        copy();
      } finally {
        busy = false;
      }
    }).observe(p1, { attributes: true, attributeFilter: ['style'] });
  }
}

// ---------------------------------------------------------------- images

function applyPlace(el, place) {
  const t = layoutTransform(place);
  el.style.transformOrigin = t ? 'center center' : '';
  el.style.transform = t;
}

function handleImage(m) {
  const idx = Number(m.index);
  if (!Number.isInteger(idx) || idx < 1 || idx > IMAGE_SLOTS) return;
  const el = $(`ov-${idx}`);
  if (!el) return;
  applyPlace(el, layoutFor(m.layout, S.output));
  const src = typeof m.filePath === 'string' && m.filePath ? fileUrl(m.filePath) : typeof m.src === 'string' && m.src ? m.src : null;
  if (src && el.getAttribute('src') !== src) el.setAttribute('src', src);
  clearTimeout(el.__mediaHide);
  if (m.active) {
    el.classList.add('active');
    el.style.display = 'block';
    el.style.visibility = 'visible';
    const layer = imageLayer();
    if (layer) layer.style.zIndex = m.mode === 'full-back' ? '1' : '10000';
    el.__mediaShow = setTimeout(() => {
      el.style.opacity = '1';
    }, 10);
  } else {
    clearTimeout(el.__mediaShow);
    el.style.opacity = '0';
    el.__mediaHide = setTimeout(() => {
      el.classList.remove('active');
      el.style.display = 'none';
    }, 500);
  }
}

function handleMediaLayout(m) {
  const idx = Number(m.index);
  if (m.kind === 'image') {
    const el = Number.isInteger(idx) ? $(`ov-${idx}`) : null;
    if (el) applyPlace(el, layoutFor(m.layout, S.output));
  } else if (m.kind === 'video' && idx === S.videoIndex) {
    S.videoLayout = m.layout || null;
    applyVideoPlace();
  }
}

function applyVideoPlace() {
  const place = layoutFor(S.videoLayout, S.output);
  for (const p of S.players) applyPlace(p, place);
}

// ---------------------------------------------------------------- text overlays

const LAYER_CSS = `
.custom-video-player { position: absolute; }
.mtx-layer { position: absolute; z-index: 500; pointer-events: none; white-space: nowrap; opacity: 1; transition: opacity 0.5s; }
.mtx-layer.mtx-out { opacity: 0; }
.mtx-entry, .mtx-loop { display: inline-block; }
.mtx-char { display: inline-block; white-space: pre; }
.mtx-in-fade { animation: mtx-fade 0.5s ease-out both; }
.mtx-in-slide-left { animation: mtx-slide-left 0.5s ease-out both; }
.mtx-in-slide-right { animation: mtx-slide-right 0.5s ease-out both; }
.mtx-in-zoom { animation: mtx-zoom 0.5s ease-out both; }
@keyframes mtx-fade { from { opacity: 0; } to { opacity: 1; } }
@keyframes mtx-slide-left { from { opacity: 0; transform: translateX(50px); } to { opacity: 1; transform: none; } }
@keyframes mtx-slide-right { from { opacity: 0; transform: translateX(-50px); } to { opacity: 1; transform: none; } }
@keyframes mtx-zoom { from { opacity: 0; transform: scale(0.5); } to { opacity: 1; transform: scale(1); } }
.mtx-loop-rotate-y { animation: mtx-rotate-y 3s linear infinite; }
@keyframes mtx-rotate-y { from { transform: perspective(400px) rotateY(0deg); } to { transform: perspective(400px) rotateY(360deg); } }
.mtx-loop-pulse { animation: mtx-pulse 2s ease-in-out infinite; }
@keyframes mtx-pulse { 0%, 100% { transform: scale(1); } 50% { transform: scale(1.05); } }
.mtx-loop-blink { animation: mtx-blink 1s ease-in-out infinite; }
@keyframes mtx-blink { 0%, 100% { opacity: 1; } 50% { opacity: 0.5; } }
.mtx-loop-char-rotate .mtx-char { animation: mtx-char-rotate 10s linear infinite; }
@keyframes mtx-char-rotate { 0% { transform: rotateY(0deg); } 20% { transform: rotateY(360deg); } 100% { transform: rotateY(360deg); } }
`;

function addLayerStyles() {
  const doc = S.win.document;
  if (doc.getElementById('media-layer-text-styles')) return;
  const style = doc.createElement('style');
  style.id = 'media-layer-text-styles';
  style.textContent = LAYER_CSS;
  doc.head.appendChild(style);
}

function textRoot() {
  return $('app-scaler') || S.win.document.body;
}

function handleText(msg) {
  const d = textOverlayData(msg, S.output);
  if (!d) return;
  const id = `txt-slot-${d.id}`;
  let el = $(id);
  if (!d.active) {
    if (!el) return;
    const target = el;
    target.classList.add('mtx-out');
    target.__mtxSig = null;
    clearTimeout(target.__mtxRemove);
    target.__mtxRemove = setTimeout(() => {
      if (target.classList.contains('mtx-out')) target.remove();
    }, 500);
    return;
  }
  const doc = S.win.document;
  if (!el) {
    el = doc.createElement('div');
    el.id = id;
    el.className = 'mtx-layer';
    textRoot().appendChild(el);
  }
  clearTimeout(el.__mtxRemove);
  el.classList.remove('mtx-out');
  Object.assign(el.style, { position: 'absolute', zIndex: '500', pointerEvents: 'none', whiteSpace: 'nowrap', display: 'block' });
  el.style.left = `${d.x}%`;
  el.style.top = `${d.y}%`;
  el.style.transform = anchorTransform(d.x);
  const sig = overlaySignature(d);
  if (el.__mtxSig === sig) return; // the same overlay again: its animation keeps running
  el.__mtxSig = sig;
  const c = d.config;
  const entry = doc.createElement('span');
  entry.className = `mtx-entry ${entryClass(c.animIn)}`.trim();
  const inner = doc.createElement('span');
  inner.className = `mtx-loop ${loopClass(c.animLoop)}`.trim();
  const bg = backgroundStyle(c);
  const st = textStyle(c);
  Object.assign(inner.style, {
    background: bg.background,
    padding: bg.padding,
    borderRadius: bg.borderRadius,
    color: typeof c.color === 'string' && c.color ? c.color : '#fff',
    fontSize: fontSize(c.size),
    fontFamily: typeof c.font === 'string' && c.font ? c.font : "'Noto Sans JP', sans-serif",
    textShadow: st.textShadow,
    fontWeight: st.fontWeight,
  });
  inner.style.webkitTextStroke = st.webkitTextStroke;
  if (c.animLoop === 'char-rotate') {
    characterCells(d.text).forEach((ch, i) => {
      const span = doc.createElement('span');
      span.className = 'mtx-char';
      span.style.animationDelay = `${(i * 0.1).toFixed(1)}s`;
      span.appendChild(doc.createTextNode(ch));
      inner.appendChild(span);
    });
  } else {
    inner.appendChild(doc.createTextNode(d.text));
  }
  entry.appendChild(inner);
  el.replaceChildren(entry);
}

// ---------------------------------------------------------------- video

// On the page channel; inside the application also as the shell event.
function sendVideo(msg, { event = true } = {}) {
  S.channels.video?.post(msg, { event: event && S.topApp });
}

function onTimeUpdate(p) {
  if (p !== S.players[S.shown] || !p.getAttribute('src')) return;
  const msg = { type: 'videoProgress', currentTime: p.currentTime, duration: Number.isFinite(p.duration) ? p.duration : 0 };
  const now = Date.now();
  const event = now - S.lastProgressEvent >= PROGRESS_EVENT_MS;
  if (event) S.lastProgressEvent = now;
  sendVideo(msg, { event });
}

function onEnded(p) {
  if (p !== S.players[S.shown] || p.loop) return;
  diag(`${p.id} ended`);
  sendVideo({ type: 'videoEnded' });
}

function hookVideo(msg) {
  try {
    if (typeof S.win.handleVideoUpdate === 'function') S.win.handleVideoUpdate(msg);
  } catch (err) {
    console.warn('[MediaLayer] host hook failed', err);
  }
}

function layerStacking(mode) {
  const layer = videoLayer();
  if (layer) layer.style.zIndex = mode === 'full-back' ? '1' : '10000';
}

function stopVideo(msg) {
  S.gen += 1;
  S.current = null;
  stopWatchdog();
  for (let i = 0; i < S.players.length; i++) {
    const p = S.players[i];
    p.pause();
    p.style.display = 'none';
    p.style.opacity = '0';
    delete p.dataset.src;
    if (p.getAttribute('src')) {
      p.removeAttribute('src');
      try {
        p.load();
      } catch {
        // nothing loaded
      }
    }
    stopDraw(i);
  }
  if (S.objectUrl) {
    URL.revokeObjectURL(S.objectUrl);
    S.objectUrl = null;
  }
  diag('stop');
  sendVideo({ type: 'videoEnded' });
  stopCapture();
  hookVideo(msg);
  const layer = videoLayer();
  if (layer) layer.style.zIndex = '';
}

function sourceOf(m) {
  const f = m.file;
  if (f && typeof Blob !== 'undefined' && f instanceof Blob) {
    if (S.objectUrl) URL.revokeObjectURL(S.objectUrl);
    S.objectUrl = URL.createObjectURL(f);
    return S.objectUrl;
  }
  if (typeof m.filePath === 'string' && m.filePath) return fileUrl(m.filePath);
  if (typeof m.fileSrc === 'string' && m.fileSrc) return m.fileSrc;
  if (f && typeof f === 'object' && typeof f.path === 'string' && f.path) return fileUrl(f.path);
  return null;
}

export function handleVideoMessage(raw) {
  const m = parsePayload(raw);
  if (!isObj(m)) return;
  switch (m.type) {
    case 'updateVideo':
      return onUpdateVideo(m);
    case 'updateVideoConfig':
      return onVideoConfig(m);
    case 'updateVolume':
      return onVolume(m);
    case 'videoProgress':
      return onReceiverProgress(m);
    default:
  }
}

function onUpdateVideo(m) {
  if (!S.players.length) return;
  if (m.active === false) {
    stopVideo(m);
    return;
  }
  const config = { ...(isObj(m.config) ? m.config : {}), playAt: Number(m.playAt) > 0 ? Number(m.playAt) : 0 };
  const src = sourceOf(m);
  const start = { index: m.index, src, playAt: config.playAt };
  if (sameStart(S.current, start)) return; // the same start again, by another path or from the replay
  S.videoIndex = m.index ?? null;
  S.videoLayout = m.layout || null;
  applyVideoPlace();
  setTimeout(applyVideoPlace, 100);
  setTimeout(applyVideoPlace, 1200);
  layerStacking(config.mode);
  if (!src) return;
  S.current = start;
  playSource(src, config);
  hookVideo(m);
}

function onVideoConfig(m) {
  const eff = m.mute ? 0 : Math.max(0, typeof m.volume === 'number' && Number.isFinite(m.volume) ? m.volume : S.gain);
  S.gain = eff;
  setSpeakerGain();
  for (const p of S.players) {
    p.volume = S.sources.has(p) ? 1 : elementVolume(eff);
    if (typeof m.loop === 'boolean') p.loop = m.loop;
  }
  const muteChanged = typeof m.mute === 'boolean' && !!(S.config && S.config.mute) !== m.mute;
  if (S.config) {
    S.config = { ...S.config, volume: eff };
    if (typeof m.loop === 'boolean') S.config.loop = m.loop;
    if (typeof m.mute === 'boolean') S.config.mute = m.mute;
  }
  if (typeof m.mode === 'string' && m.mode) layerStacking(m.mode);
  // "Audio" switched on or off while the clip plays: the element and the
  // sound's route follow (a clip started muted has neither).
  const shown = S.players[S.shown];
  if (muteChanged && shown && shown.getAttribute('src')) {
    if (!S.preview && !S.sources.has(shown)) shown.muted = m.mute;
    if (S.topApp) routeAudio(shown, S.config, S.gen);
  }
}

function onVolume(m) {
  const v = elementVolume(m.volume);
  S.gain = v;
  for (const p of S.players) p.volume = S.sources.has(p) ? 1 : v;
  setSpeakerGain();
}

function onReceiverProgress(m) {
  const duration = Number(m.duration);
  const currentTime = Number(m.currentTime);
  if (!Number.isFinite(duration) || !Number.isFinite(currentTime)) return;
  S.progress = { currentTime, duration, at: Date.now() };
  if (!S.preview || !(duration > 0)) return;
  const p = S.players[S.shown];
  if (!p || !p.getAttribute('src') || p.paused) return;
  const r = followRate(p.currentTime - currentTime, S.correcting);
  S.correcting = r.correcting;
  p.preservesPitch = true;
  if (r.jump) {
    p.currentTime = currentTime;
    p.playbackRate = 1;
  } else if (r.rate !== null) p.playbackRate = r.rate;
}

function whenDuration(p, fn, maxWaitMs) {
  if (Number.isFinite(p.duration) && p.duration > 0) {
    fn(p.duration);
    return;
  }
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    p.removeEventListener('loadedmetadata', once);
    clearTimeout(timer);
    fn(Number.isFinite(p.duration) && p.duration > 0 ? p.duration : null);
  };
  p.addEventListener('loadedmetadata', once);
  const timer = maxWaitMs ? setTimeout(once, maxWaitMs) : null;
}

function playSource(src, cfg, seekTo = 0) {
  stopWatchdog();
  const activeIdx = S.shown;
  const nextIdx = 1 - S.shown;
  const active = S.players[activeIdx];
  const next = S.players[nextIdx];
  if (!seekTo && next.dataset.src === src) return; // repeated message: already starting there
  const gen = ++S.gen;
  const webm = isWebm(src);
  diag(`start ${src}${seekTo ? ` at ${seekTo.toFixed(2)}` : ''} (player ${nextIdx + 1})`);
  active.style.background = 'transparent';
  next.style.background = 'transparent';
  stopDraw(nextIdx);
  next.pause();
  // never autoplay: the start waits for `playAt`
  next.autoplay = false;
  next.removeAttribute('autoplay');
  next.removeAttribute('src');
  if (S.inApp && src.startsWith('http://')) next.crossOrigin = 'anonymous';
  else next.removeAttribute('crossorigin');
  next.src = src;
  next.load();
  if (seekTo > 0.1) whenDuration(next, () => gen === S.gen && (next.currentTime = seekTo));
  next.loop = !!cfg.loop;
  next.muted = S.preview || !!cfg.mute;
  next.volume = S.sources.has(next) ? 1 : elementVolume(cfg.volume);
  next.playbackRate = 1;
  next.dataset.src = src;
  active.style.zIndex = '50';
  next.style.zIndex = '51';
  next.style.display = 'block';
  if (webm) {
    next.style.opacity = '0.001';
    S.canvases[nextIdx].style.zIndex = '51';
    S.canvases[nextIdx].style.display = 'none';
    S.canvases[activeIdx].style.zIndex = '50';
  } else {
    next.style.opacity = '0';
  }
  if (S.topApp && S.output !== 2) openSocket();
  if (S.preview && !seekTo) {
    const t = previewCatchUp(S.progress, Date.now());
    if (t !== null) whenDuration(next, () => gen === S.gen && (next.currentTime = t));
  }
  S.correcting = false;

  const begin = () => {
    if (gen !== S.gen) return;
    S.config = cfg;
    if (cfg.volume !== undefined) S.gain = cfg.mute ? 0 : Math.max(0, Number(cfg.volume) || 0);
    if (S.topApp) routeAudio(next, cfg, gen);
    const started = next.play();
    if (started && typeof started.catch === 'function') {
      started.catch((err) => {
        if (gen !== S.gen || !err || err.name !== 'NotAllowedError') return;
        next.muted = true;
        next.play().catch(() => {});
        showUnmuteNotice(next);
      });
    }
    resumeContext();
    if (!webm) next.style.opacity = '1';
    else startDraw(nextIdx);
    awaitFirstFrame(next, nextIdx, activeIdx, gen, cfg, webm);
  };

  const plan = seekTo ? { kind: 'now' } : startPlan(cfg.playAt, Date.now(), clockOffsetOf(S.win.__clockOffset));
  if (plan.kind === 'wait') setTimeout(begin, plan.ms);
  else if (plan.kind === 'seek') {
    whenDuration(
      next,
      (d) => {
        if (gen !== S.gen) return;
        const t = d ? lateSeekTarget(plan.lateness, d, !!cfg.loop) : null;
        if (t !== null) next.currentTime = t;
        begin();
      },
      LATE_START_WAIT_MS,
    );
  } else begin();
}

function awaitFirstFrame(next, nextIdx, oldIdx, gen, cfg, webm) {
  let done = false;
  const onFrame = () => {
    if (done) return;
    done = true;
    next.removeEventListener('timeupdate', onTime);
    if (gen !== S.gen) return;
    if (webm) S.canvases[nextIdx].style.display = 'block';
    const old = S.players[oldIdx];
    const oldSrc = old.dataset.src;
    S.shown = nextIdx;
    diag(`swap to player ${nextIdx + 1}`);
    const release = () => {
      // Only the clip it played: meanwhile it may have become the shown one
      // again, or have taken a newer clip to start.
      if (!oldSrc || S.shown === oldIdx || old.dataset.src !== oldSrc) return;
      diag(`release player ${oldIdx + 1}`);
      old.pause();
      if (!isWebm(oldSrc || '')) old.style.display = 'none';
      old.style.opacity = '0';
      old.removeAttribute('src');
      delete old.dataset.src;
      try {
        old.load();
      } catch {
        // nothing loaded
      }
      stopDraw(oldIdx);
    };
    if (cfg.mode === 'overlay') setTimeout(release, 0);
    else setTimeout(release, RELEASE_AFTER_MS);
    startWatchdog(gen);
  };
  const onTime = () => {
    if (next.currentTime > 0.05) onFrame();
  };
  // The frame callback where there is one; a time past 0.05 s in any case,
  // should the callback never come (a view that does not present frames).
  if (typeof next.requestVideoFrameCallback === 'function') next.requestVideoFrameCallback(() => onFrame());
  next.addEventListener('timeupdate', onTime);
}

function showUnmuteNotice(player) {
  const doc = S.win.document;
  if (S.notice) return;
  const n = doc.createElement('div');
  n.id = 'media-unmute-notice';
  n.textContent = '🔊 Click or press any key for audio';
  Object.assign(n.style, {
    position: 'fixed', left: '50%', bottom: '24px', transform: 'translateX(-50%)', zIndex: '100000',
    background: 'rgba(0,0,0,0.75)', color: '#fff', padding: '8px 16px', borderRadius: '6px', font: '16px sans-serif',
  });
  doc.body.appendChild(n);
  S.notice = n;
  const unmute = () => {
    S.win.removeEventListener('click', unmute, true);
    S.win.removeEventListener('keydown', unmute, true);
    const p = S.players[S.shown] || player;
    p.muted = !!(S.config && S.config.mute);
    p.play().catch(() => {});
    n.remove();
    S.notice = null;
  };
  S.win.addEventListener('click', unmute, true);
  S.win.addEventListener('keydown', unmute, true);
}

// ---------------------------------------------------------------- transparent WebM

function startDraw(i) {
  stopDraw(i);
  const p = S.players[i];
  const c = S.canvases[i];
  const ctx = c.getContext('2d');
  const tick = () => {
    if (S.draws[i] === null) return;
    if (p.paused || p.ended || p.style.display === 'none' || !p.getAttribute('src')) {
      ctx.clearRect(0, 0, c.width, c.height);
      S.draws[i] = null;
      return;
    }
    if (p.videoWidth && (c.width !== p.videoWidth || c.height !== p.videoHeight)) {
      c.width = p.videoWidth;
      c.height = p.videoHeight;
    }
    ctx.clearRect(0, 0, c.width, c.height);
    try {
      ctx.drawImage(p, 0, 0, c.width, c.height);
    } catch {
      // no frame yet
    }
    S.draws[i] = S.win.requestAnimationFrame(tick);
  };
  S.draws[i] = S.win.requestAnimationFrame(tick);
}

function stopDraw(i) {
  if (S.draws[i] !== null) S.win.cancelAnimationFrame(S.draws[i]);
  S.draws[i] = null;
  const c = S.canvases[i];
  if (!c) return;
  c.style.display = 'none';
  c.getContext('2d')?.clearRect(0, 0, c.width, c.height);
}

// ---------------------------------------------------------------- watchdog

function startWatchdog(gen) {
  stopWatchdog();
  S.watchdog = new Watchdog();
  S.watchdogTimer = setInterval(() => {
    if (gen !== S.gen) {
      stopWatchdog();
      return;
    }
    const p = S.players[S.shown];
    if (!p || !p.getAttribute('src')) return;
    const action = S.watchdog.sample({ paused: p.paused, ended: p.ended, loop: p.loop, currentTime: p.currentTime, readyState: p.readyState });
    if (action === 'play') {
      diag('watchdog play');
      p.play().catch(() => {});
    } else if (action === 'reload') {
      let at = p.currentTime;
      if (p.loop && Number.isFinite(p.duration) && p.duration > 0) at %= p.duration;
      diag(`watchdog reload at ${at.toFixed(2)}`);
      playSource(p.dataset.src || p.getAttribute('src'), { ...(S.config || {}), playAt: 0 }, Math.max(at, 0.11));
    }
  }, WATCHDOG_MS);
}

function stopWatchdog() {
  if (S.watchdogTimer) clearInterval(S.watchdogTimer);
  S.watchdogTimer = null;
}

// ---------------------------------------------------------------- program audio

function ensureContext() {
  if (S.ctx && S.ctx.state !== 'closed') return S.ctx;
  const Ctx = S.win.AudioContext || S.win.webkitAudioContext;
  if (!Ctx) return null;
  S.ctx = new Ctx({ sampleRate: 48000 });
  S.speaker = S.ctx.createGain();
  S.speaker.connect(S.ctx.destination);
  S.sink = S.ctx.createGain();
  S.sink.gain.value = 0;
  S.sink.connect(S.ctx.destination);
  S.worklet = null;
  S.workletLoad = null;
  S.sources = new WeakMap();
  S.source = null;
  return S.ctx;
}

function resumeContext() {
  if (S.ctx && S.ctx.state === 'suspended') S.ctx.resume().catch(() => {});
}

function setSpeakerGain() {
  if (S.speaker) S.speaker.gain.value = S.gain;
}

function loadWorklet(ctx) {
  if (!S.workletLoad) {
    S.workletLoad = ctx.audioWorklet.addModule('/audio-worklet-processor.js').then(() => {
      const node = new AudioWorkletNode(ctx, 'audio-mix-processor');
      node.connect(S.sink);
      node.port.onmessage = (e) => sendPacket(e.data);
      S.worklet = node;
      return node;
    });
  }
  return S.workletLoad;
}

function sendPacket(block) {
  if (!block || !block.l || !block.r) return;
  const ws = S.socket;
  if (!ws || ws.readyState !== 1) {
    if (!ws || ws.readyState > 1) openSocket();
    return;
  }
  try {
    ws.send(audioMixPacket(block.l, block.r, S.gain));
  } catch {
    // the socket closed meanwhile
  }
}

function openSocket() {
  if (S.output === 2 || !S.topApp) return; // one uploader: output 1's window
  if (S.socket && S.socket.readyState <= 1) return;
  try {
    const ws = new S.win.WebSocket(`ws://localhost:${serverPort()}/audio-mix`);
    ws.binaryType = 'arraybuffer';
    ws.onerror = () => {};
    S.socket = ws;
  } catch (err) {
    console.warn('[MediaLayer] audio upload socket failed', err);
  }
}

// Routes a player's sound. Once a player feeds the audio graph its element no
// longer reaches the speakers by itself, so it is always played through the
// speaker gain from then on; the upload tap is added while the outputs run.
function routeAudio(player, cfg, gen) {
  cutSource();
  if (!cfg || cfg.mute) return;
  let node = S.sources.get(player);
  const upload = S.audioMix && S.output !== 2;
  if (!node && !upload) return;
  try {
    const ctx = ensureContext();
    if (!ctx) return;
    node = S.sources.get(player);
    if (!node) {
      node = ctx.createMediaElementSource(player);
      S.sources.set(player, node);
    }
    player.muted = false;
    player.volume = 1;
    setSpeakerGain();
    node.connect(S.speaker);
    S.source = node;
    resumeContext();
    if (!upload) return;
    loadWorklet(ctx)
      .then((w) => {
        if (gen !== S.gen || S.source !== node) return;
        node.connect(w);
        openSocket();
      })
      .catch((err) => console.warn('[MediaLayer] audio worklet failed', err));
  } catch (err) {
    console.warn('[MediaLayer] audio capture failed', err);
  }
}

function cutSource() {
  if (!S.source) return;
  try {
    S.source.disconnect();
  } catch {
    // already cut
  }
  S.source = null;
}

function stopCapture() {
  cutSource();
}

function onAudioMix(payload) {
  const p = parsePayload(payload);
  const on = !!(isObj(p) ? p.active : p);
  const was = S.audioMix;
  S.audioMix = on;
  if (on && !was) {
    const player = S.players[S.shown];
    if (player && player.getAttribute('src') && !player.paused) routeAudio(player, S.config, S.gen);
  }
}

// ---------------------------------------------------------------- intake

export function handleOverlayMessage(raw) {
  const m = parsePayload(raw);
  if (!isObj(m)) return;
  switch (m.type) {
    case 'updateSingle':
      return handleImage(m);
    case 'updateMediaLayout':
      return handleMediaLayout(m);
    case 'text-overlay':
      return handleText(m);
    default:
  }
}

function clearAll() {
  for (let i = 1; i <= IMAGE_SLOTS; i++) {
    const el = $(`ov-${i}`);
    if (!el) continue;
    el.style.opacity = '0';
    el.style.display = 'none';
    el.classList.remove('active');
  }
  for (const el of S.win.document.querySelectorAll('[id^="txt-slot-"]')) handleText({ type: 'text-overlay', data: { id: el.id.slice(9), active: false } });
  for (const p of S.players) {
    p.pause();
    p.style.display = 'none';
  }
}

function handleMediaUpdate(_event, raw) {
  const m = parsePayload(raw);
  if (!isObj(m)) return;
  switch (m.type) {
    case 'image':
    case 'updateSingle':
      return handleImage(m);
    case 'updateMediaLayout':
      return handleMediaLayout(m);
    case 'video':
    case 'updateVideo':
      return onUpdateVideo(m);
    case 'text':
    case 'text-overlay':
      return handleText(m);
    case 'clear':
    case 'hide':
      return clearAll();
    default:
  }
}

// The page channels (top-level window), the shell events (the application's
// top-level window) and `app-relay` window messages (everywhere; the only
// way into a preview frame).
// Each post is applied once however many of these ways bring it; the video
// channel's copies are told apart only among the ways it takes them from.
function openChannels() {
  const intake = new Intake({ win: S.win });
  S.channels.overlay = openChannel(OVERLAY, { win: S.win, window: true, events: true, intake, onMessage: (m) => handleOverlayMessage(m) });
  S.channels.video = openChannel(VIDEO, {
    win: S.win,
    window: true,
    events: true,
    onMessage: (raw, from, identity) => {
      const m = parsePayload(raw);
      if (!isObj(m)) return;
      // the application's window takes the start from the shell event
      if (S.topApp && from === 'channel' && m.type === 'updateVideo') return;
      if (from === 'event' && m.type === 'videoProgress') return;
      if (!intake.admit(VIDEO, m, identity)) return;
      handleVideoMessage(m);
    },
  });
}

function inFrame(win) {
  try {
    return win.top !== win;
  } catch {
    return true;
  }
}

export function startMediaLayer(win = window) {
  if (S.started) return S;
  S.started = true;
  S.win = win;
  S.output = new URLSearchParams(win.location.search).get('output') === '2' ? 2 : 1;
  S.preview = inFrame(win);
  S.inApp = hasShell();
  S.topApp = S.inApp && !S.preview;
  const setUp = () => {
    if (!setUpPlayers()) console.warn('[MediaLayer] no video player on this page');
    addLayerStyles();
  };
  if (win.document.readyState === 'loading') win.document.addEventListener('DOMContentLoaded', setUp, { once: true });
  else setUp();
  openChannels();
  if (S.topApp) {
    // The output manager warns when what moves here reaches the outputs
    // as a few pictures a second.
    startMotionReport({ output: S.output, emit, doc: win.document });
    listen('audio_mix_active', (e) => onAudioMix(e.payload)).catch(() => {});
    const resume = () => resumeContext();
    win.addEventListener('focus', resume);
    win.addEventListener('click', resume);
    win.addEventListener('keydown', resume);
    setInterval(resume, 3000);
  }
  win.addEventListener('pagehide', () => {
    for (const ch of Object.values(S.channels)) ch?.close();
    S.socket?.close();
    S.ctx?.close().catch(() => {});
  });
  win.handleMediaUpdate = handleMediaUpdate;
  win.__mediaLayer = S;
  return S;
}

if (typeof window !== 'undefined' && window.document) startMediaLayer(window);
