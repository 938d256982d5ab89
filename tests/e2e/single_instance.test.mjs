// A second launch hands its arguments to the running instance and ends.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { startApp, makeDirs, appEnv, until, startSessionBus, BIN } from './support/app.mjs';

const skip = process.env.DISPLAY ? false : 'needs an X server (DISPLAY)';

function secondLaunch(dir, env, args) {
  return new Promise((resolve) => {
    const child = spawn(BIN, ['--control-socket', join(dir, 'second.sock'), ...args], {
      env: appEnv(dir, env),
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    child.on('exit', (code) => resolve({ code, stderr }));
  });
}

test('a second launch focuses the running instance and hands over sign-in tokens', { skip }, async () => {
  const dir = makeDirs();
  const bus = await startSessionBus(dir);
  const env = { DBUS_SESSION_BUS_ADDRESS: bus.address };
  const app = await startApp({ dir, env });
  try {
    const c = app.c;
    await c.pagesReady(['main', 'controller']);
    const win = async (label) => (await c.windows()).find((w) => w.label === label);
    const tokenLines = () => app.stderr().split('\n').filter((l) => l.includes('handle_auth_deep_link_token'));

    // Only the launcher, hidden: the launch shows and focuses it, and the
    // token of its argument starts a sign-in.
    await c.query('window', { label: 'main', op: 'hide' });
    assert.equal((await win('main')).visible, false);
    const r1 = await secondLaunch(dir, env, ['zemlox://auth/callback?id_token=tok123']);
    assert.equal(r1.code, 0, r1.stderr);
    await until('the launcher to be shown and focused', async () => {
      const m = await win('main');
      return m.visible && m.focused;
    });
    await until('the sign-in', () => tokenLines().length === 1);
    assert.deepEqual(tokenLines(), ['[Auth] handle_auth_deep_link_token: start (token_len=6)']);

    // The controller open: it comes to the front; no argument, no sign-in.
    await c.query('window', { label: 'controller', op: 'show' });
    await c.query('window', { label: 'main', op: 'focus' });
    await until('the launcher focused', async () => (await win('main')).focused);
    const r2 = await secondLaunch(dir, env, []);
    assert.equal(r2.code, 0, r2.stderr);
    await until('the controller focused', async () => (await win('controller')).focused);
    assert.equal(tokenLines().length, 1);

    // Two tokens: two sign-ins, in argument order.
    const r3 = await secondLaunch(dir, env, ['zemlox://a?id_token=x', 'plain', 'zemlox://b?x=1&id_token=yyyy']);
    assert.equal(r3.code, 0, r3.stderr);
    await until('two more sign-ins', () => tokenLines().length === 3);
    assert.deepEqual(tokenLines().slice(1), [
      '[Auth] handle_auth_deep_link_token: start (token_len=1)',
      '[Auth] handle_auth_deep_link_token: start (token_len=4)',
    ]);
    // The running instance is still the only one with windows.
    assert.equal((await c.windows()).length, 14);
  } finally {
    await app.stop();
    bus.stop();
    app.cleanup();
  }
});
