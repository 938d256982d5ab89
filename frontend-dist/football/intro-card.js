// The reference player card: one card of the football designs with its
// entrance, filled from a data object. intro-card.html shows the card its
// address describes (?design=style-3&name=…&number=…&pos=…&team=…&logo=…&img=…&color=…);
// intro-overlay.html plays the cards of a "play_intro_sequence" message.
// Every text goes in as text; pictures only as image sources.
//
// Exports (stable): mountIntroCard(root?), showIntroCard(data), hideIntroCard(), cardFromQuery(search)
//   data: { design, name, number, pos, team, logo, img, color }

import { fitPlayerName, teamNameSqueeze } from './intro-rules.js';

const $ = (id) => document.getElementById(id);
const DESIGNS = Array.from({ length: 10 }, (_, i) => `style-${i + 1}`);
const STAMP_LANDS_MS = 900; // the number's stamp (0.3 s late, 0.6 s long) lands
const SHAKE_MS = 400;

const text = (v) => (v === undefined || v === null ? '' : String(v));
let timers = [];

function el(tag, { id, className } = {}) {
  const e = document.createElement(tag);
  if (id) e.id = id;
  if (className) e.className = className;
  return e;
}

// The overlay, the card (structure of player-cards.css, with the reference
// ids) and the flash layer, made once.
export function mountIntroCard(root = document.body) {
  if ($('intro-overlay')) return;
  const overlay = el('div', { id: 'intro-overlay' });
  const card = el('div', { id: 'intro-card', className: 'player-card' });
  const photo = el('div', { className: 'pc-photo' });
  const img = el('img', { id: 'intro-p-img' });
  img.alt = '';
  photo.append(img);
  const info = el('div', { className: 'pc-info' });
  const header = el('div', { className: 'pc-header' });
  const logo = el('img', { id: 'intro-t-logo', className: 'pc-logo' });
  logo.alt = '';
  header.append(logo, el('span', { id: 'intro-t-name', className: 'pc-team' }));
  const plate = el('div', { id: 'intro-name-plate', className: 'pc-plate' });
  plate.append(el('div', { id: 'intro-p-name', className: 'pc-name' }), el('div', { id: 'intro-p-pos', className: 'pc-pos' }));
  info.append(header, el('div', { id: 'intro-p-num-bg', className: 'pc-num' }), plate);
  card.append(el('div', { className: 'pc-grid' }), photo, el('div', { className: 'pc-scan' }), el('div', { className: 'pc-frame' }), info);
  overlay.append(card);
  root.append(overlay, el('div', { id: 'intro-flash' }));
}

// Names are never cut: the player name shrinks from its design's size, the
// team name is squeezed (through `scale`: the entrance animates `transform`).
function fitNames() {
  const name = $('intro-p-name');
  const team = $('intro-t-name');
  name.style.fontSize = '';
  const designSize = parseFloat(getComputedStyle(name).fontSize) || 42;
  const size = fitPlayerName(name.textContent, designSize, (px) => {
    name.style.fontSize = `${px}px`;
    return { width: name.scrollWidth, box: name.clientWidth, height: name.offsetHeight, lineHeight: parseFloat(getComputedStyle(name).lineHeight) || 0 };
  });
  name.style.fontSize = `${size}px`;
  team.style.scale = '';
  const sx = teamNameSqueeze({ cardWidth: $('intro-card').offsetWidth, logoWidth: $('intro-t-logo').offsetWidth, width: team.scrollWidth, name: team.textContent });
  team.style.scale = sx < 1 ? `${sx} 1` : '';
}

function setImage(img, src) {
  if (src) img.setAttribute('src', src);
  else img.removeAttribute('src');
}

// An unknown design leaves the base card.
export function showIntroCard(data = {}) {
  mountIntroCard();
  const overlay = $('intro-overlay');
  const card = $('intro-card');
  if (!overlay || !card) return;
  for (const t of timers) clearTimeout(t);
  timers = [];
  for (const d of DESIGNS) card.classList.remove(d);
  const design = text(data.design);
  if (DESIGNS.includes(design)) card.classList.add(design);
  if (/^#[0-9a-fA-F]{3,8}$/.test(text(data.color))) card.style.setProperty('--intro-cyan', data.color);
  else card.style.removeProperty('--intro-cyan');
  $('intro-p-name').textContent = text(data.name);
  $('intro-p-pos').textContent = text(data.pos);
  $('intro-p-num-bg').textContent = text(data.number);
  $('intro-t-name').textContent = text(data.team);
  setImage($('intro-t-logo'), text(data.logo));
  setImage($('intro-p-img'), text(data.img));
  // restart the entrance
  overlay.classList.remove('show', 'shake-screen');
  $('intro-flash').classList.remove('flash');
  void overlay.offsetWidth;
  overlay.classList.add('show');
  fitNames();
  document.fonts?.ready.then(() => {
    if (overlay.classList.contains('show')) fitNames();
  }).catch(() => {});
  timers.push(setTimeout(() => {
    overlay.classList.add('shake-screen');
    $('intro-flash').classList.add('flash');
  }, STAMP_LANDS_MS));
  timers.push(setTimeout(() => overlay.classList.remove('shake-screen'), STAMP_LANDS_MS + SHAKE_MS));
}

export function hideIntroCard() {
  for (const t of timers) clearTimeout(t);
  timers = [];
  $('intro-overlay')?.classList.remove('show', 'shake-screen');
}

export function cardFromQuery(search) {
  const q = new URLSearchParams(search);
  const out = {};
  for (const k of ['design', 'name', 'number', 'pos', 'team', 'logo', 'img', 'color']) if (q.has(k)) out[k] = q.get(k);
  return out;
}

window.__introCard = { show: showIntroCard, hide: hideIntroCard };
