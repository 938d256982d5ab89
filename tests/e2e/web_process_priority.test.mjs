// When the machine is busy, the receivers' drawing comes first: the web
// process the tool windows' pages share runs at nice 10, every receiver's
// own web process keeps the application's priority. The application names
// the processes it set in one log line; the test reads their priorities
// from the system.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { closeSync, openSync, readdirSync, readFileSync } from 'node:fs';
import { getPriority } from 'node:os';
import { startApp, until, webProcesses } from './support/app.mjs';

const TOOL_NICE = 10;

// Fields of /proc/<pid>/stat after the program name (which may hold spaces).
function statFields(path) {
  const s = readFileSync(path, 'utf8');
  return { comm: s.slice(s.indexOf('(') + 1, s.lastIndexOf(')')), rest: s.slice(s.lastIndexOf(')') + 2).split(' ') };
}

// The nice value of every thread of a process.
function threadNices(pid) {
  return readdirSync(`/proc/${pid}/task`).map((t) => {
    try {
      return Number(statFields(`/proc/${pid}/task/${t}/stat`).rest[16]);
    } catch {
      return null;
    }
  }).filter((n) => n !== null);
}

// The engine runs a few helper threads of every web process at nice 19 of
// its own accord; every other thread of a lowered process is at 10 (or
// higher, where the application itself runs higher), of a receiver's at the
// application's value.
function assertNices(pid, expected, what) {
  const nices = threadNices(pid);
  const first = Number(statFields(`/proc/${pid}/stat`).rest[16]);
  assert.equal(first, expected, `${what}: first thread at ${first}`);
  assert.ok(nices.every((n) => n === expected || n === 19), `${what}: ${nices}`);
}

// The scheduling group of a process ("/autogroup-<n> nice <k>"), none where
// the kernel has no automatic groups.
function autogroup(pid) {
  try {
    return readFileSync(`/proc/${pid}/autogroup`, 'utf8').trim();
  } catch {
    return null;
  }
}

// Whether this runner has a controlling terminal (the application started
// from it then keeps the runner's session, as a shell's job does).
function hasTerminal() {
  try {
    closeSync(openSync('/dev/tty', 'r'));
    return true;
  } catch {
    return false;
  }
}

test('the tool windows\' web process runs at nice 10, each receiver\'s at the application\'s priority',
  { timeout: 540_000 }, async () => {
    const app = await startApp();
    try {
      const { c } = app;
      await c.pagesReady(['main', 'output', 'media-controller', 'receiver']);
      const own = Number(statFields(`/proc/${app.child.pid}/stat`).rest[16]);
      // The priority it was started at (a run of the tests at nice 10 or
      // more leaves nothing lower to give the tools).
      assert.equal(own, getPriority(), `the application runs at nice ${own}`);
      const line = /web process priority: tool windows' (\d+) at nice 10; receivers' (\d+) at nice (\d+)/;
      await until('the priorities set', () => line.test(app.stderr()), 30_000);

      // The shown receiver and the tools: two processes, the ones the line
      // names, each thread at the value the line gives.
      let pids = webProcesses(app.child.pid);
      assert.equal(pids.length, 2, `web processes ${pids}`);
      const [, tools, receiver] = app.stderr().match(line).map(Number);
      assert.notEqual(receiver, tools);
      assert.deepEqual([...pids].sort(), [tools, receiver].sort());
      assertNices(tools, Math.max(own, TOOL_NICE), 'tools');
      assertNices(receiver, own, 'receiver');

      // Started by a runner without a terminal, the application leads a
      // session of its own, and its web processes are in its scheduling
      // group, not in the runner's with whatever else the runner started.
      const groupsOn = readFileSync('/proc/sys/kernel/sched_autogroup_enabled', 'utf8').trim() === '1';
      const ownSession = groupsOn && !hasTerminal();
      const sid = Number(statFields(`/proc/${app.child.pid}/stat`).rest[3]);
      assert.equal(sid === app.child.pid, ownSession, `session ${sid} of ${app.child.pid}`);
      assert.equal(app.stderr().includes('[Startup] a session of its own'), ownSession);
      if (ownSession) {
        assert.notEqual(autogroup(app.child.pid), autogroup(process.pid));
        for (const pid of pids) assert.equal(autogroup(pid), autogroup(app.child.pid), `web process ${pid}`);
      }

      // The second receiver's page loads when its window is first shown: a
      // process of its own, at the application's priority; the tools' stays low.
      const shown = await c.query('window', { label: 'receiver2', op: 'show' });
      assert.ok(!('error' in shown), JSON.stringify(shown));
      await c.pagesReady(['receiver2']);
      pids = webProcesses(app.child.pid);
      assert.equal(pids.length, 3, `web processes ${pids}`);
      const receiver2 = pids.find((p) => p !== tools && p !== receiver);
      assertNices(receiver2, own, 'receiver2');
      assertNices(receiver, own, 'receiver');
      assertNices(tools, Math.max(own, TOOL_NICE), 'tools');
    } finally {
      await app.stop();
      app.cleanup();
    }
  });
