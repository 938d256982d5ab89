// Output file names: built from the local time at the moment of the click.

const pad = (n, w = 2) => String(n).padStart(w, '0');

// "YYYYMMDD_HHMMSS" in local time.
export function timeStamp(date) {
  return (
    pad(date.getFullYear(), 4) + pad(date.getMonth() + 1) + pad(date.getDate()) + '_' +
    pad(date.getHours()) + pad(date.getMinutes()) + pad(date.getSeconds())
  );
}

// The folder with any trailing "/" or "\" removed, then "/" and the name.
export function joinFolder(folder, name) {
  return folder.replace(/[\\/]+$/, '') + '/' + name;
}

export function recordingPath(folder, date) {
  return joinFolder(folder, 'zemlox_' + timeStamp(date) + '.mp4');
}

export function overlayRecordingPath(folder, date) {
  return joinFolder(folder, 'zemlox_overlay_' + timeStamp(date) + '.mov');
}

export function snapshotPath(folder, date) {
  return joinFolder(folder, 'zemlox_overlay_' + timeStamp(date) + '.png');
}
