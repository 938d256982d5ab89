// The injected page interface (native/page_interface.js) on the real About
// and launcher pages in chromium: window.close() and a press on a
// data-drag-region element become window operations for the shell; presses on
// controls inside a region, other buttons and frames do not drag.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { pageRig, waitFor } from '../support/index.mjs';

const rig = pageRig();
const PAGE_INTERFACE = readFileSync(new URL('../../../native/page_interface.js', import.meta.url), 'utf8');

// The shell's message channel, recording every window operation.
function shellChannel([source, label]) {
  window.__windowOps = [];
  window.webkit = {
    messageHandlers: {
      zemlox: {
        postMessage(text) {
          const m = JSON.parse(text);
          if (m.kind === 'window') window.__windowOps.push(m);
          return Promise.resolve(JSON.stringify({ ok: true, value: null }));
        },
      },
    },
  };
  (0, eval)(`${source}(${JSON.stringify(label)}, "1.0.1");`);
}

async function open(path, label) {
  const { page } = await rig.open(path, { init: [{ fn: shellChannel, arg: [PAGE_INTERFACE, label] }] });
  const ops = () => page.evaluate(() => window.__windowOps.map(({ op, x, y }) => (op === 'startDrag' ? [op, x, y] : [op])));
  return { page, ops };
}

test('a press on the About strip starts a drag at the pointer; the dot closes through the shell', async () => {
  const { page, ops } = await open('/about.html', 'about');
  const strip = await page.$eval('#drag-strip', (e) => { const r = e.getBoundingClientRect(); return [r.left + 40, r.top + 10]; });
  await page.evaluate(() => document.addEventListener('mousedown', (e) => { window.__press = [e.screenX, e.screenY]; }));
  await page.mouse.move(strip[0], strip[1]);
  await page.mouse.down();
  await page.mouse.up();
  await waitFor(async () => (await ops()).length === 1);
  const [[op, x, y]] = await ops();
  assert.equal(op, 'startDrag');
  // The screen position of the press, where the window manager takes over.
  assert.deepEqual([x, y], (await page.evaluate(() => window.__press)).map(Math.round));

  // Other buttons and places outside a region do nothing.
  await page.mouse.click(strip[0], strip[1], { button: 'right' });
  await page.click('#tagline');
  // The close dot: a click closes (through window.close), no drag.
  await page.click('#close-btn');
  await waitFor(async () => (await ops()).length === 2);
  assert.deepEqual((await ops())[1], ['close']);
  assert.equal(await page.evaluate(() => location.pathname), '/about.html');
});

test('a control inside a drag region keeps its click; the region around it drags', async () => {
  const { page, ops } = await open('/launcher.html', 'main');
  await page.evaluate(() => {
    const b = document.createElement('button');
    b.id = 'in-header';
    b.textContent = 'x';
    b.addEventListener('click', () => { window.__clicked = true; });
    document.getElementById('header').appendChild(b);
    document.getElementById('splash')?.remove();
  });
  await page.click('#in-header', { force: true });
  assert.equal(await page.evaluate(() => window.__clicked), true);
  assert.deepEqual(await ops(), []);
  const box = await page.$eval('#header', (e) => { const r = e.getBoundingClientRect(); return [r.left + 5, r.top + 5]; });
  await page.mouse.click(box[0], box[1]);
  await waitFor(async () => (await ops()).length === 1);
  assert.equal((await ops())[0][0], 'startDrag');
});
