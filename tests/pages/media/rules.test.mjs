// Media decisions that need no DOM: start delays, the video buttons, the end
// reports, volumes, stored state, the position editor, text anchors.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as r from '../../../frontend-dist/media-controller/media-rules.js';
import * as m from '../../../frontend-dist/media-controller/controller-model.js';
import * as t from '../../../frontend-dist/media-controller/text-overlay-rules.js';

test('start delay: wait, start now, or seek into the clip by its lateness', () => {
  const now = 1_000_000;
  const cases = [
    // playAt offset from now (ms), clock offset, want
    [2000, 0, { kind: 'wait', ms: 2000 }],
    [2999, 0, { kind: 'wait', ms: 2999 }],
    [3000, 0, { kind: 'now' }], // a start 3 s or more ahead is a clock fault: start now
    [-300, 0, { kind: 'now' }],
    [-500, 0, { kind: 'now' }],
    [-10_000, 0, { kind: 'seek', lateness: 10 }],
    // the browser's clock runs 1.5 s behind the application's: 2 s ahead is 0.5 s ahead
    [2000, 1500, { kind: 'wait', ms: 500 }],
    // and 3 s ahead of a clock 4 s behind is late by 1 s
    [3000, 4000, { kind: 'seek', lateness: 1 }],
  ];
  for (const [ahead, offset, want] of cases) assert.deepEqual(r.startPlan(now + ahead, now, offset), want, `${ahead}/${offset}`);
  assert.deepEqual(r.startPlan(0, now, 0), { kind: 'now' });
  assert.deepEqual(r.startPlan(undefined, now, 0), { kind: 'now' });
  assert.deepEqual(r.startPlan(now + 1000, now, NaN), { kind: 'wait', ms: 1000 }, 'an offset that is no number counts 0');

  const seeks = [
    // lateness, duration, loop -> target
    [10, 4, true, 2],
    [10, 30, false, 10],
    [10, 6, false, 5.95],
    [0.08, 6, false, null], // too little to seek
    [12, 4, true, null], // a whole number of loops: from the start
    [10, NaN, false, null],
  ];
  for (const [late, dur, loop, want] of seeks) {
    const got = r.lateSeekTarget(late, dur, loop);
    if (want === null) assert.equal(got, null, `${late}/${dur}/${loop}`);
    else assert.ok(Math.abs(got - want) < 1e-9, `${late}/${dur}/${loop}: ${got}`);
  }
});

test('volumes: the effective volume is capped at 1.5 and an element plays at most 1', () => {
  const cases = [
    [1.5, 1.5, 1.5],
    [1, 0.3, 0.3],
    [0.5, 1.5, 0.75],
    [1.2, undefined, 1.2],
    [-1, 1, 0],
  ];
  for (const [master, slot, want] of cases) assert.equal(r.effectiveVolume(master, slot), want, `${master}×${slot}`);
  assert.deepEqual([1.4, -0.2, 0.5, 'x'].map(r.elementVolume), [1, 0, 0.5, 1]);
  const slot = { ...m.defaultVideo(0), filePath: '/v/a.mp4', volume: 1.5 };
  assert.equal(m.updateVideoMessage(slot, 0, 1.5, 0).config.volume, 1.5);
  assert.equal(m.updateVideoConfigMessage({ ...slot, volume: 0.3 }, 0, 1).volume, 0.3);
  assert.equal(m.updateVideoConfigMessage({ ...slot, mute: true }, 0, 1).volume, 0);
});

test('the upload packet carries the speaker gain', () => {
  const l = Float32Array.from([0.5, -1]);
  const rr = Float32Array.from([0.25, 1]);
  const buf = r.audioMixPacket(l, rr, 0.3);
  const v = new DataView(buf);
  assert.equal(buf.byteLength, 6 + 2 * 2 * 4);
  assert.deepEqual([v.getUint8(0), v.getUint32(1, true), v.getUint8(5)], [0xaa, 48000, 2]);
  const samples = [0, 1, 2, 3].map((i) => v.getFloat32(6 + i * 4, true));
  const want = [0.15, 0.075, -0.3, 0.3];
  samples.forEach((s, i) => assert.ok(Math.abs(s - want[i]) < 1e-6, `${i}: ${s}`));
  assert.equal(r.audioMixPacket(new Float32Array(512), new Float32Array(512), 1).byteLength, 4102);
});

test('paths played and shown, and the media route', () => {
  const v = (over) => ({ ...m.defaultVideo(0), ...over });
  assert.equal(r.activePath(v({ filePath: '/a.webm', alphaConvertedPath: '/c/a_webm_alpha_v3.mov', remuxedPath: '/x' })), '/c/a_webm_alpha_v3.mov');
  assert.equal(r.activePath(v({ filePath: '/a.MTS', remuxedPath: '/a_remux.mp4' })), '/a_remux.mp4');
  assert.equal(r.previewPath(v({ filePath: '/a.m2ts' })), null);
  assert.equal(r.previewPath(v({ filePath: '/a.m2ts', remuxedPath: '/a_remux.mp4' })), '/a_remux.mp4');
  assert.equal(r.previewPath(v({ filePath: '/a.mp4', remuxedPath: '/zz' })), '/a.mp4');
  assert.equal(r.mediaUrl('10.0.0.5', '/My Clips/a&b.webm'), 'http://10.0.0.5:8080/media?path=%2FMy%20Clips%2Fa%26b.webm');
  assert.deepEqual(['a.WebM', 'http://h/media?path=%2Fa.webm', 'a.webm?x=1', 'a.webm#t', 'a.webm.mp4', 'a.mov'].map(r.isWebm), [true, true, true, true, false, false]);
});

test('per-output placement: output 2 falls back to output 1, missing values to the identity', () => {
  const both = { o1: { x: 10, y: -20, scale: 1.5 }, o2: { x: 0, y: 0, scale: 0.5 } };
  assert.deepEqual(r.layoutFor(both, 2), { x: 0, y: 0, scale: 0.5 });
  assert.deepEqual(r.layoutFor({ o1: both.o1 }, 2), { x: 10, y: -20, scale: 1.5 });
  assert.deepEqual(r.layoutFor(null, 1), { x: 0, y: 0, scale: 1 });
  assert.deepEqual(r.layoutFor({ o1: { x: 5 } }, 1), { x: 5, y: 0, scale: 1 });
  assert.equal(r.layoutTransform({ x: 0, y: 0, scale: 1 }), '');
  assert.equal(r.layoutTransform({ x: 10, y: -20, scale: 1.5 }), 'translate(10px, -20px) scale(1.5)');
});

test('video button: stop, queue, unqueue, start, and the conversion notices', () => {
  const videos = Array.from({ length: 4 }, (_, i) => m.defaultVideo(i));
  Object.assign(videos[0], { filePath: '/a.mp4', active: true });
  Object.assign(videos[1], { filePath: '/b.mp4' });
  Object.assign(videos[2], { filePath: '/c.MTS' });
  const pb = { ...m.createPlayback(), playing: 0 };
  const cases = [
    [3, {}, 'none'],
    [0, {}, 'stop'],
    [1, {}, 'queue'],
    [1, { next: 1 }, 'unqueue'],
    [1, { playing: -1 }, 'start'],
    [2, { playing: -1 }, 'convert-mts'],
    [2, { playing: -1, set: { remuxDeclined: true } }, 'declined-notice'],
    [2, { playing: -1, set: { remuxing: true } }, 'wait-notice'],
    [1, { playing: -1, set: { alphaConverting: true } }, 'wait-notice'],
    [2, { playing: -1, set: { remuxedPath: '/c_remux.mp4' } }, 'start'],
  ];
  for (const [i, over, want] of cases) {
    const vs = videos.map((v) => ({ ...v }));
    Object.assign(vs[i], over.set ?? {});
    const p = { ...pb, ...('playing' in over ? { playing: over.playing } : {}), ...('next' in over ? { next: over.next } : {}) };
    assert.equal(m.videoClick(vs, p, i).kind, want, `${i} ${JSON.stringify(over)}`);
  }
});

test('state and tag lines of a video button: the first that applies', () => {
  const cases = [
    [{ filePath: '/a.mp4' }, {}, '▶ PLAY', ''],
    [{ filePath: '/a.mp4', active: true }, {}, '■ STOP', ''],
    [{ filePath: '/a.mp4' }, { next: 0 }, '⏳ NEXT', ''],
    [{ filePath: '/a.webm', alphaConverting: true }, {}, '⟳ WAIT', 'alpha-converting'],
    [{ filePath: '/a.webm', alphaConvertedPath: '/c/a_alpha_v3_prores.mov' }, {}, '▶ PLAY', 'alpha-ready'],
    [{ filePath: '/a.mov', nativeAlpha: true }, {}, '▶ PLAY', 'α native'],
    [{ filePath: '/a.MTS', remuxing: true, remuxProgress: 41.6 }, {}, '⟳ 42%', '⟳ 42%'],
    [{ filePath: '/a.m2ts', remuxedPath: '/a_remux.mp4' }, {}, '▶ PLAY', 'MP4 Ready'],
    // unplayable until converted, whether refused or restored without its MP4
    [{ filePath: '/a.MTS', remuxDeclined: true }, {}, '▶ PLAY', 'Not converted (unplayable)'],
    [{ filePath: '/a.mts' }, {}, '▶ PLAY', 'Not converted (unplayable)'],
  ];
  for (const [set, pb, state, tag] of cases) {
    const v = Object.assign(m.defaultVideo(0), set);
    assert.equal(m.videoStateLine(v, 0, { ...m.createPlayback(), ...pb }).text, state, JSON.stringify(set));
    assert.equal(m.videoTagLine(v), tag, JSON.stringify(set));
  }
});

test('progress: remaining time, and the queued clip starts 0.4 s before the end, once', () => {
  const pb = { ...m.createPlayback(), playing: 0, next: 3 };
  assert.deepEqual(m.progressStep(pb, { currentTime: 5, duration: 70.6 }, 1000), { remaining: '-1:06', earlyStart: null });
  assert.deepEqual(m.progressStep(pb, { currentTime: 70.25, duration: 70.6 }, 2000), { remaining: '-0:00', earlyStart: 3 });
  assert.equal(pb.next, -1);
  assert.equal(pb.earlyAt, 2000);
  assert.equal(m.progressStep(pb, { currentTime: 70.3, duration: 70.6 }, 2050).earlyStart, null, 'a second receiver report starts nothing');
  assert.equal(m.progressStep({ ...m.createPlayback(), playing: 0, next: 1 }, { currentTime: 0, duration: 0.3 }, 0).earlyStart, null);
});

test('"videoEnded" guards: repeats, reports of the replaced clip, nothing playing', () => {
  // every case: [event time, playback before, expected kind]
  const early = () => ({ ...m.createPlayback(), playing: 3, earlyAt: 10_000 });
  const cases = [
    ['1.5 s after an early start', [[11_500, 'ignore']], early],
    ['2.5 s after an early start with nothing queued', [[12_500, 'stop']], early],
    // the receivers report one end on two paths and from two outputs
    ['several reports within 2 s of an early start', [[10_400, 'ignore'], [10_420, 'ignore'], [10_900, 'ignore']], early],
    ['a repeat within 500 ms of an accepted one', [[1000, 'stop'], [1400, 'ignore']], () => ({ ...m.createPlayback(), playing: 1 })],
    ['queued clip starts', [[1000, 'start']], () => ({ ...m.createPlayback(), playing: 1, next: 2 })],
    ['nothing playing', [[1000, 'ignore']], () => m.createPlayback()],
  ];
  for (const [what, steps, make] of cases) {
    const pb = make();
    for (const [at, want] of steps) assert.equal(m.endedStep(pb, at).kind, want, `${what} @${at}`);
  }
  const pb = { ...m.createPlayback(), playing: 1, next: 2 };
  assert.deepEqual(m.endedStep(pb, 0), { kind: 'start', idx: 2 });
  assert.equal(pb.next, -1);
});

test('stored state: slots laid over the defaults, videos stopped, stale transparent conversions redone', () => {
  const images = Array.from({ length: 12 }, (_, i) => ({ name: `Pic ${i}`, src: 'data:x', filePath: `/p/${i}.png`, active: i === 2, mode: 'full-back', layout: { o1: { x: 1, y: 2, scale: 3 } } }));
  const text = JSON.stringify({
    images,
    videos: [
      { name: 'A', filePath: '/v/a.webm', alphaConvertedPath: '/c/a_webm_alpha_v2.mov', active: true, volume: 0.4 },
      { name: 'B', filePath: '/v/b.webm', alphaConvertedPath: '/c/B_WEBM_ALPHA_V3_PRORES.MOV', loop: true },
      { name: 'C', filePath: '/v/c.mts', remuxedPath: '/v/c_remux.mp4' },
    ],
    currentPlayingIdx: 0,
  });
  const s = m.parseMediaState(text);
  assert.equal(s.images.length, 60);
  assert.equal(s.images[11].name, 'Pic 11');
  assert.equal(s.images[11].src, null, 'a file path wins over an inline picture');
  assert.equal(s.images[12].name, 'Image 13');
  assert.equal(s.images[2].active, true);
  assert.equal(s.videos.length, 40);
  assert.equal(s.videos[0].active, false, 'never restored playing');
  assert.equal(s.videos[0].alphaConvertedPath, null);
  assert.deepEqual(s.reconvert, [0]);
  assert.equal(s.videos[1].alphaConvertedPath, '/c/B_WEBM_ALPHA_V3_PRORES.MOV');
  assert.equal(s.videos[3].loaded, false);
  assert.equal(s.videos[2].loaded, true);
  assert.ok(s.paths.includes('/v/c_remux.mp4') && s.paths.includes('/p/0.png'));
  assert.equal(s.textSlots.length, 5);
  assert.equal(m.parseMediaState('not json'), null);

  const back = JSON.parse(m.serializeMediaState({ images: s.images, videos: s.videos, textSlots: s.textSlots, playing: 4 }));
  assert.deepEqual(Object.keys(back), ['images', 'videos', 'textSlots', 'currentPlayingIdx']);
  assert.deepEqual(Object.keys(back.videos[0]), ['name', 'filePath', 'alphaConvertedPath', 'remuxedPath', 'mode', 'loop', 'mute', 'volume', 'active', 'layout']);
  assert.deepEqual(back.textSlots.map((x) => [x.x, x.y]), [[50, 85], [50, 50], [50, 15], [10, 10], [90, 10]]);
});

test('a .mov with an alpha pixel format: HEVC plays as it is, anything else is converted', () => {
  const cases = [
    [{ codec: 'hevc', pix_fmt: 'yuva420p' }, 'native'],
    [{ codec: 'prores', pix_fmt: 'yuva444p10le' }, 'convert'],
    [{ codec: 'qtrle', pix_fmt: 'argb' }, 'convert'],
    [{ codec: 'h264', pix_fmt: 'yuv420p' }, null],
    [{ codec: '', pix_fmt: '' }, null],
  ];
  for (const [info, want] of cases) assert.equal(m.movAlpha(info), want, JSON.stringify(info));
  assert.deepEqual(['clip.MOV', 'a.webm', 'b.m2ts', 'c.mp4'].map(m.conversionFor), ['mov', 'webm', 'mts', null]);
});

test('position editor: drag, corner scale, the scale field', () => {
  const start = { x: 10, y: 10, scale: 1 };
  assert.deepEqual(m.dragPlace(start, 5.2, -3, false), { x: 26, y: 1, scale: 1 });
  assert.deepEqual(m.dragPlace(start, 5, -8, true), { x: 10, y: -14, scale: 1 });
  assert.equal(m.cornerScale(1, 100, 150), 1.5);
  assert.equal(m.cornerScale(0.1, 100, 1), 0.05, 'never below 0.05');
  assert.equal(m.cornerScale(2, 10, 100), 5);
  assert.equal(m.cornerScale(1, 3, 4), 1.333);
  assert.deepEqual(['-50', '', '0', '150', 'abc'].map(m.scaleFromField), [0.01, 1, 1, 1.5, 1]);
  const layout = m.withPlace(null, 2, { x: 3, y: 4, scale: 2 });
  assert.deepEqual(layout, { o2: { x: 3, y: 4, scale: 2 }, o1: { x: 0, y: 0, scale: 1 } });
  assert.deepEqual(m.editorPlace(layout, 2), { x: 3, y: 4, scale: 2 });
});

test('one instance: of two pages the older stays, whoever hears whom first', () => {
  const a = { born: 100, id: 'b' };
  const b = { born: 200, id: 'a' };
  assert.equal(m.olderInstance(a, b), true);
  assert.equal(m.olderInstance(b, a), false);
  const c = { born: 100, id: 'a' };
  assert.notEqual(m.olderInstance(a, c), m.olderInstance(c, a), 'a tie is broken one way');
});

test('a start delivered again is recognised; a new start of the same clip is not', () => {
  const s = { index: 2, src: 'http://h/media?path=a', playAt: 5000 };
  assert.equal(r.sameStart(s, { ...s }), true);
  assert.equal(r.sameStart(s, { ...s, playAt: 6000 }), false);
  assert.equal(r.sameStart(s, { ...s, index: 3 }), false);
  assert.equal(r.sameStart({ ...s, playAt: 0 }, { ...s, playAt: 0 }), false, 'without a start time the player mark decides');
  assert.equal(r.sameStart(null, s), false);
});

test('preview following and catching up', () => {
  const cases = [
    [1.5, false, { jump: true, rate: 1, correcting: false }],
    [0.2, false, { jump: false, rate: 0.97, correcting: true }],
    [-0.2, false, { jump: false, rate: 1.03, correcting: true }],
    [0.05, false, { jump: false, rate: null, correcting: false }],
    [0.05, true, { jump: false, rate: 0.97, correcting: true }],
    [0.02, true, { jump: false, rate: 1, correcting: false }],
  ];
  for (const [diff, corr, want] of cases) assert.deepEqual(r.followRate(diff, corr), want, `${diff}/${corr}`);
  assert.equal(r.previewCatchUp({ currentTime: 3, duration: 10, at: 0 }, 5000), 5, 'at most 2 s added');
  assert.equal(r.previewCatchUp({ currentTime: 9.96, duration: 10, at: 0 }, 0), null);
  assert.equal(r.previewCatchUp(null, 0), null);
});

test('watchdog: two frozen checks reload, a looping clip that paused is played, a loop restart is no stall', () => {
  const run = (samples) => {
    const w = new r.Watchdog();
    return samples.map((s) => w.sample({ paused: false, ended: false, loop: false, readyState: 4, ...s }));
  };
  assert.deepEqual(run([{ currentTime: 5 }, { currentTime: 5.01 }, { currentTime: 5.02 }]), ['none', 'none', 'reload']);
  assert.deepEqual(run([{ currentTime: 5 }, { currentTime: 8 }, { currentTime: 8.01 }, { currentTime: 11 }]), ['none', 'none', 'none', 'none']);
  assert.deepEqual(run([{ currentTime: 9 }, { currentTime: 0.5 }, { currentTime: 0.5 }]), ['none', 'none', 'none'], 'looped back');
  assert.deepEqual(run([{ currentTime: 5 }, { currentTime: 5, readyState: 1 }, { currentTime: 5, readyState: 1 }]), ['none', 'none', 'none']);
  assert.deepEqual(run([{ paused: true, loop: true, currentTime: 2 }, { paused: true, currentTime: 2 }, { ended: true, currentTime: 2 }]), ['play', 'none', 'none']);
});

test('text overlays: anchors, output 2 values, backgrounds, sizes', () => {
  const anchors = [
    [30, 'translate(0px, -50%)'],
    [31, 'translate(-50%, -50%)'],
    [69.9, 'translate(-50%, -50%)'],
    [70, 'translate(-100%, -50%)'],
  ];
  for (const [x, want] of anchors) assert.equal(t.anchorTransform(x), want, String(x));
  const msg = { type: 'text-overlay', data: { id: 7, text: 'Hi', x: 20, y: 30, active: true, config: { size: 60 }, o2: { x: 80, size: 40 } } };
  assert.deepEqual(t.textOverlayData(msg, 1), { id: 7, active: true, text: 'Hi', x: 20, y: 30, config: { size: 60 } });
  assert.deepEqual(t.textOverlayData(msg, 2), { id: 7, active: true, text: 'Hi', x: 80, y: 30, config: { size: 40 } });
  assert.deepEqual(t.textOverlayData({ type: 'text-overlay', data: { x: 150, y: 'a' } }, 1), { id: 1, active: true, text: '', x: 100, y: 85, config: {} });
  assert.equal(t.textOverlayData({ type: 'text', data: { id: 2, active: true }, show: false }, 1).active, false);
  const bgs = [
    [{ bg: 'custom', bgColor: '#ff0000', bgOpacity: 50, bgRadius: 12 }, { background: 'rgba(255, 0, 0, 0.5)', padding: '5px 16px', borderRadius: '12px' }],
    [{ bg: 'custom' }, { background: 'rgba(0, 0, 0, 0.7)', padding: '5px 16px', borderRadius: '6px' }],
    [{ bg: 'black-50' }, { background: 'rgba(0, 0, 0, 0.5)', padding: '5px 20px', borderRadius: '4px' }],
    [{ bg: 'none' }, { background: 'transparent', padding: '', borderRadius: '' }],
    [{ bg: 'mystery' }, { background: 'transparent', padding: '', borderRadius: '' }],
  ];
  for (const [config, want] of bgs) assert.deepEqual(t.backgroundStyle(config), want, JSON.stringify(config));
  assert.deepEqual([60, '48', 'size-3', 'size-9', undefined].map(t.fontSize), ['60px', '48px', '4.0rem', '2.0rem', '2.0rem']);
  assert.deepEqual(t.characterCells('a b'), ['a', ' ', 'b']);
  assert.equal(t.entryClass(undefined), 'mtx-in-fade');
  assert.equal(t.entryClass('typewriter'), 'anim-in-typewriter');
});
