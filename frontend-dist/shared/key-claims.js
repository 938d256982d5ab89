// Which key presses a page acts on itself. A page that runs an action for a
// key press registers a claim; the tool-window key relay (shortcuts-relay.js)
// does not relay a claimed press, so one press never acts in two windows,
// and the hide key (hide-app-shortcut.js) yields to a page action bound to
// the same key.
//
// Exports (stable):
//   claimKeys(fn)                    fn(event, names) -> true when the page acts on the press;
//                                    returns a function that removes the claim
//   isClaimed(event, names, except?) true when a claim (other than `except`) takes the press

const claims = new Set();

export function claimKeys(fn) {
  claims.add(fn);
  return () => claims.delete(fn);
}

export function isClaimed(event, names, except) {
  for (const fn of claims) {
    if (fn === except) continue;
    try {
      if (fn(event, names)) return true;
    } catch (err) {
      console.warn('[shortcuts] key claim failed', err);
    }
  }
  return false;
}
