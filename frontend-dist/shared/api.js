// The page interface. The shell injects `window.__ZEMLOX__` into every page
// before any page script runs; pages reach the back end only through it,
// by way of this module. Browser receivers have no such object: `hasShell()`
// tells them apart.
//
// The injected object:
//   invoke(command, args)            -> Promise: the command's JSON result, or rejects with its error text
//   listen(event, handler)           -> Promise<unlisten()>; handler({ event, payload })
//   emit(event, payload)             -> Promise: sends the event to every window
//   dialog.ask(message, { title, kind, okLabel, cancelLabel }) -> Promise<boolean>
//   dialog.message(message, { title, kind })                   -> Promise<void>
//   dialog.confirm(message, { title, kind, okLabel, cancelLabel }) -> Promise<boolean>
//   convertFileSrc(path)             -> string URL the page may load the file from
//   currentWindow()                  -> { label, setDecorations(bool), setFullscreen(bool) } (Promises)
//   path.videoDir()                  -> Promise<string>
//   app.getVersion()                 -> Promise<string>
//   opener.openUrl(url)              -> Promise<void>
//   serverPort                       the local server's port (a number)

const shell = () => (typeof window !== 'undefined' ? window.__ZEMLOX__ : undefined);

export function hasShell() {
  return !!shell();
}

export function invoke(command, args = {}) {
  const s = shell();
  if (!s) return Promise.reject(new Error('no shell'));
  return s.invoke(command, args);
}

export function listen(event, handler) {
  const s = shell();
  if (!s) return Promise.resolve(() => {});
  return s.listen(event, handler);
}

export function emit(event, payload) {
  const s = shell();
  if (!s) return Promise.resolve();
  return s.emit(event, payload);
}

export function dialog() {
  return shell()?.dialog;
}

export function convertFileSrc(path) {
  const s = shell();
  return s ? s.convertFileSrc(path) : path;
}

export function currentWindow() {
  return shell()?.currentWindow();
}

export function videoDir() {
  return shell()?.path.videoDir() ?? Promise.resolve('');
}

// The port the application's own server answers on. In the application's
// pages the shell tells it; a browser page was served by that server, so its
// own address carries it; anything else (a page opened from a file) gets the
// default.
export const DEFAULT_SERVER_PORT = 8080;

export function serverPort() {
  const s = shell();
  if (s) return Number.isInteger(s.serverPort) && s.serverPort > 0 ? s.serverPort : DEFAULT_SERVER_PORT;
  const loc = typeof location !== 'undefined' ? location : null;
  if (loc && /^https?:$/.test(loc.protocol)) return Number(loc.port) || (loc.protocol === 'https:' ? 443 : 80);
  return DEFAULT_SERVER_PORT;
}

export function appVersion() {
  return shell()?.app.getVersion() ?? Promise.resolve('');
}

export function openUrl(url) {
  return shell()?.opener.openUrl(url) ?? Promise.resolve();
}
