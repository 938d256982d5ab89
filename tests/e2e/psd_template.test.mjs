// A Photoshop template in the real application without windows: the table
// overlay controller page, in a browser and driving the real commands (its
// file dialog answered over the control socket), imports a document written
// by another program, the background is served by the local server's media
// route, and deleting the template deletes the background file.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startApp, until } from './support/app.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const FIXTURE = join(here, '..', 'psd_import', 'fixtures', 'imagemagick_zip_8bit.psd');
const CHROMIUM_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];
const READY_MS = 90000;

async function serverPort(app) {
  const m = await until('the local server', () => /\[Server\] listening on [^\s]*:(\d+)/.exec(app.stderr()));
  return Number(m[1]);
}

// The controller's page interface in a browser: every invoke goes to the
// application through the control socket; confirmations are accepted.
function forwardingShell() {
  window.__ZEMLOX__ = {
    invoke: (command, args = {}) => window.__e2eInvoke(command, args).then((r) => {
      if (r && 'error' in r) throw r.error;
      return r ? r.result : null;
    }),
    listen: () => Promise.resolve(() => {}),
    emit: () => Promise.resolve(),
    dialog: { ask: () => Promise.resolve(true), confirm: () => Promise.resolve(true), message: () => Promise.resolve() },
    convertFileSrc: (p) => p,
    currentWindow: () => ({ label: 'table-telop', setDecorations: () => Promise.resolve(), setFullscreen: () => Promise.resolve() }),
    path: { videoDir: () => Promise.resolve('') },
    app: { getVersion: () => Promise.resolve('') },
    opener: { openUrl: () => Promise.resolve() },
  };
}

// The background files in the template folder below the data folder.
function backgrounds(dataDir) {
  const found = [];
  const walk = (d) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      if (e.isDirectory()) walk(join(d, e.name));
      else if (d.endsWith('psd_templates') && e.name.endsWith('.png')) found.push(join(d, e.name));
    }
  };
  if (existsSync(dataDir)) walk(dataDir);
  return found;
}

test('a template imported from the table controller is served as media and deleted with its background', async () => {
  const app = await startApp({ args: ['--headless'] });
  let browser;
  try {
    const doc = join(app.dir, 'home', 'Score Board.psd');
    copyFileSync(FIXTURE, doc);
    const port = await serverPort(app);
    browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
    const ctrl = await (await browser.newContext({ viewport: { width: 1080, height: 800 } })).newPage();
    await ctrl.exposeFunction('__e2eInvoke', (command, args) => app.c.call(command, args));
    await ctrl.addInitScript(forwardingShell);
    await ctrl.goto(`http://127.0.0.1:${port}/table-telop/table-controller.html`);
    await until('the table overlay controller', () => ctrl.evaluate(() => !!window.__tableController), READY_MS);

    const dialog = app.c.nextEvent('file-dialog');
    await ctrl.click('#btn-psd-import');
    assert.deepEqual((await dialog).payload.filters, [{ name: 'Photoshop PSD', extensions: ['psd'] }]);
    assert.equal((await app.c.query('answer_dialog', { path: doc })).error, undefined);
    await until('the template in the controller', async () => (await ctrl.$$('#psd-list .psd-item')).length === 1);
    // Two cell layers (A1, img_C2) of four on a 40 × 30 canvas.
    assert.equal(await ctrl.textContent('#psd-list .psd-item .meta'), '40 × 30 · 2 layer(s)');

    const files = backgrounds(join(app.dir, 'data'));
    assert.equal(files.length, 1);
    assert.match(files[0], /\/psd_templates\/Score Board_\d+\.png$/);
    // The page registered it; the local server serves the PNG.
    const res = await until('the background on the media route', async () => {
      const r = await fetch(`http://127.0.0.1:${port}/media?path=${encodeURIComponent(files[0])}`);
      return r.status === 200 ? r : null;
    });
    const png = Buffer.from(await res.arrayBuffer());
    assert.equal(png.subarray(1, 4).toString(), 'PNG');
    assert.equal(png.readUInt32BE(16), 40);
    assert.equal(png.readUInt32BE(20), 30);

    await ctrl.click('#btn-psd-delete');
    await until('the background deleted', () => backgrounds(join(app.dir, 'data')).length === 0);
    assert.equal((await ctrl.$$('#psd-list .psd-item')).length, 0);

    // Nothing outside the template folder can be deleted through the command.
    const refused = await app.c.call('delete_psd_template_background', { backgroundPath: doc });
    assert.equal(refused.error, '削除できるのはPSDテンプレートの保存フォルダ内のファイルのみです');
    assert.ok(existsSync(doc));
  } finally {
    await browser?.close();
    await app.stop();
    app.cleanup();
  }
});
