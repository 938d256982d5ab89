// Starting the real binary and talking to it over its control socket.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, mkdirSync, readdirSync, readFileSync, statfsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import net from 'node:net';

export const BIN = process.env.ZEMLOX_BIN;

export async function until(what, fn, deadlineMs = 20000, everyMs = 25) {
  const start = Date.now();
  let last;
  while (true) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() - start > deadlineMs) throw new Error(`timed out waiting for ${what}: ${last && last.stack ? last.stack : JSON.stringify(last)}`);
    await new Promise((r) => setTimeout(r, everyMs));
  }
}

// A private session bus, so single-instance tests do not meet other runs.
export async function startSessionBus(dir) {
  const child = spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  const address = await until('the session bus', () => (out.includes('\n') ? out.trim() : null), 10000);
  return { address, stop: () => child.kill('SIGTERM') };
}

export function makeDirs(prefix = 'zemlox-e2e-') {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  mkdirSync(join(dir, 'home'), { recursive: true });
  mkdirSync(join(dir, 'tmp'), { recursive: true });
  return dir;
}

export function appEnv(dir, extra = {}) {
  return {
    ...process.env,
    HOME: join(dir, 'home'),
    XDG_DATA_HOME: join(dir, 'data'),
    XDG_CACHE_HOME: join(dir, 'cache'),
    TMPDIR: join(dir, 'tmp'),
    NO_AT_BRIDGE: '1',
    // The sign-in service and the update feed: a loopback port nobody
    // listens on, so no test reaches outside this machine. Tests that sign
    // in serve their own.
    ZEMLOX_AUTH_KEY_SET_URL: 'http://127.0.0.1:9/keys',
    ZEMLOX_AUTH_API_ROOT: 'http://127.0.0.1:9/',
    ZEMLOX_AUTH_SIGN_IN_PAGE: 'http://127.0.0.1:9/login',
    ZEMLOX_UPDATE_SERVER: 'http://127.0.0.1:9',
    ...extra,
  };
}

// `wrap`: a command line the application runs under (its last word execs
// the application with the arguments that follow). `bin`: another build of
// the application than ZEMLOX_BIN (a benchmark comparing two).
export function spawnApp(dir, { args = [], env = {}, socket = 'control.sock', wrap = [], bin = BIN } = {}) {
  const sock = join(dir, socket);
  // Port 0: the local server takes any free port, so runs never collide.
  const argv = [...wrap, bin, '--control-socket', sock, '--port', '0', ...args];
  const child = spawn(argv[0], argv.slice(1), {
    env: appEnv(dir, env),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  let stdout = '';
  child.stderr.on('data', (d) => { stderr += d; });
  child.stdout.on('data', (d) => { stdout += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return { dir, sock, child, exited, stderr: () => stderr, stdout: () => stdout };
}

export async function connect(sock, deadlineMs = 20000) {
  return until('the control socket', () => new Promise((resolve) => {
    const s = net.createConnection(sock, () => resolve(s));
    s.once('error', () => resolve(null));
  }), deadlineMs);
}

export function client(socket) {
  let buf = '';
  let nextId = 1;
  const pending = new Map();
  const events = [];
  const waiters = [];
  socket.on('data', (d) => {
    buf += d;
    let i;
    while ((i = buf.indexOf('\n')) >= 0) {
      const msg = JSON.parse(buf.slice(0, i));
      buf = buf.slice(i + 1);
      if ('event' in msg) {
        events.push(msg);
        waiters.splice(0).forEach((w) => w());
      } else {
        pending.get(msg.id)?.(msg);
        pending.delete(msg.id);
      }
    }
  });
  // A connection that ends answers every pending request with an error.
  socket.on('close', () => {
    for (const [id, resolve] of pending) resolve({ id, error: 'connection closed' });
    pending.clear();
  });
  socket.on('error', () => {});
  const send = (obj) => {
    const id = nextId++;
    return new Promise((resolve) => {
      pending.set(id, resolve);
      socket.write(JSON.stringify({ id, ...obj }) + '\n');
    });
  };
  const c = {
    events,
    call: (command, args = {}) => send({ command, args }),
    query: (query, args = {}) => send({ query, args }),
    // Runs `body` (an async function body) in a window's page; throws on a page error.
    async run(label, body) {
      const r = await send({ query: 'eval', args: { label, script: body } });
      if ('error' in r) throw new Error(`${label}: ${r.error}`);
      return r.result;
    },
    async windows() {
      const r = await send({ query: 'windows' });
      if ('error' in r) throw new Error(r.error);
      return r.result;
    },
    async nextEvent(name, pred = () => true) {
      while (true) {
        const e = events.find((x) => x.event === name && pred(x));
        if (e) return e;
        await new Promise((r) => waiters.push(r));
      }
    },
    // Waits until every window's page has its document and the page
    // interface (its fonts and images may still be loading).
    async pagesReady(labels) {
      for (const label of labels) {
        // Fourteen pages start at once: on a busy machine that takes a while.
        await until(`page of ${label}`, async () => {
          const r = await send({ query: 'eval', args: { label, script: "return document.readyState !== 'loading' && typeof window.__ZEMLOX__ === 'object'" } });
          return r.result === true;
        }, 90000);
      }
    },
    close: () => socket.end(),
  };
  return c;
}

export async function startApp(opts = {}) {
  const dir = opts.dir ?? makeDirs();
  const app = spawnApp(dir, opts);
  let socket;
  try {
    // A loaded machine starts fourteen web views slowly.
    socket = await connect(app.sock, 90000);
  } catch (e) {
    // Not left running: its pipes would keep the test process alive.
    app.child.kill('SIGKILL');
    throw new Error(`${e.message}\n--- application log ---\n${app.stderr()}`);
  }
  const c = client(socket);
  return {
    ...app,
    c,
    async stop() {
      c.close();
      app.child.kill('SIGTERM');
      const r = await Promise.race([app.exited, new Promise((res) => setTimeout(() => res(null), 10000))]);
      if (!r) app.child.kill('SIGKILL');
    },
    cleanup() {
      app.child.kill('SIGKILL');
      // Page helpers of the ended app may still be writing their cache for a
      // while; a folder left behind in the temporary directory fails nothing.
      if (opts.keepDir) return;
      try {
        rmSync(dir, { recursive: true, force: true, maxRetries: 25, retryDelay: 200 });
      } catch (e) {
        console.error(`# left ${dir} behind: ${e.message}`);
      }
    },
  };
}

// Launches a sport as the launcher's card does and waits for the pages the
// launch loads (`pages`: label -> [file name, ready flag of the page's root
// element]). The windows start on these pages and the launch loads them
// again: the pages loaded before are marked, so that only the new ones count
// as ready (a click on an old one would be lost with it).
export async function launchSport(app, sport, pages, deadlineMs = 60000) {
  await app.c.pagesReady(['main', ...Object.keys(pages)]);
  for (const label of Object.keys(pages)) await app.c.run(label, 'window.__beforeLaunch = true; return true');
  const launched = await app.c.call('launch_app', { sport });
  if (launched.error) throw new Error(`launch_app: ${launched.error}`);
  for (const [label, [file, flag]] of Object.entries(pages)) {
    await until(`the ${sport} ${label} page`, async () => (await app.c.run(label,
      `return !window.__beforeLaunch && location.pathname.endsWith('/${file}') && document.documentElement.dataset.${flag} === '1'`)) === true,
    deadlineMs);
  }
}

// A command line that runs the application in a network namespace of its
// own with only loopback, so it can take the fixed port 8080 whatever else
// runs on the machine; null where namespaces cannot be made.
export function privateNetwork() {
  const probe = spawnSync('unshare', ['-n', '--', 'ip', 'link', 'set', 'lo', 'up'], { stdio: 'ignore' });
  if (probe.status !== 0) return null;
  return ['unshare', '-n', '--', 'sh', '-c', 'ip link set lo up && exec "$0" "$@"'];
}

// A recording folder with room to spare whatever the machine's disk holds:
// the output page refuses to record with less than 5 GB free. Where mount
// namespaces can be made, the application runs in one of its own with an
// empty tmpfs of 64 GB at the folder (a size limit; only what is written
// takes memory). Makes the test's folders and returns { dir, folder, wrap,
// seen }: `dir` and `wrap` go to startApp; `seen(pid, path)` is where the
// test reads a file of the folder while the application runs. Null, with
// the test skipped, when neither that disk nor the machine's own has room.
export function roomyRecordingFolder(t) {
  const dir = makeDirs();
  const folder = join(dir, 'recordings');
  mkdirSync(folder);
  const mount = `mount -t tmpfs -o size=64g tmpfs '${folder}'`;
  const probe = spawnSync('unshare', ['-m', '--propagation', 'private', 'sh', '-c', mount], { stdio: 'ignore' });
  if (probe.status === 0) {
    return {
      dir,
      folder,
      wrap: ['unshare', '-m', '--propagation', 'private', 'sh', '-c', `${mount} && exec "$0" "$@"`],
      seen: (pid, path) => `/proc/${pid}/root${path}`,
    };
  }
  const { bavail, bsize } = statfsSync(folder);
  if (bavail * bsize < 5 * 1024 ** 3) {
    t.skip('under 5 GB free for the recording, and no disk of its own can be mounted here');
    return null;
  }
  return { dir, folder, wrap: [], seen: (pid, path) => path };
}

// The web processes the application started (its children running the
// engine's web process program).
export function webProcesses(appPid) {
  const out = [];
  for (const p of readdirSync('/proc').filter((x) => /^\d+$/.test(x))) {
    try {
      const stat = readFileSync(`/proc/${p}/stat`, 'utf8');
      const ppid = stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1];
      if (ppid === String(appPid) && readFileSync(`/proc/${p}/comm`, 'utf8').startsWith('WebKitWebProc')) out.push(Number(p));
    } catch {
      /* gone meanwhile */
    }
  }
  return out;
}

export function readText(path) {
  return readFileSync(path, 'utf8');
}

// The recording-and-stream tests need the X server, audio daemon and RTMP
// ingest of scripts/test.sh: their ingest URL and recording folder, or null
// after skipping `t` when they are not there.
export function recordAndStreamServices(t) {
  const { DISPLAY, PULSE_SERVER, ZEMLOX_TEST_RTMP_URL: rtmpUrl, ZEMLOX_TEST_RTMP_REC: recFolder } = process.env;
  if (!DISPLAY || !PULSE_SERVER || !rtmpUrl || !recFolder) {
    t.skip('needs the X server, audio daemon and RTMP ingest of scripts/test.sh');
    return null;
  }
  return { rtmpUrl, recFolder };
}

// Whether the application `c` talks to was built with the recording and
// streaming commands; skips `t` when not.
export async function hasRecordAndStream(t, c) {
  for (const name of ['stop_pipeline_recording', 'stop_ffmpeg_streaming', 'list_capture_targets']) {
    if ((await c.call(name)).error?.endsWith('not available in this build')) {
      t.skip(`${name} is not in this build`);
      return false;
    }
  }
  return true;
}

// Moves the receiver onto the road of transparent outputs before a test that
// needs a transparent output's first picture in time. A transparent output's
// first picture comes within 5 s of its start or the output fails saying so;
// the first change of road of a run can take longer on a busy machine, and
// the road, once changed, stays. Snapshots are taken until one comes.
export async function receiverOnLayers(c, dir, attempts = 4) {
  for (let i = 1; ; i++) {
    const r = await c.call('capture_overlay_png_snapshot', { outputPath: join(dir, `layers-${i}.png`) });
    if (r.error === undefined) return;
    if (r.error !== 'No frame arrived from the alpha capture within 5 seconds' || i === attempts) {
      throw new Error(`the receiver's first transparent picture: ${r.error}`);
    }
  }
}
