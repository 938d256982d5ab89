// The key map: defaults, merging with a stored map, conflicts and suggestions (DOM-free).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  DEFAULT_SHORTCUTS,
  SECTIONS,
  defaultMap,
  parseStoredMap,
  mergeWithDefaults,
  findConflict,
  suggestKey,
  actionLabel,
  actionForNames,
  withDefaultKeys,
} from '../../../frontend-dist/shared/shortcut-map.js';
import { normalizeKey } from '../../../frontend-dist/shortcut-keys.js';

test('the defaults hold every listed action', () => {
  const count = (cat) => Object.keys(DEFAULT_SHORTCUTS[cat]).length;
  assert.deepEqual(Object.keys(DEFAULT_SHORTCUTS), ['baseball', 'football', 'output', 'media', 'table', 'sponsor']);
  assert.equal(count('baseball'), 4 + 2 + 8 + 2 + 3 + 12 + 2 + 11 + 11 + 8);
  assert.equal(count('football'), 4 + 1 + 6 + 6 + 2 + 6 + 3 + 2 + 2 + 2 + 3 + 12 + 12);
  assert.equal(count('output'), 9);
  assert.equal(count('media'), 12 + 8 + 1);
  assert.equal(count('table'), 8);
  assert.equal(count('sponsor'), 3);
  const spot = [
    ['baseball', 'sel_vis_9', 'Shift+Alt+Ctrl+9'],
    ['baseball', 'sel_home_hc', '⌘+Shift+Alt+H'],
    ['football', 'sel_home_11', 'Shift+Alt+Ctrl+-'],
    ['football', 'sel_away_10', '⌘+Shift+Alt+0'],
    ['football', 'hide_overlay', 'X'],
    ['football', 'comm_off', 'Shift+Ctrl+M'],
    ['media', 'ci_12', 'Ctrl+Shift+='],
    ['media', 'cv_8', 'Alt+8'],
    ['output', 'overlay_png_capture', '⌘+Shift+P'],
    ['sponsor', 'hide_all', 'Ctrl+Shift+H'],
  ];
  for (const [cat, act, key] of spot) assert.equal(DEFAULT_SHORTCUTS[cat][act], key, `${cat}.${act}`);
  assert.equal(DEFAULT_SHORTCUTS.media.ci_13, undefined);
  assert.equal(DEFAULT_SHORTCUTS.media.cv_9, undefined);
  assert.equal(SECTIONS.media[0].actions.length, 60);
  assert.equal(SECTIONS.media[1].actions.length, 40);
});

test('the defaults avoid the keys the system and the menus use', () => {
  const reserved = new Set(['⌘+H', 'Ctrl+H', ...[1, 2, 3, 4, 5, 6].map((n) => `⌘+${n}`), '⌘+-', '⌘+=', 'F11', '⌘+F1', '⌘+F5', ...[1, 2, 3, 4, 5, 6, 7, 8].map((n) => `Ctrl+F${n}`)]);
  for (const [cat, actions] of Object.entries(DEFAULT_SHORTCUTS)) {
    for (const [act, key] of Object.entries(actions)) assert.ok(!reserved.has(normalizeKey(key)), `${cat}.${act} ${key}`);
  }
});

test('merging a stored map with the defaults', () => {
  const cases = [
    { name: 'nothing stored', text: null, changed: true, check: (m) => assert.deepEqual(m, defaultMap()) },
    { name: 'full map stored', text: JSON.stringify(defaultMap()), changed: false, check: (m) => assert.deepEqual(m, defaultMap()) },
    {
      name: 'partial map: stored keys kept, missing actions and categories filled',
      text: JSON.stringify({ baseball: { strike_plus: 'Q', my_extra: 'Z' } }),
      changed: true,
      check: (m) => {
        assert.equal(m.baseball.strike_plus, 'Q');
        assert.equal(m.baseball.my_extra, 'Z');
        assert.equal(m.baseball.ball_plus, 'B');
        assert.deepEqual(m.output, DEFAULT_SHORTCUTS.output);
      },
    },
    {
      name: 'a removed or emptied action gets its default back',
      text: JSON.stringify({ ...defaultMap(), table: { ...DEFAULT_SHORTCUTS.table, show: '', hide: undefined } }),
      changed: true,
      check: (m) => {
        assert.equal(m.table.show, 'Return');
        assert.equal(m.table.hide, 'Backspace');
      },
    },
    {
      name: 'a non-default action without a key stays as it is',
      text: JSON.stringify({ ...defaultMap(), media: { ...DEFAULT_SHORTCUTS.media, ci_20: 'F4' } }),
      changed: false,
      check: (m) => assert.equal(m.media.ci_20, 'F4'),
    },
    {
      name: 'import of a file with only the output category',
      text: JSON.stringify({ output: { stream_toggle: 'F4' } }),
      changed: true,
      check: (m) => {
        assert.equal(m.output.stream_toggle, 'F4');
        assert.equal(m.output.rec_toggle, 'Shift+F10');
        for (const cat of ['baseball', 'football', 'media', 'table', 'sponsor']) assert.deepEqual(m[cat], DEFAULT_SHORTCUTS[cat]);
      },
    },
  ];
  for (const c of cases) {
    const r = parseStoredMap(c.text);
    assert.equal(r.error, undefined, c.name);
    assert.equal(r.changed, c.changed, c.name);
    c.check(r.map);
  }
  assert.ok(parseStoredMap('{not json').error);
  // merging never changes the stored object
  const stored = { sponsor: { show_a: 'F1' } };
  mergeWithDefaults(stored);
  assert.deepEqual(stored, { sponsor: { show_a: 'F1' } });
});

test('an acting page reads a category with the defaults under the stored keys', () => {
  // nothing stored (a fresh install): every default acts
  assert.deepEqual(withDefaultKeys(null, 'football'), DEFAULT_SHORTCUTS.football);
  assert.deepEqual(withDefaultKeys({ output: {} }, 'baseball'), DEFAULT_SHORTCUTS.baseball);
  // a stored key wins; a default whose key a stored action holds is left out
  const stored = { football: { score_home_plus: 'Q', timer_toggle: '1', goal_home: '', intro_clear: null } };
  const got = withDefaultKeys(stored, 'football');
  assert.equal(got.score_home_plus, 'Q');
  assert.equal(got.timer_toggle, '1');
  assert.equal(got.goal_home, 'G', 'an empty key takes its default');
  assert.equal(got.intro_clear, 'Shift+H');
  assert.equal(got.score_away_plus, '2');
  assert.equal(actionForNames(got, ['1']), 'timer_toggle');
  assert.equal(actionForNames(got, ['Space']), null, 'the moved action\'s old key is not filled in again');
  // modifiers in another order are the same key
  assert.equal(withDefaultKeys({ football: { toggle_pk: 'Ctrl+Shift+M' } }, 'football').comm_off, undefined);
  assert.deepEqual(stored.football, { score_home_plus: 'Q', timer_toggle: '1', goal_home: '', intro_clear: null }, 'the stored map is left as it was');
});

test('conflicts', () => {
  const map = defaultMap();
  map.football.comm_off = 'Shift+Ctrl+M';
  const cases = [
    // [category, action, key, expected label or null]
    ['football', 'exec_sub', 'Ctrl+Shift+M', 'Football → Comm OFF'],
    ['baseball', 'strike_plus', '1', 'Baseball → Visitor +1'],
    ['baseball', 'strike_plus', 'Space', null],
    ['football', 'goal_home', 'S', null],
    ['output', 'stream_toggle', 'S', 'Baseball → Strike +1'],
    ['table', 'show', 'Ctrl+B', 'Baseball → BSO'],
    ['sponsor', 'show_b', 'Ctrl+S', 'Football → Execute Sub'],
    ['baseball', 'strike_plus', 'Ctrl+A', 'Sponsor → Show Group A'],
    ['baseball', 'strike_plus', 'X', 'Baseball → Cut/Hide'],
    ['football', 'toggle_pk', 'X', 'Football → hide_overlay'],
    ['baseball', 'toggle_bso', 'Ctrl+B', 'Sponsor → Show Group B'],
    ['media', 'ci_1', 'Ctrl+Shift+1', null],
    ['media', 'ci_2', 'Shift+Ctrl+1', 'Media → Image 1'],
  ];
  for (const [cat, act, key, want] of cases) {
    const hit = findConflict(map, cat, act, key);
    assert.equal(hit ? hit.label : null, want, `${cat}.${act} ${key}`);
  }
  assert.equal(actionLabel('baseball', 'score_vis_plus'), 'Baseball → Visitor +1');
});

test('suggestions', () => {
  const map = defaultMap();
  // "1" on a table action: Shift+1 is the sports' minus key, Ctrl+1 is free
  assert.equal(suggestKey(map, 'table', 'show', '1'), 'Ctrl+1');
  // adds to the present modifiers and skips sets that add nothing
  assert.equal(suggestKey(map, 'table', 'show', 'Shift+S'), 'Ctrl+Shift+S');
  // Ctrl+Shift+H is the sponsor's "Hide All": the suggestion skips it
  assert.equal(suggestKey(map, 'baseball', 'toggle_he', 'Ctrl+H'), 'Ctrl+Alt+H');
  // every candidate taken
  const full = defaultMap();
  const taken = ['Shift+Q', 'Ctrl+Q', 'Alt+Q', '⌘+Q', 'Ctrl+Shift+Q', 'Alt+Shift+Q', 'Ctrl+Alt+Shift+Q', 'Ctrl+Alt+Q', '⌘+Shift+Q'];
  taken.forEach((k, i) => (full.output[`x${i}`] = k));
  assert.equal(suggestKey(full, 'table', 'show', 'Q'), null);
  // the suggestion ignores the action's own key
  const own = defaultMap();
  own.table.show = 'Ctrl+1';
  assert.equal(suggestKey(own, 'table', 'show', '1'), 'Ctrl+1');
});

test('acting pages look up actions by any name of the press', () => {
  const m = defaultMap();
  assert.equal(actionForNames(m.baseball, ['Shift+1', 'Shift+!']), 'score_vis_minus');
  assert.equal(actionForNames({ score_vis_minus: 'Shift+!' }, ['Shift+1', 'Shift+!']), 'score_vis_minus');
  assert.equal(actionForNames(m.baseball, ['Ctrl+Alt+Shift+P']), 'sel_vis_p');
  assert.equal(actionForNames(m.table, ['Q']), null);
});
