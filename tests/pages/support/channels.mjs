// Broadcast-channel helpers: record what a page posts on its channels and
// post messages as another window of the application would.

function spyInPage(names) {
  window.__channelSpy = window.__channelSpy || {};
  for (const name of names) {
    if (window.__channelSpy[name]) continue;
    const log = (window.__channelSpy[name] = []);
    const ch = new BroadcastChannel(name);
    // recorded as a page reads it through the page channel module: without
    // the identity that tells copies of one post apart from a second post
    ch.onmessage = (e) => {
      const m = e.data;
      if (m && typeof m === 'object' && !Array.isArray(m) && '_from' in m) {
        const { _from, ...rest } = m;
        log.push(rest);
      } else {
        log.push(m);
      }
    };
  }
}

/** An init-script entry for openPage({ init: [...] }) that records channels from the first moment. */
export function channelSpyInit(names) {
  return { fn: spyInPage, arg: names };
}

/** Starts recording the messages posted on `names` (from now on). */
export async function spyChannels(page, names) {
  await page.evaluate(spyInPage, names);
}

/** The messages recorded on one channel so far. */
export async function channelMessages(page, name) {
  return page.evaluate((n) => (window.__channelSpy && window.__channelSpy[n]) || [], name);
}

/** Posts `message` on channel `name` inside the page, from a channel object of its own. */
export async function postOnChannel(page, name, message) {
  await page.evaluate(
    ([n, m]) => {
      const ch = new BroadcastChannel(n);
      ch.postMessage(m);
      ch.close();
    },
    [name, message],
  );
}

/** Dispatches an `app-relay` window message into the page (as send_to_receiver does). */
export async function postAppRelay(page, channel, payload) {
  await page.evaluate(
    ([c, p]) => window.dispatchEvent(new MessageEvent('message', { data: { type: 'app-relay', channel: c, payload: p } })),
    [channel, payload],
  );
}
