// Tells the back end when the receiver's stage starts and stops moving, so
// that the output manager can warn when what moves here reaches the
// recording and the stream as a few pictures a second. Moving: a clip plays,
// an animation of the animation library runs, or a CSS transition or
// animation runs (one that jumps in steps is no motion, nor is an endless
// one: those keep going on elements nobody sees).
//
// Only changes are sent, as "receiver-motion" {output, moving}: a page held
// up by a busy machine cannot say anything, and the back end keeps its last
// word meanwhile.
//
// Exports (stable):
//   MOTION_EVENT, MOTION_POLL_MS
//   stageMoving(doc, gsap) -> boolean
//   startMotionReport({ output, emit, moving, every }) -> stop()

export const MOTION_EVENT = 'receiver-motion';
export const MOTION_POLL_MS = 250;

function videoPlays(v) {
  // HAVE_CURRENT_DATA: a picture is there to show.
  return !v.paused && !v.ended && v.readyState >= 2;
}

function tweenRuns(gsap) {
  const timeline = gsap?.globalTimeline;
  if (!timeline || typeof timeline.getChildren !== 'function') return false;
  try {
    return timeline.getChildren(true, true, false).some((t) => t.isActive());
  } catch {
    return false;
  }
}

function cssMotion(doc) {
  if (typeof doc.getAnimations !== 'function') return false;
  for (const a of doc.getAnimations()) {
    if (a.playState !== 'running') continue;
    const timing = a.effect?.getComputedTiming?.();
    if (!timing || timing.iterations === Infinity) continue;
    const target = a.effect?.target;
    const view = doc.defaultView;
    if (target && view) {
      const style = view.getComputedStyle(target);
      if (/steps\(/.test(style.animationTimingFunction) || /steps\(/.test(style.transitionTimingFunction)) continue;
    }
    return true;
  }
  return false;
}

export function stageMoving(doc = document, gsap = globalThis.gsap) {
  for (const v of doc.querySelectorAll('video')) {
    if (videoPlays(v)) return true;
  }
  return tweenRuns(gsap) || cssMotion(doc);
}

// The events after which the stage may have started or stopped moving: a
// look then tells the change at once instead of at the next poll.
const CHANGE_EVENTS = ['play', 'playing', 'pause', 'ended', 'emptied', 'animationstart', 'animationend',
  'animationcancel', 'transitionrun', 'transitionend', 'transitioncancel'];

// Looks every `every` ms, and after each event that may change it, whether
// the stage moves and sends each change (and the first look). Answers a
// function that stops the looks.
export function startMotionReport({ output, emit, moving = () => stageMoving(), every = MOTION_POLL_MS, doc = globalThis.document }) {
  let told = null;
  const look = () => {
    let now;
    try {
      now = moving();
    } catch {
      return;
    }
    if (now === told) return;
    told = now;
    Promise.resolve(emit(MOTION_EVENT, { output, moving: now })).catch(() => {});
  };
  look();
  const timer = setInterval(look, every);
  // Media events do not bubble: they are caught on their way down.
  for (const name of CHANGE_EVENTS) doc?.addEventListener(name, look, true);
  return () => {
    clearInterval(timer);
    for (const name of CHANGE_EVENTS) doc?.removeEventListener(name, look, true);
  };
}
