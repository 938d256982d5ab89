// Signing in as an operator does: the application makes the sign-in page
// address, the sign-in link comes back through a second launch, the
// launcher shows the account, the cached sign-in returns after a restart and
// sign-out clears it. The update dialog is answered over the control socket.
// The sign-in service and the update feed are a loopback server of this test.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { createSign, generateKeyPairSync } from 'node:crypto';
import { existsSync, readFileSync, rmSync, statSync } from 'node:fs';
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { startApp, makeDirs, appEnv, until, startSessionBus, BIN } from './support/app.mjs';

const skip = process.env.DISPLAY ? false : 'needs an X server (DISPLAY)';

const ISSUER_PREFIX = 'https://issuer.test/';
const PROJECT = 'zemlox-e2e';
const b64 = (v) => Buffer.from(typeof v === 'string' ? v : JSON.stringify(v)).toString('base64url');

async function service() {
  const { privateKey, publicKey } = generateKeyPairSync('rsa', { modulusLength: 2048 });
  const jwk = { ...publicKey.export({ format: 'jwk' }), kid: 'k1', alg: 'RS256', use: 'sig' };
  const requests = [];
  const feed = { latest: '9.9.9', minimum: '0.0.1', url: 'https://example.test/download' };
  const server = http.createServer((req, res) => {
    requests.push(`${req.method} ${req.url}`);
    const json = (v) => {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(v));
    };
    if (req.url === '/keys') return json({ keys: [jwk] });
    if (req.url === '/latest.json') return json(feed);
    // The API root: any answer at all means the service is reachable.
    res.writeHead(500);
    res.end();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    requests,
    env: {
      ZEMLOX_AUTH_KEY_SET_URL: `${base}/keys`,
      ZEMLOX_AUTH_ISSUER_PREFIX: ISSUER_PREFIX,
      ZEMLOX_AUTH_PROJECT_ID: PROJECT,
      ZEMLOX_AUTH_API_ROOT: `${base}/`,
      ZEMLOX_UPDATE_SERVER: base,
    },
    mint(claims) {
      const input = `${b64({ alg: 'RS256', kid: 'k1', typ: 'JWT' })}.${b64(claims)}`;
      return `${input}.${createSign('RSA-SHA256').update(input).sign(privateKey).toString('base64url')}`;
    },
    close: () => server.close(),
  };
}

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

const accountButton = (c) => c.run('main', "const b = document.getElementById('account-btn'); return [b.textContent, b.className]");

test('sign-in through a link, the account across a restart, sign-out and the update dialog', { skip }, async () => {
  const dir = makeDirs();
  const bus = await startSessionBus(dir);
  const svc = await service();
  const env = { DBUS_SESSION_BUS_ADDRESS: bus.address, ...svc.env };
  const data = join(dir, 'data', 'live.zemlox.qtv');
  let app = await startApp({ dir, env, keepDir: true });
  try {
    let c = app.c;
    await c.pagesReady(['main']);

    // The update check after the splash: a newer version, declined.
    const offered = await c.nextEvent('dialog', (e) => e.payload.title === 'Update Available');
    assert.match(offered.payload.message, /^A new version of ZEMLOX-QTV \(version 9\.9\.9\) is available\./);
    assert.deepEqual(offered.payload.buttons, ['Download', 'Later']);
    assert.equal((await c.query('answer_dialog', { button: 'Later' })).error, undefined);
    await until('the skipped version', () => existsSync(join(data, 'update_skipped_version.txt')));
    assert.equal(readFileSync(join(data, 'update_skipped_version.txt'), 'utf8'), '9.9.9');
    // Asked again, the declined version is not offered a second time.
    assert.equal((await c.call('check_for_update')).result, 'none');
    // The launcher probed the service's API root.
    await until('the reachability probe', () => svc.requests.includes('HEAD /'));

    await c.run('main', 'window.__alerts = []; window.alert = (m) => window.__alerts.push(String(m)); return true');
    const page = (await c.call('start_sign_in')).result;
    const nonce = new URL(page).searchParams.get('nonce');
    assert.match(page, /^http:\/\/127\.0\.0\.1:9\/login\?app_login=true&nonce=[A-Za-z0-9_-]{43}$/);
    const now = Math.floor(Date.now() / 1000);
    const token = svc.mint({ iss: ISSUER_PREFIX + PROJECT, aud: PROJECT, sub: 'op-1', iat: now, exp: now + 3600, email: 'op@example.org', name: 'Operator', nonce });

    // A link from another page, made without a nonce of ours, signs nobody in.
    const forged = svc.mint({ iss: ISSUER_PREFIX + PROJECT, aud: PROJECT, sub: 'intruder', exp: now + 3600, nonce: 'made-elsewhere' });
    assert.equal((await secondLaunch(dir, env, [`zemlox://auth/callback?id_token=${forged}`])).code, 0);
    const refused = await c.nextEvent('auth-error');
    assert.match(refused.payload, /^JWT検証失敗: /);

    assert.equal((await secondLaunch(dir, env, [`zemlox://auth/callback?id_token=${token}`])).code, 0);
    const signedIn = await c.nextEvent('auth-state-changed');
    assert.deepEqual(signedIn.payload, { uid: 'op-1', email: 'op@example.org', is_offline: false, name: 'Operator' });
    await until('the account on the launcher', async () => (await accountButton(c))[0] === '✅ Operator');
    assert.ok((await c.run('main', 'return window.__alerts')).includes('Sign In Successful!'));
    assert.equal(statSync(join(data, 'auth_cache.json')).mode & 0o777, 0o600);
    assert.equal(JSON.parse(readFileSync(join(data, 'auth_cache.json'), 'utf8')).id_token, token);
    for (const part of [...token.split('.').slice(1), ...forged.split('.').slice(1)]) {
      assert.equal(app.stderr().includes(part), false, 'a token reached the log');
    }

    // A restart brings the account back from the cache, offline.
    await app.stop();
    app = await startApp({ dir, env, keepDir: true });
    c = app.c;
    const restored = await until('the restored account', async () => (await c.call('get_auth_state')).result);
    assert.deepEqual(restored, { uid: 'op-1', email: 'op@example.org', is_offline: true, name: 'Operator' });
    await c.pagesReady(['main']);
    await until('the restored account on the launcher', async () => (await accountButton(c))[0] === '✅ Operator');

    // Sign-out forgets it, on disk too.
    assert.equal((await c.call('logout')).result, null);
    assert.equal(existsSync(join(data, 'auth_cache.json')), false);
    await until('the signed-out launcher', async () => (await accountButton(c))[0] === '🔑 Sign In');
  } finally {
    await app.stop();
    bus.stop();
    svc.close();
    app.cleanup();
    try {
      rmSync(dir, { recursive: true, force: true, maxRetries: 25, retryDelay: 200 });
    } catch (e) {
      console.error(`# left ${dir} behind: ${e.message}`);
    }
  }
});
