// The real application on an X server with two displays: a sport launch
// places its windows, the receiver follows the second output off and on,
// the menu bar is there, and quitting asks, tells the relay clients and
// exits with 0.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startDualDisplayServer } from './support/xorg_dummy.mjs';
import { startApp, connect, client, until } from './support/control.mjs';
import { openWebSocket } from './support/ws_client.mjs';

async function serverPort(app) {
  const m = await until('the local server', () => /\[Server\] listening on [0-9.]+:(\d+)/.exec(app.stderr()));
  return Number(m[1]);
}

test('two displays: launch, display change, quit', { timeout: 240000 }, async () => {
  const x = await startDualDisplayServer();
  const app = startApp({ env: { DISPLAY: x.display, GDK_BACKEND: 'x11', GDK_SCALE: '1', ZEMLOX_HTTP_PORT: '0' } });
  try {
    const c = client(await connect(app.sock));
    const windows = async () => (await c.query('windows')).result;
    const win = async (label) => (await windows()).find((w) => w.label === label);

    // The displays as the pages see them.
    const monitors = await until('two displays', async () => {
      const r = await c.call('get_monitor_list');
      return r.result?.length === 2 ? r.result : null;
    });
    assert.deepEqual(monitors.map((m) => [m.index, m.label, m.x, m.y, m.width, m.height, m.is_primary]), [
      [0, 'Main Display (Primary)', 0, 0, 1920, 1080, true],
      [1, 'Display 2 (1920×1080)', 1920, 0, 1920, 1080, false],
    ]);
    assert.equal((await c.call('get_recommended_receiver_monitor_index')).result, 1);

    // Launch: the working set on the primary, the receiver full screen on the second.
    assert.equal((await c.call('launch_app', { sport: 'baseball' })).result, null);
    const receiver = await until('receiver on the second display', async () => {
      const r = await win('receiver');
      return r && r.visible && r.fullscreen && r['keep-above'] && r.x === 1920 && r.y === 0 ? r : null;
    });
    assert.equal(receiver.width, 1920);
    const controller = await win('controller');
    assert.equal(controller.visible, true);
    assert.equal(controller.title, 'Zemlox-QTV Controller - BASEBALL');
    assert.deepEqual([controller.x, controller.y], [40, 40]);
    assert.match(controller.url, /\/baseball\/controller\.html$/);
    const output = await win('output');
    assert.deepEqual([output.x, output.y], [1200, 40]);
    assert.match(output.url, /\/output\.html\?sport=baseball$/);
    assert.equal((await win('main')).visible, false);

    // The second output goes away: the pages hear it, the receiver leaves
    // full screen and parks with a 40-point strip on the remaining display.
    let from = c.events.length;
    x.secondOff();
    await c.waitEvent('displays-changed', (p) => p === 1, { from });
    await until('receiver parked', async () => {
      const r = await win('receiver');
      return !r.fullscreen && r.x === 1880 && r.y === 0;
    });
    // And comes back.
    from = c.events.length;
    x.secondOn();
    await c.waitEvent('displays-changed', (p) => p === 2, { from });
    await until('receiver back on the second display', async () => {
      const r = await win('receiver');
      return r.fullscreen && r.x === 1920 && r.y === 0;
    });

    // Quit, cancelled: everything stays.
    from = c.events.length;
    const cancelled = c.call('quit_app');
    const dialog = await c.waitEvent('dialog', (p) => p.title === 'Confirm Quit', { from });
    assert.equal(dialog.payload.message, 'Are you sure you want to quit Zemlox?');
    assert.deepEqual(dialog.payload.buttons, ['Quit', 'Cancel']);
    assert.equal((await c.query('answer_dialog', { button: 'Cancel' })).result, null);
    assert.equal((await cancelled).result, null);
    assert.equal((await c.call('get_current_sport')).result, 'baseball');

    // Quit, confirmed, with a relay client connected.
    const port = await serverPort(app);
    let resolveShutdown;
    const shutdown = new Promise((resolve) => { resolveShutdown = resolve; });
    const ws = await openWebSocket({
      port,
      onText: (text) => {
        if (text === '{"channel":"score_channel_34","payload":{"type":"shutdown"}}') resolveShutdown(Date.now());
      },
    });
    from = c.events.length;
    c.call('quit_app');
    await c.waitEvent('dialog', (p) => p.title === 'Confirm Quit', { from });
    await c.query('answer_dialog', { button: 'Quit' });
    const sentAt = await shutdown;
    const { code, at } = await app.exited;
    assert.equal(code, 0, app.stderr());
    assert.ok(at - sentAt >= 200, `exited ${at - sentAt} ms after the shut-down message`);
    ws.close();
  } finally {
    app.cleanup();
    await x.stop();
  }
});
