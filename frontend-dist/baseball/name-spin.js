// The team-name character spin of the score board: every character turns
// once about its vertical axis (0 to 360 degrees, ease-in-out) in the first
// 1.5 s of a 10 s cycle and holds for the rest; character i starts 0.15 s x i
// later. Each turn is a short animation started once per cycle, not an
// endless style animation, so that the receiver draws nothing (and the
// capture sees no change) while every character holds.
export const SPIN_CYCLE_MS = 10000;
export const SPIN_TURN_MS = 1500;
export const SPIN_STAGGER_MS = 150;

const TURN = [{ transform: 'rotateY(0deg)' }, { transform: 'rotateY(360deg)' }];
// The captured outputs take 30 pictures a second: where the page may set an
// animation's own rate (the application's receiver windows), the turn is
// drawn no more often than that; elsewhere the option is ignored.
const TURN_TIMING = { duration: SPIN_TURN_MS, easing: 'ease-in-out', frameRate: 30 };

// Starts the spin of `chars` (elements with animate()); returns stop().
// `timers` gives now/setTimeout/clearTimeout (the page's by default). Cycles
// are counted from the start, so late timers never let the turns drift.
export function startNameSpin(chars, timers = globalThis) {
  const list = Array.from(chars);
  const now = () => (timers.performance ? timers.performance.now() : timers.now());
  const running = new Set();
  let timer = null;
  let stopped = false;
  const t0 = now();
  let cycle = 0;
  const turn = () => {
    if (stopped) return;
    list.forEach((ch, i) => {
      const a = ch.animate(TURN, { ...TURN_TIMING, delay: SPIN_STAGGER_MS * i });
      running.add(a);
      a.onfinish = () => running.delete(a);
    });
    cycle += 1;
    timer = timers.setTimeout(turn, Math.max(0, t0 + cycle * SPIN_CYCLE_MS - now()));
  };
  if (list.length) turn();
  return () => {
    stopped = true;
    if (timer != null) timers.clearTimeout(timer);
    for (const a of running) a.cancel();
    running.clear();
  };
}
