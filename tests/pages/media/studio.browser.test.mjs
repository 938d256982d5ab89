// Studio mode: the controller's texts, tool windows, menu, the way back to
// the launcher and studio projects; the studio receiver takes the shared
// receiver messages (background colour, camera layer).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { pageRig, waitFor, postOnChannel, postAppRelay, FRONTEND_DIST } from '../support/index.mjs';

const rig = pageRig();

async function studio(shell = {}) {
  const opened = await rig.open('/studio/studio-controller.html', { shell: { label: 'controller', ...shell } });
  await waitFor(() => opened.page.evaluate(() => document.body.dataset.ready === '1'));
  return opened;
}

test('texts follow the settings language and its changes', async () => {
  const { page } = await studio({ appState: { io_settings: JSON.stringify({ language: 'ja' }) } });
  assert.equal(await page.textContent('#studio-title'), 'Studio モード');
  const cases = [
    ['en-gb', 'Studio Mode', '← Back to Launcher'],
    ['zh-CN', 'Studio 模式', '← 返回啟動器'],
    ['sv', 'Studio Mode', '← Back to Launcher'],
    ['it', 'Modalità Studio', '← Torna al Launcher'],
  ];
  for (const [lang, title, back] of cases) {
    await postOnChannel(page, 'zemlox_global_control', { type: 'language-change', lang });
    assert.deepEqual([await page.textContent('#studio-title'), await page.textContent('#btn-back')], [title, back], lang);
  }
});

test('tool buttons and menu items open the studio windows; a tool this build lacks stays disabled', async () => {
  const { page, shell } = await studio();
  // the menu's keys for these windows, as this system names them
  assert.deepEqual(await page.$$eval('.tools button', (bs) => bs.map((b) => b.textContent)), ['Ctrl+4 Media', 'Ctrl+5 Table', 'Ctrl+6 Sponsor']);
  await page.click('#btn-open-media');
  await page.click('#btn-open-sponsor');
  await shell.fire('menu-action', 'open_out');
  await shell.fire('menu-action', 'open_ctrl');
  await shell.fire('menu-action', 'reset_pos');
  await waitFor(async () => (await shell.calls('reset_window_positions')).length === 1);
  const opened = (await shell.argsOf('open_new_window')).map((a) => [a.label, a.url, a.title, a.width, a.height]);
  assert.deepEqual(opened, [
    ['media-controller', '../media-controller/media-controller.html', 'Media Controller', 600, 900],
    ['sponsor', '../media-controller/sponsor-display.html', 'Sponsor Display', 420, 850],
    ['output', '../output.html?sport=studio', 'Output Manager', 420, 900],
  ]);
  const tablePage = existsSync(`${FRONTEND_DIST}/table-telop/table-controller.html`);
  assert.equal(await page.isDisabled('#btn-open-table'), !tablePage);
});

test('back to the launcher: refused while an output is live, else after confirmation', async () => {
  const busy = await studio({ commands: { is_any_output_active: true } });
  await busy.page.click('#btn-back');
  await busy.shell.waitForCall('show_dialog_on_main');
  assert.deepEqual(await busy.shell.argsOf('show_dialog_on_main'), [
    { message: 'Streaming, recording, or another live output is still active.\nPlease stop it before returning to the launcher.', ok: 'OK' },
  ]);
  assert.equal((await busy.shell.calls('close_all_sport_windows')).length, 0);

  const { page, shell } = await studio({ commands: { is_any_output_active: false, show_dialog_on_main: { $sequence: [false, true] } } });
  await page.click('#btn-back');
  await shell.waitForCall('show_dialog_on_main');
  assert.equal((await shell.calls('open_new_window')).length, 0, 'cancelled');
  await shell.fire('menu-action', 'back_launcher');
  await shell.waitForCall('close_all_sport_windows');
  assert.deepEqual((await shell.argsOf('show_dialog_on_main'))[1], { message: 'Return to Launcher?', ok: 'OK', cancel: 'Cancel' });
  assert.deepEqual(await shell.argsOf('open_new_window'), [{ label: 'main', url: 'launcher.html', title: 'ZemLox', width: 1200, height: 600 }]);
});

test('studio projects: the stream key stays out; another sport is refused; loading keeps the stored key', async () => {
  const appState = { io_settings: JSON.stringify({ language: 'en', rtmpKey: 'sk-live' }), media: '{"images":[]}', sponsor: '{"groups":{}}' };
  const project = JSON.stringify({ version: 1, sport: 'studio', io_settings: '{"language":"de"}', media_data: '{"images":[1]}', sponsor_data: null, text_slots: '[{"id":1}]', tt_state: '{"t":1}', local_settings: { zemlox_fillkey_output: '2' } });
  const { page, shell } = await studio({
    appState,
    commands: { load_zvx_dialog: { $sequence: [JSON.stringify({ sport: 'baseball' }), project, null] } },
  });
  await page.evaluate(() => localStorage.setItem('zemlox_fillkey_output', '1'));
  await shell.fire('menu-action', 'zvx_save');
  const { data } = await shell.waitForCall('save_zvx_dialog');
  const saved = JSON.parse(data);
  assert.equal(data.includes('sk-live'), false);
  assert.deepEqual([saved.sport, saved.media_data, saved.local_settings], ['studio', '{"images":[]}', { zemlox_fillkey_output: '1' }]);

  await shell.fire('menu-action', 'zvx_load');
  await shell.waitForCall('show_dialog_on_main');
  assert.deepEqual(await shell.argsOf('show_dialog_on_main'), [{ message: 'This project is for "baseball", not Studio.', ok: 'OK' }]);
  await shell.fire('menu-action', 'zvx_load');
  await shell.waitForCall('emit_event', (a) => a.event === 'zvx-loaded');
  assert.deepEqual(JSON.parse(await shell.appState('io_settings')), { language: 'de', rtmpKey: 'sk-live' });
  assert.equal(await shell.appState('media'), '{"images":[1]}');
  assert.equal(await shell.appState('sponsor'), '{"groups":{}}', 'a missing part leaves the stored one');
  assert.deepEqual(await page.evaluate(() => [localStorage.getItem('zemlox_text_slots_v1'), localStorage.getItem('tt_telop_state'), localStorage.getItem('zemlox_fillkey_output')]), ['[{"id":1}]', '{"t":1}', '2']);
});

test('the studio receiver takes the background colour and the camera layer like the sport receivers', async () => {
  const { page } = await rig.open('/studio/studio-receiver.html', { shell: { label: 'receiver' }, viewport: { width: 1920, height: 1080 } });
  await waitFor(() => page.evaluate(() => document.documentElement.dataset.receiverReady === '1'));
  assert.equal(await page.evaluate(() => document.querySelectorAll('#layer-overlays img.ov-slot').length), 60);
  await postAppRelay(page, 'zemlox_global_control', { type: 'set-bg-color', payload: '#00ff00' });
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('app-scaler')).backgroundColor), 'rgb(0, 255, 0)');
  await postOnChannel(page, 'zemlox_global_control', { type: 'native-camera', active: true });
  await waitFor(() => page.evaluate(() => document.getElementById('native-camera-bg')?.style.display !== 'none' && !!document.getElementById('native-camera-bg')));
  const browser = await rig.open('/studio/studio-receiver.html', { viewport: { width: 1920, height: 1080 } });
  assert.equal(await browser.page.evaluate(() => document.documentElement.classList.contains('ext-browser-mode')), true);
});
