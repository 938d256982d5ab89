// Language choice and the help tables (DOM-free).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  HELP_PANELS,
  MESSAGES,
  PANEL_LABELS,
  SETTINGS_LANGUAGES,
  TOOLTIPS,
  englishMessage,
  normalizeLang,
  pick,
  translate,
} from '../../../frontend-dist/shared/lang-tables.js';

const LANGS = ['en', 'ja', 'es', 'ko', 'zh-TW'];

test('language codes are normalised before lookup', () => {
  const cases = [
    ['', 'en'],
    [null, 'en'],
    [undefined, 'en'],
    ['en-us', 'en'],
    ['en-gb', 'en'],
    ['en', 'en'],
    ['zh', 'zh-TW'],
    ['zh-CN', 'zh-TW'],
    ['zh-HK', 'zh-TW'],
    ['ja', 'ja'],
    ['de', 'de'],
    ['pt', 'pt'],
  ];
  for (const [code, want] of cases) assert.equal(normalizeLang(code), want, String(code));
});

test('every table entry carries every language', () => {
  for (const [name, table] of Object.entries({ HELP_PANELS, TOOLTIPS, PANEL_LABELS, MESSAGES })) {
    for (const [key, entry] of Object.entries(table)) {
      for (const lang of LANGS) assert.equal(typeof entry[lang], 'string', `${name}.${key}.${lang}`);
    }
  }
  assert.equal(Object.keys(HELP_PANELS).length, 7);
  assert.equal(Object.keys(TOOLTIPS).length, 26);
  assert.equal(Object.keys(PANEL_LABELS).length, 5);
  assert.equal(Object.keys(MESSAGES).length, 16);
  assert.deepEqual(
    SETTINGS_LANGUAGES.map((l) => l.code),
    ['en-us', 'en-gb', 'es', 'de', 'fr', 'it', 'pt', 'ja', 'ko'],
  );
});

test('lookups fall back to English, messages to the key', () => {
  assert.equal(pick(PANEL_LABELS, 'cam-panel-label', 'de'), 'Camera Input');
  assert.equal(pick(PANEL_LABELS, 'cam-panel-label', 'en-gb'), 'Camera Input');
  assert.equal(pick(PANEL_LABELS, 'cam-panel-label', 'zh-Hant'), '相機輸入');
  assert.equal(pick(PANEL_LABELS, 'preview-area-label', 'es'), 'Vista Previa');
  assert.equal(pick(PANEL_LABELS, 'nope', 'ja'), undefined);
  assert.equal(translate('rec-saved', 'fr'), 'Recording saved successfully.');
  assert.equal(translate('no-such-key', 'ja'), 'no-such-key');
  assert.equal(englishMessage('rec-path-none'), 'No File Selected');
  assert.equal(englishMessage('x'), 'x');
  // confirmation and warning texts stay English in Japanese
  for (const key of ['stream-confirm-stop', 'cam-stop-confirm', 'audio-warning', 'audio-setup-confirm', 'rec-disk-warning']) {
    assert.equal(MESSAGES[key].ja, MESSAGES[key].en, key);
  }
  assert.notEqual(MESSAGES['rec-saved'].ja, MESSAGES['rec-saved'].en);
});
