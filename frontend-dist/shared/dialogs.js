// The page's questions and notices: the shell's dialogs inside the
// application, the browser's own boxes elsewhere.
//
// Exports (stable):
//   confirmDialog(message, title = 'Confirm') -> Promise<boolean>  (false when the dialog fails)
//   alertDialog(message, title) -> Promise<void>
import * as api from './api.js';

export async function confirmDialog(message, title = 'Confirm') {
  const d = api.dialog();
  if (d?.confirm) {
    try {
      return !!(await d.confirm(message, { title, kind: 'warning' }));
    } catch {
      return false;
    }
  }
  return window.confirm(message);
}

export async function alertDialog(message, title) {
  const d = api.dialog();
  if (d) {
    try {
      await d.message(message, { title, kind: 'warning' });
    } catch {
      // nothing to do
    }
    return;
  }
  window.alert(message);
}
