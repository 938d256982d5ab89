// The browser receiver bridge against a real WebSocket relay: re-posting,
// file-reference rewriting, dropped channels, blanking after a 1 s drop,
// reconnect delays, shut-down, the clock offset, and where it stays off.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { channelMessages, channelSpyInit, pageRig, waitFor } from '../support/index.mjs';

let imageHold = null;
let timeBody = '0';
const rig = pageRig({
  routes: {
    '/__held/missing.png': (req, res) => {
      if (imageHold) imageHold.push(res);
      else res.writeHead(404).end();
    },
    '/time': (req, res) => res.writeHead(200, { 'content-type': 'text/plain', 'access-control-allow-origin': '*' }).end(timeBody),
  },
});
const PAGE = '/__fixtures/receiver-page.html';
// zemlox_shortcuts is not a relayed channel: it gets nothing, not even the blanking
const SPY = ['window_mgr_channel', 'score_channel_34', 'zemlox_shortcuts', 'video_channel_1', 'overlay_channel_8', 'zemlox_global_control', 'football_layout_channel'];

async function openBrowserReceiver(extra = {}) {
  // From the rig's own origin (not port 8080), so the page's socket is a real
  // connection to the test relay, and "/time" and "/media" go to that port.
  const before = rig.server.relay.connections;
  const opened = await rig.open(PAGE, { init: [channelSpyInit(SPY)], ...extra });
  await waitFor(() => rig.server.relay.connections === before + 1 && rig.server.relay.clients.size === 1, { message: 'bridge connected' });
  await waitForBridge(opened.page, (b) => b.ws && b.ws.readyState === 1);
  return opened;
}

// Polls the bridge's state from node (page timers may be on the fake clock).
async function waitForBridge(page, pred, message = 'bridge state') {
  await waitFor(
    () =>
      page.evaluate((src) => {
        const b = window.__zemloxReceiverBridge;
        return !!b && new Function('b', `return (${src})(b)`)(b);
      }, pred.toString()),
    { message },
  );
}

const BLANKED = SPY.length - 1;
const hideAllCount = async (page) => {
  let n = 0;
  for (const c of SPY) n += (await channelMessages(page, c)).filter((m) => m && m.type === 'hideAll').length;
  return n;
};

test('relay messages are re-posted on local channels with file references rewritten', async () => {
  const { page, console: lines } = await openBrowserReceiver();
  const relay = rig.server.relay;
  relay.broadcast({ channel: 'zemlox_shortcuts', payload: { baseball: {} } });
  relay.broadcast('{broken');
  relay.broadcast({ channel: 'no_such_channel', payload: { type: 'x' } });
  relay.broadcast({
    channel: 'window_mgr_channel',
    payload: { type: 'restore', img: 'file:///Users/op/My%20Clips/a.png', list: ['http://localhost:8080/media?path=x', 'zemlox://app/x'] },
  });
  relay.broadcast({ channel: 'score_channel_34', payload: 'plain text' });
  await waitFor(async () => (await channelMessages(page, 'score_channel_34')).length === 1);
  assert.deepEqual(await channelMessages(page, 'window_mgr_channel'), [
    {
      type: 'restore',
      // to the server that served the page, on its port (not 8080 here)
      img: `${rig.server.origin}/media?path=%2FUsers%2Fop%2FMy%20Clips%2Fa.png`,
      list: ['http://127.0.0.1:8080/media?path=x', ''],
    },
  ]);
  assert.deepEqual(await channelMessages(page, 'score_channel_34'), ['plain text']);
  assert.deepEqual(await channelMessages(page, 'zemlox_shortcuts'), []);
  assert.ok(lines.some((l) => l.includes('[WS-Receiver]')), 'a message that does not parse is logged');
});

test('a drop shorter than 1 s leaves the graphics; a longer one blanks them and retries 100, 200, 400, then every 500 ms', async () => {
  const { page } = await openBrowserReceiver({ clock: true });
  const relay = rig.server.relay;

  relay.closeAll();
  await waitForBridge(page, (b) => !!b.reconnectTimer, 'close seen');
  await page.clock.runFor(99);
  assert.equal(relay.connections, 1);
  await page.clock.runFor(1);
  await waitFor(() => relay.connections === 2, { message: 'reconnected after 100 ms' });
  await waitForBridge(page, (b) => b.ws && b.ws.readyState === 1);
  await page.clock.runFor(3000);
  assert.equal(await hideAllCount(page), 0, 'short drop: nothing blanked');

  relay.refuse = true;
  relay.closeAll();
  await waitForBridge(page, (b) => !!b.reconnectTimer, 'close seen');
  const attempts = [];
  for (const step of [99, 1, 199, 1, 399, 1, 499, 1, 499, 1]) {
    await page.clock.runFor(step);
    if (step === 1) {
      const want = attempts.length + 1;
      await waitFor(() => relay.refused === want, { message: `attempt ${want}` });
      await waitForBridge(page, (b) => !!b.reconnectTimer, `attempt ${want} closed`);
      attempts.push(relay.refused);
    } else {
      assert.equal(relay.refused, attempts.length, `no attempt before its delay (${attempts.length})`);
    }
  }
  // the clear timer fired at 1000 ms (during the 500 ms steps)
  await waitFor(async () => (await hideAllCount(page)) === BLANKED, { message: 'blanked' });
  assert.deepEqual((await channelMessages(page, 'score_channel_34')).slice(1), [
    { visibilityMode: 'hidden' },
    { type: 'sponsor', action: 'hide', grpId: 'a' },
    { type: 'sponsor', action: 'hide', grpId: 'b' },
  ]);
  assert.deepEqual((await channelMessages(page, 'zemlox_global_control')).at(-1), { type: 'native-camera', active: false });

  // the server comes back: replay restores, and the delay starts at 100 ms again
  relay.refuse = false;
  relay.onConnect((c) => c.sendText(JSON.stringify({ channel: 'video_channel_1', payload: { type: 'replayed' } })));
  await page.clock.runFor(500);
  await waitFor(() => relay.clients.size === 1);
  await waitFor(async () => (await channelMessages(page, 'video_channel_1')).some((m) => m.type === 'replayed'));
  await waitForBridge(page, (b) => b.ws && b.ws.readyState === 1 && b.delay === 100);
  relay.refuse = true;
  const before = relay.refused;
  relay.closeAll();
  await waitForBridge(page, (b) => !!b.reconnectTimer, 'close seen');
  await page.clock.runFor(100);
  await waitFor(() => relay.refused === before + 1, { message: 'delay reset to 100 ms' });
});

test('after the shut-down message the graphics are blank at once and the page never reconnects', async () => {
  const { page } = await openBrowserReceiver({ clock: true });
  const relay = rig.server.relay;
  relay.broadcast({ channel: 'score_channel_34', payload: { type: 'shutdown' } });
  await waitFor(async () => (await hideAllCount(page)) === BLANKED, { message: 'blanked' });
  relay.closeAll();
  await waitForBridge(page, (b) => b.ws === null, 'close seen');
  await page.clock.runFor(10_000);
  await waitForBridge(page, (b) => b.shutDown && b.ws === null && !b.reconnectTimer && !b.clearTimer, 'stopped');
  assert.equal(relay.connections, 1);
  assert.equal(await hideAllCount(page), BLANKED, 'not blanked a second time');
});

test('the clock offset from /time', async () => {
  const now = Date.UTC(2025, 0, 1, 12, 0, 0);
  const cases = [
    [String(now + 12_345), 12_345],
    [` ${now - 250}\n`, -250],
    ['soon', NaN],
  ];
  for (const [body, want] of cases) {
    timeBody = body;
    const { page, context } = await openBrowserReceiver({ clock: { time: now } });
    const got = await page.evaluate(() => window.__clockOffset);
    if (Number.isNaN(want)) assert.ok(Number.isNaN(got), body);
    else assert.equal(got, want, body);
    assert.equal(await page.evaluate(() => Number.isNaN(window.__clockOffset)), Number.isNaN(want));
    await context.close();
  }
});

test('an unreachable /time leaves the offset 0', async () => {
  // "/time" is asked of the server that served the page, on its own port.
  const { page } = await rig.open(PAGE, {
    before: (p) => p.route(`${rig.server.origin}/time`, (r) => r.abort()),
  });
  await waitFor(() => rig.server.relay.clients.size === 1);
  assert.equal(await page.evaluate(() => window.__clockOffset), 0);
});

test('images that fail to load are hidden', async () => {
  imageHold = [];
  try {
    const { page } = await rig.open(PAGE, { wait: 'domcontentloaded' });
    await waitFor(() => imageHold.length === 1);
    await page.waitForFunction(() => window.fixtureReady);
    imageHold.shift().writeHead(404).end();
    await waitFor(async () => (await page.$eval('#late-missing', (i) => i.style.visibility)) === 'hidden');
  } finally {
    imageHold = null;
  }
});

test('inside the application and inside a frame the bridge stays off', async () => {
  const inApp = await rig.open(PAGE, { shell: { label: 'receiver' } });
  await inApp.page.waitForFunction(() => window.fixtureReady);
  assert.equal(await inApp.page.evaluate(() => window.__zemloxReceiverBridge), undefined);

  rig.server.route('/__frame.html', (req, res) =>
    res.writeHead(200, { 'content-type': 'text/html' }).end(`<iframe id="f" src="${PAGE}" width="640" height="360"></iframe>`),
  );
  const outer = await rig.open(rig.appUrl('/__frame.html'));
  const frame = await (await outer.page.waitForSelector('#f')).contentFrame();
  await frame.waitForFunction(() => window.fixtureReady);
  assert.equal(await frame.evaluate(() => window.__zemloxReceiverBridge), undefined);
  assert.equal(await frame.evaluate(() => window.__clockOffset), undefined);
  assert.equal(rig.server.relay.connections, 0);
  // in a frame the stage covers the frame
  const t = await frame.$eval('#app-scaler', (el) => el.style.transform);
  assert.match(t, /^translate\(0px, 0px\) scale\(0\.3333\d*\)$/);
});
