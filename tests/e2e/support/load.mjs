// Busy loops that keep the machine's cores busy for the length of a test, as
// other programs do on a machine an operator shares.
import { spawn } from 'node:child_process';
import { availableParallelism } from 'node:os';

// `count` busy loops (one per core by default), each in its own process
// group; the returned function ends them all.
export function loadCores(count = availableParallelism()) {
  const loops = Array.from({ length: Math.max(1, count) }, () =>
    spawn('sh', ['-c', 'while :; do :; done'], { stdio: 'ignore', detached: true }));
  return () => loops.forEach((p) => { try { process.kill(-p.pid, 'SIGKILL'); } catch {} });
}
