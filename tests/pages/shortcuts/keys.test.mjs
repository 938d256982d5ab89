// Key naming, normalising and matching (DOM-free).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { keyNames, normalizeKey, matchKey } from '../../../frontend-dist/shortcut-keys.js';

const ev = (code, key, mods = '') => ({
  code,
  key,
  metaKey: mods.includes('m'),
  ctrlKey: mods.includes('c'),
  altKey: mods.includes('a'),
  shiftKey: mods.includes('s'),
});

test('key names of presses', () => {
  const cases = [
    [ev('KeyA', 'a'), ['A']],
    [ev('KeyO', 'O', 'ms'), ['⌘+Shift+O']],
    [ev('Digit1', '!', 's'), ['Shift+1', 'Shift+!']],
    [ev('Digit1', '1', 'csa'), ['Ctrl+Alt+Shift+1']],
    [ev('Space', ' '), ['Space']],
    [ev('Enter', 'Enter', 's'), ['Shift+Return']],
    [ev('NumpadEnter', 'Enter'), ['Return']],
    [ev('Minus', '_', 'cs'), ['Ctrl+Shift+-', 'Ctrl+Shift+_']],
    [ev('Equal', '=', 'c'), ['Ctrl+=']],
    [ev('Backslash', '\\'), ['\\']],
    [ev('Quote', "'"), ["'"]],
    [ev('IntlYen', '¥'), ['¥']],
    [ev('IntlRo', '\\'), ['_', '\\']],
    [ev('ArrowLeft', 'ArrowLeft', 'ms'), ['⌘+Shift+ArrowLeft']],
    [ev('F10', 'F10', 's'), ['Shift+F10']],
    [ev('Backspace', 'Backspace'), ['Backspace']],
    // a French layout: the physical A key is labelled Q
    [ev('KeyA', 'q'), ['A', 'Q']],
    // Alt on a Mac layout produces another character
    [ev('Digit1', '¡', 'a'), ['Alt+1', 'Alt+¡']],
    // no physical code (synthetic events): the value decides
    [ev('', 'x', 'c'), ['Ctrl+X']],
    [ev('Numpad5', '5'), ['5']],
  ];
  for (const [e, want] of cases) assert.deepEqual(keyNames(e), want, JSON.stringify(e));
});

test('a modifier alone has no name', () => {
  for (const [code, key] of [['ShiftLeft', 'Shift'], ['ControlRight', 'Control'], ['AltLeft', 'Alt'], ['MetaLeft', 'Meta'], ['AltRight', 'AltGraph'], ['CapsLock', 'CapsLock']]) {
    assert.deepEqual(keyNames(ev(code, key, 's')), [], key);
  }
});

test('normalising reorders modifiers and keeps the base last', () => {
  const cases = [
    ['Shift+Ctrl+M', 'Ctrl+Shift+M'],
    ['Shift+Alt+Ctrl+1', 'Ctrl+Alt+Shift+1'],
    ['⌘+Shift+Alt+H', '⌘+Alt+Shift+H'],
    ['Shift+⌘+P', '⌘+Shift+P'],
    ['Hyper+Shift+Foo+Ctrl+K', 'Ctrl+Shift+Hyper+Foo+K'],
    ['Shift++', 'Shift++'],
    ['Shift+Ctrl++', 'Ctrl+Shift++'],
    ['+', '+'],
    ['F5', 'F5'],
    ['', ''],
  ];
  for (const [input, want] of cases) assert.equal(normalizeKey(input), want, input);
  for (const odd of [null, undefined, 5, {}]) assert.equal(normalizeKey(odd), odd);
});

test('matching finds the new name, the older name and reordered stored names', () => {
  const press = ev('Digit1', '!', 's');
  assert.equal(matchKey(press, { 'Shift+1': 'a' }), 'Shift+1');
  assert.equal(matchKey(press, { 'Shift+!': 'a' }), 'Shift+!');
  assert.equal(matchKey(press, { 'Shift+!': 'b', 'Shift+1': 'a' }), 'Shift+1');
  assert.equal(matchKey(ev('Digit1', '1', 'csa'), { 'Shift+Alt+Ctrl+1': 'x' }), 'Shift+Alt+Ctrl+1');
  assert.equal(matchKey(press, { '1': 'a' }), null);
  assert.equal(matchKey(ev('ShiftLeft', 'Shift', 's'), { Shift: 'a' }), null);
  assert.equal(matchKey(press, null), null);
});
