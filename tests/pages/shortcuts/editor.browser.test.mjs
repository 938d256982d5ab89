// The shortcut editor page against the fake shell: first load, assigning with
// conflicts and suggestions, defaults, export, import, reset, mode and highlights.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { channelMessages, channelSpyInit, pageRig, postOnChannel, waitFor } from '../support/index.mjs';
import { DEFAULT_SHORTCUTS, defaultMap } from '../../../frontend-dist/shared/shortcut-map.js';

const rig = pageRig();
const PAGE = '/shortcuts-config.html';

async function openEditor({ stored, commands = {}, dialogs, clock } = {}) {
  const appState = stored === undefined ? {} : { shortcuts: stored };
  const opened = await rig.open(PAGE, {
    shell: { label: 'shortcuts-config', appState, commands, dialogs },
    init: [channelSpyInit(['zemlox_shortcuts'])],
    clock,
  });
  await waitFor(() => opened.shell.calls('load_app_state').then((c) => c.length > 0));
  return opened;
}

const storedMap = async (shell) => JSON.parse(await shell.appState('shortcuts'));
const field = (cat, action) => `#key-${cat}-${action}`;
const showTab = (page, cat) => page.click(`#sc-tabs button[data-tab="${cat}"]`);
const warning = (page) => page.$eval('#sc-warning', (el) => (el.hidden ? null : el.querySelector('#sc-warning-text').textContent));

test('a fresh installation stores the full default map at the first load and broadcasts it', async () => {
  const { page, shell } = await openEditor();
  await waitFor(async () => (await channelMessages(page, 'zemlox_shortcuts')).some((m) => m.baseball));
  assert.deepEqual(await storedMap(shell), defaultMap());
  const posts = await channelMessages(page, 'zemlox_shortcuts');
  assert.deepEqual(posts.find((m) => m.baseball), defaultMap());
  assert.ok(posts.some((m) => m.type === 'sc-mode-query'));
  assert.equal(await page.inputValue(field('output', 'stream_toggle')), 'F10');
  assert.equal(await page.getAttribute(field('media', 'ci_20'), 'placeholder'), '— click —');
  assert.equal(await page.$(field('football', 'hide_overlay')), null, 'no field for hide_overlay');
});

test('a complete stored map is not written again; one that does not parse leaves the fields empty', async () => {
  const full = await openEditor({ stored: JSON.stringify(defaultMap()) });
  await waitFor(async () => (await full.page.inputValue(field('table', 'show'))) === 'Return');
  assert.equal((await full.shell.calls('save_app_state')).length, 0);

  const broken = await openEditor({ stored: '{"baseball": ' });
  await broken.page.waitForFunction(() => document.querySelectorAll('.key-field').length > 100);
  assert.equal(await broken.page.inputValue(field('table', 'show')), '');
  assert.equal((await broken.shell.calls('save_app_state')).length, 0);
});

test('assigning a taken key assigns it, warns with a suggestion, and "Use suggestion" replaces it', async () => {
  const { page, shell } = await openEditor({ stored: JSON.stringify(defaultMap()) });
  await waitFor(async () => (await page.inputValue(field('table', 'show'))) === 'Return');
  await showTab(page, 'table');
  await page.click(field('table', 'show'));
  assert.equal(await page.getAttribute(field('table', 'show'), 'placeholder'), 'current: Return');
  assert.ok(await page.$eval(field('table', 'show'), (f) => f.classList.contains('listening')));
  await page.keyboard.press('1');
  await waitFor(async () => (await storedMap(shell)).table.show === '1');
  assert.equal(await warning(page), '⚠ "1" is already used by Baseball → Visitor +1. Suggested: Ctrl+1');
  assert.equal(await page.evaluate(() => document.activeElement?.className ?? ''), '', 'the field is left');
  await page.click('#sc-use-suggestion');
  await waitFor(async () => (await storedMap(shell)).table.show === 'Ctrl+1');
  assert.equal(await warning(page), null);
  assert.equal(await page.inputValue(field('table', 'show')), 'Ctrl+1');
  // every save is broadcast
  assert.equal((await channelMessages(page, 'zemlox_shortcuts')).filter((m) => m.table?.show === 'Ctrl+1').length, 1);
});

test('Esc leaves the field, a modifier alone waits, Backspace removes the action until the next load', async () => {
  const { page, shell, context } = await openEditor({ stored: JSON.stringify(defaultMap()) });
  await waitFor(async () => (await page.inputValue(field('sponsor', 'show_a'))) === 'Ctrl+A');
  await showTab(page, 'sponsor');
  await page.click(field('sponsor', 'show_a'));
  await page.keyboard.press('Escape');
  assert.equal(await page.inputValue(field('sponsor', 'show_a')), 'Ctrl+A');
  await showTab(page, 'sponsor');
  await page.click(field('sponsor', 'show_a'));
  await page.keyboard.down('Shift');
  assert.ok(await page.$eval(field('sponsor', 'show_a'), (f) => f.classList.contains('listening')));
  await page.keyboard.press('F4');
  await page.keyboard.up('Shift');
  await waitFor(async () => (await storedMap(shell)).sponsor.show_a === 'Shift+F4');
  await showTab(page, 'sponsor');
  await page.click(field('sponsor', 'show_a'));
  await page.keyboard.press('Backspace');
  await waitFor(async () => !('show_a' in (await storedMap(shell)).sponsor));
  // the next load brings the default back
  const text = await shell.appState('shortcuts');
  const again = await openEditor({ stored: text });
  await waitFor(async () => JSON.parse(await again.shell.appState('shortcuts')).sponsor.show_a === 'Ctrl+A');
  void context;
});

test('Ctrl-click restores a default, or warns when the default is taken', async () => {
  const map = defaultMap();
  map.baseball.strike_plus = 'Q';
  map.output.cam_toggle = 'S';
  const { page, shell } = await openEditor({ stored: JSON.stringify(map) });
  await waitFor(async () => (await page.inputValue(field('baseball', 'strike_plus'))) === 'Q');
  await showTab(page, 'baseball');
  await page.click(field('baseball', 'strike_plus'), { modifiers: ['Control'] });
  await waitFor(async () => (await warning(page)) !== null);
  assert.equal(await warning(page), '⚠ Default "S" is already used by Output → Camera ON/OFF. Suggested: Ctrl+S');
  assert.equal((await storedMap(shell)).baseball.strike_plus, 'Q', 'nothing assigned');
  await showTab(page, 'output');
  await page.click(field('output', 'cam_toggle'), { modifiers: ['Control'] });
  await waitFor(async () => (await storedMap(shell)).output.cam_toggle === 'F12');
});

test('the warning strip goes after 7 s', async () => {
  const { page } = await openEditor({ stored: JSON.stringify(defaultMap()), clock: true });
  await waitFor(async () => (await page.inputValue(field('table', 'hide'))) === 'Backspace');
  await showTab(page, 'table');
  await page.click(field('table', 'hide'));
  await page.keyboard.press('Control+B');
  await waitFor(async () => (await warning(page)) !== null);
  assert.equal(await warning(page), '⚠ "Ctrl+B" is already used by Baseball → BSO. Suggested: Ctrl+Shift+B');
  await page.clock.runFor(6990);
  assert.notEqual(await warning(page), null);
  await page.clock.runFor(20);
  assert.equal(await warning(page), null);
});

test('export writes the map; import lays a partial file over the defaults; a cancelled or broken import changes nothing', async () => {
  const { page, shell } = await openEditor({
    stored: JSON.stringify(defaultMap()),
    commands: { load_shortcuts_dialog: { $sequence: [null, '{broken', JSON.stringify({ output: { stream_toggle: 'F4' } })] } },
  });
  await waitFor(async () => (await page.inputValue(field('table', 'show'))) === 'Return');
  await page.click('#btn-export');
  const exported = await shell.waitForCall('save_shortcuts_dialog');
  assert.deepEqual(JSON.parse(exported.data), defaultMap());

  await page.click('#btn-import');
  await page.click('#btn-import');
  await waitFor(async () => (await shell.calls('load_shortcuts_dialog')).length === 2);
  assert.equal((await shell.calls('save_app_state')).length, 0);

  await page.click('#btn-import');
  await waitFor(async () => (await storedMap(shell)).output.stream_toggle === 'F4');
  const m = await storedMap(shell);
  assert.equal(m.output.rec_toggle, 'Shift+F10');
  for (const cat of ['baseball', 'football', 'media', 'table', 'sponsor']) assert.deepEqual(m[cat], DEFAULT_SHORTCUTS[cat]);
  assert.equal(await page.inputValue(field('output', 'stream_toggle')), 'F4');
});

test('reset asks first and drops actions outside the defaults', async () => {
  const map = defaultMap();
  map.media.ci_30 = 'F4';
  map.table.show = 'Q';
  const { page, shell } = await openEditor({ stored: JSON.stringify(map), dialogs: { confirm: [false, true] } });
  await waitFor(async () => (await page.inputValue(field('table', 'show'))) === 'Q');
  await page.click('#btn-reset');
  await waitFor(async () => (await shell.dialogs('confirm')).length === 1);
  assert.equal((await shell.dialogs('confirm'))[0].message, 'Reset ALL keyboard shortcuts to their default values?\nThis cannot be undone.');
  assert.equal((await storedMap(shell)).table.show, 'Q');
  await page.click('#btn-reset');
  await waitFor(async () => (await storedMap(shell)).table.show === 'Return');
  assert.deepEqual(await storedMap(shell), defaultMap());
});

test('the running sport hides the other sport tab; without an answer both stay', async () => {
  const { page } = await openEditor({ stored: JSON.stringify(defaultMap()) });
  const visibleTabs = () => page.$$eval('#sc-tabs button', (bs) => bs.filter((b) => getComputedStyle(b).display !== 'none').map((b) => b.textContent));
  const activeTab = () => page.$eval('#sc-tabs button.active', (b) => b.textContent);
  assert.deepEqual(await visibleTabs(), ['Baseball', 'Football', 'Output', 'Media', 'Table', 'Sponsor']);
  await page.click('#sc-tabs button[data-tab="media"]');
  await postOnChannel(page, 'zemlox_shortcuts', { type: 'sc-mode', sport: 'football' });
  await waitFor(async () => (await activeTab()) === 'Football', { message: 'first answer opens the sport tab' });
  assert.deepEqual(await visibleTabs(), ['Football', 'Output', 'Media', 'Table', 'Sponsor']);
  await page.click('#sc-tabs button[data-tab="table"]');
  await postOnChannel(page, 'zemlox_shortcuts', { type: 'sc-mode', sport: 'football' });
  await postOnChannel(page, 'zemlox_shortcuts', { type: 'sc-mode', sport: 'baseball' });
  await waitFor(async () => (await visibleTabs())[0] === 'Baseball');
  assert.equal(await activeTab(), 'Table', 'later answers keep a non-sport tab');
  await page.click('#sc-tabs button[data-tab="baseball"]');
  await postOnChannel(page, 'zemlox_shortcuts', { type: 'sc-mode', sport: 'football' });
  await waitFor(async () => (await activeTab()) === 'Football', { message: 'switches away from the other sport' });
});

test('media slots page through five pages and wrap around', async () => {
  const { page } = await openEditor({ stored: JSON.stringify(defaultMap()) });
  await page.click('#sc-tabs button[data-tab="media"]');
  const images = page.locator('#panel-media .sc-section').nth(0);
  const shown = () => images.locator('.sc-row:not([hidden]) .label').allTextContents();
  assert.equal((await shown()).length, 12);
  assert.equal(await images.locator('.page-label').textContent(), '1 / 5');
  await images.locator('button', { hasText: '◁' }).click();
  assert.equal(await images.locator('.page-label').textContent(), '5 / 5');
  assert.deepEqual((await shown())[0], 'Image 49');
  await images.locator('button', { hasText: '▷' }).click();
  await images.locator('button', { hasText: '▷' }).click();
  assert.equal(await images.locator('.page-label').textContent(), '2 / 5');
  assert.deepEqual((await shown())[11], 'Image 24');
  const videos = page.locator('#panel-media .sc-section').nth(1);
  assert.equal(await videos.locator('.sc-row:not([hidden])').count(), 8);
});

test('hovering a row highlights its action in the acting page', async () => {
  const { page } = await openEditor({ stored: JSON.stringify(defaultMap()) });
  await page.click('#sc-tabs button[data-tab="sponsor"]');
  await page.hover('.sc-row[data-action="show_b"] .label');
  await page.hover('#sc-header h1');
  await waitFor(async () => (await channelMessages(page, 'zemlox_shortcuts')).filter((m) => m.type === 'sc-highlight').length >= 2);
  const hl = (await channelMessages(page, 'zemlox_shortcuts')).filter((m) => m.type === 'sc-highlight');
  assert.deepEqual(hl.slice(-2), [
    { type: 'sc-highlight', ctrl: 'sponsor', action: 'show_b', show: true },
    { type: 'sc-highlight', ctrl: 'sponsor', action: 'show_b', show: false },
  ]);
});
