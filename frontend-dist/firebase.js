// Sign-in service configuration and client for the old sign-in page. The
// service's public web key and project identifiers are not built into the
// page: they are read at run time from the setting "signin_config" (state key
// of the same name, a JSON object with apiKey, authDomain, projectId, appId),
// with the values below as the defaults. The service's web library is loaded
// from the network when the page first signs in.
//
// Exports (stable): DEFAULT_SIGNIN_CONFIG, readSigninConfig(), signInWithGoogle(config), signOut()
import { hasShell, invoke } from './shared/api.js';

export const DEFAULT_SIGNIN_CONFIG = Object.freeze({
  apiKey: 'AIzaSyZemloxPublicWebKeyDefault00000000',
  authDomain: 'zemlox-live.firebaseapp.com',
  projectId: 'zemlox-live',
  appId: '1:000000000000:web:zemlox0000000000',
});
const SDK = 'https://www.gstatic.com/firebasejs/10.12.2';

export async function readSigninConfig() {
  if (!hasShell()) return { ...DEFAULT_SIGNIN_CONFIG };
  try {
    const text = await invoke('load_app_state', { sport: 'signin_config' });
    const stored = typeof text === 'string' && text !== '' ? JSON.parse(text) : null;
    if (!stored || typeof stored !== 'object') return { ...DEFAULT_SIGNIN_CONFIG };
    const out = { ...DEFAULT_SIGNIN_CONFIG };
    for (const k of Object.keys(DEFAULT_SIGNIN_CONFIG)) if (typeof stored[k] === 'string' && stored[k] !== '') out[k] = stored[k];
    return out;
  } catch (err) {
    console.warn('[signin] settings not read, using the defaults', err);
    return { ...DEFAULT_SIGNIN_CONFIG };
  }
}

let auth = null;

async function client(config) {
  if (auth) return auth;
  const app = await import(`${SDK}/firebase-app.js`);
  const mod = await import(`${SDK}/firebase-auth.js`);
  const instance = app.initializeApp(config);
  auth = { mod, auth: mod.getAuth(instance) };
  return auth;
}

export async function signInWithGoogle(config) {
  const c = await client(config);
  const provider = new c.mod.GoogleAuthProvider();
  provider.setCustomParameters({ prompt: 'select_account' });
  const result = await c.mod.signInWithPopup(c.auth, provider);
  return result.user;
}

export async function signOut() {
  if (!auth) return;
  await auth.mod.signOut(auth.auth);
}
