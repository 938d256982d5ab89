// The page interface the shell injects and the audio worklet, each run in a
// fresh script context with the browser pieces they touch stood in by small
// fakes. (What a channel post leaves by is tested in channels.test.mjs.)
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const root = new URL('../../../', import.meta.url);
const read = (p) => readFileSync(new URL(p, root), 'utf8');

// Objects made inside a script context have that context's prototypes.
const plain = (x) => JSON.parse(JSON.stringify(x));

// ---- the injected page interface ----

function pageWithShell(answer) {
  const posted = [];
  const window = {
    addEventListener() {},  // the page's input guards listen; nothing is typed here
    webkit: {
      messageHandlers: {
        zemlox: {
          postMessage(text) {
            const msg = JSON.parse(text);
            posted.push(msg);
            return Promise.resolve(JSON.stringify(answer(msg)));
          },
        },
      },
    },
  };
  const quiet = { error() {} };  // a throwing listener is reported on the console
  const ctx = vm.createContext({ window, console: quiet, Promise, JSON, Object, Map, Array, String });
  vm.runInContext(`${read('native/page_interface.js')}("main", "1.0.1");`, ctx);
  return { api: window.__ZEMLOX__, posted, window };
}

test('invoke resolves with the value and rejects with the error text itself', async () => {
  const { api, posted } = pageWithShell((m) =>
    m.command === 'get_current_sport' ? { ok: true, value: 'baseball' } : { ok: false, error: 'Unknown command: x' });
  assert.equal(await api.invoke('get_current_sport'), 'baseball');
  await assert.rejects(api.invoke('x', { a: 1 }), (e) => e === 'Unknown command: x');
  assert.deepEqual(posted[1], { kind: 'invoke', command: 'x', args: { a: 1 } });
});

test('listen delivers {event, payload} until unlistened; a throwing handler does not stop the others', async () => {
  const { api } = pageWithShell(() => ({ ok: true, value: null }));
  const got = [];
  const un = await api.listen('zvx-loaded', (e) => got.push(['a', e.event, e.payload]));
  await api.listen('zvx-loaded', () => { throw new Error('page bug'); });
  await api.listen('zvx-loaded', (e) => got.push(['b', e.payload]));
  api.__dispatch('zvx-loaded', '{}');
  api.__dispatch('other', 1);
  un();
  api.__dispatch('zvx-loaded', 2);
  assert.deepEqual(got, [['a', 'zvx-loaded', '{}'], ['b', '{}'], ['b', 2]]);
});

test('dialogs, window, opener and version travel with their defaults', async () => {
  const { api, posted } = pageWithShell((m) => ({ ok: true, value: m.kind === 'dialog' ? true : null }));
  assert.equal(await api.dialog.ask('Sure?', { title: 'T' }), true);
  assert.equal(await api.dialog.confirm('Go?'), true);
  assert.equal(await api.dialog.message('Done'), undefined);
  await api.currentWindow().setFullscreen(1);
  await api.opener.openUrl('https://x');
  assert.equal(await api.app.getVersion(), '1.0.1');
  assert.equal(api.currentWindow().label, 'main');
  assert.equal(api.convertFileSrc('/home/u/a b#1.mp4'), 'zemlox://app/__file/%2Fhome%2Fu%2Fa%20b%231.mp4');
  assert.deepEqual(posted.map((m) => [m.kind, m.type ?? m.op ?? m.url, m.okLabel, m.cancelLabel]), [
    ['dialog', 'ask', 'Yes', 'No'],
    ['dialog', 'confirm', 'OK', 'Cancel'],
    ['dialog', 'message', 'OK', null],
    ['window', 'setFullscreen', undefined, undefined],
    ['openUrl', 'https://x', undefined, undefined],
  ]);
  assert.equal(posted[3].value, true);
});

test('the interface cannot be replaced by the page and is absent without the shell channel', () => {
  const { window, api } = pageWithShell(() => ({ ok: true, value: null }));
  vm.runInContext('try { window.__ZEMLOX__ = {}; } catch (e) {}', vm.createContext({ window }));
  assert.equal(window.__ZEMLOX__, api);
  const bare = { };
  vm.runInContext(`${read('native/page_interface.js')}("main", "1.0.1");`, vm.createContext({ window: bare, Object }));
  assert.equal(bare.__ZEMLOX__, undefined);
});

// ---- audio worklet ----

function worklet() {
  let Processor;
  const ctx = vm.createContext({
    Float32Array, Math,
    AudioWorkletProcessor: class { constructor() { this.port = { sent: [], postMessage(m, t) { this.sent.push([m, t]); } }; } },
    registerProcessor: (name, cls) => { Processor = [name, cls]; },
  });
  vm.runInContext(read('frontend-dist/audio-worklet-processor.js'), ctx);
  const [name, Cls] = Processor;
  return { name, p: new Cls() };
}

const ramp = (n, from) => Float32Array.from({ length: n }, (_, i) => from + i);

test('stereo input is gathered into 512-frame blocks handed over without copying', () => {
  const { name, p } = worklet();
  assert.equal(name, 'audio-mix-processor');
  for (let q = 0; q < 4; q++) assert.equal(p.process([[ramp(128, q * 128), ramp(128, -q * 128)]]), true);
  assert.equal(p.port.sent.length, 1);
  const [msg, transfer] = p.port.sent[0];
  assert.equal(msg.l.length, 512);
  assert.deepEqual(Array.from(msg.l.slice(0, 3)), [0, 1, 2]);
  assert.equal(msg.l[511], 511);
  assert.equal(msg.r[129], -127);
  assert.equal(transfer.length, 2);
  assert.equal(transfer[0], msg.l.buffer);
  assert.equal(transfer[1], msg.r.buffer);
  // New buffers for the next block.
  p.process([[ramp(128, 0), ramp(128, 0)]]);
  assert.notEqual(p.l, msg.l);
});

test('mono input is copied to both sides; no input gathers 128 frames of silence per call', () => {
  const { p } = worklet();
  for (let q = 0; q < 2; q++) p.process([[ramp(256, q * 256)]]);
  const [mono] = p.port.sent[0];
  assert.deepEqual(Array.from(mono.r.slice(250, 260)), Array.from(mono.l.slice(250, 260)));
  for (let q = 0; q < 3; q++) p.process([[]]);
  assert.equal(p.port.sent.length, 1);
  p.process([]);
  assert.equal(p.port.sent.length, 2);
  const [silent] = p.port.sent[1];
  assert.equal(Math.max(...silent.l.map(Math.abs)), 0);
});

test('a quantum that straddles a block boundary splits across two blocks', () => {
  const { p } = worklet();
  p.process([[ramp(400, 0), ramp(400, 0)]]);
  p.process([[ramp(400, 400), ramp(400, 400)]]);
  assert.equal(p.port.sent.length, 1);
  assert.equal(p.filled, 288);
  assert.equal(p.l[0], 512);
});
