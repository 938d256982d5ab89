// The reconnecting WebSocket: its retry policies, replacing a socket, and
// stopping, with a stand-in WebSocket and node's mocked timers.
import assert from 'node:assert/strict';
import { test, mock, beforeEach, afterEach } from 'node:test';
import { openSocket } from '../../../frontend-dist/shared/socket.js';

let made; // every socket object created, in order
let refuseNext = 0; // constructor throws this many times

class FakeWebSocket {
  constructor(url) {
    if (refuseNext > 0) {
      refuseNext -= 1;
      throw new SyntaxError('bad url');
    }
    this.url = url;
    this.readyState = 0;
    this.sent = [];
    made.push(this);
  }
  send(d) {
    this.sent.push(d);
  }
  close() {
    if (this.readyState === 3) return;
    this.readyState = 3;
    this.onclose?.();
  }
  // test side
  open() {
    this.readyState = 1;
    this.onopen?.();
  }
  message(data) {
    this.onmessage?.({ data });
  }
  drop() {
    this.readyState = 3;
    this.onclose?.();
  }
}

beforeEach(() => {
  made = [];
  refuseNext = 0;
  globalThis.WebSocket = FakeWebSocket;
  mock.timers.enable({ apis: ['setTimeout'] });
});
afterEach(() => {
  mock.timers.reset();
  delete globalThis.WebSocket;
});

// Drops the current socket and returns how long until the next one is made.
function waitOfNextAttempt() {
  const n = made.length;
  made.at(-1).drop();
  for (let t = 1; t <= 100000; t++) {
    mock.timers.tick(1);
    if (made.length > n) return t;
  }
  return null;
}

test('retry policies: growing to a limit and back after an open, fixed, or none', () => {
  const cases = [
    ['grows to 500, first again once open', { first: 100, factor: 2, max: 500 }, [100, 200, 400, 500, 500, 'open', 100, 200]],
    ['fixed', 2000, [2000, 2000, 'open', 2000]],
    ['none', null, [null]],
  ];
  for (const [what, retry, steps] of cases) {
    made = [];
    openSocket('ws://h/x', { retry });
    const waits = steps.map((s) => {
      if (s === 'open') {
        made.at(-1).open();
        return 'open';
      }
      return waitOfNextAttempt();
    });
    assert.deepEqual(waits, steps, what);
  }
});

test('only the current socket speaks; reconnect replaces it at once, close and finish end retrying', () => {
  const got = [];
  const closes = [];
  const s = openSocket(() => `ws://h/${made.length}`, {
    retry: 1000, onMessage: (d) => got.push(d), onClose: () => closes.push(made.length),
  });
  const first = made[0];
  first.open();
  assert.equal(s.send('a'), true);
  s.connect(); // already open: nothing new
  assert.equal(made.length, 1);
  s.reconnect();
  assert.equal(made.length, 2);
  assert.equal(made[1].url, 'ws://h/1');
  first.message('stale');
  first.drop();
  made[1].message('fresh');
  assert.deepEqual(got, ['fresh']);
  assert.deepEqual(closes, [], 'the replaced socket closes without the handler');
  assert.equal(s.send('b'), false, 'not open yet');

  s.close();
  assert.equal(s.ws, null);
  mock.timers.tick(5000);
  assert.equal(made.length, 2, 'no retry after close');
  s.connect();
  assert.equal(made.length, 3, 'connect starts again');

  s.finish();
  made[2].open();
  made[2].message('still heard');
  made[2].drop();
  mock.timers.tick(5000);
  assert.equal(made.length, 3, 'no retry after finish');
  assert.deepEqual(got, ['fresh', 'still heard']);
});

test('a socket that cannot be made counts as a failed attempt', () => {
  refuseNext = 2;
  const warn = console.warn;
  console.warn = () => {};
  try {
    const s = openSocket('ws://h/x', { retry: { first: 100, max: 400 } });
    assert.equal(made.length, 0);
    mock.timers.tick(100);
    assert.equal(made.length, 0);
    mock.timers.tick(200);
    assert.equal(made.length, 1);
    assert.equal(s.reconnectTimer, null);
  } finally {
    console.warn = warn;
  }
});
