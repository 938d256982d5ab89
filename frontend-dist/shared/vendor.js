// Where the page libraries live in the embedded page tree. The one place to
// change when the asset layout moves.
export const GSAP_URL = new URL('../gsap.min.js', import.meta.url).href;
export const XLSX_URL = new URL('../vendor/xlsx-0.18.5/xlsx.full.min.js', import.meta.url).href;

function loadClassicScript(url) {
  return new Promise((resolve, reject) => {
    const s = document.createElement('script');
    s.src = url;
    s.async = false;
    s.onload = () => resolve();
    s.onerror = () => reject(new Error(`failed to load ${url}`));
    document.head.appendChild(s);
  });
}

// Loads GSAP once. While it loads, registrations of "visibilitychange"
// listeners are refused, so that the library's ticker never pauses when the
// window is hidden or covered (the receiver must keep painting).
let gsapPromise = null;
export function loadGsap() {
  if (window.gsap) return Promise.resolve(window.gsap);
  if (gsapPromise) return gsapPromise;
  const targets = [document, window];
  const hadOwn = targets.map((t) => Object.prototype.hasOwnProperty.call(t, 'addEventListener'));
  const originals = targets.map((t) => t.addEventListener);
  targets.forEach((t, i) => {
    t.addEventListener = function (type, ...rest) {
      if (type === 'visibilitychange') return undefined;
      return originals[i].call(this, type, ...rest);
    };
  });
  const restore = () => targets.forEach((t, i) => {
    if (hadOwn[i]) t.addEventListener = originals[i];
    else delete t.addEventListener;
  });
  gsapPromise = loadClassicScript(GSAP_URL).then(
    () => { restore(); return window.gsap; },
    (e) => { restore(); gsapPromise = null; throw e; },
  );
  return gsapPromise;
}

let xlsxPromise = null;
export function loadXlsx() {
  if (window.XLSX) return Promise.resolve(window.XLSX);
  if (!xlsxPromise) {
    xlsxPromise = loadClassicScript(XLSX_URL).then(() => window.XLSX, (e) => { xlsxPromise = null; throw e; });
  }
  return xlsxPromise;
}
