// Loaded first by a sport controller page (a classic script in its head):
// keys pressed before the page's own script has started, and keys that a
// tool window relayed meanwhile ("sc-relay-key" on the shortcut channel),
// are kept, in order, and handed to the page's script when it starts
// (controller-kit.js: takeEarlyKeys, openShortcuts), which acts on them
// once the saved game is back.
(() => {
  const keys = [];
  const keep = (e) => keys.push(e);
  document.addEventListener('keydown', keep, true);
  window.__takeEarlyKeys = () => {
    document.removeEventListener('keydown', keep, true);
    window.__takeEarlyKeys = () => [];
    return keys.splice(0);
  };

  const relays = [];
  let channel = null;
  try {
    channel = new BroadcastChannel('zemlox_shortcuts');
    channel.onmessage = (e) => {
      if (e.data && e.data.type === 'sc-relay-key') relays.push(e.data);
    };
  } catch {
    // no channel: nothing relayed is kept
  }
  window.__takeEarlyRelays = () => {
    if (channel) channel.close();
    window.__takeEarlyRelays = () => [];
    return relays.splice(0);
  };
})();
