// The sponsor display page with the fake page interface and the fake clock:
// the carousel, the links to the scoreboards, banner switching, hiding.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageRig, waitFor, postOnChannel } from '../support/index.mjs';

const rig = pageRig();

async function sponsorPage(groups) {
  const opened = await rig.open('/media-controller/sponsor-display.html', {
    shell: { label: 'sponsor', appState: groups ? { sponsor: JSON.stringify({ groups }) } : {} },
    clock: true,
  });
  await waitFor(() => opened.page.evaluate(() => document.body.dataset.ready === '1'));
  return opened;
}

// What went out: the shell event and the relay carry the same messages.
async function sent(shell) {
  const events = (await shell.emits('score_channel_34')).map((e) => e.payload);
  const relayed = (await shell.argsOf('ws_broadcast')).filter((a) => a.channel === 'score_channel_34').map((a) => JSON.parse(a.payload));
  assert.deepEqual(relayed, events);
  return events.filter((m) => m.type === 'sponsor');
}

test('a carousel shows the set entries in slot order, one step every max(2, interval) seconds', async () => {
  const { page, shell } = await sponsorPage({ a: { images: [null, '/s/two.png', null, null, '/s/five.webm'], interval: 1 } });
  await page.click('#btn-live-a');
  assert.equal(await page.textContent('#btn-live-a'), 'ON AIR');
  await page.clock.runFor(1900);
  assert.deepEqual((await sent(shell)).map((m) => m.src), ['/s/two.png']);
  await page.clock.runFor(200);
  await page.clock.runFor(2000);
  assert.deepEqual((await sent(shell)).map((m) => m.src), ['/s/two.png', '/s/five.webm', '/s/two.png']);
  const [first] = await sent(shell);
  assert.deepEqual(first, { type: 'sponsor', action: 'show', grpId: 'a', mode: 'carousel', anchor: 'manual', x: 86.5, y: 10, scale: 1.5, o2: null, effect: 'fade', interval: 1, src: '/s/two.png' });
  // switched to a banner while on air: all set entries at once, anchored by hand
  await page.selectOption('#cfg-mode', 'banner');
  const banner = (await sent(shell)).at(-1);
  assert.deepEqual([banner.mode, banner.anchor, banner.effect, banner.images], ['banner', 'manual', 'marquee', ['/s/two.png', '/s/five.webm']]);
  assert.equal(await page.isDisabled('#cfg-anchor'), true);
  const before = (await sent(shell)).length;
  await page.clock.runFor(5000);
  assert.equal((await sent(shell)).length, before, 'a banner does not rotate');
  const saved = JSON.parse(await shell.appState('sponsor'));
  assert.equal(saved.groups.a.mode, 'banner');
});

test('one image: shown once, no timer; no image: on air but nothing sent', async () => {
  const { page, shell } = await sponsorPage({ a: { images: ['/s/one.png'], interval: 2 } });
  await page.click('#btn-live-a');
  await page.click('#btn-live-b');
  await page.clock.runFor(10_000);
  assert.deepEqual((await sent(shell)).map((m) => [m.grpId, m.action]), [['a', 'show']]);
  assert.equal(await page.textContent('#btn-live-b'), 'ON AIR');
});

test('links: a group anchored to the full score follows it after 600 ms, and never for a blink', async () => {
  const { page, shell } = await sponsorPage({ a: { images: ['/s/one.png'], anchor: 'full_score' }, b: { images: ['/s/b.png'], anchor: 'bso_top' } });
  await postOnChannel(page, 'score_channel_34', { visibilityMode: 'visible', showLineScore: true, showBSO: true });
  await page.clock.runFor(300);
  await shell.fire('score_channel_34', { visibilityMode: 'visible', showLineScore: false, showBSO: true });
  await page.clock.runFor(1000);
  // the line score blinked: only the BSO link (850 ms) put group B on air
  assert.deepEqual((await sent(shell)).map((m) => [m.grpId, m.action]), [['b', 'show']]);
  await postOnChannel(page, 'score_channel_34', { visibilityMode: 'visible', showLineScore: true, showBSO: true });
  await page.clock.runFor(599);
  assert.deepEqual((await sent(shell)).map((m) => [m.grpId, m.action]), [['b', 'show'], ['b', 'hide']], 'B off at once');
  await page.clock.runFor(2);
  assert.deepEqual((await sent(shell)).map((m) => [m.grpId, m.action]), [['b', 'show'], ['b', 'hide'], ['a', 'show']], 'B off at once, A after 600 ms');
  await postOnChannel(page, 'score_channel_34', { type: 'bso', action: 'hide' });
  await postOnChannel(page, 'score_channel_34', { showLineScore: false });
  assert.deepEqual((await sent(shell)).at(-1), { type: 'sponsor', action: 'hide', grpId: 'a' });
});

test('"HIDE ALL SPONSORS" sends both hides even with nothing on air; output 2 edits only o2', async () => {
  const { page, shell } = await sponsorPage();
  await page.click('#btn-hide-all-sponsors');
  assert.deepEqual((await sent(shell)).map((m) => [m.grpId, m.action]), [['a', 'hide'], ['b', 'hide']]);
  await page.click('#sp-out-2');
  await page.fill('#cfg-x', '20');
  await page.dispatchEvent('#cfg-x', 'change');
  await page.click('[data-preset="Btm-Left"]');
  const g = JSON.parse(await shell.appState('sponsor')).groups.a;
  assert.deepEqual([g.x, g.y, g.o2], [86.5, 10, { x: 15, y: 90 }]);
  await page.click('#sp-out-1');
  assert.equal(await page.inputValue('#cfg-x'), '86.5');
});
