// restart_app replaces the process with a fresh start of the same program.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startApp, connect, client, until } from './support/app.mjs';


const skip = process.env.DISPLAY ? false : 'needs an X server (DISPLAY)';

test('restart_app re-executes the program in place: same process, new windows, port and socket free again', { skip }, async () => {
  const app = await startApp();
  try {
    await app.c.pagesReady(['main']);
    await app.c.run('main', "localStorage.setItem('zemlox_before_restart', 'yes'); return true");
    let exited = false;
    app.exited.then(() => { exited = true; });
    app.c.call('restart_app');  // no answer: the process is replaced
    await until('the restart', () => app.stderr().includes('[Restart] re-executing the application'));
    // The control socket comes back from the new program image.
    const c = await until('the new control socket', async () => {
      const s = await connect(app.sock, 2000).catch(() => null);
      if (!s) return null;
      const cl = client(s);
      const w = await cl.windows().catch(() => null);
      if (!w || w.length !== 14) {
        cl.close();
        return null;
      }
      return cl;
    });
    await c.pagesReady(['main']);
    assert.equal(exited, false);
    assert.equal(app.stderr().split('activation observer registered').length - 1, 2);
    assert.equal(await until('stored value', () => c.run('main', "return localStorage.getItem('zemlox_before_restart')")), 'yes');
    // The helpers of the previous image were reaped: no zombies left.
    const { readdirSync, readFileSync } = await import('node:fs');
    const kids = readdirSync(`/proc/${app.child.pid}/task`).flatMap((t) =>
      readFileSync(`/proc/${app.child.pid}/task/${t}/children`, 'utf8').trim().split(/\s+/).filter(Boolean));
    const zombies = kids.filter((k) => { try { return readFileSync(`/proc/${k}/stat`, 'utf8').split(') ')[1][0] === 'Z'; } catch { return false; } });
    assert.deepEqual(zombies, []);
    c.close();
  } finally {
    await app.stop();
    app.cleanup();
  }
});
