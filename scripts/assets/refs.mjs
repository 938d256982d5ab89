// The build-time reference check of the embedded pages: every src and href
// attribute of an HTML page, every url() and @import of a style sheet or of
// an inline style, must name an embedded file. References with a scheme
// (http:, data:, zemlox:, ...), protocol-relative ones, fragments and
// template placeholders are not checked.

const SCHEME = /^[a-zA-Z][a-zA-Z0-9+.-]*:/;

function skip(ref) {
  const r = ref.trim();
  return (
    r === '' ||
    r.startsWith('#') ||
    r.startsWith('//') ||
    SCHEME.test(r) ||
    r.includes('${') ||
    r.includes('{{') ||
    r.includes('<%')
  );
}

function decodeEntities(s) {
  return s
    .replace(/&amp;/g, '&')
    .replace(/&quot;/g, '"')
    .replace(/&#39;|&apos;/g, "'")
    .replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>');
}

// The asset key a reference from page `fromKey` points at, or null when it
// climbs above the root.
export function resolveReference(fromKey, ref) {
  let r = ref.trim().replace(/[?#].*$/, '');
  try {
    r = decodeURIComponent(r);
  } catch {
    // keep the text as it is
  }
  const base = r.startsWith('/') ? [] : fromKey.split('/').slice(0, -1);
  const parts = [...base];
  for (const seg of r.split('/')) {
    if (seg === '' || seg === '.') continue;
    if (seg === '..') {
      if (parts.length === 0) return null;
      parts.pop();
    } else parts.push(seg);
  }
  const key = parts.join('/');
  return r.endsWith('/') && key ? key + '/' : key;
}

function cssReferences(css) {
  const refs = [];
  const text = css.replace(/\/\*[\s\S]*?\*\//g, '');
  for (const m of text.matchAll(/url\(\s*(?:"([^"]*)"|'([^']*)'|([^)'"\s]*))\s*\)/g)) {
    refs.push(m[1] ?? m[2] ?? m[3] ?? '');
  }
  for (const m of text.matchAll(/@import\s+(?:"([^"]*)"|'([^']*)')/g)) refs.push(m[1] ?? m[2]);
  return refs;
}

function htmlReferences(html) {
  const refs = [];
  let text = html.replace(/<!--[\s\S]*?-->/g, '');
  // Inline styles are checked; script text is not markup.
  const styles = [];
  text = text.replace(/(<style\b[^>]*>)([\s\S]*?)(<\/style\s*>)/gi, (_, open, body, close) => {
    styles.push(body);
    return open + close;
  });
  text = text.replace(/(<script\b[^>]*>)[\s\S]*?(<\/script\s*>)/gi, '$1$2');
  for (const body of styles) refs.push(...cssReferences(body));
  for (const tag of text.matchAll(/<[a-zA-Z][\w-]*((?:\s+[^\s>"'=]+(?:\s*=\s*(?:"[^"]*"|'[^']*'|[^\s>"']+))?)*)\s*\/?>/g)) {
    for (const a of tag[1].matchAll(/([^\s>"'=]+)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>"']+)))?/g)) {
      const name = a[1].toLowerCase();
      const value = decodeEntities(a[2] ?? a[3] ?? a[4] ?? '');
      if (name === 'src' || name === 'href') refs.push(value);
      else if (name === 'style') refs.push(...cssReferences(value));
    }
  }
  return refs;
}

// `keys`: every asset key (no leading "/"); `readText(key)`: a page's text.
// Returns one line per reference that names no asset.
export function checkReferences(keys, readText) {
  const have = new Set(keys);
  const found = (key) =>
    key !== null &&
    (have.has(key) ||
      (key === '' && have.has('index.html')) ||
      (key.endsWith('/') && have.has(key + 'index.html')) ||
      have.has(key + '.html') ||
      have.has(key + '/index.html'));
  const problems = [];
  for (const key of keys) {
    let refs;
    if (/\.html?$/i.test(key)) refs = htmlReferences(readText(key));
    else if (/\.css$/i.test(key)) refs = cssReferences(readText(key));
    else continue;
    for (const ref of refs) {
      if (skip(ref)) continue;
      const target = resolveReference(key, ref);
      if (!found(target)) problems.push(`/${key}: "${ref}" names no embedded file`);
    }
  }
  return problems;
}
