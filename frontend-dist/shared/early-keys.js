// Loaded first by a sport controller page (a classic script in its head):
// keys pressed before the page's own script has started are kept, in
// order, and handed to it when it starts (controller-kit.js, takeEarlyKeys),
// which acts on them once the saved game is back.
(() => {
  const kept = [];
  const keep = (e) => kept.push(e);
  document.addEventListener('keydown', keep, true);
  window.__takeEarlyKeys = () => {
    document.removeEventListener('keydown', keep, true);
    window.__takeEarlyKeys = () => [];
    return kept.splice(0);
  };
})();
