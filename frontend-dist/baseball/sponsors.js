// Baseball receiver sponsor graphics: the board slot on the top edge of the
// scoreboards, which rotates the logos of the score message, and the free
// sponsor groups "a" and "b" (carousel, static row, scrolling banner) that
// the sponsor display places freely or anchored to a scoreboard.

import * as S from './sponsor-rules.js';

const $ = (id) => document.getElementById(id);

function el(tag, className) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  return e;
}

const BOARDS = [
  ['bso-board', false], ['ls-wrapper', true], ['mini-wrapper', true], ['big-wrapper', null],
];

export function createSponsors({ gsap, output, toUrl, stage, activeBoard }) {
  const g = gsap;
  const board = { plan: null, index: 0, timer: null, slots: [] };
  const groups = new Map();

  // ------------------------------------------------------------ board slot

  for (const [id, large] of BOARDS) {
    const host = $(id);
    if (!host) continue;
    const img = el('img', `board-sponsor${large ? ' large' : ''}`);
    img.alt = '';
    if (large === null) img.style.display = 'none'; // the big and final score hide theirs
    host.append(img);
    board.slots.push(img);
  }

  const shadow = 'drop-shadow(0 4px 6px rgba(0,0,0,0.6))';
  const gold = 'brightness(2) drop-shadow(0 0 12px #ffd700)';

  function showLogo(src) {
    for (const img of board.slots) {
      if (img.getAttribute('src') !== src) img.src = src;
    }
    g.killTweensOf(board.slots);
    g.set(board.slots, { opacity: 1, scale: 1, filter: shadow });
  }

  function flash() {
    g.timeline()
      .to(board.slots, { scale: 1.1, filter: gold, duration: 0.1, ease: 'power2.in' })
      .to(board.slots, { scale: 1, filter: shadow, duration: 0.5, ease: 'back.out(1.5)' });
  }

  function advance() {
    const logos = board.plan.logos;
    board.index = (board.index + 1) % logos.length;
    const next = logos[board.index];
    g.timeline()
      .to(board.slots, { opacity: 0, scale: 0.8, duration: 0.2, ease: 'power2.in' })
      .add(() => { for (const img of board.slots) img.src = toUrl(next); })
      .to(board.slots, { opacity: 1, scale: 1.1, filter: gold, duration: 0.1, ease: 'power2.out' })
      .to(board.slots, { scale: 1, filter: shadow, duration: 0.5, ease: 'back.out(1.5)' });
  }

  // Restarts only for another list or interval: the running pitch clock
  // sends a score message every second.
  function updateBoard({ logos, interval }) {
    const plan = S.boardRotation(logos, interval);
    if (board.plan && board.plan.key === plan.key) return;
    board.plan = plan;
    clearInterval(board.timer);
    board.timer = null;
    if (plan.mode === 'none') {
      g.to(board.slots, { opacity: 0, duration: 0.5 });
      return;
    }
    board.index %= plan.logos.length;
    showLogo(toUrl(plan.logos[board.index]));
    board.timer = setInterval(plan.mode === 'flash' ? flash : advance, plan.periodMs);
  }

  // ------------------------------------------------------------ groups

  function group(id) {
    let st = groups.get(id);
    if (!st) {
      const c = el('div', 'ext-sponsor-layer');
      c.id = `ext-sponsor-layer-${id}`;
      $('app-scaler').append(c);
      st = { id, c, anchor: 'manual', msg: null, active: 'a', lastSrc: '', bannerKey: '', marquee: null, shown: false, everShown: false };
      groups.set(id, st);
    }
    return st;
  }

  function boardRect(anchor) {
    const target = S.ANCHORS[anchor];
    if (!target) return null;
    const id = { bso: 'bso-board', 'ls-full': 'ls-wrapper', 'ls-mini': 'mini-wrapper' }[target];
    const node = $(id);
    if (!node) return null;
    const r = node.getBoundingClientRect();
    if (!(r.width > 0 && r.height > 0)) return null;
    const s = stage();
    return {
      left: ((r.left - s.left) / s.width) * 100,
      right: ((r.right - s.left) / s.width) * 100,
      top: ((r.top - s.top) / s.height) * 100,
      bottom: ((r.bottom - s.top) / s.height) * 100,
    };
  }

  function placement(st) {
    return S.groupPlacement(st.msg, output, boardRect(st.anchor), document.body.getAttribute('data-pos'));
  }

  function place(st, p, transition = '') {
    const c = st.c;
    c.style.transition = transition;
    c.style.left = `${p.x}%`;
    c.style.top = `${p.y}%`;
    c.style.transformOrigin = p.right ? 'right center' : 'center center';
    c.style.transform = `${p.right ? 'translate(-100%, -50%)' : 'translate(-50%, -50%)'} scale(${p.s})`;
  }

  function stopMarquee(st) {
    if (st.marquee) {
      cancelAnimationFrame(st.marquee.raf);
      clearTimeout(st.marquee.startTimer);
    }
    st.marquee = null;
  }

  function media(src, className) {
    const url = toUrl(src);
    if (S.isClip(src)) {
      const v = el('video', className);
      v.muted = true;
      v.loop = true;
      v.playsInline = true;
      v.autoplay = true;
      v.src = url;
      v.play?.().catch(() => {});
      return v;
    }
    const img = el('img', className);
    img.alt = '';
    img.src = url;
    return img;
  }

  function showContainer(st, duration) {
    st.c.style.display = 'block';
    g.killTweensOf(st.c, 'opacity');
    g.fromTo(st.c, { opacity: 0 }, { opacity: 1, duration });
    st.shown = true;
  }

  function carousel(st, msg) {
    const src = typeof msg.src === 'string' ? msg.src : '';
    if (!src) return;
    const p = placement(st);
    const first = !st.everShown;
    const effect = msg.effect === undefined ? 'fade' : msg.effect;
    st.c.style.width = '';
    st.c.style.height = '';
    if (S.isClip(src)) {
      let v = st.c.querySelector('video.sp-media');
      if (!v) {
        st.c.replaceChildren();
        v = media(src, 'sp-media');
        st.c.append(v);
      } else {
        v.src = toUrl(src);
        v.play?.().catch(() => {});
      }
      place(st, p);
      st.c.style.display = 'block';
      if (effect === 'fade') g.fromTo(st.c, { opacity: 0 }, { opacity: 1, duration: 0.5 });
      else g.set(st.c, { opacity: 1 });
      st.shown = true;
      st.everShown = true;
      st.lastSrc = src;
      return;
    }
    let stack = st.c.querySelector('.sp-stack');
    if (!stack) {
      st.c.replaceChildren();
      stack = el('div', 'sp-stack');
      const size = media(src, 'sp-media sp-size');
      const a = media(src, 'sp-media sp-buf sp-a');
      const b = media(src, 'sp-media sp-buf sp-b');
      g.set(b, { opacity: 0 });
      stack.append(size, a, b);
      st.c.append(stack);
      st.active = 'a';
    } else if (src !== st.lastSrc) {
      const visible = stack.querySelector(st.active === 'a' ? '.sp-a' : '.sp-b');
      const hidden = stack.querySelector(st.active === 'a' ? '.sp-b' : '.sp-a');
      stack.querySelector('.sp-size').src = toUrl(src);
      hidden.src = toUrl(src);
      if (effect === 'fade') {
        g.fromTo(hidden, { opacity: 0 }, { opacity: 1, duration: 1.5 });
        g.to(visible, { opacity: 0, duration: 1.5 });
      } else if (effect === 'slide') {
        g.fromTo(hidden, { x: 80, opacity: 0 }, { x: 0, opacity: 1, duration: 0.5 });
        g.fromTo(visible, { x: 0, opacity: 1 }, { x: -80, opacity: 0, duration: 0.5 });
      } else {
        g.set(hidden, { opacity: 1, x: 0 });
        g.set(visible, { opacity: 0 });
      }
      st.active = st.active === 'a' ? 'b' : 'a';
    }
    st.lastSrc = src;
    place(st, p);
    st.c.style.display = 'block';
    if (first && p.right) {
      g.fromTo(st.c, { left: `${S.slideStartX(p.x)}%`, opacity: 0 }, { left: `${p.x}%`, opacity: 1, duration: 0.55, ease: 'power2.out' });
    } else if (first || !st.shown) {
      g.fromTo(st.c, { opacity: 0 }, { opacity: 1, duration: 0.3 });
    } else {
      g.to(st.c, { opacity: 1, duration: 0.3 });
    }
    st.shown = true;
    st.everShown = true;
  }

  function startMarquee(st, track, setW) {
    const m = { offset: 0, last: performance.now(), raf: 0, startTimer: 0 };
    st.marquee = m;
    const frame = (now) => {
      if (st.marquee !== m) return;
      m.offset = S.marqueeStep(m.offset, now - m.last, setW);
      m.last = now;
      track.style.transform = `translateX(${m.offset}px)`;
      m.raf = requestAnimationFrame(frame);
    };
    m.last = performance.now();
    m.raf = requestAnimationFrame(frame);
    showContainer(st, 0.5);
  }

  function buildBanner(st, msg) {
    const images = msg.images.filter((s) => typeof s === 'string' && s);
    const c = st.c;
    const p = manualY(st);
    c.replaceChildren();
    c.style.display = 'block';
    if (msg.effect === 'static') {
      const rowEl = el('div', 'sp-row');
      for (const src of images) rowEl.append(media(src));
      c.append(rowEl);
      c.style.width = 'auto';
      c.style.height = `${(12 * 1080) / 100}px`;
      place(st, { x: p.x, y: p.y, s: p.s, right: false });
      showContainer(st, 0.5);
      return;
    }
    c.style.left = '0';
    c.style.width = '100%';
    c.style.top = `${p.y}%`;
    c.style.height = `${12 * p.s}%`;
    c.style.transform = 'translateY(-50%)';
    c.style.transformOrigin = '';
    const track = el('div', 'sp-track');
    c.append(track);
    const firstSet = images.map((src) => media(src));
    track.append(...firstSet);
    const begin = () => {
      if (st.marquee || !track.isConnected) return;
      const height = c.clientHeight;
      const widths = firstSet.map((m) => m.getBoundingClientRect().width);
      const setW = S.setWidth(widths, height, images.length);
      const copies = S.marqueeCopies(c.clientWidth, setW);
      for (let i = 1; i < copies; i += 1) for (const src of images) track.append(media(src));
      track.dataset.copies = String(copies);
      startMarquee(st, track, setW);
    };
    const head = firstSet[0];
    if (!head) return;
    if (head.tagName === 'VIDEO') {
      requestAnimationFrame(begin);
    } else {
      head.addEventListener('load', begin, { once: true });
      head.addEventListener('error', begin, { once: true });
      const timer = setTimeout(begin, 800);
      st.marquee = null;
      st.pendingTimer = timer;
    }
  }

  function manualY(st) {
    return S.manualPlacement(st.msg, output);
  }

  function banner(st, msg) {
    if (!Array.isArray(msg.images)) return;
    const key = S.bannerKey(msg.effect === undefined ? 'marquee' : msg.effect, msg.images);
    if (key === st.bannerKey && (st.marquee || st.shown)) return;
    st.bannerKey = key;
    const rebuild = () => {
      stopMarquee(st);
      clearTimeout(st.pendingTimer);
      buildBanner(st, { ...msg, effect: msg.effect === undefined ? 'marquee' : msg.effect });
    };
    if (st.shown) {
      stopMarquee(st);
      g.to(st.c, { opacity: 0, duration: 0.2, onComplete: rebuild });
    } else {
      rebuild();
    }
  }

  function hide(st) {
    stopMarquee(st);
    clearTimeout(st.pendingTimer);
    st.bannerKey = '';
    g.killTweensOf(st.c);
    g.to(st.c, {
      opacity: 0, duration: 0.3,
      onComplete: () => {
        st.c.style.display = 'none';
        st.c.replaceChildren();
      },
    });
    st.msg = null;
    st.anchor = 'manual';
    st.lastSrc = '';
    st.shown = false;
    st.everShown = false;
  }

  function handleGroup(msg) {
    const id = typeof msg.grpId === 'string' && msg.grpId ? msg.grpId : 'a';
    if (!/^[A-Za-z0-9_-]{1,16}$/.test(id)) return;
    const st = group(id);
    if (msg.action === 'hide') {
      hide(st);
      return;
    }
    st.msg = msg;
    st.anchor = typeof msg.anchor === 'string' ? msg.anchor : 'manual';
    if (msg.mode === 'banner') banner(st, msg);
    else {
      if (st.c.querySelector('.sp-track, .sp-row')) {
        stopMarquee(st);
        st.bannerKey = '';
        st.c.replaceChildren();
      }
      carousel(st, msg);
    }
    if (st.anchor === 'bso_top') {
      setTimeout(() => {
        if (st.shown && st.anchor === 'bso_top' && st.msg && st.msg.mode !== 'banner') place(st, placement(st));
      }, 200);
    }
  }

  // A board went away: groups anchored to it leave with it.
  function boardLeft(boardName) {
    const anchor = S.BOARD_ANCHOR[boardName];
    if (!anchor) return;
    for (const st of groups.values()) if (st.shown && st.anchor === anchor) hide(st);
  }

  function pitchBarChanged() {
    setTimeout(() => {
      for (const st of groups.values()) {
        if (st.shown && st.anchor === 'bso_top' && st.msg && st.msg.mode !== 'banner') place(st, placement(st), 'top 0.35s, left 0.35s');
      }
    }, 500);
  }

  return {
    board: (info) => {
      if (info && info.pitchBarChanged) pitchBarChanged();
      else if (info) updateBoard(info);
    },
    group: (msg) => {
      try {
        handleGroup(msg);
      } catch (e) {
        console.error('[Sponsor] failed:', e);
      }
    },
    boardLeft,
    groups,
    boardState: board,
    activeBoard,
  };
}
