// The baseball receiver page in headless chromium with the fake clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageRig, waitFor, postAppRelay } from '../support/index.mjs';
import { gsapRoute } from './libs.mjs';
import * as g from '../../../frontend-dist/baseball/game.js';

const rig = pageRig({ routes: gsapRoute });

// A receiver page; `shell` makes it the application's receiver window.
async function receiver(query = '', shell = null) {
  const opened = await rig.open(`/baseball/receiver.html${query}`, {
    clock: true,
    viewport: { width: 1920, height: 1080 },
    ...(shell ? { shell: { label: query.includes('output=2') ? 'receiver2' : 'receiver', ...shell } } : {}),
  });
  const { page } = opened;
  try {
    // On a busy machine the page and its libraries take a while to start.
    await waitFor(() => page.evaluate(() => document.documentElement.dataset.receiverReady === '1'), { timeout: 120_000 });
  } catch (e) {
    e.message += `\npage errors: ${opened.errors.map(String).join(' | ') || 'none'}\nconsole: ${opened.console.join(' | ') || 'none'}`;
    throw e;
  }
  page.shell = opened.shell;
  return page;
}

function state(over = {}) {
  const s = g.defaultState();
  s.visibility = 'visible';
  Object.assign(s, over);
  return s;
}

const score = (over = {}, names) => g.buildScoreMessage(state(over), names);

async function relay(page, payload, channel = 'score_channel_34') {
  await postAppRelay(page, channel, payload);
}

async function shownBoards(page) {
  return page.evaluate(() => {
    const vis = (id) => {
      const cs = getComputedStyle(document.getElementById(id));
      return cs.visibility !== 'hidden' && Number(cs.opacity) > 0.99;
    };
    const out = [];
    if (vis('bso-board')) out.push('bso');
    if (vis('ls-wrapper')) out.push('ls-full');
    if (vis('mini-wrapper')) out.push('ls-mini');
    if (vis('big-wrapper')) out.push(document.querySelector('#big-table .big-header').textContent === 'FINAL' ? 'ls-final' : 'ls-big');
    return out;
  });
}

test('board priority: final, big, line, mini, BSO', async () => {
  const page = await receiver();
  const cases = [
    [{ showLineScore: true, showMiniScore: true, showBSO: false }, ['ls-full']],
    [{ showBigScore: true, showLineScore: true, showBSO: true }, ['ls-big']],
    [{ showFinalScore: true, showBigScore: true }, ['ls-final']],
    [{ showMiniScore: true, showBSO: true }, ['ls-mini']],
    [{ showBSO: true }, ['bso']],
    [{ showBSO: false }, []],
    [{ showBSO: true, visibility: 'hidden' }, ['bso']],
    [{ showBSO: false, visibility: 'hidden' }, []],
  ];
  for (const [over, want] of cases) {
    await relay(page, score(over));
    await page.clock.runFor(2500);
    assert.deepEqual(await shownBoards(page), want, JSON.stringify(over));
  }
  // "hidden" (from the browser bridge) shows the layers
  const layerVisible = await page.evaluate(() => getComputedStyle(document.getElementById('layer-score')).visibility);
  assert.equal(layerVisible, 'visible');
});

test('inning text across languages, halves and ordinals on the mini and big boards', async () => {
  const page = await receiver();
  const cases = [
    ['en', 1, true, 'TOP OF 1ST'], ['en', 2, false, 'BOTTOM OF 2ND'], ['en', 3, true, 'TOP OF 3RD'], ['en', 11, false, 'BOTTOM OF 11TH'],
    ['en', 21, true, 'TOP OF 21ST'], ['ja', 7, false, '7回裏'], ['ko', 3, true, '3회초'], ['zh-TW', 9, false, '9局下'], ['es', 5, true, 'ALTA 5º'],
    ['fr', 2, true, 'TOP OF 2ND'],
  ];
  for (const [lang, inning, top, want] of cases) {
    await relay(page, score({ lang, inning, top, showMiniScore: true, showBSO: false }));
    await page.clock.runFor(100);
    assert.equal(await page.textContent('#mini-table .mini-inning'), want, `mini ${lang} ${inning}`);
  }
  await relay(page, score({ lang: 'ko', inning: 12, top: false, showBigScore: true }));
  await page.clock.runFor(100);
  assert.equal(await page.textContent('#big-table .big-header'), '12회말');
  for (const [lang, want] of [['en', 'FINAL'], ['es', 'FINAL'], ['ja', '試合終了'], ['ko', '경기종료'], ['zh-TW', '比賽結束']]) {
    await relay(page, score({ lang, showFinalScore: true }));
    await page.clock.runFor(100);
    assert.equal(await page.textContent('#big-table .big-header'), want);
  }
});

test('big and final totals: batting side gold on the big score, the leader gold on the final', async () => {
  const page = await receiver();
  const colours = () => page.evaluate(() => [...document.querySelectorAll('#big-table .big-total-num')].map((n) => n.style.color));
  const withRuns = (over, vis, home) => {
    const s = state(over);
    g.setInningEntry(s, 'vis', 1, String(vis));
    g.setInningEntry(s, 'home', 1, String(home));
    return g.buildScoreMessage(s);
  };
  await relay(page, withRuns({ showBigScore: true, top: false }, 5, 2));
  await page.clock.runFor(2000);
  assert.deepEqual(await colours(), ['rgb(255, 255, 255)', 'rgb(255, 215, 0)']);
  await relay(page, withRuns({ showFinalScore: true }, 5, 2));
  await page.clock.runFor(2000);
  assert.deepEqual(await colours(), ['rgb(255, 215, 0)', 'rgb(255, 255, 255)']);
  await relay(page, withRuns({ showFinalScore: true }, 3, 3));
  await page.clock.runFor(2000);
  assert.deepEqual(await colours(), ['rgb(255, 255, 255)', 'rgb(255, 255, 255)']);
});

test('line score: column rule, later innings empty, one changed cell pops alone', async () => {
  const page = await receiver();
  const headers = () => page.evaluate(() => [...document.querySelectorAll('#ls-table th.ls-inn-h')].map((t) => t.textContent));
  const row = (side) => page.evaluate((s) => [...document.querySelectorAll(`#ls-table tr[data-side="${s}"] td.ls-inn`)].map((t) => t.textContent), side);

  const s = state({ inning: 10, top: true, showLineScore: true, showBSO: false });
  for (let i = 1; i <= 9; i += 1) {
    g.setInningEntry(s, 'vis', i, '0');
    g.setInningEntry(s, 'home', i, i === 9 ? 'X' : '0');
  }
  g.setInningEntry(s, 'vis', 10, '1');
  await relay(page, g.buildScoreMessage(s));
  await page.clock.runFor(3000);
  assert.equal((await headers()).length, 10, 'tenth inning with nine regulation innings');
  assert.equal((await row('vis'))[9], '1');
  assert.equal((await row('home'))[9], '', 'home has not batted in the tenth');
  assert.equal(await page.getAttribute('#ls-table tr[data-side="vis"] td.ls-inn:nth-of-type(11)', 'class'), 'ls-inn active');

  // an entry for an inning not reached yet stays empty; columns grow with the list
  const ahead = g.buildScoreMessage(s);
  ahead.visInnings = [...ahead.visInnings, '7'];
  await relay(page, ahead);
  await page.clock.runFor(3000);
  assert.equal((await headers()).length, 11);
  assert.equal((await row('vis'))[10], '');

  // regulation innings above the innings played
  await relay(page, score({ inning: 3, regulationInnings: 12, showLineScore: true }));
  await page.clock.runFor(3000);
  assert.equal((await headers()).length, 12);

  // update in place: mark the cells, change one entry
  const base = state({ inning: 4, top: false, showLineScore: true });
  for (const [side, i, v] of [['vis', 1, '1'], ['vis', 2, '0'], ['vis', 3, '2'], ['vis', 4, '0'], ['home', 1, '0'], ['home', 2, '0'], ['home', 3, '1']]) {
    g.setInningEntry(base, side, i, v);
  }
  await relay(page, g.buildScoreMessage(base));
  await page.clock.runFor(3000);
  await page.evaluate(() => document.querySelectorAll('#ls-table td').forEach((td, i) => { td.dataset.mark = String(i); }));
  const before = await row('vis');
  g.setInningEntry(base, 'home', 4, '2');
  await relay(page, g.buildScoreMessage(base));
  await page.clock.runFor(100);
  const animated = await page.evaluate(() => [...document.querySelectorAll('#ls-table .ls-cell-text')]
    .filter((s) => s.style.transform && s.style.transform !== 'none' && !/scale\(1(, 1)?\)|matrix\(1, 0, 0, 1, 0, 0\)/.test(s.style.transform))
    .map((s) => `${s.closest('tr').dataset.side}:${s.parentElement.className.split(' ')[0]}:${s.parentElement.dataset.inning || ''}`));
  assert.deepEqual(animated, ['home:ls-inn:4', 'home:ls-r:'], 'only the changed cell and its total pop');
  assert.equal(await page.evaluate(() => [...document.querySelectorAll('#ls-table td')].every((td) => td.dataset.mark !== undefined)), true,
    'the table was not rebuilt');
  assert.deepEqual(await row('vis'), before);
  await page.clock.runFor(2000);
  assert.equal(await page.evaluate(() => document.querySelector('#ls-table tr[data-side="home"] td[data-inning="4"] span').style.color), 'rgb(255, 215, 0)');
  assert.equal(await page.textContent('#ls-table tr[data-side="home"] td.ls-r'), '3');

  // switching H/E off rebuilds the structure
  base.showHE = false;
  await relay(page, g.buildScoreMessage(base));
  await page.clock.runFor(100);
  assert.equal(await page.locator('#ls-table td.ls-h').count(), 0);
  assert.equal(await page.evaluate(() => document.querySelector('#ls-table td').dataset.mark), undefined);
});

test('line-score texts from outside are set as text', async () => {
  const page = await receiver();
  const s = state({ showLineScore: true });
  g.setInningEntry(s, 'vis', 1, '<img src=x onerror="window.__pwned=1">');
  await relay(page, g.buildScoreMessage(s, { vis: '<b>VIS</b>', home: 'HOME' }));
  await page.clock.runFor(3000);
  assert.equal(await page.locator('#ls-table img[src="x"], #ls-table b').count(), 0);
  assert.equal(await page.textContent('#ls-table tr[data-side="vis"] .ls-name'), '<b>VIS</b>');
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});

test('score flips: plain at the first message, none for the same score, a flip on a change', async () => {
  const page = await receiver();
  const colour = () => page.evaluate(() => getComputedStyle(document.getElementById('bso-score-vis')).color);
  const withVis = (runs) => {
    const s = state();
    g.setInningEntry(s, 'vis', 1, String(runs));
    return g.buildScoreMessage(s);
  };
  await relay(page, withVis(3));
  await page.clock.runFor(200);
  assert.equal(await colour(), 'rgb(255, 255, 255)', 'first message is plain');
  assert.equal(await page.textContent('#bso-score-vis'), '3');
  await page.clock.runFor(2000);

  await relay(page, withVis(3));
  await page.clock.runFor(200);
  assert.equal(await colour(), 'rgb(255, 255, 255)', 'the same score does not flip');

  await page.clock.runFor(2000);
  await relay(page, withVis(4));
  await page.clock.runFor(50);
  assert.equal(await page.textContent('#bso-score-vis'), '3', 'the old value turns away first');
  await page.clock.runFor(150);
  assert.equal(await page.textContent('#bso-score-vis'), '4');
  assert.equal(await colour(), 'rgb(255, 255, 0)');
  await page.clock.runFor(2000);
  assert.equal(await colour(), 'rgb(255, 255, 255)');
});

test('two score changes in quick succession: the box ends on the newer and never shows the older again', async () => {
  const page = await receiver();
  await page.evaluate(() => {
    const num = document.getElementById('bso-score-vis');
    window.__shown = [];
    new MutationObserver(() => window.__shown.push(num.textContent)).observe(num, { childList: true, characterData: true, subtree: true });
  });
  let runs = 0;
  await relay(page, score({ visScore: runs }));
  for (const gapMs of [0, 100, 1000]) {
    // a second change while the first one's flip runs (or before it starts)
    await page.clock.runFor(2000);
    await page.evaluate(() => { window.__shown = []; });
    await relay(page, score({ visScore: runs + 1 }));
    await page.clock.runFor(gapMs);
    await relay(page, score({ visScore: runs + 2 }));
    runs += 2;
    await page.clock.runFor(2500);
    const shown = (await page.evaluate(() => window.__shown)).map(Number);
    assert.equal(shown.at(-1), runs, `gap ${gapMs} ms: ${shown.join(' ')}`);
    assert.ok(shown.every((n, i) => i === 0 || n >= shown[i - 1]), `gap ${gapMs} ms, never back: ${shown.join(' ')}`);
  }
});

test('visibility: cut hides at once and keeps contents, fade fades out in 0.5 s', async () => {
  const page = await receiver();
  const layer = () => page.evaluate(() => {
    const cs = getComputedStyle(document.getElementById('layer-score'));
    return { visibility: cs.visibility, opacity: Number(cs.opacity) };
  });
  const s = state({ visName: 'TIGERS' });
  g.setInningEntry(s, 'vis', 1, '2');
  await relay(page, g.buildScoreMessage(s));
  await page.clock.runFor(2000);
  assert.deepEqual(await layer(), { visibility: 'visible', opacity: 1 });

  s.visibility = 'cut';
  g.setInningEntry(s, 'vis', 1, '5');
  await relay(page, g.buildScoreMessage(s, { vis: 'LIONS' }));
  assert.equal((await layer()).visibility, 'hidden', 'cut acts without waiting');
  assert.equal(await page.textContent('#bso-score-vis'), '2', 'contents stay until the next visible message');
  assert.equal(await page.textContent('#bso-name-vis'), 'TIGERS');

  s.visibility = 'visible';
  await relay(page, g.buildScoreMessage(s));
  await page.clock.runFor(2000);
  assert.deepEqual(await layer(), { visibility: 'visible', opacity: 1 });
  assert.equal(await page.textContent('#bso-score-vis'), '5');

  s.visibility = 'fade';
  await relay(page, g.buildScoreMessage(s));
  await page.clock.runFor(250);
  const mid = await layer();
  assert.ok(mid.opacity > 0.05 && mid.opacity < 0.95, `half way: ${mid.opacity}`);
  await page.clock.runFor(400);
  assert.deepEqual(await layer(), { visibility: 'hidden', opacity: 0 });
});

test('a clear message without score fields leaves the board contents alone', async () => {
  const page = await receiver();
  const s = state({ visName: 'TIGERS', homeName: 'BEARS', ball: 2, showBSO: true, designMode: 'c', lang: 'ja' });
  g.setInningEntry(s, 'vis', 1, '3');
  await relay(page, g.buildScoreMessage(s));
  await page.clock.runFor(2000);
  const snapshot = () => page.evaluate(() => ({
    text: document.getElementById('bso-board').innerText,
    theme: document.body.className,
  }));
  const before = await snapshot();
  for (const clear of [{ visibilityMode: 'hidden' }, { type: 'hideAll' }]) {
    await relay(page, clear);
    await page.clock.runFor(2000);
    const now = await snapshot();
    assert.equal(now.text, before.text);
    assert.doesNotMatch(now.text, /undefined|NaN/);
    assert.match(now.theme, /theme-c/);
    assert.deepEqual(await shownBoards(page), [], 'no board flags: the board leaves');
  }
  // a message without contents that asks for a table board shows it with the contents on air
  await relay(page, { visibilityMode: 'visible', showLineScore: true });
  await page.clock.runFor(3000);
  assert.equal(await page.textContent('#ls-table tr[data-side="vis"] td.ls-r'), '3');
  assert.equal(await page.textContent('#ls-table tr[data-side="home"] .ls-name'), 'BEARS');
  // the next full message with the same score does not flip
  await relay(page, g.buildScoreMessage(s));
  await page.clock.runFor(200);
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('bso-score-vis')).color), 'rgb(255, 255, 255)');
});

test('name plates: centred when the names are about as wide, else left; names are set as text', async () => {
  const page = await receiver();
  const align = () => page.evaluate(() => ['vis', 'home'].map((s) => document.getElementById(`bso-plate-${s}`).dataset.align));
  await relay(page, score({}, { vis: 'TGR', home: 'BRS' }));
  await page.clock.runFor(100);
  assert.deepEqual(await align(), ['center', 'center']);
  await relay(page, score({}, { vis: 'T', home: 'BEARS UNITED' }));
  await page.clock.runFor(100);
  assert.deepEqual(await align(), ['left', 'left']);
  // runs of white space collapse; markup stays text; one span per character
  await relay(page, score({}, { vis: '  <i>A</i>   B ', home: 'X' }));
  await page.clock.runFor(100);
  assert.equal(await page.textContent('#bso-name-vis'), '<i>A</i> B');
  assert.equal(await page.locator('#bso-name-vis i').count(), 0);
  assert.equal(await page.locator('#bso-name-vis .ch').count(), '<i>A</i> B'.length);
  // an empty name keeps the previous one
  await relay(page, score({}, { vis: '   ', home: 'X' }));
  await page.clock.runFor(100);
  assert.equal(await page.textContent('#bso-name-vis'), '<i>A</i> B');
  // plates stay within 100..380 px
  await relay(page, score({}, { vis: 'AN EXTREMELY LONG CLUB NAME THAT DOES NOT FIT', home: 'X' }));
  await page.clock.runFor(100);
  assert.equal(await page.evaluate(() => document.getElementById('bso-plate-vis').style.width), '380px');
});

test('team-name spin: one staggered turn per 10 s cycle, nothing animating while the characters hold', async () => {
  const page = await receiver();
  await relay(page, score({}, { vis: 'TIGERS', home: 'BEARS' }));
  await page.clock.runFor(100);
  const turns = () => page.evaluate(() => document.getAnimations()
    .filter((a) => a.effect?.target?.classList.contains('ch'))
    .map((a) => {
      const t = a.effect.getTiming();
      const k = a.effect.getKeyframes();
      return [a.effect.target.parentElement.id, t.delay, t.duration, t.easing, t.iterations, k[0].transform, k[k.length - 1].transform];
    }));
  const first = await turns();
  assert.equal(first.length, 'TIGERS'.length + 'BEARS'.length);
  assert.deepEqual(first.filter((r) => r[0] === 'bso-name-vis').map((r) => r[1]), [0, 150, 300, 450, 600, 750]);
  for (const r of first) assert.deepEqual(r.slice(2), [1500, 'ease-in-out', 1, 'rotateY(0deg)', 'rotateY(360deg)']);
  // Once the turns are over the characters hold with no animation running.
  await page.evaluate(() => document.getAnimations().forEach((a) => a.finish()));
  assert.equal((await turns()).length, 0);
  await page.clock.runFor(9000);
  assert.equal((await turns()).length, 0);
  await page.clock.runFor(1000);
  assert.equal((await turns()).length, 11);
  // A new name spins on its own; the old name's cycle is gone with it.
  await page.evaluate(() => document.getAnimations().forEach((a) => a.finish()));
  await relay(page, score({}, { vis: 'LIONS', home: 'BEARS' }));
  await page.clock.runFor(100);
  assert.deepEqual((await turns()).map((r) => r[0]), Array(5).fill('bso-name-vis'));
  await page.evaluate(() => document.getAnimations().forEach((a) => a.finish()));
  await page.clock.runFor(10000);
  assert.equal((await turns()).length, 10);
});

test('board animation: a new one replaces the running banner', async () => {
  const page = await receiver();
  await relay(page, score());
  await page.clock.runFor(1000);
  await relay(page, { type: 'anim', kind: 'strikeout' });
  await page.clock.runFor(500);
  assert.equal(await page.textContent('#bso-anim-host'), 'STRIKEOUT');
  await relay(page, { type: 'anim', kind: 'homerun' });
  await page.clock.runFor(100);
  assert.equal(await page.locator('#bso-anim-host .bso-anim-banner').count(), 1);
  assert.equal(await page.textContent('#bso-anim-host'), 'HOME RUN');
  await page.clock.runFor(3000);
  assert.equal(await page.locator('#bso-anim-host .bso-anim-banner').count(), 0);
});

test('themes replace each other; the corner moves the BSO board', async () => {
  const page = await receiver();
  await relay(page, score({ designMode: 'd', posMode: 'pos-tl' }));
  await page.clock.runFor(100);
  assert.deepEqual(await page.evaluate(() => [...document.body.classList].filter((c) => c.startsWith('theme-'))), ['theme-d']);
  assert.equal(await page.getAttribute('#layer-score', 'class'), 'pos-tl');
  assert.equal(await page.getAttribute('body', 'data-pos'), 'pos-tl');
  await relay(page, score({ designMode: 'b' }));
  await page.clock.runFor(100);
  assert.deepEqual(await page.evaluate(() => [...document.body.classList].filter((c) => c.startsWith('theme-'))), ['theme-b']);
});

test('layout overrides: output 2 messages leave output 1 unchanged; stored overrides load per output', async () => {
  const shell = {
    appState: {
      baseball_layout: JSON.stringify({ elements: { 'scoreboard-line': { x: 10, y: 20, scale: 2 } } }),
      baseball_layout_o2: JSON.stringify({ elements: { scoreboard: { x: -5, y: 0, scale: 0.5 }, 'scoreboard-mini': { x: 1, y: 1, scale: 0 } } }),
    },
    commands: { get_monitor_list: [{ index: 0 }, { index: 1 }] },
  };
  const o1 = await receiver('', shell);
  const o2 = await receiver('?output=2', shell);
  const transform = (p, id) => p.evaluate((i) => document.getElementById(i).style.transform, id);
  await o1.clock.runFor(100);
  await o2.clock.runFor(100);
  assert.equal(await transform(o1, 'score-pos-line'), 'translate(10px, 20px) scale(2)');
  assert.equal(await transform(o1, 'score-pos-bso'), '');
  assert.equal(await transform(o2, 'score-pos-bso'), 'translate(-5px, 0px) scale(0.5)');
  assert.equal(await transform(o2, 'score-pos-mini'), '', 'a scale of 0 is no override');

  const set2 = { type: 'layout-set', key: 'scoreboard-big', x: 100, y: -50, scale: 1.5, output: 2 };
  for (const p of [o1, o2]) await relay(p, set2, 'baseball_layout_channel');
  assert.equal(await transform(o1, 'score-pos-big'), '');
  assert.equal(await transform(o2, 'score-pos-big'), 'translate(100px, -50px) scale(1.5)');

  for (const p of [o1, o2]) await relay(p, { type: 'layout-reset-all' }, 'baseball_layout_channel');
  assert.equal(await transform(o1, 'score-pos-line'), '');
  assert.equal(await transform(o2, 'score-pos-big'), 'translate(100px, -50px) scale(1.5)');

  // through the shell event as well, with a text payload
  await o2.shell.fire('baseball_layout_channel', JSON.stringify({ type: 'layout-reset', key: 'scoreboard-big', output: 2 }));
  assert.equal(await transform(o2, 'score-pos-big'), '');

  // window set-up: two displays make output 1 full screen, never output 2; decorations go on both
  await o1.clock.runFor(2500);
  await o2.clock.runFor(2500);
  const ops = (p, op) => p.evaluate((o) => window.__fakeShell.windowOps.filter((w) => w.op === o).length, op);
  assert.ok((await ops(o1, 'setFullscreen')) > 0);
  assert.equal(await ops(o2, 'setFullscreen'), 0);
  assert.ok((await ops(o2, 'setDecorations')) > 0);
});

test('in the application: score by shell event, scenes de-duplicated within 1 s', async () => {
  const page = await receiver('', { commands: { get_monitor_list: { $error: 'no displays' } } });
  await page.evaluate(() => {
    window.__scenes = [];
    window.__baseballReceiver.hooks.scene = (m) => window.__scenes.push(m.scene);
  });
  await page.shell.fire('score_channel_34', JSON.stringify(score({}, { vis: 'EVT', home: 'H' })));
  await page.clock.runFor(1000);
  assert.equal(await page.textContent('#bso-name-vis'), 'EVT');
  const scene = { type: 'changeScene', scene: 'matchup', teams: [] };
  await page.shell.fire('baseball_pro_channel', scene);
  await page.shell.fire('baseball_pro_channel', scene);
  await page.clock.runFor(1100);
  await page.shell.fire('baseball_pro_channel', scene);
  assert.deepEqual(await page.evaluate(() => window.__scenes), ['matchup', 'matchup']);
  // a failed monitor query counts as one display: no full screen
  await page.clock.runFor(2500);
  assert.equal(await page.evaluate(() => window.__fakeShell.windowOps.filter((w) => w.op === 'setFullscreen').length), 0);
});

test('video placement follows the mode and the active board', async () => {
  const page = await receiver();
  const place = () => page.evaluate(() => {
    const p = document.getElementById('custom-video-player');
    return { z: document.getElementById('layer-video').style.zIndex, display: p.style.display, w: p.style.width, h: p.style.height, fit: p.style.objectFit };
  });
  await relay(page, { type: 'updateVideo', config: { mode: 'fit' } }, 'video_channel_1');
  await relay(page, score({ showLineScore: true }));
  assert.deepEqual(await place(), { z: '50', display: 'block', w: 'calc(100% - 40px)', h: '75%', fit: 'contain' });
  await relay(page, score({ showMiniScore: true }));
  assert.deepEqual(await place(), { z: '50', display: 'block', w: '65%', h: 'calc(100% - 40px)', fit: 'contain' });
  await page.evaluate(() => window.handleVideoUpdate({ type: 'updateVideo', active: true }));
  assert.deepEqual(await place(), { z: '10000', display: 'block', w: '100%', h: '100%', fit: 'cover' });
  await relay(page, { type: 'videoEnded' }, 'video_channel_1');
  assert.equal((await place()).display, 'none');
});

test('shutdown hides the score and scene layers for good', async () => {
  const page = await receiver();
  await relay(page, score());
  await page.clock.runFor(1000);
  await relay(page, { type: 'shutdown' });
  await relay(page, score());
  await page.clock.runFor(1000);
  assert.deepEqual(await page.evaluate(() => ['layer-score', 'layer-scenes'].map((id) => getComputedStyle(document.getElementById(id)).display)), ['none', 'none']);
});

test('in a browser: an older score after a newer one is not shown; after a long drop the replay puts the board back', async () => {
  const relay = rig.server.relay;
  const page = await receiver();
  await waitFor(() => page.evaluate(() => window.__zemloxReceiverBridge?.ws?.readyState === 1), { message: 'bridge connected' });
  const post = (n, seq) => ({ channel: 'score_channel_34', payload: { ...score({ visScore: n }), _from: `ctl:${seq}` } });
  const shownScore = () => page.textContent('#bso-score-vis');
  try {
    relay.broadcast(post(5, 2));
    await waitFor(async () => { await page.clock.runFor(100); return (await shownScore()) === '5'; });
    relay.broadcast(post(4, 1)); // the first press, later than the second (another tab's re-post)
    await page.clock.runFor(3000);
    assert.equal(await shownScore(), '5');
    assert.deepEqual(await shownBoards(page), ['bso']);

    // gone for more than 1 s: the bridge blanks the board; the server's
    // replay of the last score (the post already applied) brings it back
    relay.refuse = true;
    relay.closeAll();
    await waitFor(async () => { await page.clock.runFor(250); return (await shownBoards(page)).length === 0; }, { message: 'blanked' });
    relay.onConnect((c) => c.sendText(JSON.stringify(post(5, 2))));
    relay.refuse = false;
    await waitFor(async () => { await page.clock.runFor(250); return JSON.stringify(await shownBoards(page)) === '["bso"]'; }, { message: 'replayed' });
    assert.equal(await shownScore(), '5');
  } finally {
    relay.connectHandlers.length = 0;
    relay.refuse = false;
  }
});
