// Starts the real binary with a control socket and talks to it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync, readFileSync, existsSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { client, connect, makeDirs, spawnApp } from './support/app.mjs';

const startApp = () => spawnApp(makeDirs(), { args: ['--headless'] });

test('commands answer by name over the control socket, events reach it, SIGTERM ends cleanly', async () => {
  const app = startApp();
  try {
    const socket = await connect(app.sock);
    const c = client(socket);

    assert.deepEqual(await c.call('get_current_sport'), { id: 1, result: 'baseball' });

    const unknown = await c.call('get_displays');
    assert.ok(typeof unknown.error === 'string' && unknown.error.includes('get_displays'));

    const badArg = await c.call('save_app_state', { data: 'x' });
    assert.ok(badArg.error.includes('sport'));

    assert.equal((await c.call('save_app_state', { sport: 'io_settings', data: '{"language":"ja"}' })).result, null);
    const stateFile = join(app.dir, 'data', 'live.zemlox.qtv', 'state_io_settings.json');
    assert.equal(readFileSync(stateFile, 'utf8'), '{"language":"ja"}');
    assert.equal((await c.call('load_app_state', { sport: 'io_settings' })).result, '{"language":"ja"}');

    const eventSeen = c.nextEvent('zvx-loaded');
    assert.equal((await c.call('emit_event', { event: 'zvx-loaded', payload: '{"a":1}' })).result, null);
    assert.deepEqual(await eventSeen, { event: 'zvx-loaded', payload: '{"a":1}' });

    // A name that is no command gets its error, not silence.
    const noSuch = await c.call('no_such_command');
    assert.match(noSuch.error, /no_such_command/);

    // A project file opened through the file dialog, answered over the socket.
    const project = join(app.dir, 'show.zvx');
    writeFileSync(project, '{"sport":"baseball"}');
    const shown = c.nextEvent('file-dialog');
    const loading = c.call('load_zvx_dialog');
    assert.deepEqual((await shown).payload, { title: 'Open File', save: false, filters: [{ name: 'Zemlox Project', extensions: ['zvx'] }] });
    assert.equal((await c.query('answer_dialog', { path: project })).error, undefined);
    assert.equal((await loading).result, '{"sport":"baseball"}');

    socket.end();
    app.child.kill('SIGTERM');
    const { code } = await app.exited;
    assert.equal(code, 0, app.stderr());
    assert.equal(existsSync(app.sock), false);
  } finally {
    app.child.kill('SIGKILL');
    rmSync(app.dir, { recursive: true, force: true });
  }
});
