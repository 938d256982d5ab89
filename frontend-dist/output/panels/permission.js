// The screen-recording permission: asked at start-up and before every start
// of a recording, overlay recording, snapshot, stream or NDI output; a
// refusal shows the notice over the preview and the dialog (one at a time).
//
// Exports: permissionGranted(), checkPermissionAtStart()
import { $, alertText, confirmBox, invoke, quiet, state } from './page.js';
import * as T from '../texts.js';

function permissionNotice() {
  if ($('screen-capture-notice')) return;
  const notice = document.createElement('div');
  notice.id = 'screen-capture-notice';
  const title = document.createElement('div');
  title.className = 'notice-title';
  title.textContent = T.PERMISSION_NOTICE_TITLE;
  const text = document.createElement('div');
  text.className = 'notice-text';
  text.textContent = T.PERMISSION_INSTRUCTION;
  const open = document.createElement('button');
  open.textContent = 'Open Settings';
  open.addEventListener('click', () =>
    invoke('open_screen_capture_settings').catch((e) => alertText(T.openSettingsFailedText(T.errorText(e)))));
  const restart = document.createElement('button');
  restart.textContent = 'Restart App';
  restart.addEventListener('click', () =>
    invoke('restart_app').catch((e) => alertText(T.restartFailedText(T.errorText(e)))));
  notice.append(title, text, open, restart);
  $('preview-frame').appendChild(notice);
}

async function permissionDialog() {
  if (state.permissionDialogOpen) return;
  state.permissionDialogOpen = true;
  try {
    const open = await confirmBox(T.PERMISSION_DIALOG_TEXT, {
      title: T.PERMISSION_TITLE, okLabel: 'Open Settings', cancelLabel: 'Later',
    });
    if (open) quiet('open_screen_capture_settings');
  } finally {
    state.permissionDialogOpen = false;
  }
}

// Before any start: an error counts as granted; false shows the notice and
// the dialog and abandons the start.
export async function permissionGranted() {
  let granted;
  try {
    granted = await invoke('screen_capture_permission');
  } catch {
    return true;
  }
  if (granted === false) {
    permissionNotice();
    permissionDialog();
    return false;
  }
  return true;
}

export async function checkPermissionAtStart() {
  let granted;
  try {
    granted = await invoke('screen_capture_permission');
  } catch {
    return;
  }
  if (granted === false) {
    quiet('request_screen_capture_permission');
    permissionNotice();
    permissionDialog();
  }
}
