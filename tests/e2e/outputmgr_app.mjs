// The real binary for the output manager's end-to-end tests: started with a
// control socket (and the local server on a free port), commands called by
// name, events handed on.
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import net from 'node:net';
import { waitUntil } from '../pages/outputmgr/harness.mjs';

export function startApp(dir, extraArgs = []) {
  const sock = join(dir, 'control.sock');
  const child = spawn(process.env.ZEMLOX_BIN, ['--control-socket', sock, '--port', '0', ...extraArgs], {
    env: { ...process.env, XDG_DATA_HOME: join(dir, 'data'), XDG_CACHE_HOME: join(dir, 'cache'), HOME: dir },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stderr.on('data', (d) => { output += d; });
  child.stdout.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return {
    sock,
    child,
    exited,
    output: () => output,
    // The port of the local server, from its start-up line.
    async httpPort() {
      const m = await waitUntil(() => output.match(/\[Server\] listening on [^:\s]+:(\d+)/), {
        timeout: 30_000, message: 'the local server',
      });
      return Number(m[1]);
    },
    async stop() {
      child.kill('SIGTERM');
      await Promise.race([exited, new Promise((r) => setTimeout(r, 5000))]);
      child.kill('SIGKILL');
    },
  };
}

export async function connect(sock, deadlineMs = 30_000) {
  const start = Date.now();
  for (;;) {
    try {
      return await new Promise((resolve, reject) => {
        const s = net.createConnection(sock, () => resolve(s));
        s.once('error', reject);
      });
    } catch (e) {
      if (Date.now() - start > deadlineMs) throw e;
      await new Promise((r) => setTimeout(r, 25));
    }
  }
}

// { call(name, args) -> { result } | { error }, onEvent(handler(event, payload)) }
export function controlClient(socket) {
  let buf = '';
  let nextId = 1;
  const pending = new Map();
  const eventHandlers = [];
  socket.on('data', (d) => {
    buf += d;
    let i;
    while ((i = buf.indexOf('\n')) >= 0) {
      const msg = JSON.parse(buf.slice(0, i));
      buf = buf.slice(i + 1);
      if ('event' in msg) eventHandlers.forEach((h) => h(msg.event, msg.payload));
      else {
        pending.get(msg.id)?.(msg);
        pending.delete(msg.id);
      }
    }
  });
  return {
    call(command, args = {}) {
      const id = nextId++;
      return new Promise((resolve) => {
        pending.set(id, (m) => resolve('error' in m ? { error: m.error } : { result: m.result ?? null }));
        socket.write(JSON.stringify({ id, command, args }) + '\n');
      });
    },
    onEvent(h) {
      eventHandlers.push(h);
    },
  };
}
