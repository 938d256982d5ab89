// Tool-window keys: a press the window acts on is not relayed to the
// controller, every other press is; the hide key yields to a page action on
// the same key; text entry is left alone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { channelMessages, channelSpyInit, pageRig, postOnChannel, waitFor } from '../support/index.mjs';
import { defaultMap } from '../../../frontend-dist/shared/shortcut-map.js';

const rig = pageRig();

async function openTool(category, map = defaultMap()) {
  const opened = await rig.open(`/__fixtures/tool-window.html?category=${category}`, {
    shell: { label: category, appState: { shortcuts: JSON.stringify(map) } },
    init: [channelSpyInit(['zemlox_shortcuts'])],
  });
  await waitFor(() => opened.page.evaluate(() => window.fixtureReady && window.maps > 0));
  await opened.page.click('#btn');
  return opened;
}

const relayed = async (page) => (await channelMessages(page, 'zemlox_shortcuts')).filter((m) => m.type === 'sc-relay-key');
const acted = (page) => page.evaluate(() => window.acted);

test('the table window acts on its arrows and relays other keys, never both', async () => {
  const { page } = await openTool('table');
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('Shift+Digit1');
  await page.keyboard.press('KeyS');
  await page.keyboard.press('Shift');
  await waitFor(async () => (await relayed(page)).length === 2);
  assert.deepEqual(await acted(page), ['prev_page']);
  assert.deepEqual(await relayed(page), [
    { type: 'sc-relay-key', keyStr: 'Shift+1', keyStrs: ['Shift+1', 'Shift+!'] },
    { type: 'sc-relay-key', keyStr: 'S', keyStrs: ['S'] },
  ]);
  // a new map moves paging to Q: the arrow is relayed now, Q acts
  const map = defaultMap();
  map.table.prev_page = 'Q';
  await postOnChannel(page, 'zemlox_shortcuts', map);
  await waitFor(() => page.evaluate(() => window.maps === 2));
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('KeyQ');
  await waitFor(async () => (await relayed(page)).length === 3);
  assert.deepEqual((await relayed(page)).at(-1).keyStrs, ['ArrowLeft']);
  assert.deepEqual(await acted(page), ['prev_page', 'prev_page']);
});

test('keys typed into a text field are neither relayed nor acted on', async () => {
  const { page } = await openTool('table');
  await page.click('#text');
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('KeyS');
  await page.click('#btn');
  await page.keyboard.press('KeyB');
  await waitFor(async () => (await relayed(page)).length === 1);
  assert.deepEqual((await relayed(page)).map((m) => m.keyStr), ['B']);
  assert.deepEqual(await acted(page), []);
});

test('the hide key hides the application and is not relayed', async () => {
  const { page, shell } = await openTool('table');
  await page.keyboard.press('Control+KeyH');
  await shell.waitForCall('hide_app');
  await page.keyboard.press('KeyX');
  await waitFor(async () => (await relayed(page)).length === 1);
  assert.deepEqual((await relayed(page)).map((m) => m.keyStr), ['X']);
});

test('in the sponsor window the default "Hide All" key leaves Ctrl+H to hiding the application', async () => {
  const { page, shell } = await openTool('sponsor');
  await page.keyboard.press('Control+Shift+KeyH');
  await page.keyboard.press('Control+KeyH');
  await shell.waitForCall('hide_app');
  assert.deepEqual(await acted(page), ['hide_all']);
  assert.equal((await shell.calls('hide_app')).length, 1);
});

test('in the sponsor window a user-bound Ctrl+H is "Hide All" only, and Ctrl+B acts there without reaching the controller', async () => {
  const map = defaultMap();
  map.sponsor.hide_all = 'Ctrl+H';
  const { page, shell } = await openTool('sponsor', map);
  await page.keyboard.press('Control+KeyH');
  await page.keyboard.press('Control+KeyB');
  await page.keyboard.press('Meta+KeyH');
  await shell.waitForCall('hide_app');
  assert.deepEqual(await acted(page), ['hide_all', 'show_b']);
  assert.equal((await shell.calls('hide_app')).length, 1, 'only ⌘H hid the application');
  await page.keyboard.press('KeyX');
  await waitFor(async () => (await relayed(page)).length >= 1);
  assert.deepEqual((await relayed(page)).map((m) => m.keyStr), ['X'], 'only the key the window does not act on');
});
