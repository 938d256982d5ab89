// Help texts in a page: the language from the settings, a help pop-up per
// language, "language-change" without reload, tooltips on the fake clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageRig, postOnChannel, waitFor } from '../support/index.mjs';

const rig = pageRig();
const PAGE = '/__fixtures/help-page.html';

const openWith = (language, extra = {}) =>
  rig.open(PAGE, { shell: { appState: language === undefined ? {} : { io_settings: JSON.stringify({ language }) } }, ...extra });

const heading = (page, id) => page.$eval(`#${id} h4`, (el) => el.textContent).catch(() => null);

test('a help pop-up in each language', async () => {
  const cases = [
    ['en-us', 'Spreadsheet Data Format', 'Recording'],
    ['en-gb', 'Spreadsheet Data Format', 'Recording'],
    ['ja', 'スプレッドシートのデータ形式', '録画'],
    ['es', 'Formato de datos', 'Grabación'],
    ['ko', '스프레드시트 데이터 형식', '녹화'],
    ['zh-TW', '試算表資料格式', '錄影'],
    ['zh-CN', '試算表資料格式', '錄影'],
    ['de', 'Spreadsheet Data Format', 'Recording'],
  ];
  for (const [lang, want, label] of cases) {
    const { page } = await openWith(lang);
    await waitFor(async () => (await page.evaluate(() => window.__zemloxCurrentLang)) === lang, { message: lang });
    await page.click('#hb-data');
    assert.ok(await page.$eval('#pop-data-format', (el) => el.classList.contains('open')), lang);
    assert.equal(await heading(page, 'pop-data-format'), want, lang);
    assert.equal(await page.textContent('#rec-panel-label'), label, lang);
    assert.equal(await page.textContent('#pop-unknown'), 'kept as written');
    assert.ok((await page.evaluate(() => window.refreshed)) >= 1, 'refresh hook called');
  }
});

test('the ZX-LINK help names the port the local server uses', async () => {
  for (const [lang, want] of [['en-gb', /allow port 43127\.</], ['ja', /ポート 43127 を許可/], ['zh-TW', /允許 43127 埠/]]) {
    const { page } = await openWith(lang, { shell: { serverPort: 43127, appState: { io_settings: JSON.stringify({ language: lang }) } } });
    await waitFor(async () => (await page.evaluate(() => window.__zemloxCurrentLang)) === lang, { message: lang });
    const html = await page.$eval('#pop-zxlink-help', (el) => el.innerHTML);
    assert.match(html, want, lang);
    assert.doesNotMatch(html, /8080|\{port\}/, lang);
  }
});

test('without a stored language the page stays as written', async () => {
  const { page, shell } = await openWith(undefined);
  await shell.waitForCall('load_app_state', (a) => a.sport === 'io_settings');
  assert.equal(await page.textContent('#pop-data-format'), 'original');
  assert.equal(await page.getAttribute('#btn-rec', 'data-tip'), null);
  assert.equal(await page.evaluate(() => window.__t('rec-saved')), 'Recording saved successfully.');
  assert.equal(await page.evaluate(() => window.__t('unknown-key')), 'unknown-key');
});

test('a language-change message re-translates the open page', async () => {
  const { page } = await openWith('en-us');
  await waitFor(() => page.evaluate(() => window.__zemloxCurrentLang === 'en-us'));
  await page.click('#hb-output');
  assert.equal(await heading(page, 'pop-output-help'), 'Output Manager');
  await postOnChannel(page, 'zemlox_global_control', { type: 'language-change', lang: 'ko' });
  await waitFor(async () => (await heading(page, 'pop-output-help')) === '출력 관리자');
  assert.equal(await page.getAttribute('#btn-stream', 'data-tip'), 'RTMP 송출을 시작/중지합니다. 스트림 URL과 키는 환경설정 → 스트리밍 (RTMP)에서 지정합니다.');
  assert.equal(await page.evaluate(() => window.__t('rec-saved')), '녹화가 저장되었습니다.');
  assert.equal(await page.evaluate(() => window.__tMsg('rec-saved')), 'Recording saved successfully.');
});

test('help panels: one open at a time, closed by a click outside or Esc', async () => {
  const { page } = await openWith('en-us');
  const open = () => page.$$eval('.help-popover.open', (els) => els.map((e) => e.id));
  await page.click('#hb-data');
  assert.deepEqual(await open(), ['pop-data-format']);
  await page.click('#hb-output');
  assert.deepEqual(await open(), ['pop-output-help']);
  assert.deepEqual(await page.$$eval('.help-btn.active', (els) => els.map((e) => e.id)), ['hb-output']);
  await page.click('#hb-output');
  assert.deepEqual(await open(), []);
  await page.click('#hb-data');
  await page.keyboard.press('Escape');
  assert.deepEqual(await open(), []);
  await page.click('#hb-data');
  await page.mouse.click(1000, 700);
  assert.deepEqual(await open(), []);
  assert.deepEqual(await page.$$eval('.help-btn.active', (els) => els.length), 0);
});

test('tooltips show after 500 ms; a quick second hover shows only the second', async () => {
  const { page } = await openWith('en-us', { clock: true });
  await waitFor(async () => (await page.getAttribute('#btn-rec', 'data-tip')) !== null);
  const visible = () => page.$eval('#hs-tooltip', (el) => (el.classList.contains('visible') ? el.textContent : null));
  await page.hover('#btn-rec');
  await page.clock.runFor(300);
  await page.hover('#btn-stream');
  await page.clock.runFor(300);
  assert.equal(await visible(), null);
  await page.clock.runFor(250);
  assert.equal(await visible(), 'Start/stop RTMP streaming. Set the Stream URL and Key in Preferences → Streaming (RTMP).');
  await page.mouse.move(1200, 700);
  assert.equal(await visible(), null);
});
