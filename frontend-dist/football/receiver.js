// Football receiver: message intake and de-duplication, the score bug with
// clock, added time, goal, card and substitution animations and red-card
// marks, the matchup and period card, the shoot-out and statistics boards,
// the commentary box, the external sponsor layer, themes and the layout
// editor's placement overrides. The lineup mat, formation intro and
// one-shot card hook in through `hooks`. All outside text goes in as text.

import { hasShell, invoke, convertFileSrc, serverPort } from '../shared/api.js';
import { openChannel, Deduper, GLOBAL_CONTROL, parsePayload as parse } from '../shared/channels.js';
import { Intake } from '../shared/intake.js';
import { el, isTopLevel, startReceiver } from '../shared/receiver-kit.js';
import { micIcon } from '../shared/mic-icon.js';
import {
  payloadOf, dedupKey, DEDUP_WINDOW_MS, DEDUP_MAX_KEYS, timerDisplay, addTimeText, squeeze, discScoreScale, goalItems, cardBottom, liveTime,
  showPensLine, stripeOf, themeClass, pkRows, statRows, cardTexts, subRows, clampRedCards, bugName, fullName,
  LAYOUT_WRAPPERS, overrideTransform, applyLayoutMessage, sponsorPlacement, OVERLAY_REPEAT_MS, receiverStateKey,
} from './board-rules.js';

const $ = (id) => document.getElementById(id);
const SIDES = ['home', 'away'];
const OUTPUT = new URLSearchParams(location.search).get('output') === '2' ? 2 : 1;
const MORPH_EVERY_MS = 20000;

export const page = {
  gsap: null,
  teams: {
    home: { name: 'HOME', shortName: '', color: '#222', subColor: '', logo: '' },
    away: { name: 'AWAY', shortName: '', color: '#222', subColor: '', logo: '' },
  },
  theme: 'default',
  bugShown: false,
  cardVisible: false,
  liveTime: false,
  lastShow: null, // { key, at } of the last "toggle_overlay" show
  matchup: null,
  goalTl: { home: null, away: null },
  cardTl: null,
  overrides: {},
  clockText: '00:00',
  pending: [],
};

// The lineup mat, formation intro and one-shot card attach here.
export const hooks = {
  control: () => {}, // (type, payload) for "trigger_intro", "clear_intro", "oneShotProfileSwap"
  score: () => {}, // score-channel messages other than commentary and sponsor
};

// ---------------------------------------------------------------- helpers

function setText(el, t) {
  const s = t === null || t === undefined ? '' : String(t);
  if (el.textContent !== s) el.textContent = s;
}

// Squeezes a text horizontally into its container (never enlarged).
function fit(node, avail) {
  node.style.transform = 'none';
  const w = node.scrollWidth || node.offsetWidth;
  const room = avail ?? node.parentElement?.clientWidth ?? 0;
  const s = squeeze(w, room);
  node.style.transform = s < 1 ? `scaleX(${s})` : '';
  return s;
}

const safeColour = (c, d = '#222') => (typeof c === 'string' && /^(#[0-9a-fA-F]{3,8}|rgba?\([\d\s.,%]+\)|transparent)$/.test(c.trim()) ? c.trim() : d);

// Pictures from messages: only loadable kinds (data, http(s), the app's own
// schemes, paths); a file path becomes a URL the page may load.
export function imageUrl(src) {
  if (typeof src !== 'string' || !src) return '';
  if (/^(data:image\/|https?:|zemlox:|asset:|blob:)/i.test(src)) return src;
  if (/^file:\/\//i.test(src) || src.startsWith('/')) {
    if (hasShell()) return convertFileSrc(src.replace(/^file:\/\//i, ''));
    return `http://${location.hostname}:${serverPort()}/media?path=${encodeURIComponent(src.replace(/^file:\/\//i, ''))}`;
  }
  return '';
}

function showImage(img, src) {
  const url = imageUrl(src);
  if (!url) {
    img.removeAttribute('src');
    img.classList.remove('on');
    return false;
  }
  img.onerror = () => { img.classList.remove('on'); img.style.visibility = 'hidden'; };
  img.style.visibility = '';
  if (img.getAttribute('src') !== url) img.src = url;
  img.classList.add('on');
  return true;
}

// ---------------------------------------------------------------- teams, logos, stripes

function applyStripe(side) {
  const t = page.teams[side];
  const colour = stripeOf(t, page.theme);
  const box = $(`team-${side}`);
  if (colour) {
    document.documentElement.style.setProperty(`--${side}-stripe`, safeColour(colour));
    box.classList.add('has-stripe');
  } else {
    box.classList.remove('has-stripe', 'morph');
  }
}

function fitBugName(side) {
  const name = $(`name-${side}`);
  fit(name, 130);
}

function updateTeam(p) {
  if (!p || typeof p !== 'object' || !SIDES.includes(p.side)) return;
  const side = p.side;
  const t = page.teams[side];
  if (p.name !== undefined) t.name = String(p.name ?? '');
  if (p.color !== undefined) t.color = safeColour(p.color);
  if (p.subColor !== undefined) t.subColor = String(p.subColor ?? '');
  if (p.shortName !== undefined) t.shortName = String(p.shortName ?? '');
  const shown = bugName(t, side);
  setText($(`name-${side}`), shown);
  setText($(`goal-${side}`).querySelector('.gm-name'), shown);
  document.documentElement.style.setProperty(`--${side}-color`, t.color);
  applyStripe(side);
  fitBugName(side);
  setText($(`mo-name-${side}`), fullName(t, side));
  fit($(`mo-name-${side}`));
  setText($(`st-name-${side}`), fullName(t, side));
}

function placeMatchupLogo(side) {
  const img = $(`mo-logo-${side}`);
  const offset = Math.min(-15, 50 - 10 - img.offsetWidth);
  img.style[side === 'home' ? 'left' : 'right'] = `${offset}px`;
}

function updateLogo(p) {
  if (!p || typeof p !== 'object' || !SIDES.includes(p.side)) return;
  const side = p.side;
  page.teams[side].logo = typeof p.src === 'string' ? p.src : '';
  const bug = $(`logo-${side}`);
  const mat = $(`goal-${side}`).querySelector('.gm-logo');
  const card = $(`mo-logo-${side}`);
  const shown = showImage(bug, page.teams[side].logo);
  showImage(mat, page.teams[side].logo);
  showImage(card, page.teams[side].logo);
  $(`team-${side}`).classList.toggle('has-logo', shown);
  if (shown) {
    card.onload = () => placeMatchupLogo(side);
    if (card.complete) placeMatchupLogo(side);
  } else {
    card.style.left = '';
    card.style.right = '';
  }
  fitBugName(side);
}

// Every 20 s a side with a logo shows it in place of its name for 5 s; a
// side with stripes shows them for 5.8 s.
function morph() {
  const g = page.gsap;
  if (!g) return;
  for (const side of SIDES) {
    const box = $(`team-${side}`);
    const logo = box.classList.contains('has-logo');
    const stripe = box.classList.contains('has-stripe');
    if (logo) {
      const name = $(`name-${side}`).parentElement;
      const img = $(`logo-${side}`);
      const tl = g.timeline();
      tl.to(name, { y: -10, autoAlpha: 0, duration: 0.8, ease: 'power2.inOut', onStart: () => box.classList.add('morph') });
      tl.fromTo(img, { y: 10, scale: 0.9, opacity: 0 }, { y: 0, scale: 1, opacity: 1, duration: 0.8, ease: 'power2.out' }, '-=0.4');
      tl.to(img, { y: -10, opacity: 0, duration: 0.8, ease: 'power2.inOut', delay: 5, onStart: () => box.classList.remove('morph') });
      tl.fromTo(name, { y: 10, autoAlpha: 0 }, { y: 0, autoAlpha: 1, duration: 0.8, ease: 'power2.out' }, '-=0.4');
    } else if (stripe) {
      box.classList.add('morph');
      setTimeout(() => box.classList.remove('morph'), 5800);
    }
  }
}

// ---------------------------------------------------------------- score bug

function setBug(show) {
  if (show && page.cardVisible) hideCard();
  page.bugShown = !!show;
  $('score-bug').classList.toggle('sb-hidden', !show);
}

function syncTimer(p) {
  const d = timerDisplay(p);
  const clock = $('sb-clock');
  clock.classList.toggle('text-mode', d.mode === 'text');
  setText(clock, d.text);
  page.clockText = d.text;
  if (page.liveTime) setText($('mo-period'), d.text);
}

function addTime(p) {
  const g = page.gsap;
  const badge = $('sb-at');
  const t = addTimeText(p);
  g.killTweensOf(badge);
  if (t) {
    setText(badge, t);
    badge.style.display = 'block';
    g.fromTo(badge, { scale: 0 }, { scale: 1, duration: 0.3, ease: 'back.out' });
  } else {
    g.to(badge, { scale: 0, duration: 0.2, onComplete: () => { badge.style.display = 'none'; } });
  }
}

function redCards(p) {
  if (!p || !SIDES.includes(p.side)) return;
  const row = $(`rc-${p.side}`);
  row.replaceChildren();
  const n = clampRedCards(p.count);
  for (let i = 0; i < n; i += 1) {
    const mark = el('div', 'rc-mark');
    row.append(mark);
    page.gsap.fromTo(mark, { scale: 0 }, { scale: 1, duration: 0.3, ease: 'back.out' });
  }
}

function goal(p) {
  const side = p && SIDES.includes(p.side) ? p.side : null;
  if (!side) return;
  const g = page.gsap;
  const mat = $(`goal-${side}`);
  const content = mat.querySelector('.gm-content');
  const label = mat.querySelector('.gm-label');
  const logo = mat.querySelector('.gm-logo');
  if (page.goalTl[side]) page.goalTl[side].kill();
  mat.style.background = page.teams[side].color;
  g.set(label, { clearProps: 'all' });
  g.set(label, { color: '#ffd700', textShadow: '0 2px 4px rgba(0,0,0,0.5)' });
  g.set(logo, { clearProps: 'transform' });
  const rowWidth = mat.parentElement.offsetWidth || 360;
  g.set(mat, { width: 140, display: 'block', opacity: 1, x: 0 });
  g.set(content, { opacity: 0 });
  const tl = g.timeline();
  page.goalTl[side] = tl;
  tl.to(mat, { width: rowWidth, duration: 0.6, ease: 'power4.out' });
  tl.to(content, { opacity: 1, duration: 0.15 });
  const pattern = Math.floor(Math.random() * 6);
  switch (pattern) {
    case 0:
      tl.fromTo(label, { scale: 0, rotation: -45 }, { scale: 1.2, rotation: 0, duration: 0.5, ease: 'back.out(1.7)' });
      tl.to(label, { scale: 1, duration: 0.2 });
      tl.to(label, { color: '#fff', textShadow: '0 0 20px #fff, 0 0 30px #ffff00, 0 0 40px #ffaa00', duration: 0.15, yoyo: true, repeat: 7 });
      break;
    case 1:
      tl.fromTo(label, { scale: 1.5, y: -30, opacity: 0 }, { scale: 1, y: 0, opacity: 1, duration: 0.4, ease: 'bounce.out' });
      tl.to(logo, { y: -20, duration: 0.1, yoyo: true, repeat: 1 });
      tl.to(mat, { x: 5, duration: 0.05, yoyo: true, repeat: 5 });
      break;
    case 2:
      g.set(label, { textShadow: '-2px 0 #f00, 2px 0 #0ff' });
      tl.fromTo(label, { scaleX: 1.2, scaleY: 0.1 }, { scaleX: 1, scaleY: 1, duration: 0.2, ease: 'power4.out' });
      tl.to(label, { x: 2, textShadow: '-2px 0 #f00, 2px 0 #0ff', duration: 0.05, yoyo: true, repeat: 10 });
      tl.to(label, { x: 0, color: '#fff', textShadow: '0 0 10px #0ff', duration: 0.1 });
      break;
    case 3:
      g.set(label, { backgroundImage: 'linear-gradient(90deg, #ffd700, #fff, #ffd700)', backgroundSize: '200% 100%', backgroundPosition: '200% 0', webkitBackgroundClip: 'text', backgroundClip: 'text', color: 'transparent' });
      tl.fromTo(label, { x: -30, opacity: 0 }, { x: 0, opacity: 1, duration: 0.4, ease: 'power2.out' });
      tl.to(label, { backgroundPosition: '-200% 0', duration: 1.5, ease: 'power2.inOut', repeat: 1 });
      break;
    case 4:
      tl.fromTo(label, { scale: 0 }, { scale: 1, duration: 0.4, ease: 'elastic.out(1, 0.5)' });
      tl.to(label, { scale: 1.15, color: '#fff', textShadow: '0 0 20px #ff00de, 0 0 40px #ff00de', duration: 0.1, yoyo: true, repeat: 9, ease: 'power1.inOut' });
      break;
    default:
      tl.fromTo(logo, { rotation: side === 'home' ? -720 : 720, scale: 0 }, { rotation: 0, scale: 1, duration: 0.8, ease: 'back.out(1.5)' });
      tl.fromTo(label, { scale: 0, rotation: 15 }, { scale: 1.2, rotation: 0, duration: 0.6, ease: 'elastic.out(1, 0.3)' }, '<');
      tl.to(label, { scale: 1, duration: 0.2 });
      break;
  }
  tl.to(content, { opacity: 0, duration: 0.3, delay: 3.5 });
  tl.to(mat, { width: 140, opacity: 0, duration: 0.5, ease: 'power2.in' }, '-=0.1');
  tl.set(mat, { display: 'none' });
}

function card(p) {
  if (!p || typeof p !== 'object') return;
  const g = page.gsap;
  const panel = $('card-panel');
  const fill = $('cp-fill');
  const label = $('cp-label');
  const player = $('cp-player');
  const clock = $('clock-col');
  if (page.cardTl) page.cardTl.kill();
  g.killTweensOf([panel, fill, label, player]);
  const t = cardTexts(p);
  const side = SIDES.includes(p.side) ? p.side : 'home';
  $('cp-colour').style.background = t.colour;
  fill.style.background = page.teams[side]?.color || '#333';
  panel.classList.toggle('yellow', t.colour !== '#cc0000');
  setText(label, t.label);
  setText(player, '');
  g.set(panel, { display: 'block', width: 0, opacity: 1 });
  g.set(fill, { width: '0%' });
  g.set(label, { x: -30, opacity: 0, y: 22 });
  g.set(player, { opacity: 0, y: 20, scaleX: 1 });
  const tl = g.timeline();
  page.cardTl = tl;
  tl.to(clock, { x: 140, duration: 0.4, ease: 'power2.inOut' });
  tl.to(panel, { width: 260, duration: 0.5, ease: 'power3.out' }, '-=0.2');
  tl.to(label, { x: 0, opacity: 1, duration: 0.5, ease: 'power2.out' }, '-=0.2');
  tl.to(fill, { width: '85%', duration: 0.6, ease: 'power2.inOut', delay: 1.8 });
  tl.to(label, { y: 0, opacity: 0, duration: 0.2 }, '-=0.4');
  tl.add(() => {
    setText(player, t.player);
    player.style.transform = 'none';
    const w = player.scrollWidth || player.offsetWidth;
    g.set(player, { scaleX: Math.min(1, w > 0 ? 180 / w : 1) });
  });
  tl.to(player, { y: 0, opacity: 1, duration: 0.4, ease: 'back.out' }, '-=0.1');
  tl.to(panel, { width: 0, opacity: 0, duration: 0.4, ease: 'power2.in', delay: 6 });
  tl.to(clock, { x: 0, duration: 0.4, ease: 'power2.inOut' }, '-=0.2');
  tl.set(panel, { display: 'none' });
}

function substitution(p) {
  if (!p || typeof p !== 'object') return;
  const g = page.gsap;
  const panel = $('sub-panel');
  const clock = $('clock-col');
  const side = SIDES.includes(p.side) ? p.side : 'home';
  panel.style.setProperty('--sub-team', page.teams[side].color);
  panel.replaceChildren(el('div', 'sub-header', 'SUBSTITUTION'));
  for (const r of subRows(p.items)) {
    const row = el('div', `sub-row ${r.dir}`);
    row.append(el('span', 'sub-num', r.num), el('span', 'sub-name', r.name));
    const arrows = el('span', 'sub-arrows');
    for (let i = 0; i < 3; i += 1) {
      const a = el('span', 'sub-arrow', r.dir === 'out' ? '▶' : '◀');
      // the pulse runs in the direction the arrows point
      const order = r.dir === 'out' ? i : 2 - i;
      a.style.animationDelay = `${(0.15 * order).toFixed(2)}s`;
      arrows.append(a);
    }
    row.append(arrows);
    panel.append(row);
  }
  const tl = g.timeline();
  tl.to(clock, { x: 140, duration: 0.5, ease: 'power2.inOut' });
  tl.fromTo(panel, { display: 'block', x: -50, opacity: 0 }, { x: 0, opacity: 1, duration: 0.5, ease: 'power2.out' }, '-=0.3');
  tl.to(panel, { x: -50, opacity: 0, duration: 0.5, ease: 'power2.in', delay: 8 });
  tl.set(panel, { display: 'none' });
  tl.to(clock, { x: 0, duration: 0.5, ease: 'power2.inOut' }, '-=0.2');
}

// ---------------------------------------------------------------- matchup and period card

function drawGoals(side, goals, show) {
  const list = $(`mo-goals-${side}`);
  list.replaceChildren();
  const items = show ? goalItems(goals) : [];
  for (const it of items) {
    const item = el('div', 'mo-goal');
    if (it.name) item.append(document.createTextNode(it.name));
    const times = el('span', 'mo-times');
    for (const t of it.times) times.append(el('span', '', t));
    item.append(times);
    list.append(item);
  }
  list.classList.toggle('on', items.length > 0);
  // squeeze every item into its cell once laid out
  for (const item of list.children) {
    item.style.transform = 'none';
    const cell = item.clientWidth;
    const s = squeeze(item.scrollWidth, cell);
    if (s < 1) item.style.transform = `scaleX(${s * 0.95})`;
  }
  return items.length;
}

function updateMatchup(m) {
  if (!m || typeof m !== 'object') return;
  page.matchup = m;
  const g = page.gsap;
  const home = m.home || {};
  const away = m.away || {};
  setText($('mo-score-home'), home.score ?? '0');
  setText($('mo-score-away'), away.score ?? '0');
  const disc = $('mo-disc-score');
  disc.style.transform = '';
  const s = discScoreScale(home.score ?? '0', away.score ?? '0');
  if (s < 1) disc.style.transform = `scale(${s})`;

  page.liveTime = liveTime(m);
  const period = $('mo-period');
  period.classList.toggle('live', page.liveTime);
  setText(period, page.liveTime ? page.clockText : (m.periodText ?? ''));

  const pens = $('mo-pens');
  const discEl = $('mo-disc');
  g.killTweensOf(pens);
  if (showPensLine(m)) {
    discEl.classList.add('pens');
    setText($('mo-pens-score'), `${m.pk.homeScore ?? 0}-${m.pk.awayScore ?? 0}`);
    g.to(pens, { height: 'auto', opacity: 1, duration: 0.3 });
  } else {
    discEl.classList.remove('pens');
    g.to(pens, { height: 0, opacity: 0, duration: 0.2 });
  }

  drawPkBoard(m);

  const show = !!m.showScorers;
  const nh = drawGoals('home', home.goals, show);
  const na = drawGoals('away', away.goals, show);
  const bottom = cardBottom(show, nh, na);
  const overlay = $('matchup-overlay');
  overlay.style.bottom = bottom || '';
  overlay.classList.toggle('shifted', !!bottom);

  setText($('mo-tournament'), m.tournament ?? '');
  setText($('mo-location'), m.location ?? '');
  for (const side of SIDES) {
    const t = m[side] || {};
    if (typeof t.name === 'string') {
      setText($(`mo-name-${side}`), t.name);
      fit($(`mo-name-${side}`));
    }
    if (t.logo !== undefined) {
      const img = $(`mo-logo-${side}`);
      if (showImage(img, t.logo)) {
        img.onload = () => placeMatchupLogo(side);
        if (img.complete) placeMatchupLogo(side);
      }
    }
  }
}

function cardParts() {
  return {
    bgs: [$('mo-bg-home'), $('mo-bg-away')],
    names: [$('mo-name-home').parentElement, $('mo-name-away').parentElement],
    logos: [$('mo-logo-home'), $('mo-logo-away')],
    tournament: $('mo-tournament'),
    location: $('mo-location'),
    vs: $('mo-vs'),
    disc: $('mo-disc'),
    period: $('mo-period'),
    pens: $('mo-pens'),
    goals: [$('mo-goals-home'), $('mo-goals-away')],
  };
}

function showCard(p) {
  const key = JSON.stringify([p.mode, p.tournament, p.location]);
  const now = Date.now();
  if (page.cardVisible && page.lastShow && page.lastShow.key === key && now - page.lastShow.at < OVERLAY_REPEAT_MS) return;
  page.lastShow = { key, at: now };
  if (typeof p.tournament === 'string') setText($('mo-tournament'), p.tournament);
  if (typeof p.location === 'string') setText($('mo-location'), p.location);
  if (page.bugShown) setBug(false);
  const g = page.gsap;
  const c = cardParts();
  const overlay = $('matchup-overlay');
  const period = p.mode === 'period';
  g.killTweensOf(Object.values(c).flat());
  overlay.classList.toggle('mo-period-mode', period);
  page.cardVisible = true;
  g.set(overlay, { opacity: 1, visibility: 'visible' });
  g.set(c.bgs, { scaleX: 0 });
  g.set(c.names, { opacity: 0, y: 20 });
  g.set(c.logos, { opacity: 0, scale: 0.5, rotation: -15 });
  g.set([c.tournament, c.location, c.pens], { opacity: 0 });
  g.set([c.vs, c.disc], { scale: 0, rotation: -180 });
  g.set(c.period, { opacity: 0, y: -10 });
  const shownGoals = c.goals.filter((x) => x.classList.contains('on'));
  g.set(shownGoals, { opacity: 0, y: 30 });
  const tl = g.timeline();
  tl.to(c.bgs, { scaleX: 1, duration: 0.6, ease: 'power3.out' });
  tl.to(c.names, { opacity: 1, y: 0, duration: 0.4 }, '-=0.3');
  tl.to(c.logos, { opacity: 1, scale: 1, rotation: 0, duration: 0.5, ease: 'back.out(1.5)' }, '-=0.4');
  if (!period) {
    tl.to(c.vs, { scale: 1, rotation: 0, duration: 0.5, ease: 'elastic.out(1, 0.5)' }, '-=0.2');
    if (c.tournament.textContent) tl.to(c.tournament, { opacity: 1, duration: 0.35, ease: 'power2.out' }, '-=0.2');
    if (c.location.textContent) tl.to(c.location, { opacity: 1, duration: 0.35, ease: 'power2.out' }, '-=0.3');
  } else {
    tl.to(c.disc, { scale: 1, rotation: 0, duration: 0.5, ease: 'elastic.out(1, 0.5)' }, '-=0.2');
    tl.to(c.period, { opacity: 1, y: 0, duration: 0.4 }, '-=0.3');
    if (showPensLine(page.matchup)) tl.to(c.pens, { opacity: 1, duration: 0.3 }, '<');
    if (shownGoals.length) tl.to(shownGoals, { opacity: 1, y: 0, duration: 0.6, ease: 'power2.out', delay: 0.2 });
  }
}

function hideCard() {
  page.liveTime = false;
  $('mo-period').classList.remove('live');
  const g = page.gsap;
  const c = cardParts();
  const overlay = $('matchup-overlay');
  g.killTweensOf(Object.values(c).flat());
  page.cardVisible = false;
  const tl = g.timeline();
  tl.to([c.tournament, c.location], { opacity: 0, duration: 0.2 });
  tl.to([c.vs, c.disc, c.period, ...c.goals], { opacity: 0, scale: 0.8, duration: 0.2 }, '-=0.1');
  tl.to([...c.names, ...c.logos], { opacity: 0, duration: 0.2 }, '-=0.1');
  tl.to(c.bgs, { scaleX: 0, duration: 0.3, ease: 'power3.in' }, '-=0.1');
  tl.set(overlay, { opacity: 0, visibility: 'hidden' });
  tl.set([c.vs, c.disc, ...c.goals], { scale: 1, opacity: 1 });
}

function toggleOverlay(p) {
  if (p && p.show === true) showCard(p);
  else hideCard();
}

// ---------------------------------------------------------------- boards

function drawPkBoard(m) {
  const host = $('pk-rows');
  host.replaceChildren();
  for (const r of pkRows(m)) {
    const row = el('div', 'pk-row');
    const logo = el('img', 'pk-logo');
    logo.alt = '';
    if (!showImage(logo, r.logo)) logo.style.visibility = 'hidden';
    const kicks = el('div', 'pk-kicks');
    r.kicks.forEach((k, i) => {
      const d = el('div', `pk-kick${k === 1 ? ' scored' : k === 2 ? ' missed' : ''}`);
      d.dataset.n = String(i + 1);
      kicks.append(d);
    });
    row.append(logo, el('div', 'pk-name', r.name), kicks, el('div', 'pk-score', String(r.score)));
    row.dataset.side = r.side;
    host.append(row);
  }
}

function board(node, show, { from, inDur, outDur, inEase, outEase }) {
  const g = page.gsap;
  g.killTweensOf(node);
  if (show) {
    g.fromTo(node, { display: 'block', y: from, opacity: 0 }, { y: 0, opacity: 1, duration: inDur, ease: inEase });
  } else if (getComputedStyle(node).display !== 'none') {
    g.to(node, { y: from, opacity: 0, duration: outDur, ease: outEase, onComplete: () => { node.style.display = 'none'; } });
  }
}

function togglePk(p) {
  board($('pk-board'), !!(p && p.show), { from: 80, inDur: 0.5, outDur: 0.4, inEase: 'back.out(1.2)' });
}

function updateStats(p) {
  if (!p || typeof p !== 'object') return;
  if (p.show) {
    const host = $('st-rows');
    host.replaceChildren();
    for (const r of statRows(p.data)) {
      const row = el('div', 'st-row');
      row.append(el('span', 'st-val home', r.h), el('span', 'st-label', r.label), el('span', 'st-val away', r.a));
      host.append(row);
    }
    for (const side of SIDES) setText($(`st-name-${side}`), fullName(page.teams[side], side));
  }
  board($('stats-board'), !!p.show, { from: 100, inDur: 0.5, outDur: 0.4, inEase: 'power3.out', outEase: 'power3.in' });
}

// ---------------------------------------------------------------- commentary

function commentary(msg) {
  const g = page.gsap;
  const box = $('scene-commentary');
  const roles = (Array.isArray(msg.roles) ? msg.roles : []).map((r) => String(r ?? '').trim());
  const names = (Array.isArray(msg.names) ? msg.names : []).map((n) => String(n ?? '').trim());
  g.killTweensOf(box);
  const filled = [0, 1, 2].filter((i) => names[i]);
  if (!filled.length) {
    if (getComputedStyle(box).display === 'none') return;
    g.to(box, { y: 50, opacity: 0, duration: 0.5, onComplete: () => { box.style.display = 'none'; box.replaceChildren(); } });
    return;
  }
  box.replaceChildren();
  if (roles.some((r) => r)) {
    const rows = [];
    const table = el('div', 'cm-rows');
    for (const i of filled) {
      const row = el('div', 'cm-row');
      row.append(el('div', 'cm-role', roles[i] || ''), el('div', 'cm-name', names[i]));
      table.append(row);
      rows.push(row);
    }
    box.append(table);
    g.fromTo(box, { display: 'block', y: 50, opacity: 0 }, { y: 0, opacity: 1, duration: 0.5 });
    g.fromTo(rows, { x: -30, opacity: 0 }, { x: 0, opacity: 1, duration: 0.5, ease: 'power2.out', stagger: 0.1, delay: 0.2 });
    return;
  }
  const n = filled.length;
  const [size, col] = n === 1 ? [50, 80] : n === 2 ? [70, 120] : [100, 160];
  const wrap = el('div', 'cm-mic-wrap');
  const micCol = el('div', 'cm-mic-col');
  micCol.style.width = `${col}px`;
  micCol.style.height = `${col}px`;
  const mic = el('div', 'cm-mic');
  mic.style.width = `${size}px`;
  mic.style.height = `${size}px`;
  const icon = micIcon('cm-mic-icon');
  mic.append(icon);
  const rings = [];
  for (let i = 0; i < 4; i += 1) {
    const ring = el('div', 'cm-ring');
    ring.style.width = `${size}px`;
    ring.style.height = `${size}px`;
    micCol.append(ring);
    rings.push(ring);
  }
  micCol.append(mic);
  const list = el('div', 'cm-names');
  const nameEls = filled.map((i) => el('div', 'cm-name', names[i]));
  list.append(...nameEls);
  wrap.append(micCol, list);
  box.append(wrap);
  const tl = g.timeline();
  tl.fromTo(box, { display: 'block', y: 50, opacity: 0 }, { y: 0, opacity: 1, duration: 0.4, ease: 'power2.out' });
  tl.fromTo(mic, { scale: 0 }, { scale: 1, duration: 1, ease: 'elastic.out(1.2, 0.3)' }, '-=0.2');
  tl.to(mic, { scale: 1.15, duration: 0.2, yoyo: true, repeat: 14, ease: 'sine.inOut' });
  tl.to(icon, { filter: 'drop-shadow(0 0 24px #00eaff)', duration: 0.2, yoyo: true, repeat: 14, ease: 'sine.inOut' }, '<');
  tl.fromTo(rings, { scale: 1, opacity: 1 }, { scale: 3, opacity: 0, duration: 1.2, ease: 'power1.out', repeat: 2, stagger: 0.3 }, '<');
  tl.fromTo(nameEls, { x: -50, opacity: 0 }, { x: 0, opacity: 1, duration: 0.6, ease: 'back.out(1.7)', stagger: 0.2 }, 0.4);
}

// ---------------------------------------------------------------- themes and placement

function setTheme(p) {
  const theme = p && typeof p.theme === 'string' ? p.theme : 'default';
  page.theme = theme;
  for (const c of Array.from(document.body.classList)) if (c.startsWith('theme-')) document.body.classList.remove(c);
  const cls = themeClass(theme);
  if (cls) document.body.classList.add(cls);
  SIDES.forEach(applyStripe);
}

function applyOverrides() {
  for (const [key, id] of Object.entries(LAYOUT_WRAPPERS)) {
    const node = $(id);
    if (!node) continue;
    const t = overrideTransform(page.overrides[key]);
    node.style.transformOrigin = t ? 'center' : '';
    node.style.transform = t;
  }
}

export function handleLayout(raw) {
  try {
    const next = applyLayoutMessage(page.overrides, parse(raw), OUTPUT);
    if (!next) return;
    page.overrides = next;
    applyOverrides();
  } catch (e) {
    console.error('[LayoutEditor] placement message failed:', e);
  }
}

async function loadOverrides() {
  try {
    let doc = null;
    if (hasShell()) doc = parse(await invoke('load_app_state', { sport: OUTPUT === 2 ? 'football_layout_o2' : 'football_layout' }));
    if (doc && typeof doc === 'object' && doc.elements && typeof doc.elements === 'object') page.overrides = { ...doc.elements, ...page.overrides };
    applyOverrides();
  } catch (e) {
    console.error('[LayoutEditor] football receiver init failed (telop display is unaffected):', e);
  }
}

// ---------------------------------------------------------------- external sponsor

function sponsor(msg) {
  const g = page.gsap;
  const p = sponsorPlacement(msg, OUTPUT);
  if (!p) return;
  let layer = $('sponsor-layer');
  if (!layer) {
    layer = el('div');
    layer.id = 'sponsor-layer';
    $('app-scaler').append(layer);
  }
  g.killTweensOf(layer);
  if (p.hide) {
    g.to(layer, { opacity: 0, duration: 0.3, onComplete: () => { layer.style.display = 'none'; } });
    return;
  }
  layer.style.left = `${p.x}%`;
  layer.style.top = `${p.y}%`;
  layer.style.transform = `translate(-50%, -50%) scale(${p.scale})`;
  layer.style.display = 'block';
  g.to(layer, { opacity: 1, duration: 0.3 });
  layer.replaceChildren();
  if (!p.src) return;
  const url = hasShell() ? convertFileSrc(p.src) : `http://${location.hostname}:${serverPort()}/media?path=${encodeURIComponent(p.src)}`;
  let pic;
  if (p.video) {
    pic = el('video');
    pic.muted = true;
    pic.loop = true;
    pic.autoplay = true;
    pic.playsInline = true;
  } else {
    pic = el('img');
    pic.alt = '';
  }
  pic.onerror = () => { pic.style.display = 'none'; };
  pic.src = url;
  layer.append(pic);
  if (p.effect === 'fade') g.fromTo(pic, { opacity: 0 }, { opacity: 1, duration: 0.5 });
  else if (p.effect === 'slide') g.fromTo(pic, { x: 100, opacity: 0 }, { x: 0, opacity: 1, duration: 0.5 });
}

// ---------------------------------------------------------------- intake

// Distinct posts of the same control within 300 ms count as one (copies of
// one post never get here: the intake drops them by their identity).
const deduper = new Deduper({ windowMs: DEDUP_WINDOW_MS, key: (_c, m) => dedupKey(m.type, m.payload), maxKeys: DEDUP_MAX_KEYS });

export function processGlobalControlMessage(raw) {
  const msg = parse(raw);
  if (!msg || typeof msg !== 'object' || Array.isArray(msg) || !msg.type) return;
  if (!page.gsap) {
    page.pending.push(['control', msg]);
    return;
  }
  if (!deduper.accept(GLOBAL_CONTROL, msg)) return;
  const p = payloadOf(msg);
  if (msg.type === 'set-bg-color') {
    document.body.style.background = typeof p === 'string' ? p : 'transparent';
    return;
  }
  try {
    applyControl(msg.type, p);
  } catch (e) {
    console.error(`[Receiver] ${msg.type} failed:`, e);
  }
}

function applyControl(type, p) {
  switch (type) {
    case 'update_team': updateTeam(p); break;
    case 'update_logo': updateLogo(p); break;
    case 'update_score':
      if (p && SIDES.includes(p.side)) setText($(`score-${p.side}`), p.score ?? 0);
      break;
    case 'sync_timer': syncTimer(p); break;
    case 'update_add_time': addTime(p); break;
    case 'goal_event': goal(p); break;
    case 'reset_all': location.reload(); break;
    case 'update_theme': setTheme(p); break;
    case 'toggle_board':
      setBug(p && typeof p === 'object' && typeof p.show === 'boolean' ? p.show : !page.bugShown);
      break;
    case 'update_matchup': updateMatchup(p); break;
    case 'toggle_overlay': toggleOverlay(p); break;
    case 'toggle_pk': togglePk(p); break;
    case 'trigger_sub': substitution(p); break;
    case 'trigger_card': card(p); break;
    case 'update_red_cards': redCards(p); break;
    case 'toggle_stats': updateStats({ ...(p || {}), show: false }); break;
    case 'update_stats': updateStats(p); break;
    case 'trigger_intro':
    case 'clear_intro':
    case 'oneShotProfileSwap':
      hooks.control(type, p);
      break;
    default:
      break;
  }
}

export function handleScore(raw) {
  const msg = parse(raw);
  if (!msg || typeof msg !== 'object' || Array.isArray(msg)) return;
  if (!page.gsap) {
    page.pending.push(['score', msg]);
    return;
  }
  try {
    if (msg.type === 'changeScene' && msg.scene === 'commentary') commentary(msg);
    else if (msg.type === 'sponsor') sponsor(msg);
    else hooks.score(msg);
  } catch (e) {
    console.error('[Receiver] score message failed:', e);
  }
}

// Control, score and layout messages come by the page channel (in a browser
// fed by the local server's relay), in the application also by the shell
// event and, for the score channel, the output manager's re-posts; and
// everywhere as `app-relay` window messages, all a receiver in a frame gets.
// One post arriving by several of these is applied once, and never an older
// state over a newer one.
function openIntake() {
  if (isTopLevel() && !hasShell()) document.documentElement.classList.add('ext-browser-mode');
  const ways = { window: true, events: true, intake: new Intake({ stateKey: receiverStateKey }) };
  openChannel(GLOBAL_CONTROL, { ...ways, onMessage: (m) => processGlobalControlMessage(m) });
  openChannel('score_channel_34', { ...ways, output: true, onMessage: (m) => handleScore(m) });
  openChannel('football_layout_channel', { ...ways, onMessage: (m) => handleLayout(m) });
}

// ---------------------------------------------------------------- start

async function start() {
  page.gsap = await startReceiver({ output: OUTPUT, commonChannel: 'football_control', openIntake, loadOverrides });
  if (!page.gsap) return;
  setInterval(morph, MORPH_EVERY_MS);
  for (const [kind, m] of page.pending.splice(0)) {
    if (kind === 'control') processGlobalControlMessage(m);
    else handleScore(m);
  }
  document.documentElement.dataset.receiverReady = '1';
}

window.__footballReceiver = { page, hooks, processGlobalControlMessage, handleScore, handleLayout, output: OUTPUT };

start();
