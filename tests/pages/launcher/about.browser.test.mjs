// The About window: version from the shell, the web-site link, the close dot.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageRig, waitFor } from '../support/index.mjs';

const rig = pageRig();

test('About shows the product, the shell version and opens the web site', async () => {
  const { page, shell } = await rig.open('/about.html', { shell: { label: 'about', version: '1.0.1' } });
  await waitFor(async () => (await page.textContent('#version')) === '1.0.1');
  assert.equal(await page.textContent('#logo'), 'ZEMLOX.LIVE');
  assert.equal(await page.textContent('#tagline'), 'Live Telop Broadcasting System');
  await page.click('#website');
  await waitFor(async () => (await shell.opened()).length === 1);
  assert.match((await shell.opened())[0], /^https:\/\//);
  const strip = await page.$eval('#drag-strip', (e) => e.getBoundingClientRect().height);
  assert.equal(strip, 36);
  const dot = await page.$eval('#close-btn', (e) => {
    const r = e.getBoundingClientRect();
    return [r.width, r.top, innerWidth - r.right, getComputedStyle(e).backgroundColor];
  });
  assert.deepEqual(dot, [14, 10, 12, 'rgb(255, 95, 87)']);
  await page.keyboard.press('Control+KeyH');
  await shell.waitForCall('hide_app');
});

test('without a version answer the placeholder stays', async () => {
  const { page, console: lines } = await rig.open('/about.html', { shell: { label: 'about', version: { $error: 'no version' } } });
  await waitFor(() => lines.some((l) => l.includes('[about] version not read')));
  assert.equal(await page.textContent('#version'), '0.1.0');
});
