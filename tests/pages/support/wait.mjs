// Polling with a deadline (tests never sleep to wait for readiness).
//
// The deadline is what a busy machine needs, not what a quiet one gives: a
// headless browser page that loads in 200 ms alone can take many seconds while
// every core is taken, so no wait is shorter than MIN_WAIT_MS whatever a caller
// asks. A probe that passes returns at once, so a long deadline costs nothing.
const MIN_WAIT_MS = 30_000;

export async function waitFor(probe, { timeout = MIN_WAIT_MS, interval = 20, message } = {}) {
  timeout = Math.max(timeout, MIN_WAIT_MS);
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    if (Date.now() > deadline) {
      throw new Error(`${message ?? 'condition not met'} within ${timeout} ms (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
    }
    await new Promise((r) => setTimeout(r, interval));
  }
}
