// Drawing of one table layer: a themed table of one page of a sheet, or a
// Photoshop template filled with cell values. The receivers' table layer and
// the controller's preview both draw through this module with the style
// sheet table-styles.css, so the preview shows exactly what goes on air.
//
// Cell values always go in as text (textContent), never as markup.
//
// Exports (stable):
//   drawLayer(el, { sheet, pageIdx, settings, entry, animation, env })
//     el        the layer element (its classes and style variables are replaced)
//     sheet     one sheet of the sheet model (pages cut by the controller)
//     pageIdx   the page drawn
//     settings  the layer's settings fields
//     entry     true: drawn with the entry animation `animation`
//     env       { mediaOrigin, fileUrl(path) }  where pictures are loaded from
//     width     the layer's width in frame pixels (a template is scaled to it)
//   squeezeCells(root)      squeezes every cell text wider than its cell
//   placeLayer(el, box)     left/top/width/height in frame pixels
//   styleSheetUrl           the style sheet's address
import {
  cellText, columnRatios, columnCount, parseCellAddress, imageSource, isBoldFontName, psdFontStack, staggerDelay,
} from './table-model.js';

export const styleSheetUrl = new URL('./table-styles.css', import.meta.url).href;

const CLASS_KEEP = ['tt-layer'];

function make(doc, tag, className, text) {
  const e = doc.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

export function placeLayer(el, box) {
  el.style.left = `${box.x}px`;
  el.style.top = `${box.y}px`;
  el.style.width = `${box.w}px`;
  el.style.height = `${box.h}px`;
}

const VARS = ['--tt-border', '--tt-bg', '--tt-text', '--tt-title-text', '--tt-text-grad-end', '--tt-text-shadow',
  '--tt-text-drop-shadow', '--tt-font', '--tt-fs-title', '--tt-fs-header', '--tt-fs-data'];

function colours(settings) {
  const c = settings.customColors && typeof settings.customColors === 'object' ? settings.customColors : {};
  const gradient = c.textMode === 'gradient' && !!c.text2;
  return { c, gradient, shadow: !!c.shadow };
}

function setVariables(el, settings, { font = true } = {}) {
  for (const v of VARS) el.style.removeProperty(v);
  const { c, gradient, shadow } = colours(settings);
  if (c.accent) el.style.setProperty('--tt-border', String(c.accent));
  if (c.bg) {
    const bg = c.bgMode === 'gradient' && c.bg2 ? `linear-gradient(135deg, ${c.bg}, ${c.bg2})` : String(c.bg);
    el.style.setProperty('--tt-bg', bg);
  }
  if (c.text) {
    el.style.setProperty('--tt-text', String(c.text));
    el.style.setProperty('--tt-title-text', String(c.text));
  }
  if (gradient) el.style.setProperty('--tt-text-grad-end', String(c.text2));
  if (shadow) {
    const blur = typeof c.shadowBlur === 'number' && Number.isFinite(c.shadowBlur) ? c.shadowBlur : 4;
    const colour = c.shadowColor ? String(c.shadowColor) : '#000000';
    el.style.setProperty('--tt-text-shadow', `2px 2px ${blur}px ${colour}`);
    el.style.setProperty('--tt-text-drop-shadow', `drop-shadow(2px 2px ${blur}px ${colour})`);
  }
  if (font && settings.font) el.style.setProperty('--tt-font', String(settings.font));
  const fs = settings.fontSize && typeof settings.fontSize === 'object' ? settings.fontSize : {};
  for (const [key, v] of [['title', '--tt-fs-title'], ['header', '--tt-fs-header'], ['data', '--tt-fs-data']]) {
    if (typeof fs[key] === 'number' && Number.isFinite(fs[key])) el.style.setProperty(v, `${fs[key]}px`);
  }
  return { c, gradient, shadow };
}

function resetClasses(el) {
  el.className = CLASS_KEEP.join(' ');
}

const safeClass = (s) => String(s ?? '').replace(/[^A-Za-z0-9_-]/g, '');

function cell(doc, className, text, ratio) {
  const e = make(doc, 'div', className);
  e.append(make(doc, 'span', 'tt-cell-text', text));
  e.style.flex = ratio === null ? '1 0 0px' : `${ratio} 0 0px`;
  return e;
}

function drawTable(el, { sheet, pageIdx, settings, entry, animation }) {
  const page = sheet?.pages?.[pageIdx];
  if (!page) return false;
  const doc = el.ownerDocument;
  resetClasses(el);
  el.classList.add(`theme-${safeClass(settings.theme || 'metro-1')}`);
  if (entry) el.classList.add(`anim-${safeClass(animation)}`);
  const { c, gradient, shadow } = setVariables(el, settings);
  if (shadow) el.classList.add('tt-shadow');
  if (gradient) el.classList.add('tt-gradient');

  const header = sheet.header_row?.cells ?? null;
  const first = page.rows?.[0]?.cells ?? null;
  const ratios = columnRatios(settings.colWidths, header, first);
  const count = columnCount(ratios, header, first);
  const ratioAt = (i) => (ratios ? ratios[i] : null);

  const wrap = make(doc, 'div', 'tt-table-wrap');
  if (c.accent) wrap.classList.add('tt-accent');
  if (settings.showTitle !== false && sheet.title_row) {
    const title = make(doc, 'div', 'tt-title-row');
    title.append(make(doc, 'span', 'tt-cell-text', cellText(sheet.title_row.cells?.[0])));
    wrap.append(title);
  }
  if (settings.showHeader !== false && sheet.header_row) {
    const row = make(doc, 'div', 'tt-header-row');
    for (let i = 0; i < count; i++) row.append(cell(doc, 'tt-header-cell', cellText(header?.[i]), ratioAt(i)));
    wrap.append(row);
  }
  const body = make(doc, 'div', 'tt-data-rows');
  (page.rows || []).forEach((r, n) => {
    const row = make(doc, 'div', 'tt-data-row');
    row.style.setProperty('--tt-stagger-delay', `${staggerDelay(n + 1)}s`);
    for (let i = 0; i < count; i++) row.append(cell(doc, 'tt-data-cell', cellText(r?.cells?.[i]), ratioAt(i)));
    body.append(row);
  });
  wrap.append(body);
  const pages = sheet.pages.length;
  if (settings.showPageIndicator !== false && pages > 1) {
    wrap.append(make(doc, 'div', 'tt-page-indicator', `${pageIdx + 1} / ${pages}`));
  }
  if (!entry) wrap.classList.add('tt-page-enter');
  el.replaceChildren(wrap);
  return true;
}

// Baseline of a font in em from the top of a line box of height 1 em,
// measured once per font on "Hg" at 100 px.
const baselines = new Map();
function baselineEm(doc, fontStack, bold) {
  const key = `${bold ? 'b' : 'n'}|${fontStack}`;
  if (baselines.has(key)) return baselines.get(key);
  let ascent = 0.8;
  let descent = 0.2;
  try {
    const ctx = doc.createElement('canvas').getContext('2d');
    ctx.font = `${bold ? 'bold ' : ''}100px ${fontStack}`;
    const m = ctx.measureText('Hg');
    const a = m.fontBoundingBoxAscent ?? m.actualBoundingBoxAscent;
    const d = m.fontBoundingBoxDescent ?? m.actualBoundingBoxDescent;
    if (Number.isFinite(a) && Number.isFinite(d) && a + d > 0) {
      ascent = a / 100;
      descent = d / 100;
    }
  } catch {
    // unmeasurable: the defaults above
  }
  const v = (1 - (ascent + descent)) / 2 + ascent;
  baselines.set(key, v);
  return v;
}

function drawTemplate(el, { sheet, settings, entry, animation, env, width }) {
  const psd = settings.psd;
  const doc = el.ownerDocument;
  const cw = Number(psd.canvas_width) || 0;
  const ch = Number(psd.canvas_height) || 0;
  if (!(cw > 0) || !(ch > 0)) return false;
  const displayW = width > 0 ? width : cw;
  const scale = displayW / cw;
  const layers = Array.isArray(psd.cell_layers) ? psd.cell_layers : [];
  const anyStyled = layers.some((l) => l && l.style && typeof l.style === 'object');

  resetClasses(el);
  if (entry) el.classList.add(`anim-${safeClass(animation)}`);
  const { c, gradient, shadow } = setVariables(el, settings, { font: !anyStyled });
  if (!anyStyled && shadow) el.classList.add('tt-shadow');
  if (!anyStyled && gradient) el.classList.add('tt-gradient');

  const wrap = make(doc, 'div', 'tt-psd-wrap');
  if (psd.background_path && env.fileUrl) {
    const url = env.fileUrl(String(psd.background_path));
    if (url) wrap.style.backgroundImage = `url(${JSON.stringify(url)})`;
  }
  const rows = Array.isArray(sheet?.raw_rows) ? sheet.raw_rows : [];
  const px = (v) => Math.round((Number(v) || 0) * scale);
  const dataSize = settings.fontSize?.data;
  let staggered = 0;
  for (const layer of layers) {
    if (!layer) continue;
    const addr = parseCellAddress(layer.name);
    if (!addr) continue;
    const text = cellText(rows[addr.row]?.[addr.col]);
    const opacity = typeof layer.opacity === 'number' ? String(layer.opacity) : '1';
    let node = null;
    if (addr.image) {
      const src = imageSource(text, psd.image_base, env.mediaOrigin);
      if (!src) continue;
      node = make(doc, 'img', 'tt-psd-img');
      node.alt = '';
      node.addEventListener('error', () => {
        node.style.visibility = 'hidden';
      });
      Object.assign(node.style, {
        left: `${px(layer.x)}px`, top: `${px(layer.y)}px`, width: `${px(layer.width)}px`, height: `${px(layer.height)}px`, opacity,
      });
      node.src = src;
    } else if (layer.style && typeof layer.style === 'object') {
      const st = layer.style;
      const stack = psdFontStack(st.font);
      const bold = isBoldFontName(st.font);
      const size = (Number(st.size) || 0) * scale;
      node = make(doc, 'div', 'tt-psd-text', text);
      Object.assign(node.style, {
        fontFamily: stack, fontWeight: bold ? '700' : '400', fontSize: `${size}px`, color: String(st.color || '#000000'), opacity,
      });
      const shiftX = st.align === 'center' ? '-50%' : st.align === 'right' ? '-100%' : '0';
      if (st.is_box) {
        const bx = px(layer.x);
        const bw = px(layer.width);
        const ax = st.align === 'center' ? bx + bw / 2 : st.align === 'right' ? bx + bw : bx;
        node.style.left = `${Math.round(ax)}px`;
        node.style.top = `${Math.round(px(layer.y) + px(layer.height) / 2)}px`;
        node.style.transform = `translate(${shiftX}, -50%)`;
      } else {
        const base = baselineEm(doc, stack, bold);
        node.style.left = `${px(st.anchor_x)}px`;
        node.style.top = `${Math.round((Number(st.anchor_y) || 0) * scale - base * size)}px`;
        node.style.transform = `translateX(${shiftX})`;
      }
    } else {
      node = make(doc, 'div', 'tt-psd-text tt-psd-plain', text);
      const size = (typeof dataSize === 'number' && Number.isFinite(dataSize) ? dataSize : 14) * scale;
      Object.assign(node.style, {
        left: `${px(layer.x)}px`,
        top: `${Math.round(px(layer.y) + px(layer.height) / 2)}px`,
        transform: 'translateY(-50%)',
        fontSize: `${size}px`,
        color: c.text ? String(c.text) : '#ffffff',
        opacity,
      });
    }
    if (node) {
      if (staggered < 10) {
        node.classList.add('tt-psd-stagger');
        node.style.setProperty('--tt-stagger-delay', `${staggerDelay(staggered + 1)}s`);
        staggered += 1;
      }
      wrap.append(node);
    }
  }
  if (!entry) wrap.classList.add('tt-page-enter');
  el.replaceChildren(wrap);
  return true;
}

export function drawLayer(el, opts) {
  const settings = opts.settings || {};
  const env = opts.env || {};
  const animation = opts.animation || settings.animation || 'fade';
  const args = { ...opts, settings, env, animation, entry: !!opts.entry };
  const drawn = settings.psd && typeof settings.psd === 'object' ? drawTemplate(el, args) : drawTable(el, args);
  if (drawn) {
    const win = el.ownerDocument.defaultView;
    win.requestAnimationFrame(() => squeezeCells(el));
  }
  return drawn;
}

// Squeezes every title, header and data cell whose text is wider than the
// cell, about the text's centre, so a long text is never wrapped or cut.
export function squeezeCells(root) {
  const win = root.ownerDocument.defaultView;
  for (const span of root.querySelectorAll('.tt-cell-text')) {
    const cellEl = span.parentElement;
    span.style.transform = '';
    const cs = win.getComputedStyle(cellEl);
    const avail = cellEl.clientWidth - (Number.parseFloat(cs.paddingLeft) || 0) - (Number.parseFloat(cs.paddingRight) || 0);
    const w = span.offsetWidth;
    const room = Math.max(0, avail);
    if (w > 0 && w > room) {
      span.style.transform = `scaleX(${room / w})`;
      span.classList.add('tt-squeezed');
    } else {
      span.classList.remove('tt-squeezed');
    }
  }
}
