// The old sign-in page: signs in with a Google account in a popup and then
// opens the launcher. Kept in the tree; no window loads it.
import { readSigninConfig, signInWithGoogle, signOut } from './firebase.js';

const $ = (id) => document.getElementById(id);
let config = null;

async function login() {
  $('error').hidden = true;
  try {
    config ??= await readSigninConfig();
    const user = await signInWithGoogle(config);
    $('signed-out').style.display = 'none';
    $('user').style.display = 'block';
    $('user-name').textContent = user.displayName || user.email || '';
    if (user.photoURL) $('user-photo').src = user.photoURL;
    setTimeout(() => location.assign('launcher.html'), 1500);
  } catch (err) {
    $('error').textContent = String(err && err.message ? err.message : err);
    $('error').hidden = false;
  }
}

async function logout() {
  try {
    await signOut();
  } catch (err) {
    console.warn('[signin] sign-out failed', err);
  }
  $('user').style.display = 'none';
  $('signed-out').style.display = 'block';
}

$('btn-login').addEventListener('click', login);
$('btn-logout').addEventListener('click', logout);
readSigninConfig().then((c) => (config = c));
