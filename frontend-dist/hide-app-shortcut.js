// The hide key: ⌘H or Ctrl+H suppresses the default and, inside the
// application, hides it (`hide_app`). A page action the user bound to the
// same key in the page's key map wins over it, so one press acts once; the
// press is never relayed either. No default action uses the key.
//
// Loaded as a module; installs itself once per page.
// Exports (stable): isHideKey(event), installHideKey(win)
import { hasShell, invoke } from './shared/api.js';
import { claimKeys, isClaimed } from './shared/key-claims.js';
import { keyNames } from './shortcut-keys.js';

export function isHideKey(e) {
  if (!e || e.altKey || e.shiftKey || e.metaKey === e.ctrlKey) return false;
  return e.code === 'KeyH' || (typeof e.key === 'string' && e.key.toLowerCase() === 'h');
}

export function installHideKey(win = window) {
  if (win.__zemloxHideKey) return;
  win.__zemloxHideKey = true;
  const claim = (event, names) => isHideKey(event) && !isClaimed(event, names ?? keyNames(event), claim);
  claimKeys(claim);
  win.addEventListener('keydown', (event) => {
    if (!claim(event, keyNames(event))) return;
    event.preventDefault();
    if (hasShell()) invoke('hide_app').catch((err) => console.warn('[hide-app] hide_app failed', err));
  });
}

if (typeof window !== 'undefined') installHideKey(window);
