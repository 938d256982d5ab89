// Key names of the shortcut map come from the shared shortcut-key functions;
// this adds what the controller needs on top: the inverted map of one category.
import { keyNames, normalizeKey, matchKey } from '../shortcut-keys.js';

export { keyNames, normalizeKey, matchKey };

// Key map of one category (action -> key name) to key name -> action.
export function invertCategory(category) {
  const out = {};
  if (!category || typeof category !== 'object') return out;
  for (const [action, key] of Object.entries(category)) {
    if (typeof key !== 'string' || !key) continue;
    out[normalizeKey(key)] = action;
  }
  return out;
}
