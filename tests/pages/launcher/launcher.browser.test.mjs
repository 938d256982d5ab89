// The launcher page on the fake clock: splash and the one update check,
// the first picture held only for its own font sheet,
// account restore and its button, network colour, launching, sign-in events,
// sign-out and the swallowed mode keys.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { readFile } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import { pageRig, waitFor } from '../support/index.mjs';
import { collectAssets } from '../../../scripts/assets/collect.mjs';

const rig = pageRig();

async function openLauncher(commands = {}, extra = {}) {
  const alerts = [];
  const opened = await rig.open('/launcher.html', {
    clock: true,
    shell: { label: 'main', commands: { get_auth_state: null, check_internet: true, ...commands }, ...extra },
    before: (p) => p.on('dialog', (d) => (alerts.push(d.message()), d.dismiss().catch(() => {}))),
  });
  opened.alerts = alerts;
  await opened.shell.waitForCall('set_window_menu_enabled');
  return opened;
}

const updateChecks = async (shell) => (await shell.calls('check_for_update')).length;
const button = (page) =>
  page.$eval('#account-btn', (b) => ({
    text: b.textContent,
    cls: [...b.classList].filter((c) => c !== 'fade-part' && c !== 'shown').sort().join(' '),
    title: b.title,
  }));
// Runs the paused clock in small steps until the probe holds.
const stepUntil = (page, probe, message) =>
  waitFor(
    async () => {
      await page.clock.runFor(50);
      return probe();
    },
    { message },
  );

test('the splash ends at 3.05 s with the one update check; the menu is disabled at load', async () => {
  const { page, shell } = await openLauncher();
  assert.deepEqual(await shell.argsOf('set_window_menu_enabled'), [{ enabled: false }]);
  await page.clock.runFor(450);
  assert.equal(await page.$$eval('#splash-title .letter.in', (l) => l.length), 1);
  await page.clock.runFor(550);
  assert.equal(await page.$$eval('#splash-title .letter.in', (l) => l.length), 6);
  assert.equal(await page.$eval('#cards', (c) => c.classList.contains('shown')), false);
  await page.clock.runFor(1000);
  assert.equal(await page.$eval('#cards', (c) => c.classList.contains('shown')), true);
  assert.equal(await page.$eval('#header-title', (c) => c.classList.contains('shown')), false);
  await page.clock.runFor(650);
  assert.equal(await page.$eval('#header-title', (c) => c.classList.contains('shown')), true);
  assert.equal(await updateChecks(shell), 0);
  await page.clock.runFor(399);
  assert.equal(await updateChecks(shell), 0);
  assert.ok(await page.$('#splash'));
  await page.clock.runFor(2);
  await shell.waitForCall('check_for_update');
  assert.equal(await page.$('#splash'), null);
  await page.clock.runFor(120_000);
  assert.equal(await updateChecks(shell), 1);
});

test('a click on the splash shows everything and checks for updates at once, only once', async () => {
  const { page, shell } = await openLauncher();
  await page.clock.runFor(800);
  await page.click('#splash');
  await shell.waitForCall('check_for_update');
  assert.equal(await page.$('#splash'), null);
  assert.deepEqual(await page.$$eval('.fade-part, .late-part', (els) => els.every((e) => e.classList.contains('shown'))), true);
  await page.clock.runFor(10_000);
  assert.equal(await updateChecks(shell), 1);
});

test('the restored account: retries 300 ms apart, shortened e-mail, offline colour until the network answers', async () => {
  const user = { uid: 'u1', email: 'abcdefghij@example.org', is_offline: true };
  const { page, shell } = await openLauncher({ get_auth_state: { $sequence: [null, null, user] }, check_internet: { $sequence: [true, false] } });
  await page.click('#splash');
  await page.clock.runFor(299);
  assert.equal((await shell.calls('get_auth_state')).length, 1);
  await stepUntil(page, async () => (await button(page)).cls.includes('signed-in'), 'account shown');
  assert.equal((await shell.calls('get_auth_state')).length, 3);
  // the first network check (due at 500 ms) answers online
  await stepUntil(page, async () => (await button(page)).cls === 'online signed-in', 'online');
  assert.deepEqual(await button(page), { text: '✅ abcdefgh…', cls: 'online signed-in', title: 'abcdefghij@example.org' });
  await page.clock.runFor(60_000);
  await stepUntil(page, async () => (await button(page)).cls === 'offline signed-in', 'offline after the next check');
});

test('an 8-character e-mail shows whole; a display name wins; an account offline until the network is known', async () => {
  for (const [user, text] of [
    [{ uid: 'a', email: 'ab@cd.io', is_offline: true }, '✅ ab@cd.io'],
    [{ uid: 'b', email: 'someone.long@example.org', name: 'Kim', is_offline: true }, '✅ Kim'],
  ]) {
    const { page } = await openLauncher({ get_auth_state: user, check_internet: { $hold: true } });
    await waitFor(async () => (await button(page)).text === text);
    assert.equal((await button(page)).cls, 'offline signed-in');
  }
});

test('no network check runs while the launcher is hidden', async () => {
  const { page, shell } = await openLauncher();
  await page.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
  });
  await page.clock.runFor(130_000);
  assert.equal((await shell.calls('check_internet')).length, 0);
  await page.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await shell.waitForCall('check_internet');
});

test('launching: each card asks for its mode; a failure is shown', async () => {
  const { page, shell, alerts } = await openLauncher({ launch_app: { $sequence: [null, { $error: 'baseball: not available in this build' }] } });
  await page.click('#splash');
  assert.deepEqual(await page.$$eval('.card .label', (l) => l.map((x) => x.textContent)), ['Football', 'Baseball', 'Studio']);
  await page.click('.card[data-sport="football"] button.launch');
  await page.click('.card[data-sport="baseball"] button.launch');
  await waitFor(() => alerts.length === 1);
  assert.deepEqual(await shell.argsOf('launch_app'), [{ sport: 'football' }, { sport: 'baseball' }]);
  assert.equal(alerts[0], 'Launch error: "baseball: not available in this build"');
});

test('sign-in events, sign-in page and sign-out', async () => {
  const signInPage = 'https://zemlox.live/login?app_login=true&nonce=n0nce';
  const { page, shell, alerts } = await openLauncher({ start_sign_in: signInPage }, { dialogs: { ask: [false, true] } });
  await page.click('#splash');
  await page.click('#account-btn');
  await waitFor(async () => (await shell.opened()).length === 1);
  assert.deepEqual(await shell.opened(), [signInPage]);
  assert.equal((await shell.calls('start_sign_in')).length, 1);

  await shell.fire('auth-state-changed', { uid: 'u9', email: 'op@example.org', is_offline: false, name: 'Operator' });
  await waitFor(() => alerts.includes('Sign In Successful!'));
  assert.deepEqual(await button(page), { text: '✅ Operator', cls: 'online signed-in', title: 'op@example.org' });
  assert.deepEqual(await page.evaluate(() => [localStorage.zemlox_uid, localStorage.zemlox_email, localStorage.zemlox_name]), ['u9', 'op@example.org', 'Operator']);

  await shell.fire('auth-error', 'token expired');
  await waitFor(() => alerts.includes('Sign In failed:\ntoken expired'));

  await page.click('#account-btn');
  await waitFor(async () => (await shell.dialogs('ask')).length === 1);
  assert.equal((await shell.calls('logout')).length, 0, 'cancelled');
  await page.click('#account-btn');
  await shell.waitForCall('logout');
  const ask = (await shell.dialogs('ask'))[1];
  assert.deepEqual([ask.message, ask.options], ['Sign out?\nThe local cache will also be deleted.', { title: 'Sign Out', kind: 'warning', okLabel: 'Sign Out', cancelLabel: 'Cancel' }]);
  await waitFor(async () => (await button(page)).text === '🔑 Sign In');
  assert.equal(await page.evaluate(() => localStorage.getItem('zemlox_uid')), null);
});

test('⌘1 to ⌘6 and Ctrl+1 to Ctrl+6 are swallowed', async () => {
  const { page } = await openLauncher();
  const prevented = await page.evaluate(() =>
    [
      ['Digit1', '1', { metaKey: true }],
      ['Digit6', '6', { ctrlKey: true }],
      ['Digit7', '7', { ctrlKey: true }],
      ['Digit1', '1', {}],
    ].map(([code, key, mods]) => {
      const e = new KeyboardEvent('keydown', { code, key, cancelable: true, bubbles: true, ...mods });
      document.body.dispatchEvent(e);
      return e.defaultPrevented;
    }),
  );
  assert.deepEqual(prevented, [true, true, false, false]);
});

const ROOT = fileURLToPath(new URL('../../../', import.meta.url));

test('the first picture waits only for the Montserrat sheet; the whole embedded font set applies once it is in', async () => {
  // The generated sheets and their files, as the application serves them;
  // the whole set's sheet is held until the splash has painted.
  let release;
  const held = new Promise((r) => (release = r));
  const fonts = collectAssets({ pages: path.join(ROOT, 'frontend-dist'), nodeModules: path.join(ROOT, 'node_modules') })
    .filter((a) => a.key.startsWith('fonts/'));
  assert.ok(fonts.some((a) => a.key === 'fonts/montserrat.css'));
  for (const a of fonts) {
    const type = a.key.endsWith('.css') ? 'text/css; charset=utf-8' : a.key.endsWith('.woff2') ? 'font/woff2' : 'font/woff';
    rig.server.route(`/${a.key}`, async (req, res) => {
      if (a.key === 'fonts/fonts.css') await held;
      res.writeHead(200, { 'content-type': type });
      res.end(a.text ?? (await readFile(a.source)));
    });
  }
  // The real clock: the splash's first letter comes in after 400 ms, and
  // the page's own paint timing tells when it was painted.
  const { page, shell } = await rig.open('/launcher.html', {
    wait: 'domcontentloaded',
    shell: { label: 'main', commands: { get_auth_state: null, check_internet: true } },
  });
  const embeddedCjk = () =>
    page.evaluate(() => [...document.fonts].filter((f) => f.family.replace(/["']/g, '') === 'Noto Sans JP').length);
  try {
    await shell.waitForCall('set_window_menu_enabled');
    await waitFor(
      () => page.evaluate(() => performance.getEntriesByName('first-contentful-paint').length > 0),
      { message: 'the splash painted while the whole font set was still on its way' },
    );
    assert.equal(
      await page.evaluate(() => getComputedStyle(document.querySelector('#splash-title .letter')).fontFamily.split(',')[0]),
      'Montserrat',
    );
    assert.equal(await embeddedCjk(), 0);
  } finally {
    release();
  }
  await waitFor(
    () => page.evaluate(() => document.querySelector('link[href="fonts/fonts.css"]')?.media === 'all'),
    { message: 'the whole font set applied' },
  );
  assert.ok((await embeddedCjk()) > 0, 'the embedded CJK faces are declared once the whole set is in');
});
