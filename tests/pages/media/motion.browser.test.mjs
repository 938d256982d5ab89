// The receiver tells the back end when its stage starts and stops moving
// ("receiver-motion"), so the output manager can warn when what moves
// reaches the outputs as a few pictures a second: a playing clip and a
// transition move; an endless animation (it may run where nobody sees it)
// does not.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { pageRig, routeAppPort, waitFor, postAppRelay } from '../support/index.mjs';
import { makeClips, mediaRoute } from './clips.mjs';
import { gsapRoute } from '../baseball/libs.mjs';

let clips;
before(() => {
  clips = makeClips({ red: { colour: 'red', seconds: 2, ext: 'clip' } });
});
after(() => clips?.cleanup());

const rig = pageRig({ routes: { '/media': mediaRoute(() => clips.dir), ...gsapRoute } });

async function receiver(query = '') {
  let local = [];
  const opened = await rig.open(`/studio/studio-receiver.html${query}`, {
    before: async (page) => {
      local = await routeAppPort(page, rig.server, { host: 'localhost' });
    },
    viewport: { width: 1920, height: 1080 },
    shell: { label: query ? 'receiver2' : 'receiver' },
  });
  await waitFor(() => opened.page.evaluate(() => !!window.__mediaLayer && window.__mediaLayer.players.length === 2));
  opened.sockets = [...opened.sockets, ...local];
  return opened;
}

const motion = async (shell) => (await shell.emits('receiver-motion')).map((e) => e.payload);

test('a playing clip moves the stage from its start to its end; each change is told once', async () => {
  const { page, shell } = await receiver();
  await waitFor(async () => (await motion(shell)).length === 1, { message: 'the first look' });
  assert.deepEqual(await motion(shell), [{ output: 1, moving: false }]);
  await postAppRelay(page, 'video_channel_1', {
    type: 'updateVideo', index: 1, active: true, file: null, playAt: 0,
    config: { mode: 'full-front', loop: false, mute: true, volume: 1 },
    layout: null, fileSrc: null, filePath: clips.path('red'), isAlpha: false,
  });
  await waitFor(async () => (await motion(shell)).length === 2, { timeout: 10_000, message: 'the clip moves the stage' });
  // The 2 s clip ends by itself.
  await waitFor(async () => (await motion(shell)).length === 3, { timeout: 15_000, message: 'the clip ended' });
  assert.deepEqual(await motion(shell), [
    { output: 1, moving: false }, { output: 1, moving: true }, { output: 1, moving: false },
  ]);
});

test('a transition moves the stage, an endless or stepped animation does not; output 2 says which it is', async () => {
  const { page, shell } = await receiver('?output=2');
  await waitFor(async () => (await motion(shell)).length === 1, { message: 'the first look' });
  await page.evaluate(() => {
    const style = document.createElement('style');
    style.textContent = `
      @keyframes zx-pulse { from { opacity: 1 } to { opacity: 0.2 } }
      .zx-endless { animation: zx-pulse 1s ease-in-out infinite alternate; }
      .zx-stepped { animation: zx-pulse 3s steps(2) 1; }`;
    document.head.append(style);
    const endless = document.createElement('div');
    endless.className = 'zx-endless';
    endless.textContent = 'LIVE';
    const stepped = document.createElement('div');
    stepped.className = 'zx-stepped';
    stepped.textContent = 'SUB';
    document.body.append(endless, stepped);
  });
  // Two looks later nothing has been told.
  await new Promise((r) => setTimeout(r, 600));
  assert.deepEqual(await motion(shell), [{ output: 2, moving: false }]);
  await page.evaluate(() => {
    const box = document.createElement('div');
    box.style.cssText = 'position:absolute;left:0;top:0;width:100px;height:100px;background:#fff;transition:transform 1.5s linear';
    document.body.append(box);
    box.getBoundingClientRect();
    box.style.transform = 'translateX(800px)';
  });
  await waitFor(async () => (await motion(shell)).length === 3, { timeout: 10_000, message: 'the transition ran and ended' });
  assert.deepEqual(await motion(shell), [
    { output: 2, moving: false }, { output: 2, moving: true }, { output: 2, moving: false },
  ]);
});
