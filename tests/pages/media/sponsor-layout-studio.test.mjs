// Sponsor links and carousel, layout-editor geometry, studio texts and
// projects: the rules without a DOM.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as s from '../../../frontend-dist/media-controller/sponsor-rules.js';
import * as l from '../../../frontend-dist/layout-rules.js';
import * as st from '../../../frontend-dist/studio/studio-rules.js';

test('sponsor link status follows the score messages', () => {
  const cases = [
    // message, want { bso, full_score, mini_score }, changed
    [{ type: 'bso', action: 'show' }, [true, false, false], true],
    [{ type: 'bso', active: true }, [true, false, false], true],
    [{ type: 'bso', action: 'hide' }, [false, false, false], false],
    [{ visibilityMode: 'visible', showBSO: true }, [true, false, false], true],
    [{ visibilityMode: 'visible' }, [true, false, false], true],
    [{ visibilityMode: 'visible', showMiniScore: true }, [false, false, true], true],
    [{ visibilityMode: 'visible', showBSO: false }, [false, false, false], false],
    [{ visibilityMode: 'hidden', showBSO: true }, [false, false, false], false],
    [{ visibilityMode: 'visible', showLineScore: true, showBSO: true }, [false, true, false], true],
    [{ showLineScore: false, posMode: 'pos-bl' }, [false, false, false], false],
    ['text', [false, false, false], false],
  ];
  for (const [msg, [bso, full, mini], changed] of cases) {
    const r = s.linkStep(s.createLinkStatus(), msg);
    assert.deepEqual([r.status.bso, r.status.full_score, r.status.mini_score, r.changed], [bso, full, mini, changed], JSON.stringify(msg));
  }
  // a mini score on air clears the BSO link even while the BSO was shown
  let status = s.linkStep(s.createLinkStatus(), { type: 'bso', action: 'show' }).status;
  status = s.linkStep(status, { visibilityMode: 'visible', showMiniScore: true }).status;
  assert.equal(status.bso, false);
  assert.equal(s.linkStep(status, { posMode: 'x', showPitch: true }).status.posMode, 'x');
  const wants = [
    ['bso_top', { bso: true }, true],
    ['full_score', { bso: true }, false],
    ['mini_score', { mini_score: true }, true],
    ['manual', { bso: true }, null],
  ];
  for (const [anchor, status2, want] of wants) assert.equal(s.linkWants(anchor, status2), want, anchor);
  assert.deepEqual(['bso_top', 'full_score', 'mini_score'].map(s.linkDelayMs), [850, 600, 900]);
});

test('sponsor carousel: set entries in slot order, wrapping, period at least 2 s', () => {
  const g = { ...s.defaultGroup(), images: [null, '/s/two.png', null, null, '/s/five.mp4'] };
  assert.deepEqual(s.setImages(g), ['/s/two.png', '/s/five.mp4']);
  assert.equal(s.showMessage(g, 'a', 0).src, '/s/two.png');
  assert.equal(s.showMessage(g, 'a', 1).src, '/s/five.mp4');
  assert.deepEqual([0, 1, 2].map((p) => s.nextPosition(p, 2)), [1, 0, 0]);
  assert.equal(s.carouselPeriodMs({ interval: 1 }), 2000);
  assert.equal(s.carouselPeriodMs({ interval: 10 }), 10_000);
  assert.equal(s.showMessage(s.defaultGroup(), 'a'), null, 'nothing to show without images');
  const show = s.showMessage({ ...g, mode: 'banner', anchor: 'bso_top', anim: 'static', o2: { x: 1 } }, 'b');
  assert.deepEqual(show, {
    type: 'sponsor', action: 'show', grpId: 'b', mode: 'banner', anchor: 'manual', x: 86.5, y: 10, scale: 1.5,
    o2: { x: 1 }, effect: 'static', interval: 10, images: ['/s/two.png', '/s/five.mp4'],
  });
  assert.deepEqual(s.hideMessage('a'), { type: 'sponsor', action: 'hide', grpId: 'a' });
});

test('sponsor settings: banner forces manual, numbers fall back, output 2 writes o2', () => {
  let g = { ...s.defaultGroup(), anchor: 'bso_top' };
  g = s.applySettings(g, { mode: 'banner' }, 1);
  assert.deepEqual([g.mode, g.anchor, g.effect], ['banner', 'manual', 'marquee']);
  g = s.applySettings(g, { mode: 'carousel' }, 1);
  assert.equal(g.effect, 'fade');
  g = s.applySettings(g, { interval: 'x', x: 'abc', y: '12.5', scale: '' }, 1);
  assert.deepEqual([g.interval, g.x, g.y, g.scale], [10, 0, 12.5, 1]);
  g = s.applySettings(g, { x: '40', y: '60', scale: '2' }, 2);
  assert.deepEqual([g.x, g.y, g.o2], [0, 12.5, { x: 40, y: 60, scale: 2 }]);
  assert.deepEqual(s.placeFor(g, 2), { x: 40, y: 60, scale: 2 });
  assert.deepEqual(s.placeFor({ ...g, o2: { x: 'n' } }, 2), { x: 0, y: 12.5, scale: 1 });
  assert.deepEqual(s.dragPoint(1, 99.99), { x: 2.5, y: 97.5 });
  assert.deepEqual(s.dragPoint(33.333, 50.06), { x: 33.3, y: 50.1 });
  const parsed = s.parseSponsorState(JSON.stringify({ groups: { a: { isLive: true, images: ['/x.png'], mode: 'banner', anchor: 'mini_score' } } }));
  assert.deepEqual([parsed.a.isLive, parsed.a.images, parsed.a.anchor, parsed.b.mode], [false, ['/x.png', null, null, null, null], 'manual', 'carousel']);
});

test('layout editor: sport set-up and state keys', () => {
  assert.equal(l.sportSetup('football').label, 'Football');
  assert.equal(l.sportSetup('studio').label, 'Baseball');
  assert.equal(l.sportSetup(null).channel, 'baseball_layout_channel');
  assert.equal(l.stateKey(l.SPORTS.football, 2), 'football_layout_o2');
  assert.equal(l.storedKey(l.SPORTS.baseball, 'scene-stamen-single'), 'scene-stamen');
  assert.deepEqual(l.parseOverrides('{"elements":{"scoreboard":{"x":1,"y":2,"scale":1}}}'), { scoreboard: { x: 1, y: 2, scale: 1 } });
  assert.deepEqual(l.parseOverrides('{"elements":[1]}'), {});
  assert.deepEqual(l.parseOverrides('x'), {});
});

test('layout editor: the selection box maps each corner about the graphic centre plus the offset', () => {
  const rect = { left: 100, top: 50, width: 60, height: 30 };
  const cases = [
    [undefined, { left: 100, top: 50, width: 60, height: 30 }],
    [{ x: 30, y: -60, scale: 1 }, { left: 110, top: 30, width: 60, height: 30 }],
    [{ x: 0, y: 0, scale: 2 }, { left: 70, top: 35, width: 120, height: 60 }],
    [{ x: 0, y: 0, scale: 0.1 }, { left: 120, top: 55, width: 20, height: 20 }],
  ];
  for (const [o, want] of cases) {
    const got = l.mapBox(rect, o);
    for (const k of Object.keys(want)) assert.ok(Math.abs(got[k] - want[k]) < 1e-9, `${JSON.stringify(o)} ${k}: ${got[k]}`);
  }
  assert.equal(l.previewTransform({ x: 0, y: 0, scale: 1 }), '');
  assert.equal(l.previewTransform({ x: 5, y: 0, scale: 1 }), 'translate(5px, 0px) scale(1)');
});

test('layout editor: fields, drag and handle', () => {
  const fields = [
    ['12', '-4', '150', { x: 12, y: -4, scale: 1.5 }],
    ['a', '', '0', { x: 0, y: 0, scale: 1 }],
    ['1', '2', '', { x: 1, y: 2, scale: 1 }],
    ['1', '2', '-20', { x: 1, y: 2, scale: 0.01 }],
  ];
  for (const [x, y, sc, want] of fields) assert.deepEqual(l.fieldsToOverride(x, y, sc), want, `${x}/${y}/${sc}`);
  assert.deepEqual(l.dragOverride({ x: 0, y: 0, scale: 1 }, 10.4, 3, true), { x: 31, y: 0, scale: 1 });
  assert.equal(l.handleScale(1, 100, 123.4), 1.23);
  assert.equal(l.handleScale(1, 100, 1), 0.1);
  assert.equal(l.handleScale(2, 10, 100), 5);
});

test('layout editor: a group moves and scales together, each scale limited', () => {
  const setup = l.SPORTS.baseball;
  const overrides = { scoreboard: { x: 0, y: 0, scale: 1 }, 'scene-bench': { x: 10, y: 10, scale: 4 } };
  const out = l.groupChange(setup, overrides, ['scoreboard', 'scene-bench'], 'scoreboard', { x: 5, y: -5, scale: 2 });
  assert.deepEqual(out, [
    { key: 'scene-bench', override: { x: 15, y: 5, scale: 5 } },
    { key: 'scoreboard', override: { x: 5, y: -5, scale: 2 } },
  ]);
  // the single-team lineup is stored as the both-teams lineup, and moved once
  const one = l.groupChange(setup, {}, ['scene-stamen-single', 'scene-stamen'], 'scene-stamen-single', { x: 3, y: 0, scale: 1 });
  assert.deepEqual(one, [{ key: 'scene-stamen', override: { x: 3, y: 0, scale: 1 } }]);
});

test('studio: language choice, texts and the project file', () => {
  const langs = [
    ['en-gb', 'en'],
    ['zh-CN', 'zh-TW'],
    ['sv', 'en'],
    ['ko', 'ko'],
    ['', 'en'],
    [undefined, 'en'],
  ];
  for (const [code, want] of langs) assert.equal(st.studioLang(code), want, String(code));
  const text = st.buildStudioProject({
    ioSettings: JSON.stringify({ language: 'ja', rtmpKey: 'secret' }),
    media: '{"images":[]}',
    sponsor: null,
    textSlots: '[1]',
    ttState: null,
    fillkeyOutput: '2',
  });
  const doc = JSON.parse(text);
  assert.deepEqual(Object.keys(doc), ['version', 'sport', 'io_settings', 'media_data', 'sponsor_data', 'text_slots', 'tt_state', 'local_settings']);
  assert.equal(text.includes('secret'), false, 'the stream key never goes into a project');
  assert.deepEqual(doc.local_settings, { zemlox_fillkey_output: '2' });
  assert.deepEqual(st.readStudioProject(JSON.stringify({ sport: 'baseball' })), { error: 'sport', sport: 'baseball' });
  assert.equal(st.refusalText('baseball'), 'This project is for "baseball", not Studio.');
  assert.ok(st.readStudioProject(text).project);
  assert.equal(JSON.parse(st.mergeIoSettings('{"language":"ja"}', '{"rtmpKey":"k"}')).rtmpKey, 'k');
  assert.equal(JSON.parse(st.mergeIoSettings('{"rtmpKey":"p"}', '{"rtmpKey":"k"}')).rtmpKey, 'p');
  // the pad's keys: Cmd on Apple systems, Ctrl elsewhere
  const linux = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)';
  const mac = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko)';
  assert.deepEqual([st.isAppleSystem(linux), st.isAppleSystem(mac)], [false, true]);
  assert.deepEqual(['open_media', 'open_table_telop', 'open_sponsor'].map((id) => st.toolButtonLabel(id, false)), ['Ctrl+4 Media', 'Ctrl+5 Table', 'Ctrl+6 Sponsor']);
  assert.equal(st.toolButtonLabel('open_sponsor', true), '⌘6 Sponsor');
});
