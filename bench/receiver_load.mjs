// How the receiver keeps playing a clip while other programs keep every core
// of the machine busy: the real application records the receiver while a
// clip whose every picture differs plays in it, and the recording's distinct
// pictures per second are counted (ffmpeg's mpdecimate keeps a picture only
// when it differs from the last one kept) over the timed stretch while the
// clip plays. Also prints when the clip showed in the recording.
//
//   bash scripts/with-services.sh node bench/receiver_load.mjs [binary ...]
//
// Each binary (default: build/zemlox) is measured RUNS times (default 3)
// under each load, the binaries taking turns; pass an older build beside the
// current one to compare them in the same run. LOADS (comma-separated, by
// default "none,busy,encodes") chooses the loads:
//   none      no extra load (beyond what else runs on the machine);
//   busy      a busy loop on every core, started by the benchmark (as a test
//             runner or a script that started the application would);
//   sessions  a busy loop on every core, each in a session of its own (as
//             that many programs started from as many terminals);
//   encodes   other programs' real load: ENCODES (default 3) ffmpeg H.264
//             encodes of a moving 1080p picture as fast as they go, with
//             their default threads, each in a session of its own.
// LOAD_SECONDS sets the length of the recorded stretch (default 20);
// STAGES=1 also counts, over the stretch, what the receiver's page does
// before the window is drawn: its rendering updates a second (animation
// frames; counting them asks for every one, so it is off by default), the
// clip's frames it decoded and those it presented to the compositor
// (requestVideoFrameCallback: none where the page is painted directly);
// KEEP=<file> keeps a copy of the last recording. UNPRIVILEGED=1 runs the
// application without the right to raise priorities (as an ordinary user's
// program) when the benchmark runs as root. Each run prints the nice value
// of the application's web processes and the load average. The application
// runs on port 8080 in a network namespace of its own where one can be made.
import { spawn, spawnSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { availableParallelism, tmpdir } from 'node:os';
import { basename, dirname, extname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const binaries = process.argv.slice(2).length ? process.argv.slice(2).map((b) => resolve(b)) : [join(here, '..', 'build', 'zemlox')];
const RUNS = Number(process.env.RUNS || 3);
const SECONDS = Number(process.env.LOAD_SECONDS || 20);
const FPS = 30;
const LOADS = (process.env.LOADS || 'none,busy,encodes').split(',');
const ENCODES = Number(process.env.ENCODES || 3);
// As root, the application is started without CAP_SYS_NICE (dropped from
// the bounding set too, so the web processes it starts have none either).
const UNPRIVILEGED = process.env.UNPRIVILEGED === '1' && process.getuid() === 0
  ? ['setpriv', '--bounding-set=-sys_nice', '--inh-caps=-sys_nice', '--']
  : [];
const LOAD_NAMES = { none: 'no extra load', busy: 'busy loops', sessions: 'busy loops in sessions of their own', encodes: `${ENCODES} ffmpeg encodes` };
for (const l of LOADS) if (!LOAD_NAMES[l]) throw new Error(`unknown load ${l}`);

// The nice value of each web process below the application's (pid:nice).
function webProcesses(root) {
  const r = spawnSync('ps', ['-e', '-o', 'pid=,ppid=,ni=,comm='], { encoding: 'utf8' });
  const rows = r.stdout.trim().split('\n').map((l) => l.trim().split(/\s+/));
  const below = new Set([String(root)]);
  for (let grew = true; grew;) {
    grew = false;
    for (const [pid, ppid] of rows) if (below.has(ppid) && !below.has(pid)) { below.add(pid); grew = true; }
  }
  return rows.filter(([pid, , , comm]) => below.has(pid) && /WebKitWebProc/.test(comm)).map(([pid, , ni]) => `${pid}:${ni}`).join(' ');
}

// The load's processes; `detached` puts each in a session of its own.
function startLoad(kind) {
  if (kind === 'none') return null;
  const cmd = kind === 'encodes'
    ? ['ffmpeg', ['-v', 'error', '-nostdin', '-f', 'lavfi', '-i', 'testsrc2=s=1920x1080:r=30', '-c:v', 'libx264', '-preset', 'medium', '-f', 'null', '-']]
    : ['sh', ['-c', 'while :; do :; done']];
  const n = kind === 'encodes' ? ENCODES : availableParallelism();
  const procs = [];
  for (let i = 0; i < n; i++) procs.push(spawn(cmd[0], cmd[1], { stdio: 'ignore', detached: kind !== 'busy' }));
  return { stop: () => procs.forEach((p) => { try { process.kill(kind === 'busy' ? p.pid : -p.pid, 'SIGKILL'); } catch {} }) };
}

// The times (s) of the pictures of a file that differ from the one before
// (ffmpeg's mpdecimate keeps a picture only when it differs from the last
// one kept); the first is the file's first picture.
function changes(file) {
  const r = spawnSync('ffmpeg', ['-v', 'info', '-nostats', '-i', file, '-an',
    '-vf', 'mpdecimate=hi=64*4:lo=64:frac=0.1,showinfo', '-f', 'null', '-'], { encoding: 'utf8' });
  return [...r.stderr.matchAll(/\bn:\s*\d+\s+pts:\s*\d+\s+pts_time:([\d.]+)/g)].map((m) => Number(m[1]));
}

// The receiver page's counts over `seconds`, per second: rendering updates
// (animation frames), the shown player's decoded frames and the frames it
// presented (video frame callbacks).
function pageStagesScript(seconds) {
  // The decoded count starts again each time the clip loops: it is read
  // every quarter second and what it gained added up.
  return `const L = window.__mediaLayer; const p = L.players[L.shown];
    const t0 = performance.now(); const end = t0 + ${seconds * 1000};
    let updates = 0, presented = 0, decoded = 0, last = p.getVideoPlaybackQuality().totalVideoFrames;
    const frame = () => { updates++; if (performance.now() < end) requestAnimationFrame(frame); };
    requestAnimationFrame(frame);
    const video = () => { presented++; if (performance.now() < end) p.requestVideoFrameCallback(video); };
    if (typeof p.requestVideoFrameCallback === 'function') p.requestVideoFrameCallback(video);
    const read = () => { const n = p.getVideoPlaybackQuality().totalVideoFrames; decoded += n >= last ? n - last : n; last = n; };
    const poll = setInterval(read, 250);
    await new Promise((r) => setTimeout(r, ${seconds * 1000}));
    clearInterval(poll);
    read();
    const s = (performance.now() - t0) / 1000;
    return { updates: updates / s, decoded: decoded / s, presented: presented / s };`;
}

const step = (what) => process.env.VERBOSE && console.log(`#   ${new Date().toISOString().slice(11, 19)} ${what}`);

async function measure(bin, loadKind, clip) {
  process.env.ZEMLOX_BIN ??= bin;
  const { privateNetwork, roomyRecordingFolder, startApp, until } = await import('../tests/e2e/support/app.mjs');
  const disk = roomyRecordingFolder({ skip: (why) => { throw new Error(why); } });
  const app = await startApp({ bin, dir: disk.dir, args: ['--port', '8080'], env: { PULSE_SOURCE: 'testsine' }, wrap: [...UNPRIVILEGED, ...(privateNetwork() ?? []), ...disk.wrap] });
  let load = null;
  step('started');
  try {
    const { c } = app;
    const media = { images: [], videos: [{ name: 'Moving', filePath: clip, volume: 1, loop: true, mode: 'full-front' }], textSlots: [] };
    for (const [sport, data] of [['media', media], ['io_settings', { recPath: disk.folder }]]) {
      await c.call('save_app_state', { sport, data: JSON.stringify(data) });
    }
    await c.pagesReady(['output', 'receiver', 'media-controller']);
    step('pages ready');
    await c.query('window', { label: 'receiver', op: 'show' });
    await c.run('output', "location.replace('/output.html?sport=baseball'); return true;");
    await c.run('media-controller', "location.replace('/media-controller/media-controller.html'); return true;");
    await until('the output page', async () =>
      (await c.query('eval', { label: 'output', script: "return location.search === '?sport=baseball' && document.body.dataset.ready === '1';" })).result === true, 90_000);
    await until('the media controller', async () =>
      (await c.query('eval', { label: 'media-controller', script: "return document.body.dataset.ready === '1' && document.querySelector('#btn-cv-0 .v-name').textContent === 'Moving';" })).result === true, 90_000);
    await until('the receiver\'s media layer', async () =>
      (await c.query('eval', { label: 'receiver', script: 'return !!window.__mediaLayer && window.__mediaLayer.players.length === 2;' })).result === true, 90_000);
    const out = (body) => c.run('output', body);
    await out('window.__alerts = []; window.alert = (m) => window.__alerts.push(String(m)); return true;');
    step('pages loaded');
    load = startLoad(loadKind);
    await out("document.getElementById('btn-rec').click(); return true;");
    await until('the recording', async () => (await out("return document.getElementById('btn-rec').textContent;")) === '■ STOP RECORDING', 120_000);
    step('recording');
    await c.run('media-controller', "document.getElementById('btn-cv-0').click(); return true;");
    // The clip is playing in the receiver before the stretch is timed.
    const stem = basename(clip, extname(clip));
    await until('the clip playing in the receiver', async () =>
      (await c.run('receiver', `const L = window.__mediaLayer; const p = L.players[L.shown]; const src = p.dataset.src || ""; return ${JSON.stringify([stem, encodeURIComponent(stem)])}.some((s) => src.includes(s)) && !p.paused && p.currentTime > 0.2;`)) === true, 180_000);
    step('clip playing');
    const nices = webProcesses(app.child.pid);
    const stages = process.env.STAGES === '1' ? c.run('receiver', pageStagesScript(SECONDS)).catch(() => null) : null;
    await new Promise((r) => setTimeout(r, SECONDS * 1000));
    const loadavg = spawnSync('cat', ['/proc/loadavg'], { encoding: 'utf8' }).stdout.split(' ')[0];
    await out("document.getElementById('btn-rec').click(); return true;");
    await until('the stop answer', async () => ((await out('return window.__alerts;')).length ? true : null), 180_000);
    load?.stop();
    load = null;
    step('stopped');
    const seen = disk.seen(app.child.pid, disk.folder);
    const file = join(seen, readdirSync(seen).find((f) => f.endsWith('.mp4')));
    if (process.env.KEEP) copyFileSync(file, process.env.KEEP);
    const times = changes(file);
    const length = Number(spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', file], { encoding: 'utf8' }).stdout);
    // The file's first seconds show the receiver before the clip: the
    // recording starts first, and the receiver is drawn a few times as it
    // starts. The clip shows at the first change that ten more follow
    // within a second.
    const run = times.findIndex((t, i) => i > 0 && i + 10 < times.length && times[i + 10] - t < 1);
    const shown = run > 0 ? times[run] : times.length > 1 ? times[1] : length;
    // Counted over the timed stretch alone (the clip was seen playing in the
    // receiver when it began, and the recording was stopped at its end, a
    // little later by the stop's way to the recording), less the last half
    // second.
    const end = length - 0.5;
    const from = Math.max(shown, length - SECONDS);
    const rate = end > from ? times.filter((t) => t >= from && t < end).length / (end - from) : 0;
    const priority = app.stderr().split('\n').filter((l) => /web process|\[Startup\].*session/.test(l));
    return { shown, length, rate, priority, nices, loadavg, stages: stages && (await stages) };
  } finally {
    load?.stop();
    await app.stop();
    app.cleanup();
  }
}

// Every picture differs (a moving pattern with a counter): ten seconds, looped.
// CLIP=<file> plays that clip instead (one an earlier run kept with KEEP_CLIP;
// making it takes minutes on a busy machine).
const clipDir = mkdtempSync(join(tmpdir(), 'receiver-load-'));
const clip = process.env.CLIP ? resolve(process.env.CLIP) : join(clipDir, 'moving.mkv');
if (!process.env.CLIP) {
  const made = spawnSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `testsrc2=s=960x540:r=${FPS}:d=10`,
    '-c:v', 'libvpx', '-b:v', '2M', '-deadline', 'realtime', '-cpu-used', '16', clip], { encoding: 'utf8' });
  if (made.status !== 0) throw new Error(made.stderr);
  if (process.env.KEEP_CLIP) copyFileSync(clip, process.env.KEEP_CLIP);
}
const up = spawnSync('uptime', { encoding: 'utf8' }).stdout.trim();
console.log(`# ${availableParallelism()} cores; ${up}${UNPRIVILEGED.length ? '; the application without CAP_SYS_NICE' : ''}`);
// The binaries take turns run by run, so that a change in the machine's
// other load while the benchmark runs falls on each alike.
for (const loadKind of LOADS) {
  const what = LOAD_NAMES[loadKind];
  const rows = new Map(binaries.map((b) => [b, []]));
  for (let i = 0; i < RUNS; i++) {
    for (const bin of binaries) {
      const r = await measure(bin, loadKind, clip);
      rows.get(bin).push(r);
      for (const l of r.priority) console.log(`#   ${l.trim()}`);
      console.log(`#   web processes (pid:nice) ${r.nices}`);
      if (r.stages) console.log(`#   receiver page: ${r.stages.updates.toFixed(1)} rendering updates/s, ${r.stages.decoded.toFixed(1)} frames decoded/s, ${r.stages.presented.toFixed(1)} presented/s`);
      console.log(`${bin} ${what} run ${i + 1}: clip shown after ${r.shown.toFixed(1)} s of ${r.length.toFixed(1)} s, ${r.rate.toFixed(1)} distinct pictures/s (load average ${r.loadavg})`);
    }
  }
  for (const bin of binaries) {
    const rates = rows.get(bin).map((r) => r.rate).sort((a, b) => a - b);
    const shown = rows.get(bin).map((r) => r.shown).sort((a, b) => a - b);
    const mid = (a) => a[Math.floor(a.length / 2)];
    console.log(`${bin} ${what}: distinct pictures/s min/median/max ${rates[0].toFixed(1)}/${mid(rates).toFixed(1)}/${rates.at(-1).toFixed(1)} of ${FPS}; clip shown after min/median/max ${shown[0].toFixed(1)}/${mid(shown).toFixed(1)}/${shown.at(-1).toFixed(1)} s`);
  }
}
console.log(`# ${spawnSync('uptime', { encoding: 'utf8' }).stdout.trim()}`);
rmSync(clipDir, { recursive: true, force: true });
