// The real application on an X server with two displays: a sport launch
// places its windows, the receiver follows the second output off and on,
// the menu bar is there, and quitting asks, tells the relay clients and
// exits with 0.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startDualDisplayServer } from './support/xorg_dummy.mjs';
import { startApp, until } from './support/app.mjs';
import { openWebSocket } from './support/ws_client.mjs';

// The first event `name` after the first `from` events whose payload passes `pred`.
async function eventAfter(c, from, name, pred = () => true) {
  return until(`event ${name}`, () => c.events.slice(from).find((e) => e.event === name && pred(e.payload)));
}

async function serverPort(app) {
  const m = await until('the local server', () => /\[Server\] listening on [0-9.]+:(\d+)/.exec(app.stderr()));
  return Number(m[1]);
}

test('two displays: launch, display change, quit', { timeout: 240000 }, async () => {
  const x = await startDualDisplayServer();
  const app = await startApp({ env: { DISPLAY: x.display, GDK_BACKEND: 'x11', GDK_SCALE: '1', ZEMLOX_HTTP_PORT: '0' } });
  try {
    const { c } = app;
    const win = async (label) => (await c.windows()).find((w) => w.label === label);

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
    // The menu bar was built by the set-up step.
    assert.equal((await c.call('set_menu_item_enabled', { id: 'zvx_save', enabled: false })).error,
      "Menu item 'zvx_save' not found");
    assert.equal((await c.call('set_window_menu_enabled', { enabled: false })).result, null);

    // Launch: the working set on the primary, the receiver full screen on the second.
    assert.equal((await c.call('launch_app', { sport: 'baseball' })).result, null);
    const receiver = await until('receiver on the second display', async () => {
      const r = await win('receiver');
      return r && r.visible && r.fullscreen && r['keep-above'] && r.x === 1920 && r.y === 0 ? r : null;
    });
    assert.equal(receiver.width, 1920);
    // A loaded page replaces itself from a script: the address changes soon after.
    await until('controller and output pages', async () =>
      /\/baseball\/controller\.html$/.test((await win('controller')).url) &&
      /\/output\.html\?sport=baseball$/.test((await win('output')).url));
    const controller = await win('controller');
    assert.equal(controller.visible, true);
    assert.equal(controller.title, 'Zemlox-QTV Controller - BASEBALL');
    assert.deepEqual([controller.x, controller.y], [40, 40]);
    assert.match(controller.url, /\/baseball\/controller\.html$/);
    const output = await win('output');
    assert.deepEqual([output.x, output.y], [1200, 40]);
    assert.match(output.url, /\/output\.html\?sport=baseball$/);
    assert.equal((await win('main')).visible, false);

    // A page asks for the layout editor with an address that would break out
    // of a pasted script: the window loads exactly that address, in place of
    // its page (no history entry), and no script text of it runs.
    await c.pagesReady(['layout-editor']);
    await until('layout editor loaded', async () =>
      (await c.run('layout-editor', "return document.readyState === 'complete'")) === true);
    const historyBefore = await c.run('layout-editor', 'return history.length');
    const hostile = "about.html?tab=');window.name='pwned';//";
    assert.equal((await c.call('open_new_window',
      { label: 'layout-editor', url: `../../${hostile}`, title: 'x', width: 1, height: 1 })).result, null);
    await until('layout editor navigated', async () => {
      const w = await win('layout-editor');
      return w.visible && decodeURIComponent(w.url).endsWith(`/${hostile}`);
    });
    await until('about page loaded', async () =>
      (await c.run('layout-editor', "return document.readyState === 'complete' && location.pathname === '/about.html'")) === true);
    assert.notEqual(await c.run('layout-editor', 'return window.name'), 'pwned');
    assert.equal(await c.run('layout-editor', 'return history.length'), historyBefore);

    // The second output goes away: the pages hear it, the receiver leaves
    // full screen and parks with a 40-point strip on the remaining display.
    let from = c.events.length;
    x.secondOff();
    await eventAfter(c, from, 'displays-changed', (p) => p === 1);
    await until('receiver parked', async () => {
      const r = await win('receiver');
      return !r.fullscreen && r.x === 1880 && r.y === 0;
    });
    // And comes back.
    from = c.events.length;
    x.secondOn();
    await eventAfter(c, from, 'displays-changed', (p) => p === 2);
    await until('receiver back on the second display', async () => {
      const r = await win('receiver');
      return r.fullscreen && r.x === 1920 && r.y === 0;
    });

    // Quit, cancelled: everything stays.
    from = c.events.length;
    const cancelled = c.call('quit_app');
    const dialog = await eventAfter(c, from, 'dialog', (p) => p.title === 'Confirm Quit');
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
    let exitAt = 0;
    app.child.on('exit', () => { exitAt = Date.now(); });
    from = c.events.length;
    c.call('quit_app');
    await eventAfter(c, from, 'dialog', (p) => p.title === 'Confirm Quit');
    await c.query('answer_dialog', { button: 'Quit' });
    const sentAt = await shutdown;
    const { code } = await app.exited;
    assert.equal(code, 0, app.stderr());
    assert.ok(exitAt - sentAt >= 200, `exited ${exitAt - sentAt} ms after the shut-down message`);
    ws.close();
  } finally {
    app.cleanup();
    await x.stop();
  }
});
