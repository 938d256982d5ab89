// The build-time check that every src, href and url() of the embedded pages
// names an embedded file.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { checkReferences, resolveReference } from '../../scripts/assets/refs.mjs';

function check(files) {
  return checkReferences(Object.keys(files), (k) => files[k]);
}

test('references resolve relative to the page, from the root, and through the page lookup', () => {
  const files = {
    'index.html': '<link rel="stylesheet" href="fonts/fonts.css"><a href="/launcher">x</a>',
    'launcher.html': '<script src="./shared/api.js"></script><a href="baseball/">b</a>',
    'baseball/index.html': '<img src="../img/logo.png?v=2#top"><script type=module src=receiver.js></script>',
    'baseball/receiver.js': 'const img = "<img src=\\"missing.png\\">";',
    'shared/api.js': '',
    'img/logo.png': '',
    'fonts/fonts.css': '@font-face{src:url(files/a.woff) format("woff")} /* url(gone.woff) */',
    'fonts/files/a.woff': '',
  };
  assert.deepEqual(check(files), []);
});

test('a missing file is reported with the page and the reference', () => {
  const files = {
    'index.html':
      '<img src="nope.png"><link href=\'../outside.css\'>' +
      '<div style="background:url(&quot;bg.png&quot;)"></div>' +
      '<style>.a{background:url(\'gone.png\')}</style>',
    'x.css': '@import "y.css"; .b{background:url(z.png)}',
  };
  const problems = check(files);
  assert.equal(problems.length, 6, problems.join('\n'));
  assert.ok(problems.some((p) => p.includes('/index.html') && p.includes('nope.png')));
  assert.ok(problems.some((p) => p.includes('../outside.css')));
  assert.ok(problems.some((p) => p.includes('bg.png')));
  assert.ok(problems.some((p) => p.includes('gone.png')));
  assert.ok(problems.some((p) => p.includes('/x.css') && p.includes('y.css')));
  assert.ok(problems.some((p) => p.includes('z.png')));
});

test('absolute URLs, fragments, placeholders, comments and script text are not checked', () => {
  const files = {
    'index.html': [
      '<!-- <img src="commented.png"> -->',
      '<a href="#top">t</a><a href="https://example.invalid/x">e</a><a href="mailto:a@b">m</a>',
      '<img src="data:image/png;base64,AAAA"><a href="javascript:void(0)">j</a>',
      '<script src="//cdn.invalid/x.js"></script><img src="">',
      '<script>el.innerHTML = \'<img src="in-script.png">\'; const u = `${base}/x.png`;</script>',
      '<a href="zemlox://app/x">z</a><img src="${dynamic}">',
    ].join('\n'),
  };
  assert.deepEqual(check(files), []);
});

test('resolveReference', () => {
  assert.equal(resolveReference('baseball/receiver.html', '../common-receiver.js'), 'common-receiver.js');
  assert.equal(resolveReference('baseball/receiver.html', './receiver.js'), 'baseball/receiver.js');
  assert.equal(resolveReference('baseball/receiver.html', '/fonts/fonts.css'), 'fonts/fonts.css');
  assert.equal(resolveReference('a.html', 'b%20c.png'), 'b c.png');
  assert.equal(resolveReference('a.html', '../x'), null);
});
