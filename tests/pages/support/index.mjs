// The page test rig. See README.md, "Page tests".
export { pageRig, openPage, launchBrowser, routeAppPort, CHROMIUM, CHROMIUM_ARGS } from './browser.mjs';
export { installFakeShell, ShellHandle } from './fake-shell.mjs';
export { startPageServer, lookupPage, contentType, FRONTEND_DIST, FIXTURES_DIR, FIXTURES_PREFIX } from './server.mjs';
export { channelSpyInit, spyChannels, channelMessages, postOnChannel, postAppRelay } from './channels.mjs';
export { waitFor } from './wait.mjs';
export { attachRelay } from './ws-relay.mjs';
