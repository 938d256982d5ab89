// Starts the real binary with a control socket and talks to it: commands,
// the socket's own queries, and the events it forwards.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import net from 'node:net';

export const BIN = process.env.ZEMLOX_BIN;

export function startApp({ args = [], env = {} } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'zemlox-e2e-'));
  const sock = join(dir, 'control.sock');
  const child = spawn(BIN, [...args, '--control-socket', sock], {
    env: {
      ...process.env,
      XDG_DATA_HOME: join(dir, 'data'),
      XDG_CACHE_HOME: join(dir, 'cache'),
      XDG_RUNTIME_DIR: dir,
      HOME: dir,
      ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  child.stdout.on('data', () => {});
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal, at: Date.now() })));
  return {
    dir,
    sock,
    child,
    exited,
    stderr: () => stderr,
    cleanup() {
      child.kill('SIGKILL');
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

export async function connect(sock, deadlineMs = 20000) {
  const start = Date.now();
  for (;;) {
    try {
      return await new Promise((resolve, reject) => {
        const s = net.createConnection(sock, () => resolve(s));
        s.once('error', reject);
      });
    } catch (e) {
      if (Date.now() - start > deadlineMs) throw e;
      await new Promise((r) => setTimeout(r, 20));
    }
  }
}

export function client(socket) {
  let buf = '';
  let nextId = 1;
  const pending = new Map();
  const events = [];
  const waiters = new Set();
  socket.on('data', (d) => {
    buf += d;
    let i;
    while ((i = buf.indexOf('\n')) >= 0) {
      const msg = JSON.parse(buf.slice(0, i));
      buf = buf.slice(i + 1);
      if ('event' in msg) {
        events.push({ ...msg, at: Date.now() });
        for (const w of [...waiters]) w();
      } else {
        pending.get(msg.id)?.(msg);
        pending.delete(msg.id);
      }
    }
  });
  const send = (obj) => new Promise((resolve) => {
    const id = nextId++;
    pending.set(id, resolve);
    socket.write(JSON.stringify({ id, ...obj }) + '\n');
  });
  return {
    events,
    call: (command, args = {}) => send({ command, args }),
    query: (query, args = {}) => send({ query, args }),
    // The first event named `name` after index `from` that satisfies `pred`.
    async waitEvent(name, pred = () => true, { from = 0, deadlineMs = 20000 } = {}) {
      const start = Date.now();
      for (;;) {
        const e = events.slice(from).find((x) => x.event === name && pred(x.payload));
        if (e) return e;
        if (Date.now() - start > deadlineMs) throw new Error(`no event ${name} within ${deadlineMs} ms`);
        await new Promise((r) => {
          const t = setTimeout(() => { waiters.delete(r); r(); }, 100);
          waiters.add(() => { clearTimeout(t); waiters.delete(r); r(); });
        });
      }
    },
  };
}

// Polls `fn` (async) until it answers something truthy.
export async function until(what, fn, deadlineMs = 20000) {
  const start = Date.now();
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() - start > deadlineMs) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
