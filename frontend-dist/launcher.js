// The launcher: animated title, one card per mode, the signed-in account
// with a network indicator, sign-in and sign-out, and the update check once
// per start.
import { dialog, hasShell, invoke, listen, openUrl } from './shared/api.js';

export const TITLE = 'ZEMLOX';
export const SPLASH = Object.freeze({ firstLetterMs: 400, letterStepMs: 100, moveAtMs: 2000, moveMs: 650, fadeOutMs: 350, lateFadeMs: 500, removeAtMs: 3050 });
const STORE_KEYS = ['zemlox_uid', 'zemlox_email', 'zemlox_name'];

const $ = (id) => document.getElementById(id);

// The first picture (the splash title, then the header and the cards) is
// set in Montserrat, whose own small sheet the page links. The whole
// embedded set (the CJK faces an account name may need, among others) is
// over a megabyte of rules: it is loaded without holding that picture (a
// sheet for another medium holds no painting) and applied once it is in,
// long before any of the text that may need it fades in.
function loadAllFonts() {
  const link = document.createElement('link');
  link.rel = 'stylesheet';
  link.href = 'fonts/fonts.css';
  link.media = 'print';
  link.addEventListener('load', () => { link.media = 'all'; }, { once: true });
  document.head.appendChild(link);
}

const state = {
  account: null, // { uid, email, name, offline }
  network: 'unknown', // 'unknown' | 'online' | 'offline'
  splashDone: false,
  updateChecked: false,
  splashTimers: [],
};
window.__launcherState = state;

// ------------------------------------------------------------------ account

export function accountLabel(account) {
  if (account.name) return `✅ ${account.name}`;
  const email = account.email || '';
  return `✅ ${[...email].length > 8 ? [...email].slice(0, 8).join('') + '…' : email}`;
}

function isOffline(account) {
  if (state.network === 'online') return false;
  if (state.network === 'offline') return true;
  return !!account.offline;
}

function renderAccount() {
  const btn = $('account-btn');
  btn.classList.remove('signed-in', 'signed-out', 'online', 'offline');
  if (!state.account) {
    btn.textContent = '🔑 Sign In';
    btn.title = '';
    btn.classList.add('signed-out');
    return;
  }
  btn.textContent = accountLabel(state.account);
  btn.title = state.account.email || '';
  btn.classList.add('signed-in', isOffline(state.account) ? 'offline' : 'online');
}

function forgetAccount() {
  state.account = null;
  for (const k of STORE_KEYS) localStorage.removeItem(k);
  renderAccount();
}

function takeAccount(user, offline) {
  state.account = { uid: String(user.uid), email: user.email ? String(user.email) : '', name: user.name ? String(user.name) : '', offline };
}

async function restoreAccount() {
  for (let i = 0; i < 10; i++) {
    try {
      const user = await invoke('get_auth_state');
      if (user && typeof user === 'object' && user.uid) {
        takeAccount(user, !!user.is_offline);
        renderAccount();
        return;
      }
    } catch (err) {
      console.warn('[launcher] get_auth_state failed', err);
    }
    if (i < 9) await new Promise((r) => setTimeout(r, 300));
  }
}

// The application makes the sign-in page address: it carries a nonce that
// the returned token must repeat, so only a sign-in started here signs in.
async function signIn() {
  let url;
  try {
    url = await invoke('start_sign_in');
  } catch (err) {
    console.warn('[launcher] start_sign_in failed', err);
    return;
  }
  try {
    await openUrl(url);
  } catch (err) {
    console.warn('[launcher] opener failed, opening a browser tab', err);
    window.open(url, '_blank');
  }
}

async function signOut() {
  let ok = false;
  try {
    ok = await dialog().ask('Sign out?\nThe local cache will also be deleted.', { title: 'Sign Out', kind: 'warning', okLabel: 'Sign Out', cancelLabel: 'Cancel' });
  } catch (err) {
    console.warn('[launcher] sign-out dialog failed', err);
    return;
  }
  if (!ok) return;
  try {
    await invoke('logout');
  } catch (err) {
    console.warn('[launcher] logout failed', err);
  }
  forgetAccount();
}

function onAuthStateChanged(payload) {
  const user = typeof payload === 'string' ? safeParse(payload) : payload;
  if (!user || typeof user !== 'object' || !user.uid) {
    forgetAccount();
    return;
  }
  if (user.is_offline) {
    takeAccount(user, true);
    renderAccount();
    return;
  }
  takeAccount(user, false);
  localStorage.setItem('zemlox_uid', state.account.uid);
  localStorage.setItem('zemlox_email', state.account.email);
  localStorage.setItem('zemlox_name', state.account.name);
  window.alert('Sign In Successful!');
  if (state.network === 'unknown') state.network = 'online';
  renderAccount();
}

function safeParse(text) {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

// ------------------------------------------------------------------ network

async function checkNetwork() {
  if (document.visibilityState !== 'visible') return;
  try {
    const online = await invoke('check_internet');
    if (typeof online !== 'boolean') return;
    const next = online ? 'online' : 'offline';
    if (next === state.network) return;
    state.network = next;
    if (state.account) renderAccount();
  } catch (err) {
    console.warn('[launcher] check_internet failed', err);
  }
}

function startNetworkWatch() {
  setTimeout(checkNetwork, 500);
  setInterval(checkNetwork, 60_000);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') checkNetwork();
  });
}

// ------------------------------------------------------------------ splash

function runUpdateCheck() {
  if (state.updateChecked) return;
  state.updateChecked = true;
  Promise.resolve()
    .then(() => invoke('check_for_update'))
    .catch(() => {});
}

function showAll() {
  for (const el of document.querySelectorAll('.fade-part, .late-part')) el.classList.add('shown');
}

function finishSplash() {
  if (state.splashDone) return;
  state.splashDone = true;
  for (const t of state.splashTimers.splice(0)) clearTimeout(t);
  $('splash')?.remove();
  showAll();
  runUpdateCheck();
}

function startSplash() {
  const title = $('splash-title');
  const letters = [...TITLE].map((ch) => {
    const s = document.createElement('span');
    s.className = 'letter';
    s.textContent = ch;
    title.appendChild(s);
    return s;
  });
  const at = (ms, fn) => state.splashTimers.push(setTimeout(fn, ms));
  letters.forEach((s, i) => at(SPLASH.firstLetterMs + i * SPLASH.letterStepMs, () => s.classList.add('in')));
  at(SPLASH.moveAtMs, () => {
    const from = title.getBoundingClientRect();
    const to = $('header-title').getBoundingClientRect();
    const scale = from.height > 0 && to.height > 0 ? to.height / from.height : 0.5;
    title.style.transform = `translate(${to.left - from.left}px, ${to.top - from.top}px) scale(${scale})`;
    for (const el of document.querySelectorAll('.fade-part')) el.classList.add('shown');
  });
  at(SPLASH.moveAtMs + SPLASH.moveMs, () => {
    for (const el of document.querySelectorAll('.late-part')) el.classList.add('shown');
    $('splash')?.classList.add('leaving');
  });
  at(SPLASH.removeAtMs, finishSplash);
  $('splash').addEventListener('click', finishSplash);
}

// ------------------------------------------------------------------ start

async function launch(sport) {
  try {
    await invoke('launch_app', { sport });
  } catch (err) {
    window.alert(`Launch error: ${JSON.stringify(err)}`);
  }
}

function swallowModeKeys(e) {
  if (!(e.metaKey || e.ctrlKey)) return;
  const digit = /^Digit([1-6])$/.exec(e.code || '')?.[1] ?? (/^[1-6]$/.test(e.key) ? e.key : null);
  if (!digit) return;
  e.preventDefault();
  e.stopPropagation();
}

function start() {
  loadAllFonts();
  invoke('set_window_menu_enabled', { enabled: false }).catch((err) => console.warn('[launcher] menu not disabled', err));
  window.addEventListener('keydown', swallowModeKeys, true);
  for (const b of document.querySelectorAll('button.launch')) b.addEventListener('click', () => launch(b.dataset.sport));
  $('account-btn').addEventListener('click', () => (state.account ? signOut() : signIn()));
  listen('auth-state-changed', (e) => onAuthStateChanged(e.payload)).catch(() => {});
  listen('auth-error', (e) => window.alert(`Sign In failed:\n${typeof e.payload === 'string' ? e.payload : JSON.stringify(e.payload)}`)).catch(() => {});
  renderAccount();
  startSplash();
  if (hasShell()) {
    restoreAccount();
    startNetworkWatch();
  }
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
else start();
