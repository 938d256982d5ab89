// The About window: product name, tagline, version and the web-site link.
// The top strip (data-drag-region) is where the shell lets the window be
// dragged; the red dot closes the window, which the shell turns into hiding
// (tool windows are never destroyed), so opening About again shows it as it was.
import { appVersion, currentWindow, hasShell, openUrl } from './shared/api.js';

export const WEBSITE_URL = 'https://zemlox.live/';

async function showVersion() {
  try {
    const v = await appVersion();
    if (typeof v === 'string' && v !== '') document.getElementById('version').textContent = v;
  } catch (err) {
    console.warn('[about] version not read', err);
  }
}

async function openWebsite(e) {
  e.preventDefault();
  try {
    await openUrl(WEBSITE_URL);
  } catch (err) {
    console.warn('[about] web site not opened', err);
  }
}

async function closeWindow() {
  try {
    const w = currentWindow();
    if (w && typeof w.close === 'function') await w.close();
    else if (hasShell()) window.close();
  } catch (err) {
    console.warn('[about] close failed', err);
  }
}

document.getElementById('website').addEventListener('click', openWebsite);
document.getElementById('close-btn').addEventListener('click', closeWindow);
showVersion();
