// The receiver's player intro: a trading card that flies out of the player's
// row on the lineup card (or in from the right edge), lands at a quarter of
// the stage with a flash and a shake, and breathes until "hideIntro".

import * as I from './intro-rules.js';
import { mediaSource } from './scene-rules.js';
import { setLines } from './scenes.js';

const $ = (id) => document.getElementById(id);

function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

const str = (v) => (v === null || v === undefined ? '' : String(v));
const END = { x: 480, y: 540 };

export function createIntroCard({ gsap, fileSrc, host, port, stage }) {
  const g = gsap;
  const gate = new I.TriggerGate();
  const st = { showing: false, side: 'vis', row: null, tl: null, breathe: null, last: null };
  const overlay = $('intro-overlay');
  const flash = $('intro-flash');

  function findRow(side, order) {
    const card = document.querySelector(`#scene-stamen.active .lu-card[data-side="${side}"]`);
    if (!card) return null;
    const rows = [...card.querySelectorAll('.lu-row')];
    if (String(order) === 'hc') return rows.find((r) => r.dataset.order === 'hc') || null;
    return rows.find((r) => r.dataset.order !== 'hc' && I.rowMatches(r.dataset.order, order)) || null;
  }

  function releaseRow() {
    if (st.row) {
      const r = st.row;
      g.to(r, { x: 0, scale: 1, backgroundColor: 'rgba(255,255,255,0)', duration: 0.3, onComplete: () => { r.style.zIndex = ''; } });
    }
    st.row = null;
  }

  function buildCard(msg) {
    const player = msg.player || {};
    const team = msg.team || {};
    const card = el('div', `player-card intro-card ${I.designOf(msg.design)}`);
    card.id = 'intro-card';
    card.style.setProperty('--intro-cyan', /^#[0-9a-fA-F]{3,8}$/.test(str(team.color)) ? team.color : '#00eaff');
    const photo = el('div', 'pc-photo');
    const src = mediaSource(msg.media, { fileSrc, host, port });
    if (src && src.video) {
      const v = el('video');
      v.muted = true;
      v.loop = true;
      v.playsInline = true;
      v.autoplay = true;
      v.src = src.url;
      const still = str(msg.media?.fallbackDataUrl);
      v.addEventListener('error', () => {
        if (!still) return;
        const img = el('img');
        img.alt = '';
        img.src = still;
        v.replaceWith(img);
      });
      photo.append(v);
      v.play?.().catch(() => {});
    } else if (src) {
      const img = el('img');
      img.alt = '';
      img.src = src.url;
      photo.append(img);
    } else {
      photo.append(el('div', 'intro-no-photo', 'NO PHOTO'));
    }
    const info = el('div', 'pc-info');
    const header = el('div', 'pc-header');
    const logo = el('img', 'pc-logo');
    logo.alt = '';
    if (str(team.logo)) logo.src = team.logo;
    const club = el('span', 'pc-team');
    const [first, rest] = I.clubNameLines(team.name);
    club.append(document.createTextNode(first));
    if (rest !== null) club.append(el('br'), document.createTextNode(rest));
    header.append(logo, club);
    const plate = el('div', 'pc-plate');
    const name = setLines(el('div', 'pc-name'), player.name);
    plate.append(name, el('div', 'pc-pos', I.positionFullName(player.pos)));
    info.append(header, el('div', 'pc-num', str(player.num)), plate);
    card.append(el('div', 'pc-grid'), photo, el('div', 'pc-scan'), el('div', 'pc-frame'), info);
    return { card, name, plate };
  }

  function fitName(name) {
    name.style.fontSize = '';
    const designSize = parseFloat(getComputedStyle(name).fontSize) || 42;
    const box = name.parentElement;
    const fits = (size) => {
      name.style.fontSize = `${size}px`;
      const lineH = size * 1.25;
      return name.scrollWidth <= (box?.clientWidth || 400) + 1 && name.scrollHeight <= lineH * 2 + 1;
    };
    const size = I.fitNameSize(name.textContent, designSize, fits);
    name.style.fontSize = `${size}px`;
    name.dataset.size = String(size);
  }

  function startPoint(row) {
    if (!row) return { x: 1920 + 500, y: 540 };
    const r = row.getBoundingClientRect();
    const s = stage();
    return { x: ((r.left + r.width / 2 - s.left) / s.width) * 1920, y: ((r.top + r.height / 2 - s.top) / s.height) * 1080 };
  }

  function shake() {
    const scaler = $('app-scaler');
    const tl = g.timeline();
    for (let i = 0; i < 8; i += 1) tl.to(scaler, { x: (i % 2 ? -1 : 1) * (1 + (i % 2)), y: (i % 2 ? 1 : -1), duration: 0.05 });
    tl.to(scaler, { x: 0, y: 0, duration: 0.01, clearProps: 'x,y' });
  }

  function play(msg) {
    try {
      st.side = msg.side === 'home' ? 'home' : msg.side === 'vis' ? 'vis' : st.side;
      st.last = msg;
      if (st.tl) st.tl.kill();
      if (st.breathe) st.breathe.kill();
      releaseRow();
      overlay.replaceChildren();
      const order = msg.player ? msg.player.order : undefined;
      const row = findRow(st.side, order);
      if (row) {
        st.row = row;
        row.style.zIndex = '5';
        g.to(row, { x: -20, scale: 1.2, backgroundColor: 'rgba(255,255,255,0.2)', duration: 0.4, ease: 'back.out(1.7)' });
      }
      const { card, name, plate } = buildCard(msg);
      overlay.append(card);
      overlay.style.display = 'block';
      if (!document.getElementById('intro-card')) {
        console.error('[Intro Animation Error] #intro-card not found');
        return;
      }
      fitName(name);
      if (document.fonts && document.fonts.ready) document.fonts.ready.then(() => { if (name.isConnected) fitName(name); });
      const from = startPoint(row);
      const W = 450;
      const H = 650;
      g.set(card, { left: from.x - W / 2, top: from.y - H / 2, scale: 0.1, opacity: 0, rotationY: 720, transformPerspective: 1000 });
      g.set(plate, { opacity: 0, y: 20 });
      flash.style.display = 'block';
      const tl = g.timeline();
      tl.to(card, { left: END.x - W / 2, top: END.y - H / 2, scale: 1.5, opacity: 1, rotationY: 0, duration: 1.2, ease: 'expo.out' });
      tl.fromTo(flash, { opacity: 0.45 }, { opacity: 0, duration: 0.5 }, 0.9);
      tl.add(shake, 0.9);
      tl.to(plate, { opacity: 1, y: 0, duration: 0.5, ease: 'power2.out' }, 0.9);
      tl.add(() => {
        st.breathe = g.fromTo(card, { scale: 1.5 }, { scale: 1.55, duration: 2, yoyo: true, repeat: -1, ease: 'sine.inOut' });
      });
      st.tl = tl;
      st.showing = true;
    } catch (e) {
      console.error('[Intro Animation Error]', e);
    }
  }

  function hide() {
    const card = document.getElementById('intro-card');
    st.showing = false;
    if (st.tl) st.tl.kill();
    if (st.breathe) st.breathe.kill();
    st.tl = null;
    st.breathe = null;
    releaseRow();
    if (!card) {
      overlay.style.display = 'none';
      return;
    }
    g.to(card, {
      scale: 0.1, opacity: 0, duration: 0.5, ease: 'back.in(1.7)',
      onComplete: () => {
        if (st.showing) return;
        overlay.style.display = 'none';
        overlay.replaceChildren();
        flash.style.display = 'none';
      },
    });
  }

  function handle(msg) {
    if (!msg || typeof msg !== 'object') return;
    if (msg.type === 'hideIntro') {
      hide();
      return;
    }
    if (msg.type !== 'triggerIntro') return;
    const order = msg.player ? msg.player.order : '';
    if (!gate.admit(msg.type, msg.side, order)) return;
    play(msg);
  }

  // A player card sent while the intro shows plays the intro again for that player.
  function onScene(msg) {
    if (!st.showing || !msg || msg.type !== 'changeScene') return;
    const d = msg.payload && typeof msg.payload === 'object' ? msg.payload : msg;
    if (d.scene !== 'oneshot') return;
    const side = d.side || st.side;
    const order = d.player ? d.player.order : '';
    if (!gate.admit('triggerIntro', side, order)) return;
    play({ type: 'triggerIntro', side, player: d.player, team: d.team, media: d.media, design: d.design });
  }

  return { handle, onScene, state: st };
}
