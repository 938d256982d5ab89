// Baseball receiver scenes: matchup, lineups, defense field, small defense,
// bench, player card, commentary and custom image in #layer-scenes. Driven
// by "changeScene", "oneShotProfileSwap" and "toggleFade" messages that the
// receiver's intake hands over (after its de-duplication). Every text from a
// message is set as text, never as markup.

import * as R from './scene-rules.js';
import { squeeze } from './board-rules.js';
import { micIcon } from '../shared/mic-icon.js';

const $ = (id) => document.getElementById(id);
const SVG = 'http://www.w3.org/2000/svg';

function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

function svg(tag, attrs = {}) {
  const e = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
  return e;
}

const str = (v) => (v === null || v === undefined ? '' : String(v));

// A name from a workbook or sheet as text, its line breaks as <br> elements.
export function setLines(node, text) {
  node.replaceChildren();
  str(text).split(/\r\n|\r|\n/).forEach((line, i) => {
    if (i) node.append(document.createElement('br'));
    node.append(document.createTextNode(line));
  });
  return node;
}
const colourOf = (team, dflt) => (team && /^#[0-9a-fA-F]{3,8}$/.test(str(team.color)) ? team.color : dflt);

// Squeezes every fitted text into its box, from its left (or bottom-centre) origin.
export function fitAll(root = document) {
  root.querySelectorAll('.fit').forEach((node) => {
    node.style.transform = 'none';
    const box = node.parentElement;
    if (!box) return;
    const avail = box.clientWidth - (parseFloat(getComputedStyle(box).paddingLeft) || 0) - (parseFloat(getComputedStyle(box).paddingRight) || 0);
    const s = squeeze(node.scrollWidth, avail);
    node.style.transform = s < 1 ? `scaleX(${(0.95 * s).toFixed(4)})` : '';
  });
}

export function createScenes({ gsap, getLang, fileSrc, host, port, isBsoActive }) {
  const g = gsap;
  const state = { player: null, profileMode: 0, smallFieldBuilt: false, lastSide: 'vis', team: null, design: 'style-1', media: null };
  const layer = $('layer-scenes');

  const isActive = (node) => node.classList.contains('active');

  function logoImg(src, className) {
    const img = el('img', className);
    img.alt = '';
    if (src) img.src = src;
    else img.classList.add('hidden');
    return img;
  }

  // ------------------------------------------------------------ matchup

  function drawMatchup(d) {
    const root = $('scene-matchup');
    root.replaceChildren();
    const teams = Array.isArray(d.teams) ? d.teams : [];
    let left = { team: teams[0] || {}, dflt: 'VISITOR' };
    let right = { team: teams[1] || {}, dflt: 'HOME' };
    if (d.swapMatchup) [left, right] = [right, left];
    const wrap = el('div', 'mu-wrap');
    const top = el('div', 'mu-bar mu-top');
    top.append(el('span', 'fit', str(d.tournament)));
    if (!str(d.tournament).trim()) top.classList.add('hidden');
    const panel = el('div', 'mu-panel scene-panel');
    panel.append(el('div', 'mu-gloss'));
    const block = (t, cls) => {
      const b = el('div', `mu-team ${cls}`);
      b.append(logoImg(str(t.team.logo), 'mu-logo'));
      const band = el('div', 'mu-name-band');
      band.append(el('span', 'mu-name fit', str(t.team.name).trim() ? t.team.name : t.dflt));
      b.append(band);
      return b;
    };
    const bl = block(left, 'mu-left');
    const br = block(right, 'mu-right');
    const vs = el('div', 'mu-vs', 'vs.');
    panel.append(bl, vs, br);
    const bottom = el('div', 'mu-bar mu-bottom');
    bottom.append(el('span', 'fit', str(d.venue)));
    if (!str(d.venue).trim()) bottom.classList.add('hidden');
    wrap.append(top, panel, bottom);
    root.append(wrap);
    g.fromTo(panel, { width: 0, opacity: 0 }, { width: 1600, opacity: 1, duration: 0.8, ease: 'power2.out' });
    g.fromTo(vs, { scale: 4, opacity: 0 }, { scale: 1, opacity: 1, duration: 0.6, delay: 0.3, ease: 'expo.out' });
    g.fromTo([bl, br], { y: 50, opacity: 0 }, { y: 0, opacity: 1, duration: 0.8, stagger: 0.2, delay: 0.4, ease: 'power2.out' });
    g.fromTo(top, { y: -20, opacity: 0 }, { y: 0, opacity: 1, duration: 0.5, delay: 0.8 });
    g.fromTo(bottom, { y: 20, opacity: 0 }, { y: 0, opacity: 1, duration: 0.5, delay: 0.8 });
  }

  // ------------------------------------------------------------ cards (lineup, bench)

  function cardShell(team, label, title) {
    const colour = colourOf(team, '#ffd700');
    const card = el('div', 'lu-card scene-panel');
    card.style.borderColor = colour;
    const inner = el('div', 'lu-inner');
    const head = el('div', 'lu-head');
    head.style.borderBottomColor = colour;
    head.append(logoImg(str(team?.logo), 'lu-logo'));
    // the name moves in on its own wrapper: its squeeze (a transform of the
    // fitted text) would be lost to the slide's
    const nameBox = el('div', 'lu-name-box');
    const slide = el('span', 'lu-name-slide');
    const name = el('span', 'lu-name fit', title);
    slide.append(name);
    nameBox.append(slide);
    head.append(nameBox, el('span', 'lu-label', label));
    const body = el('div', 'lu-body');
    inner.append(head, body);
    card.append(inner);
    return { card, body, name, slide };
  }

  function row(cells, className = 'lu-row') {
    const r = el('div', className);
    for (const [cls, text, fit] of cells) {
      const c = el('div', cls);
      if (fit) c.append(setLines(el('span', 'fit'), text));
      else c.textContent = text;
      r.append(c);
    }
    return r;
  }

  function lineupCard(team, players, label, lang, side) {
    const { card, body, name, slide } = cardShell(team, label, str(team?.name));
    card.dataset.side = side;
    for (const p of R.lineupRows(players)) {
      const r = row([['lu-ord', p.order], ['lu-pos', p.pos], ['lu-pname', p.name, true], ['lu-age', p.age]]);
      r.dataset.order = p.order;
      body.append(r);
    }
    const coach = R.coachRow(team, lang);
    if (coach) {
      const r = row([['lu-ord lu-coach-word', coach.order, true], ['lu-pname', coach.name, true], ['lu-age', coach.age]], 'lu-row lu-coach');
      r.dataset.order = 'hc';
      body.append(r);
    }
    return { card, name, slide, rows: [...body.children] };
  }

  function drawLineup(d, lang) {
    const root = $('scene-stamen');
    root.replaceChildren();
    const t = R.receiverTexts(lang);
    const mode = d.mode === 'vis' || d.mode === 'home' ? d.mode : 'both';
    const wrap = el('div', `lu-wrap lu-${mode === 'both' ? 'both' : 'single'}`);
    const cards = [];
    if (mode !== 'home') cards.push(lineupCard(d.vis || { name: d.team1Name, logo: d.team1Logo }, d.team1Players, t.top, lang, 'vis'));
    if (mode !== 'vis') cards.push(lineupCard(d.home || { name: d.team2Name, logo: d.team2Logo }, d.team2Players, t.bot, lang, 'home'));
    cards.forEach((c) => wrap.append(c.card));
    root.append(wrap);
    g.fromTo(cards.map((c) => c.card), { y: 60, scale: 0.95, opacity: 0 }, { y: 0, scale: 1, opacity: 1, duration: 0.6, stagger: 0.15, ease: 'power4.out' });
    const names = cards.map((c) => c.name);
    g.fromTo(cards.map((c) => c.slide), { x: -20, opacity: 0 }, {
      x: 0, opacity: 1, duration: 0.2, delay: 0.55, ease: 'power2.out',
      onStart: () => names.forEach((n) => { n.classList.add('flare'); }),
    });
    g.delayedCall(0.85, () => names.forEach((n) => n.classList.remove('flare')));
    const rows = cards.flatMap((c) => c.rows);
    g.fromTo(rows, { x: 30, opacity: 0, filter: 'blur(5px)' }, { x: 0, opacity: 1, filter: 'blur(0px)', duration: 0.4, stagger: 0.03, delay: 0.55, ease: 'power2.out' });
  }

  function drawBench(d, lang) {
    const root = $('scene-bench');
    root.replaceChildren();
    const t = R.receiverTexts(lang);
    const team = d.team || {};
    const label = d.side === 'home' ? t.bot : t.top;
    const { card, body } = cardShell(team, label, `${str(team.name)} ${t.bench}`);
    const layout = R.benchLayout(d.bench);
    body.classList.toggle('two-col', layout.columns === 2);
    for (const column of layout.rows) {
      const col = el('div', 'bn-col');
      for (const p of column) {
        const cells = layout.columns === 2
          ? [['lu-pos', p.num], ['lu-pname', p.name, true], ['lu-age', p.age]]
          : [['lu-ord', ''], ['lu-pos', p.num], ['lu-pname', p.name, true], ['lu-age', p.age]];
        col.append(row(cells));
      }
      body.append(col);
    }
    const wrap = el('div', 'lu-wrap lu-single');
    wrap.append(card);
    root.append(wrap);
    g.fromTo(card, { y: 100, opacity: 0 }, { y: 0, opacity: 1, duration: 0.5 });
  }

  // ------------------------------------------------------------ defense fields

  function fieldDrawing(idPrefix) {
    const s = svg('svg', { viewBox: '0 150 600 450', preserveAspectRatio: 'none', class: 'field-svg' });
    const defs = svg('defs');
    const stripes = svg('pattern', { id: `${idPrefix}-grass`, width: 50, height: 50, patternUnits: 'userSpaceOnUse' });
    stripes.append(svg('rect', { width: 50, height: 25, fill: '#1a1a1a' }), svg('rect', { y: 25, width: 50, height: 25, fill: '#2d2d2d' }));
    const noise = svg('filter', { id: `${idPrefix}-dirt` });
    noise.append(svg('feTurbulence', { type: 'fractalNoise', baseFrequency: 0.8, numOctaves: 4, result: 'n' }),
      svg('feColorMatrix', { in: 'n', type: 'saturate', values: 0, result: 'g' }),
      svg('feBlend', { in: 'SourceGraphic', in2: 'g', mode: 'multiply', result: 'b' }),
      svg('feComposite', { in: 'b', in2: 'SourceGraphic', operator: 'in' }));
    const clip = svg('clipPath', { id: `${idPrefix}-fan` });
    const FAN = 'M300,550 L0,250 A424,424 0 0,1 600,250 Z';
    clip.append(svg('path', { d: FAN }));
    defs.append(stripes, noise, clip);
    s.append(defs);
    const fieldGroup = svg('g', { class: 'field-group' });
    fieldGroup.append(svg('path', { d: FAN, fill: `url(#${idPrefix}-grass)` }));
    fieldGroup.append(svg('path', { d: 'M300,550 L130,380 A240,240 0 0,1 470,380 L300,550 Z', fill: '#D68E3F', filter: `url(#${idPrefix}-dirt)` }));
    fieldGroup.append(svg('polygon', { points: '300,530 400,430 300,330 200,430', fill: `url(#${idPrefix}-grass)` }));
    fieldGroup.append(svg('circle', { cx: 300, cy: 430, r: 22, fill: '#D68E3F', filter: `url(#${idPrefix}-dirt)` }));
    fieldGroup.append(svg('rect', { x: 294, y: 428, width: 12, height: 4, fill: '#eee' }));
    const lines = svg('g', { 'clip-path': `url(#${idPrefix}-fan)`, class: 'foul-lines' });
    lines.append(svg('line', { x1: 300, y1: 550, x2: 0, y2: 250, stroke: '#fff', 'stroke-width': 3 }),
      svg('line', { x1: 300, y1: 550, x2: 600, y2: 250, stroke: '#fff', 'stroke-width': 3 }));
    const bases = svg('g', { class: 'bases' });
    for (const [cx, cy] of [[300, 338], [402, 440], [198, 440]]) {
      bases.append(svg('rect', { x: cx - 6, y: cy - 6, width: 12, height: 12, fill: '#fff', transform: `rotate(45 ${cx} ${cy})` }));
    }
    bases.append(svg('polygon', { points: '292,535 308,535 308,542 300,550 292,542', fill: '#fff' }));
    s.append(fieldGroup, lines, bases);
    return { s, fieldGroup, lines, bases };
  }

  function label(p, className, accent) {
    const l = el('div', className);
    l.dataset.spot = String(p.spot);
    const pos = el('div', 'df-pos', p.pos);
    pos.style.color = accent;
    l.append(pos, el('div', 'df-name', p.name));
    return l;
  }

  function drawDefense(d) {
    const root = $('scene-defense');
    root.replaceChildren();
    const team = d.team || {};
    const accent = colourOf(team, '#ffd700');
    const box = el('div', 'df-field');
    const { s, fieldGroup, lines, bases } = fieldDrawing('df');
    box.append(s);
    const title = el('div', 'df-title');
    title.append(el('span', 'df-title-name fit', str(team.name)));
    const logo = logoImg(str(team.logo), 'df-logo');
    const labels = R.defenseLabels(d.players).map((p) => {
      const l = label(p, 'df-label', accent);
      const [top, left] = R.DEFENSE_SPOTS[p.spot];
      l.style.top = `${top}%`;
      l.style.left = `${left}%`;
      return l;
    });
    root.append(box, title, logo, ...labels);
    const tl = g.timeline();
    g.set(lines.querySelectorAll('line'), { attr: { 'stroke-dasharray': 430, 'stroke-dashoffset': 430 } });
    g.set(bases, { opacity: 0 });
    g.set(labels, { opacity: 0, scale: 0 });
    g.set(box, { clipPath: 'inset(0% 100% 0% 0%)' });
    tl.to(lines.querySelectorAll('line'), { attr: { 'stroke-dashoffset': 0 }, duration: 0.1 }, 0.2);
    tl.fromTo(fieldGroup, { opacity: 0 }, { opacity: 1, duration: 0.1 });
    tl.to(box, { clipPath: 'inset(0% 0% 0% 0%)', duration: 0.8, ease: 'power2.inOut' }, '-=0.1');
    const end = tl.duration();
    tl.to(labels, { opacity: 1, scale: 1.3, duration: 0.4, stagger: 0.05, ease: 'back.out(1.5)' }, Math.max(0, end - 0.6));
    tl.to(bases, { opacity: 1, duration: 0.5 }, Math.max(0, end - 0.4));
    tl.to(s, { filter: 'brightness(2.5) saturate(0.2)', duration: 0.2 }, Math.max(0, end - 0.2));
    tl.to(s, { filter: 'brightness(1) saturate(1)', opacity: 0.6, duration: 0.8, ease: 'power1.out' });
    g.fromTo(logo, { x: -200, opacity: 0 }, { x: 0, opacity: 1, duration: 0.8 });
  }

  function drawSmallDefense(d) {
    const root = $('scene-defense-small');
    let panel = root.querySelector('.dfs-panel');
    if (!state.smallFieldBuilt || !panel) {
      root.replaceChildren();
      panel = el('div', 'dfs-panel');
      const fieldBox = el('div', 'dfs-field');
      fieldBox.append(fieldDrawing('dfs').s);
      panel.append(el('div', 'dfs-title'), fieldBox, el('div', 'dfs-labels'));
      root.append(panel);
      state.smallFieldBuilt = true;
    }
    const team = d.team || {};
    const accent = colourOf(team, '#ffd700');
    panel.querySelector('.dfs-title').textContent = str(team.name);
    const host = panel.querySelector('.dfs-labels');
    host.replaceChildren();
    for (const p of R.defenseLabels(d.players)) {
      const l = label(p, `dfs-label${p.sub === 'D' ? ' def-sub' : ''}`, accent);
      const [top, left] = R.SMALL_DEFENSE_SPOTS[p.spot];
      l.style.top = `${top}%`;
      l.style.left = `${left}%`;
      host.append(l);
    }
    g.fromTo(panel, { y: 100, opacity: 0 }, { y: 0, opacity: 1, duration: 0.5 });
  }

  // ------------------------------------------------------------ player card

  function miniCard(d) {
    const wrap = el('div', 'os-mini');
    const card = el('div', `player-card pc-static ${/^style-(10|[1-9])$/.test(str(d.design)) ? d.design : 'style-1'}`);
    const team = d.team || {};
    card.style.setProperty('--intro-cyan', colourOf(team, '#00eaff'));
    const photo = el('div', 'pc-photo');
    const info = el('div', 'pc-info');
    const header = el('div', 'pc-header');
    header.append(logoImg(str(team.logo), 'pc-logo'), el('span', 'pc-team', str(team.name)));
    const plate = el('div', 'pc-plate');
    const name = setLines(el('div', 'pc-name'), d.player?.name);
    plate.append(name, el('div', 'pc-pos', R.positionDisplay(d.player?.pos)));
    info.append(header, el('div', 'pc-num', str(d.player?.num)), plate);
    card.append(el('div', 'pc-grid'), photo, el('div', 'pc-frame'), info);
    wrap.append(card);
    const src = R.mediaSource(d.media, { fileSrc, host, port });
    if (src) placeMedia(photo, src, d.media);
    return { wrap, src, name };
  }

  function placeMedia(box, src, media) {
    if (src.video) {
      const v = el('video');
      v.muted = true;
      v.loop = true;
      v.playsInline = true;
      v.autoplay = true;
      v.src = src.url;
      const still = str(media?.fallbackDataUrl);
      v.addEventListener('error', () => {
        if (!still) return;
        const img = el('img');
        img.alt = '';
        img.src = still;
        v.replaceWith(img);
      });
      box.append(v);
      v.play?.().catch(() => {});
    } else {
      const img = el('img');
      img.alt = '';
      img.src = src.url;
      box.append(img);
    }
  }

  function oneshotContent(d, lang) {
    const root = $('scene-oneshot');
    const card = root.querySelector('.os-card');
    const player = d.player || {};
    const team = d.team || {};
    const colour = colourOf(team, '#ffd700');
    card.style.borderTopColor = colour;
    card.style.borderBottomColor = colour;
    const keep = card.querySelector('.os-gloss');
    card.replaceChildren(keep);
    const coach = R.isHeadCoach(player);
    const t = R.receiverTexts(lang);
    const meta = el('div', 'os-meta');
    if (coach) {
      const oneLine = R.ONE_LINE_COACH_LANGS.includes(lang);
      const word = el('div', `os-order os-coach-word${oneLine ? ' one-line' : ''}`);
      if (oneLine) word.textContent = t.hc;
      else {
        const [first, ...rest] = t.hc.split(' ');
        word.append(document.createTextNode(first));
        if (rest.length) word.append(el('br'), document.createTextNode(rest.join(' ')));
      }
      meta.append(word);
    } else {
      const o = R.oneshotOrder(player, lang);
      const order = el('div', `os-order${o.pitcher ? ' pitcher' : ''}`, o.text);
      if (!o.pitcher) order.style.color = colour;
      meta.append(order);
      if (o.suffix) meta.append(el('div', 'os-suffix', o.suffix));
      meta.append(el('div', 'os-pos', R.positionDisplay(player.pos)));
    }
    const logo = logoImg(str(team.logo), 'os-logo');
    const centre = el('div', 'os-centre');
    const line = el('div', 'os-name-line');
    const nameBox = setLines(el('span', 'os-name'), player.name);
    const numText = coach ? R.coachNumber(player.num) : `#${str(player.num)}`;
    line.append(nameBox, el('span', 'os-num', numText));
    const profBox = el('div', 'os-profile-box');
    const prof = el('span', 'os-profile fit', state.profileMode === 1 ? str(player.profile2) : str(player.profile));
    profBox.append(prof);
    centre.append(line, profBox);
    const ageCol = el('div', 'os-age-col');
    const age = el('div', 'os-age', str(player.age).trim() ? player.age : '-');
    age.style.color = colour;
    ageCol.append(age);
    card.append(logo, meta, centre, ageCol);
    const badgeText = R.subBadge(player, lang);
    const badge = el('div', 'os-badge', badgeText);
    if (!badgeText) badge.classList.add('hidden');
    card.append(badge);
    const mini = miniCard(d);
    card.append(mini.wrap);
    return { logo, mini, card };
  }

  function fitMiniName(mini) {
    const name = mini.name;
    name.style.transform = 'none';
    const box = name.parentElement;
    const s = R.miniNameScale(name.scrollWidth, box ? box.clientWidth : 0);
    name.style.transform = s < 1 ? `scaleX(${s})` : '';
    name.style.transformOrigin = 'left center';
  }

  function showMini(mini, wasShowing, card) {
    if (!mini.src) {
      mini.wrap.classList.add('hidden');
      card.style.paddingRight = '';
      return;
    }
    fitMiniName(mini);
    if (wasShowing) {
      card.style.paddingRight = '120px';
      return;
    }
    g.to(card, { paddingRight: 120, duration: 0.3, ease: 'power2.out' });
    g.fromTo(mini.wrap, { y: 18, opacity: 0 }, { y: 0, opacity: 1, duration: 0.55, ease: 'back.out(1.5)' });
  }

  function drawOneshot(d, lang, wasShowing) {
    const root = $('scene-oneshot');
    let card = root.querySelector('.os-card');
    if (!card) {
      card = el('div', 'os-card scene-panel');
      card.append(el('div', 'os-gloss'));
      root.append(card);
    }
    const bso = isBsoActive();
    root.classList.toggle('os-left', bso);
    state.player = d.player || null;
    state.team = d.team || null;
    state.design = d.design || 'style-1';
    state.media = d.media || null;
    state.lastSide = d.side || state.lastSide;
    if (!wasShowing) {
      state.profileMode = 0;
      g.killTweensOf(card);
      g.set(card, { clearProps: 'all' });
      card.style.paddingRight = '120px';
      card.style.transformOrigin = bso ? 'left bottom' : 'center bottom';
      const parts = oneshotContent(d, lang);
      g.set(card, { scale: 1.2 });
      g.fromTo(card, bso ? { x: -200, opacity: 0 } : { y: 80, opacity: 0 }, {
        x: 0, y: 0, opacity: 1, duration: 0.6, ease: 'power2.out',
        onComplete: () => { fitAll(root); fitMiniName(parts.mini); },
      });
      if (parts.logo.getAttribute('src')) g.fromTo(parts.logo, { x: -50, opacity: 0 }, { x: 0, opacity: 1, duration: 0.5 });
      showMini(parts.mini, false, card);
      fitAll(root);
      return;
    }
    // a new player while a card shows: contents cross-fade, the card stays put
    state.profileMode = 0;
    const old = [...card.children].filter((c) => !c.classList.contains('os-gloss'));
    g.to(old, {
      opacity: 0, duration: 0.25, ease: 'power2.in',
      onComplete: () => {
        const parts = oneshotContent(d, lang);
        const fresh = [...card.children].filter((c) => !c.classList.contains('os-gloss'));
        g.fromTo(fresh, { opacity: 0 }, { opacity: 1, duration: 0.35, ease: 'power2.out' });
        showMini(parts.mini, true, card);
        fitAll(root);
      },
    });
  }

  function profileSwap(msg) {
    if (!state.player) {
      if (msg.player && str(msg.player.name)) state.player = msg.player;
      return;
    }
    const card = $('scene-oneshot').querySelector('.os-card');
    const line = card && card.querySelector('.os-profile');
    state.profileMode = state.profileMode === 1 ? 0 : 1;
    if (!line) return;
    const text = state.profileMode === 1 ? str(state.player.profile2) : str(state.player.profile);
    g.to(line, {
      rotationX: 90, opacity: 0, transformPerspective: 500, duration: 0.18, ease: 'power2.in',
      onComplete: () => {
        line.textContent = text;
        card.style.paddingRight = '120px';
        g.set(line, { rotationX: -90 });
        fitAll(card);
        g.to(line, { rotationX: 0, opacity: 1, duration: 0.22, delay: 0.06, ease: 'power2.out' });
      },
    });
    g.timeline().to(card, { scale: 1.23, duration: 0.15, ease: 'power1.out' }).to(card, { scale: 1.2, duration: 1.05, ease: 'elastic.out(1, 0.6)' });
  }

  // ------------------------------------------------------------ commentary

  function drawCommentary(d, root) {
    const layout = R.commentaryLayout(d.roles, d.names);
    const box = root.querySelector('.cm-box');
    if (!layout) {
      if (box) {
        g.to(box, {
          y: 50, opacity: 0, duration: 0.5,
          onComplete: () => { root.classList.remove('active'); g.set(root, { opacity: 0 }); box.remove(); },
        });
      } else {
        root.classList.remove('active');
        g.set(root, { opacity: 0 });
      }
      return false;
    }
    root.replaceChildren();
    const b = el('div', 'cm-box scene-panel');
    root.append(b);
    if (layout.kind === 'roles') {
      const rows = layout.rows.map((r) => {
        const line = el('div', 'cm-row');
        line.append(el('div', 'cm-role', r.role), el('div', 'cm-name', r.name));
        return line;
      });
      b.append(...rows);
      g.fromTo(b, { y: 50, opacity: 0 }, { y: 0, opacity: 1, duration: 0.5 });
      g.fromTo(rows, { x: -30, opacity: 0 }, { x: 0, opacity: 1, duration: 0.5, stagger: 0.1, delay: 0.2, ease: 'power2.out' });
      return true;
    }
    const micCol = el('div', 'cm-mic-col');
    micCol.style.width = `${layout.column}px`;
    const mic = el('div', 'cm-mic');
    mic.style.width = `${layout.mic}px`;
    mic.style.height = `${layout.mic}px`;
    const rings = [0, 1, 2, 3].map(() => el('div', 'cm-ring'));
    mic.append(...rings, micIcon('cm-mic-icon'));
    micCol.append(mic);
    const names = el('div', 'cm-names');
    const lines = layout.names.map((n) => el('div', 'cm-name', n));
    names.append(...lines);
    b.append(micCol, names);
    const tl = g.timeline();
    tl.fromTo(b, { y: 50, opacity: 0 }, { y: 0, opacity: 1, duration: 0.4, ease: 'power2.out' });
    tl.fromTo(mic, { scale: 0 }, { scale: 1, duration: 1, ease: 'elastic.out(1.2, 0.3)' }, '-=0.2');
    tl.fromTo(lines, { x: -50, opacity: 0 }, { x: 0, opacity: 1, duration: 0.6, stagger: 0.2, ease: 'back.out(1.7)' }, '-=0.5');
    g.to(mic.querySelector('svg'), { scale: 1.15, duration: 0.2, yoyo: true, repeat: 14, delay: 1 });
    rings.forEach((r, i) => g.fromTo(r, { scale: 1, opacity: 1, borderWidth: 3 }, { scale: 3, opacity: 0, borderWidth: 0, duration: 1.2, repeat: 2, repeatDelay: 0.3, delay: 0.5 + i * 0.3 }));
    return true;
  }

  // ------------------------------------------------------------ custom image

  function drawCustomImage(d) {
    const root = $('scene-custom-image');
    root.replaceChildren();
    if (!str(d.src)) return;
    const img = el('img', 'ci-img');
    img.alt = '';
    img.src = d.src;
    root.append(img);
    g.fromTo(img, { opacity: 0 }, { opacity: 1, duration: 0.5 });
  }

  // ------------------------------------------------------------ scene change

  function leave(node) {
    const wasCard = node.id === 'scene-oneshot';
    g.killTweensOf(node);
    g.to(node, {
      opacity: 0, duration: wasCard ? 0.5 : 0.4, ease: 'power2.inOut',
      onComplete: () => {
        node.classList.remove('active');
        if (node.id === 'scene-defense') node.replaceChildren();
      },
    });
    if (wasCard) state.player = null;
  }

  function changeScene(msg) {
    const d = msg.payload && typeof msg.payload === 'object' && !Array.isArray(msg.payload) ? msg.payload : msg;
    const lang = getLang();
    g.killTweensOf(layer, 'opacity');
    g.set(layer, { opacity: 1 });
    const wanted = R.SCENE_IDS[d.scene] || null;
    for (const node of layer.querySelectorAll('.scene.active')) if (node.id !== wanted) leave(node);
    if (d.scene === 'clear') {
      state.player = null;
      return;
    }
    if (!wanted) return;
    const node = $(wanted);
    const cardWasShowing = wanted === 'scene-oneshot' && node.classList.contains('active') && state.player !== null;
    node.classList.add('active');
    g.killTweensOf(node);
    if (d.scene === 'commentary') {
      if (!drawCommentary(d, node)) return;
    }
    if (wanted === 'scene-oneshot' && cardWasShowing) g.set(node, { opacity: 1 });
    else g.fromTo(node, { opacity: 0 }, { opacity: 1, duration: 0.4, delay: 0.1 });
    switch (d.scene) {
      case 'matchup': drawMatchup(d); break;
      case 'stamen': drawLineup(d, lang); break;
      case 'defense': drawDefense(d); break;
      case 'defense_small': drawSmallDefense(d); break;
      case 'bench': drawBench(d, lang); break;
      case 'oneshot': drawOneshot(d, lang, cardWasShowing); break;
      case 'custom_image': drawCustomImage(d); break;
      default: break;
    }
    if (['matchup', 'stamen', 'defense', 'bench'].includes(d.scene)) {
      fitAll(node);
      setTimeout(() => fitAll(layer), 50);
    }
  }

  function toggleFade() {
    const hidden = Number(getComputedStyle(layer).opacity) === 0 || layer.dataset.faded === '1';
    g.killTweensOf(layer, 'opacity');
    layer.dataset.faded = hidden ? '' : '1';
    g.to(layer, { opacity: hidden ? 1 : 0, duration: 0.5 });
  }

  function handle(msg) {
    if (!msg || typeof msg !== 'object') return;
    try {
      if (msg.type === 'changeScene') changeScene(msg);
      else if (msg.type === 'oneShotProfileSwap') profileSwap(msg);
      else if (msg.type === 'toggleFade') toggleFade();
    } catch (e) {
      console.error('[Scenes] failed:', e);
    }
  }

  return { handle, state };
}
