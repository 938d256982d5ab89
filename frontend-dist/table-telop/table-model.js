// Rules of the table overlay that need no DOM: cell text, pages, column
// ratios, cell addresses of template layers, picture sources, the settings
// a tab sends, and the small pieces of arithmetic of the controller (boxes,
// placement of sheets shown together, file names). Shared by the table
// overlay controller, its preview and the receivers' table layer.
//
// Exports (stable):
//   THEME_GROUPS, ANIMATIONS, BASE_FONTS, LOAD_SYSTEM_FONTS, DEFAULT_FONT, WORKBOOK_EXTENSIONS
//   cellText(cell)                       text of one sheet cell
//   allDataRows(sheet)                   the imported pages joined
//   rowsPerPageOf(fieldValue)            1..20, 20 for 0 or no number
//   cutPages(rows, rowsPerPage)          [{ page_index, rows }], one empty page without rows
//   wrapPage(index, count, step)         index moved by step with wrap-around
//   columnRatios(widths, header, first)  ratios rounded to one decimal, or null
//   columnCount(ratios, header, first)
//   parseCellAddress(name)               { image, col, row } of "B3" / "IMG_c12", or null
//   imageSource(text, imageBase, mediaOrigin)  a picture address or null
//   localPicturePath(text, imageBase)    the file a picture cell names, or null
//   workbookPicturePaths(sheets, imageBase)  every picture file the cells name
//   mediaUrl(mediaOrigin, path)
//   isBoldFontName(name), psdFontStack(fontName)
//   cssString(text), cssFontFamily(name)
//   hexToRgba(hex, alpha)
//   defaultTabSettings(), settingsFields(tab, ctx), showEntrySettings(stored, ctx)
//   staggerDelay(n), addedSheetY(box, together)
//   moveBox, resizeBox, fitRatio
//   displayFileName(path), reloadSheetIndex(oldName, sheets)
//   isWorkbookPath(path), isHttpsUrl(url)

export const DEFAULT_FONT = "'Noto Sans JP', sans-serif";
export const LOAD_SYSTEM_FONTS = '__LOAD_SYSTEM_FONTS__';
export const WORKBOOK_EXTENSIONS = ['xlsx', 'xlsm', 'xlsb', 'xls', 'ods'];

export const THEME_GROUPS = [
  ['metro', ['Clean', 'Neon', 'Carbon', 'Arctic', 'Onyx']],
  ['heritage', ['Gold', 'Ivory', 'Bronze']],
  ['cyber', ['Matrix', 'Pulse', 'Holo']],
  ['crystal', ['Ice', 'Smoke', 'Aurora']],
  ['angular', ['Blade', 'Grid', 'Wire']],
  ['stadium', ['Home', 'Night', 'Away']],
  ['bushido', ['Crimson', 'Ink', 'Sakura']],
  ['dynasty', ['Dragon', 'Jade', 'Phoenix']],
  ['varsity', ['Eagle', 'Gridiron', 'Campus']],
  ['baroque', ['Royal', 'Marble', 'Gothic']],
  ['savage', ['Jungle', 'Desert', 'Midnight']],
  ['vogue', ['Noir', 'Rose', 'Chrome']],
  ['luxe', ['Pearl', 'Champagne', 'Velvet']],
  ['candy', ['Bubble', 'Cotton', 'Neon']],
  ['arcade', ['Pixel', 'Retro', 'Cartoon']],
];

export const ANIMATIONS = [
  ['fade', 'Fade'],
  ['slide-up', 'Slide Up'],
  ['slide-down', 'Slide Down'],
  ['slide-left', 'Slide Left'],
  ['slide-right', 'Slide Right'],
  ['zoom', 'Zoom In'],
  ['flip', 'Flip'],
  ['stagger', 'Stagger Rows'],
];

export const BASE_FONTS = [
  "'Noto Sans JP', sans-serif",
  "'M PLUS 1p', sans-serif",
  "'Hiragino Sans', sans-serif",
  "'Yu Gothic', sans-serif",
  "'Noto Serif JP', serif",
  "'Kaisei Tokumin', serif",
  "'Hiragino Mincho ProN', serif",
  "'Yu Mincho', serif",
  "'Roboto', sans-serif",
  "'Oswald', sans-serif",
  "'Bangers', cursive",
  'sans-serif',
  'serif',
  'monospace',
];

// ---------------------------------------------------------------- cells and pages

export function cellText(cell) {
  if (!cell || typeof cell !== 'object') return '';
  if (cell.kind === 'Text') return cell.value === null || cell.value === undefined ? '' : String(cell.value);
  if (cell.kind === 'Number') {
    const n = cell.value;
    if (typeof n !== 'number' || !Number.isFinite(n)) return '';
    if (Number.isInteger(n)) return String(n);
    return String(Number.parseFloat(n.toPrecision(10)));
  }
  return '';
}

export function allDataRows(sheet) {
  const rows = [];
  for (const p of Array.isArray(sheet?.pages) ? sheet.pages : []) {
    if (Array.isArray(p?.rows)) rows.push(...p.rows);
  }
  return rows;
}

export function rowsPerPageOf(value) {
  const n = Number.parseInt(String(value ?? ''), 10);
  if (!n) return 20;
  return Math.min(20, Math.max(1, n));
}

export function cutPages(rows, rowsPerPage) {
  const size = rowsPerPageOf(rowsPerPage);
  const list = Array.isArray(rows) ? rows : [];
  if (!list.length) return [{ page_index: 0, rows: [] }];
  const pages = [];
  for (let i = 0; i < list.length; i += size) pages.push({ page_index: pages.length, rows: list.slice(i, i + size) });
  return pages;
}

export function wrapPage(index, count, step) {
  const n = Math.max(1, Math.trunc(count) || 1);
  const i = Number.isInteger(index) ? index : 0;
  return (((i + step) % n) + n) % n;
}

// ---------------------------------------------------------------- columns

const round1 = (v) => Math.round(v * 10) / 10;

export function columnRatios(widths, headerCells, firstRowCells) {
  if (!Array.isArray(widths) || !widths.length) return null;
  const usable = (w) => typeof w === 'number' && Number.isFinite(w);
  const positive = widths.filter((w) => usable(w) && w > 0);
  if (!positive.length) return null;
  const unit = Math.min(...positive);
  const count = Math.max(widths.length, headerCells?.length ?? 0, firstRowCells?.length ?? 0, 1);
  const ratios = [];
  for (let i = 0; i < count; i++) {
    const w = widths[i];
    ratios.push(round1((usable(w) && w >= 0 ? w : unit) / unit));
  }
  return ratios;
}

export function columnCount(ratios, headerCells, firstRowCells) {
  if (ratios && ratios.length) return ratios.length;
  return Math.max(headerCells?.length ?? 0, firstRowCells?.length ?? 0, 1);
}

// ---------------------------------------------------------------- template cells

export function parseCellAddress(name) {
  const m = /^(img_)?([A-Za-z]+)([0-9]+)$/i.exec(typeof name === 'string' ? name : '');
  if (!m) return null;
  let col = 0;
  for (const ch of m[2].toUpperCase()) col = col * 26 + (ch.charCodeAt(0) - 64);
  const row = Number.parseInt(m[3], 10) - 1;
  if (row < 0 || !Number.isSafeInteger(col)) return null;
  return { image: !!m[1], col: col - 1, row };
}

export function mediaUrl(mediaOrigin, path) {
  return `${mediaOrigin}/media?path=${encodeURIComponent(path)}`;
}

// Where a picture cell's value is loaded from. Remote pictures only over
// http or https; local files only through the server's /media route, whose
// allow-list decides; inline pictures only as image data. Anything else
// (file:, javascript:, a relative name without a workbook folder) is null.
export function imageSource(text, imageBase, mediaOrigin) {
  const v = typeof text === 'string' ? text.trim() : '';
  if (!v) return null;
  const lower = v.toLowerCase();
  if (lower.startsWith('http:') || lower.startsWith('https:')) {
    try {
      const u = new URL(v);
      return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : null;
    } catch {
      return null;
    }
  }
  if (lower.startsWith('data:')) return lower.startsWith('data:image/') ? v : null;
  const path = localPicturePath(v, imageBase);
  return path ? mediaUrl(mediaOrigin, path) : null;
}

// The local file a picture cell names: an absolute path, or a name relative
// to the workbook's folder. Null for addresses and for relative names
// without a folder.
export function localPicturePath(text, imageBase) {
  const v = typeof text === 'string' ? text.trim() : '';
  if (!v) return null;
  if (v.startsWith('/')) return v;
  if (/^[a-z][a-z0-9+.-]*:/i.test(v)) return null;
  const base = typeof imageBase === 'string' ? imageBase.replace(/\/+$/, '') : '';
  if (!base.startsWith('/')) return null;
  return `${base}/${v}`;
}

const PICTURE_NAME = /\.(png|jpe?g|gif|webp|svg|bmp|avif)$/i;
const MAX_WORKBOOK_PICTURES = 2000;

// The picture files the cells of every sheet name (first 2000, each once):
// the media route serves only files admitted one by one, so the controller
// admits these when it reads the workbook.
export function workbookPicturePaths(sheets, imageBase) {
  const out = new Set();
  for (const sheet of Array.isArray(sheets) ? sheets : []) {
    for (const row of Array.isArray(sheet?.raw_rows) ? sheet.raw_rows : []) {
      for (const cell of Array.isArray(row) ? row : []) {
        const text = cellText(cell).trim();
        if (!PICTURE_NAME.test(text)) continue;
        const path = localPicturePath(text, imageBase);
        if (path) out.add(path);
        if (out.size >= MAX_WORKBOOK_PICTURES) return [...out];
      }
    }
  }
  return [...out];
}

const BOLD_MARKS = ['Bold', 'Black', 'Heavy', 'Semibold', 'SemiBold', 'Demi', 'ExtraBold', 'W6', 'W7', 'W8', 'W9'];

export function isBoldFontName(name) {
  return typeof name === 'string' && BOLD_MARKS.some((m) => name.includes(m));
}

// CSS string literal (single quotes) of any text: quotes, backslashes and
// control characters escaped, so a name cannot end the string or the
// declaration it stands in.
export function cssString(text) {
  const s = String(text ?? '').replace(/[\\'"\u0000-\u001f\u007f<>]/g, (c) => `\\${c.charCodeAt(0).toString(16)} `);
  return `'${s}'`;
}

export function cssFontFamily(name) {
  return `${cssString(name)}, sans-serif`;
}

export function psdFontStack(fontName) {
  const name = typeof fontName === 'string' ? fontName : '';
  if (!name) return 'sans-serif';
  const family = name.split('-')[0];
  return `${cssString(name)}, ${cssString(family)}, sans-serif`;
}

export function hexToRgba(hex, alpha) {
  const m = /^#?([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(typeof hex === 'string' ? hex.trim() : '');
  if (!m) return null;
  let h = m[1];
  if (h.length === 3) h = [...h].map((c) => c + c).join('');
  const n = Number.parseInt(h, 16);
  return `rgba(${(n >> 16) & 255},${(n >> 8) & 255},${n & 255},${alpha})`;
}

// ---------------------------------------------------------------- settings

export function defaultTabSettings() {
  return {
    themeGroup: 'metro',
    themeVariant: 1,
    animation: 'fade',
    font: DEFAULT_FONT,
    fsTitle: 22,
    fsHeader: 14,
    fsData: 14,
    useCustomColors: false,
    colAccent: '#00c8ff',
    colBg: '#0a1428',
    bgMode: 'solid',
    colBg2: '#001a33',
    colText: '#e8f4ff',
    textMode: 'solid',
    colText2: '#ff6ec7',
    useTextShadow: false,
    colShadow: '#000000',
    shadowBlur: 4,
    posX: 60,
    posY: 620,
    posW: 900,
    posH: 400,
    o2: null,
    showTitle: true,
    showHeader: true,
    showPageIndicator: true,
    autoPage: false,
    autoInterval: 5,
    rowsPerPage: 20,
    usePsd: false,
    psdTemplateId: null,
  };
}

const num = (v, d) => (typeof v === 'number' && Number.isFinite(v) ? v : d);

function customColors(t, bgDefault) {
  if (!t.useCustomColors) return {};
  const gradientBg = t.bgMode === 'gradient';
  return {
    accent: t.colAccent,
    bg: hexToRgba(t.colBg || bgDefault, 0.93),
    bgMode: gradientBg ? 'gradient' : 'solid',
    bg2: gradientBg ? hexToRgba(t.colBg2, 0.93) : null,
    text: t.colText,
    textMode: t.textMode === 'gradient' ? 'gradient' : 'solid',
    text2: t.colText2,
    shadow: !!t.useTextShadow,
    shadowColor: t.colShadow,
    shadowBlur: num(t.shadowBlur, 4),
  };
}

// The settings fields of a message (the "tt-update-style" shape; "tt-show"
// adds `animation`). ctx: { colWidths, psd (the template with image_base or
// null) }.
export function settingsFields(t, ctx = {}) {
  const usingPsd = !!ctx.psd;
  return {
    theme: `${t.themeGroup || 'metro'}-${t.themeVariant || 1}`,
    font: t.font,
    showTitle: t.showTitle !== false,
    showHeader: t.showHeader !== false,
    showPageIndicator: t.showPageIndicator !== false,
    posX: num(t.posX, 0),
    posY: num(t.posY, 0),
    posW: num(t.posW, 900),
    posH: num(t.posH, 400),
    o2: t.o2 ?? null,
    fontSize: { title: num(t.fsTitle, 22), header: num(t.fsHeader, 14), data: num(t.fsData, 14) },
    customColors: customColors(t, '#0a1428'),
    autoPageInterval: t.autoPage && !usingPsd ? num(t.autoInterval, 5) : 0,
    colWidths: Array.isArray(ctx.colWidths) ? ctx.colWidths : [],
    psd: ctx.psd ?? null,
  };
}

// Settings of a sheet shown together with the current one, from its stored
// tab settings: each missing value falls back as the operator would expect
// from a fresh tab, the font to the current one.
export function showEntrySettings(stored, ctx = {}) {
  const s = stored || {};
  const t = {
    ...s,
    themeGroup: s.themeGroup || 'metro',
    themeVariant: s.themeVariant || 1,
    font: s.font || ctx.currentFont || DEFAULT_FONT,
    showTitle: s.showTitle !== false,
    showHeader: s.showHeader !== false,
    showPageIndicator: s.showPageIndicator !== false,
    posX: num(s.posX, 0),
    posY: num(s.posY, 0),
    posW: num(s.posW, 900),
    posH: num(s.posH, 400),
    fsTitle: num(s.fsTitle, 22),
    fsHeader: num(s.fsHeader, 14),
    fsData: num(s.fsData, 14),
    colBg: s.colBg || '#0a1428',
    autoInterval: num(s.autoInterval, 5),
  };
  return { ...settingsFields(t, ctx), animation: 'fade' };
}

export function staggerDelay(n) {
  if (n > 20) return 1.44;
  return Math.round((0.04 + 0.07 * (n - 1)) * 100) / 100;
}

// Top of a sheet added to those shown together without settings of its own:
// below the others, but never lower than 980 − box height.
export function addedSheetY(box, together) {
  return Math.min(box.posY + together * (box.posH + 20), 980 - box.posH);
}

// ---------------------------------------------------------------- preview boxes

export const PREVIEW_SCALE = 0.3125;
export const MIN_W = 100;
export const MIN_H = 60;

// Moves a box by a pointer movement in preview pixels; Shift keeps only the
// larger of the two movements.
export function moveBox(box, dx, dy, { shift = false, scale = PREVIEW_SCALE } = {}) {
  let mx = dx;
  let my = dy;
  if (shift) {
    if (Math.abs(mx) >= Math.abs(my)) my = 0;
    else mx = 0;
  }
  return { ...box, x: box.x + Math.round(mx / scale), y: box.y + Math.round(my / scale) };
}

// Resizes a box by handle ("n", "ne", "e", "se", "s", "sw", "w", "nw").
// `ratio` (width / height) is kept when given (a template) or, with Shift,
// on a corner (the box's own ratio at the start of the drag).
export function resizeBox(box, handle, dx, dy, { shift = false, ratio = null, scale = PREVIEW_SCALE } = {}) {
  const ddx = Math.round(dx / scale);
  const ddy = Math.round(dy / scale);
  const west = handle.includes('w');
  const north = handle.includes('n');
  const horizontal = handle.includes('e') || west;
  const vertical = north || handle.includes('s');
  let w = box.w;
  let h = box.h;
  if (horizontal) w = west ? box.w - ddx : box.w + ddx;
  if (vertical) h = north ? box.h - ddy : box.h + ddy;
  w = Math.max(MIN_W, w);
  h = Math.max(MIN_H, h);
  const corner = horizontal && vertical;
  const keep = ratio && ratio > 0 ? ratio : shift && corner ? box.w / box.h : null;
  if (keep) {
    if (vertical && !horizontal) w = Math.max(MIN_W, Math.round(h * keep));
    else h = Math.max(MIN_H, Math.round(w / keep));
  }
  const x = west ? box.x + (box.w - w) : box.x;
  const y = north ? box.y + (box.h - h) : box.y;
  return { x, y, w, h };
}

// The other side of a box typed with a template's ratio.
export function fitRatio(value, ratio, from) {
  if (!(ratio > 0) || !Number.isFinite(value)) return null;
  return from === 'w' ? Math.round(value / ratio) : Math.round(value * ratio);
}

// ---------------------------------------------------------------- sources

export function displayFileName(path) {
  const p = typeof path === 'string' ? path : '';
  if (p.startsWith('https://')) {
    const parts = p.split('/');
    return `Google Sheets: ${[parts[5], parts[6]].filter((x) => x !== undefined).join('…')}`;
  }
  const parts = p.split(/[\\/]/);
  return parts[parts.length - 1] || p;
}

export function reloadSheetIndex(oldName, sheets) {
  if (typeof oldName !== 'string' || !Array.isArray(sheets)) return 0;
  const i = sheets.findIndex((s) => s?.sheet_name === oldName);
  return i < 0 ? 0 : i;
}

export function isWorkbookPath(path) {
  if (typeof path !== 'string' || !path.startsWith('/')) return false;
  const name = path.split('/').pop();
  const dot = name.lastIndexOf('.');
  if (dot <= 0) return false;
  return WORKBOOK_EXTENSIONS.includes(name.slice(dot + 1).toLowerCase());
}

export function isHttpsUrl(url) {
  if (typeof url !== 'string' || !url.startsWith('https://')) return false;
  try {
    const u = new URL(url);
    return u.protocol === 'https:' && !!u.hostname && !u.username && !u.password;
  } catch {
    return false;
  }
}

// The folder of a workbook file, where relative picture names are looked up.
export function workbookFolder(path) {
  if (typeof path !== 'string' || !path.startsWith('/')) return '';
  const i = path.lastIndexOf('/');
  return i <= 0 ? '/' : path.slice(0, i);
}

// ---------------------------------------------------------------- receiver

const MESSAGE_KEYS = new Set(['type', 'sheets', 'activeSheets', 'sheetIdx', 'pageIdx', 'side', 'showId', '_relayed']);

// Whether a follow-up message ("tt-update-style", page changes) belongs to
// the table on air. The relay replays the last message of each type to a
// receiver that (re)connects, so an older show's style update can arrive
// after a newer show; messages that name another show are not applied.
// Messages without a show id (other senders) always apply.
export function belongsToShow(msg, showId) {
  if (typeof msg?.showId !== 'string' || typeof showId !== 'string') return true;
  return msg.showId === showId;
}

// The settings fields of a message (everything but its routing fields).
export function messageSettings(msg) {
  const out = {};
  for (const [k, v] of Object.entries(msg || {})) if (!MESSAGE_KEYS.has(k)) out[k] = v;
  return out;
}

// The sheets a "tt-show" puts on air: `activeSheets`, else one entry from
// the message's own fields; the first is the primary sheet.
export function showEntries(msg) {
  const list = Array.isArray(msg?.activeSheets) ? msg.activeSheets.filter((e) => e && typeof e === 'object') : [];
  if (list.length) {
    return list.map((e) => ({
      sheetIdx: Number.isInteger(e.sheetIdx) ? e.sheetIdx : 0,
      pageIdx: Number.isInteger(e.pageIdx) ? e.pageIdx : 0,
      settings: e.settings && typeof e.settings === 'object' ? e.settings : {},
    }));
  }
  return [{
    sheetIdx: Number.isInteger(msg?.sheetIdx) ? msg.sheetIdx : 0,
    pageIdx: Number.isInteger(msg?.pageIdx) ? msg.pageIdx : 0,
    settings: messageSettings(msg),
  }];
}

// A layer's box in frame pixels; on output 2 the settings' `o2` replaces it.
export function layerBox(settings, output) {
  const s = settings || {};
  const n = (v, d) => (typeof v === 'number' && Number.isFinite(v) ? v : d);
  const box = { x: n(s.posX, 0), y: n(s.posY, 0), w: n(s.posW, 900), h: n(s.posH, 400) };
  if (output === 2 && s.o2 && typeof s.o2 === 'object') {
    box.x = n(s.o2.posX, box.x);
    box.y = n(s.o2.posY, box.y);
    box.w = n(s.o2.posW, box.w);
    box.h = n(s.o2.posH, box.h);
  }
  return box;
}

// Seconds between automatic page changes, or 0 for none.
export function autoPageSeconds(settings) {
  const v = settings?.autoPageInterval;
  if (settings?.psd) return 0;
  return Number.isInteger(v) && v > 0 ? v : 0;
}
