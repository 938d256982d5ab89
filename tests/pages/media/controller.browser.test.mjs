// The media controller page with the fake page interface: video buttons and
// the receivers' feedback, images, loading and conversions, the position
// editor, the one-instance rule.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { isDeepStrictEqual } from 'node:util';
import { pageRig, waitFor, channelSpyInit, channelMessages, postOnChannel } from '../support/index.mjs';

const rig = pageRig();
const PAGE = '/media-controller/media-controller.html';

function storedState({ images = [], videos = [] } = {}) {
  return JSON.stringify({ images, videos, textSlots: [], currentPlayingIdx: -1 });
}

// A page may not close a window it did not open in a browser: record the request.
function recordClose() {
  window.__closeRequests = 0;
  window.close = () => {
    window.__closeRequests += 1;
  };
}

async function controller({ state, commands = {}, context, clock } = {}) {
  const opened = await rig.open(PAGE, {
    shell: { label: 'media-controller', appState: state ? { media: state } : {}, commands },
    init: [channelSpyInit(['video_channel_1', 'overlay_channel_8', 'window_mgr_channel']), recordClose],
    ...(context ? { context } : {}),
    ...(clock ? { clock } : {}),
  });
  await waitFor(() => opened.page.evaluate(() => document.body.dataset.ready === '1'));
  return opened;
}

const videoPosts = async (page, type) => (await channelMessages(page, 'video_channel_1')).filter((m) => !type || m.type === type);
const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);

test('video buttons: start, queue, early start 0.4 s before the end, and the end reports of the replaced clip ignored', async () => {
  const videos = [
    { name: 'A', filePath: '/v/a.mp4', volume: 0.5, loop: false },
    { name: 'B', filePath: '/v/b.mp4', volume: 1.5 },
  ];
  const { page, shell } = await controller({ state: storedState({ videos }) });
  await page.evaluate(() => {
    document.getElementById('master-video-vol').value = '1.5';
    document.getElementById('master-video-vol').dispatchEvent(new Event('input'));
  });
  const t0 = Date.now();
  await page.click('#btn-cv-0');
  const [start] = await videoPosts(page, 'updateVideo');
  assert.equal(start.index, 1);
  assert.ok(start.playAt >= t0 + 800 && start.playAt < Date.now() + 900, `playAt ${start.playAt - t0}`);
  assert.deepEqual(start.config, { mode: 'full-front', loop: false, mute: false, volume: 0.75 });
  assert.equal(start.filePath, '/v/a.mp4');
  assert.equal(start.fileSrc, 'zemlox://asset/%2Fv%2Fa.mp4');
  const emitted = (await shell.argsOf('emit_event')).filter((a) => a.event === 'video_channel_1');
  assert.deepEqual(JSON.parse(emitted.at(-1).payload), start, 'the same message as the shell event');
  assert.equal(await page.textContent('#btn-cv-0 .v-state'), '■ STOP');

  await page.click('#btn-cv-1');
  assert.equal(await page.textContent('#btn-cv-1 .v-state'), '⏳ NEXT');
  await page.click('#btn-cv-1');
  assert.equal(await page.textContent('#btn-cv-1 .v-state'), '▶ PLAY', 'a second click unqueues');
  await page.click('#btn-cv-1');

  // the receivers report progress on the channel and as the shell event
  await postOnChannel(page, 'video_channel_1', { type: 'videoProgress', currentTime: 7.2, duration: 10 });
  assert.equal(await text(page, 'cv-time-0'), '-0:03');
  await shell.fire('video_channel_1', JSON.stringify({ type: 'videoProgress', currentTime: 9.7, duration: 10 }));
  await waitFor(async () => (await videoPosts(page, 'updateVideo')).length === 2);
  const second = (await videoPosts(page, 'updateVideo'))[1];
  assert.deepEqual([second.index, second.active, second.config.volume], [2, true, 1.5], 'capped at 1.5, not 2.25');
  // the old clip's end, reported by two outputs on two paths each
  for (let k = 0; k < 2; k++) {
    await postOnChannel(page, 'video_channel_1', { type: 'videoEnded' });
    await shell.fire('video_channel_1', { type: 'videoEnded' });
  }
  assert.equal(await page.textContent('#btn-cv-1 .v-state'), '■ STOP');
  assert.equal(await page.textContent('#btn-cv-0 .v-state'), '▶ PLAY');
  assert.equal((await videoPosts(page, 'updateVideo')).length, 2, 'nothing stopped');
});

test('a clip that ends with nothing queued goes off the air once; STOP ALL stops what plays', async () => {
  const videos = [{ filePath: '/v/a.mp4' }, { filePath: '/v/b.mp4' }];
  const { page } = await controller({ state: storedState({ videos }) });
  await page.click('#btn-cv-0');
  await postOnChannel(page, 'video_channel_1', { type: 'videoEnded' });
  await postOnChannel(page, 'video_channel_1', { type: 'videoEnded' });
  const posts = await videoPosts(page, 'updateVideo');
  assert.deepEqual(posts.map((m) => [m.index, m.active]), [[1, true], [1, false]]);
  await page.click('#btn-cv-1');
  await page.click('#btn-stop-all-videos');
  assert.deepEqual((await videoPosts(page, 'updateVideo')).slice(2).map((m) => [m.index, m.active]), [[2, true], [2, false]]);
  assert.equal(await page.textContent('#btn-cv-1 .v-state'), '▶ PLAY');
});

test('images: on and off per slot, "Clear All Images" takes each active one of every page off the air', async () => {
  const images = Array.from({ length: 30 }, (_, i) => ({ name: `P${i + 1}`, filePath: `/p/${i + 1}.png`, active: [0, 13, 29].includes(i), mode: 'full-front' }));
  const { page } = await controller({ state: storedState({ images }) });
  assert.equal(await page.getAttribute('#btn-ci-0', 'class'), 'slot-btn status-on', 'restored lit, nothing sent');
  assert.deepEqual(await channelMessages(page, 'overlay_channel_8'), []);
  await page.click('#btn-ci-1');
  await page.selectOption('#ci-mode-1', 'full-back');
  await page.click('#btn-clear-all-images');
  const sent = await channelMessages(page, 'overlay_channel_8');
  assert.deepEqual(sent.map((m) => [m.index, m.active, m.mode]), [
    [2, true, 'full-front'],
    [2, true, 'full-back'],
    [1, false, 'full-front'],
    [2, false, 'full-back'],
    [14, false, 'full-front'],
    [30, false, 'full-front'],
  ]);
  assert.deepEqual(sent[0], { type: 'updateSingle', index: 2, active: true, filePath: '/p/2.png', src: null, mode: 'full-front', layout: null });
  // an empty slot ignores clicks
  await page.click('#ci-page-next');
  await page.click('#ci-page-next');
  await page.click('#ci-page-next');
  await page.click('#btn-ci-40');
  assert.equal((await channelMessages(page, 'overlay_channel_8')).length, 6);
  await page.click('#ci-page-next');
  assert.equal(await page.textContent('#ci-page-label'), '5 / 5');
  assert.equal(await page.isDisabled('#ci-page-next'), true, 'last page');
});

test('loading a clip: a HEVC .mov with alpha plays as it is, a ProRes one is converted into its own folder, a WebM into the cache', async () => {
  const cases = [
    ['/clips/a.MOV', { codec: 'hevc', pix_fmt: 'yuva420p' }, null, 'α native'],
    ['/clips/b.mov', { codec: 'prores', pix_fmt: 'yuva444p10le' }, { inputPath: '/clips/b.mov', outputDir: '/clips' }, 'α Ready'],
    ['/clips/c.webm', null, { inputPath: '/clips/c.webm', outputDir: null }, 'α Ready'],
  ];
  for (const [path, info, conversion, tag] of cases) {
    const { page, shell, context } = await controller({
      commands: { select_video_file: path, probe_video_info: info, convert_alpha_video: '/cache/x_alpha_v3.mov' },
    });
    await page.click('#cv-settings-container .row:first-child button');
    await waitFor(async () => (await page.textContent('#btn-cv-0 .v-tag')) === tag, { message: `${path}: ${tag}` });
    assert.deepEqual(await shell.argsOf('convert_alpha_video'), conversion ? [conversion] : []);
    assert.equal(await page.inputValue('#cv-name-0'), path.split('/').pop());
    const saved = JSON.parse(await shell.appState('media'));
    assert.equal(saved.videos[0].filePath, path);
    await context.close();
  }
});

test('MTS: declined, read-only and failed conversions tell the operator; progress shows on the button', async () => {
  const cases = [
    [{ $error: 'USER_DECLINED' }, 'MP4 conversion was cancelled. MTS/M2TS files cannot be played without converting.'],
    [{ $error: 'READ_ONLY' }, '⚠️ The output folder is read-only, so conversion failed.\nPlease choose a different writable location and try again.'],
    [{ $error: 'boom' }, 'MP4 conversion failed. Please check the console for details.'],
  ];
  for (const [answer, notice] of cases) {
    const { page, context } = await controller({ commands: { select_video_file: '/c/a.MTS', convert_mts_video: answer } });
    await page.click('#cv-settings-container .row:first-child button');
    await waitFor(async () => (await page.textContent('#notice')) === notice, { message: notice });
    await context.close();
  }
  const { page, shell } = await controller({ commands: { select_video_file: '/c/a.m2ts', convert_mts_video: { $hold: true } } });
  await page.click('#cv-settings-container .row:first-child button');
  await shell.waitForCall('convert_mts_video');
  assert.deepEqual(await shell.argsOf('convert_mts_video'), [{ inputPath: '/c/a.m2ts', idx: 0 }]);
  await shell.fire('mts-progress', { idx: 0, percent: 42.4 });
  assert.equal(await page.textContent('#btn-cv-0 .v-state'), '⟳ 42%');
  await page.click('#btn-cv-0');
  assert.equal(await page.textContent('#notice'), '⟳ Please wait for the conversion to finish (a few seconds to a minute).');
  await shell.release('convert_mts_video', '/c/a_remux.mp4');
  await waitFor(async () => (await page.textContent('#btn-cv-0 .v-tag')) === 'MP4 Ready');
  await page.click('#btn-cv-0');
  const [start] = await videoPosts(page, 'updateVideo');
  assert.equal(start.filePath, '/c/a_remux.mp4');
});

test('position editor: per output, typed and dragged, sent as the slot\'s whole layout', async () => {
  const images = [{ name: 'Logo', filePath: '/p/logo.png' }];
  const state = storedState({ images });
  const { page, shell } = await controller({ state, clock: true });
  await page.click('#ci-settings-container .row:first-child button:has-text("Edit")');
  assert.equal(await text(page, 'editor-title'), 'Image 1 — Logo');
  await page.click('#editor-out-2');
  await page.fill('#editor-scale', '-50');
  await page.fill('#editor-x', '30');
  // a channel message reaches the page's listener a turn later, however busy the machine
  const lastLayout = async () => (await channelMessages(page, 'overlay_channel_8')).filter((m) => m.type === 'updateMediaLayout').at(-1);
  const typed = { type: 'updateMediaLayout', kind: 'image', index: 1, layout: { o2: { x: 30, y: 0, scale: 0.01 }, o1: { x: 0, y: 0, scale: 1 } } };
  await waitFor(async () => isDeepStrictEqual(await lastLayout(), typed), { message: 'the typed layout sent' });
  assert.deepEqual(await lastLayout(), typed);
  // drag the frame 10 px right and 5 px down on the third-size stage
  await page.click('#editor-reset');
  const box = await page.locator('#editor-frame').boundingBox();
  await page.mouse.move(box.x + 100, box.y + 100);
  await page.mouse.down();
  await page.mouse.move(box.x + 110, box.y + 105);
  await page.mouse.up();
  const dragged = { x: 30, y: 15, scale: 1 };
  await waitFor(async () => isDeepStrictEqual((await lastLayout())?.layout.o2, dragged), { message: 'the dragged layout sent' });
  assert.deepEqual((await lastLayout()).layout.o2, dragged);
  assert.equal(await shell.appState('media'), state, 'saved only after a quiet 400 ms');
  await page.clock.runFor(450);
  await waitFor(async () => (await shell.appState('media')) !== state);
  assert.deepEqual(JSON.parse(await shell.appState('media')).images[0].layout.o2, { x: 30, y: 15, scale: 1 });
  await page.click('#editor-done');
  assert.equal(await page.isVisible('#editor-backdrop'), false);
  await page.click('#ci-settings-container .row:nth-child(2) button:has-text("Edit")');
  assert.deepEqual(await shell.dialogs(), []);
});

test('one instance: the older page stays, whichever order the pages hear each other', async () => {
  const context = await rig.newContext();
  const first = await controller({ context });
  const second = await controller({ context });
  const closes = (p) => p.evaluate(() => window.__closeRequests);
  await waitFor(async () => (await closes(second.page)) === 1, { message: 'the newer page closed' });
  assert.equal(await closes(first.page), 0);
  // announcements of other pages: an older one closes this page, a newer one is answered
  const { page } = await controller();
  const me = await page.evaluate(() => window.__mediaController.me);
  await postOnChannel(page, 'window_mgr_channel', { type: 'i-am-alive', born: me.born + 1000, id: 'n' });
  await postOnChannel(page, 'window_mgr_channel', { type: 'check-duplicate', born: me.born - 1000, id: 'o' });
  assert.equal(await closes(page), 0);
  const answers = async () => (await channelMessages(page, 'window_mgr_channel')).filter((m) => m.type === 'i-am-alive' && m.id === me.id);
  assert.deepEqual(await answers(), [], 'no answer to an older page');
  await postOnChannel(page, 'window_mgr_channel', { type: 'check-duplicate', born: me.born + 1000, id: 'n' });
  await waitFor(async () => (await answers()).length === 1);
  await postOnChannel(page, 'window_mgr_channel', { type: 'i-am-alive', born: me.born - 1000, id: 'o' });
  await waitFor(async () => (await closes(page)) === 1);
});
