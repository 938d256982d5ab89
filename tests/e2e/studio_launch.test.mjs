// Studio mode from the launcher's studio card in the real application: the
// controller and receiver windows show the studio pages, the media
// controller opens beside them, and an image put on air from the media
// controller's page reaches the studio receiver window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startApp, until } from './support/app.mjs';

test('the studio card opens the studio pages; the media controller drives the studio receiver', { timeout: 200_000 }, async (t) => {
  if (!process.env.DISPLAY) {
    t.skip('needs the X server of scripts/test.sh');
    return;
  }
  const app = await startApp();
  try {
    const { c } = app;
    const win = async (label) => (await c.windows()).find((w) => w.label === label);
    const images = [{ name: 'Card', src: 'data:image/gif;base64,R0lGODlhAQABAIAAAP///wAAACwAAAAAAQABAAACAkQBADs=', active: false, mode: 'full-front' }];
    assert.equal((await c.call('save_app_state', { sport: 'media', data: JSON.stringify({ images, videos: [], textSlots: [] }) })).error, undefined);
    await c.pagesReady(['main']);
    await until('the studio card', async () =>
      (await c.query('eval', { label: 'main', script: "return !!document.querySelector('button.launch[data-sport=\"studio\"]');" })).result === true, 60_000);
    // The card acts once the launcher's script has wired it: press until the mode starts.
    let pressed = 0;
    await until('the studio windows', async () => {
      if (Date.now() - pressed > 3000 && (await win('main')).visible) {
        pressed = Date.now();
        await c.run('main', "document.querySelector('button.launch[data-sport=\"studio\"]').click(); return true;");
      }
      const [controller, receiver, media] = [await win('controller'), await win('receiver'), await win('media-controller')];
      return controller.visible && /\/studio\/studio-controller\.html$/.test(controller.url) &&
        /\/studio\/studio-receiver\.html$/.test(receiver.url) && media.visible && !(await win('main')).visible;
    }, 60_000);
    assert.equal((await win('controller')).title, 'Studio Controller');
    await until('the studio controller page', async () =>
      (await c.query('eval', { label: 'controller', script: "return document.body.dataset.ready === '1' && document.getElementById('studio-title').textContent;" })).result === 'Studio Mode', 60_000);
    assert.equal(await c.run('controller', "return document.getElementById('btn-open-media').disabled;"), false);

    await until('the media controller with its slot', async () =>
      (await c.query('eval', { label: 'media-controller', script: "return document.body.dataset.ready === '1' && document.getElementById('btn-ci-0')?.textContent;" })).result === 'Card', 60_000);
    await until('the studio receiver', async () =>
      (await c.query('eval', { label: 'receiver', script: "return document.documentElement.dataset.receiverReady === '1' && !!window.__mediaLayer;" })).result === true, 60_000);
    await c.run('media-controller', "document.getElementById('btn-ci-0').click(); return true;");
    // the layer's own settings (a window parked off screen may not run its transitions)
    const slot = () => c.run('receiver', "const e = document.getElementById('ov-1'); return { on: e.classList.contains('active'), opacity: e.style.opacity, display: e.style.display };");
    await until('the image on air in the studio receiver', async () => {
      const s = await slot();
      return s.on && s.opacity === '1' && s.display === 'block' ? s : null;
    }, 30_000);
  } catch (e) {
    console.error(app.stderr().split('\n').slice(-60).join('\n'));
    throw e;
  } finally {
    await app.stop();
    app.cleanup();
  }
});
