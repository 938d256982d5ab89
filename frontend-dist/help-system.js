// Tooltips for every element with a `data-tip` text and help panels opened
// by "?" buttons (class "help-btn" with `data-popover` naming the id of an
// element of class "help-popover"). Loaded as a module; installs itself once.
//
// Exports (stable): installHelpSystem(doc?), tooltipPosition(x, y, w, h, viewW, viewH),
// panelPosition(buttonRect, viewW, viewH)

export const TOOLTIP_DELAY_MS = 500;
const PANEL_WIDTH = 300;

export function tooltipPosition(x, y, w, h, viewW, viewH) {
  const width = w || 220;
  const height = h || 40;
  let left = x + 14;
  let top = y + 14;
  if (left + width > viewW - 12) left = x - width - 8;
  if (top + height > viewH - 12) top = y - height - 8;
  return { left, top };
}

export function panelPosition(rect, viewW, viewH) {
  let left = rect.left;
  let top = rect.bottom + 6;
  if (left + PANEL_WIDTH > viewW - 10) left = viewW - 10 - PANEL_WIDTH;
  if (top + 200 > viewH - 10) top = rect.top - 10;
  return { left: Math.max(0, left), top };
}

export function installHelpSystem(doc = document) {
  const win = doc.defaultView;
  if (win.__zemloxHelpSystem) return win.__zemloxHelpSystem;

  const tip = doc.createElement('div');
  tip.id = 'hs-tooltip';
  doc.body.appendChild(tip);

  let timer = null;
  let current = null;
  let lastX = 0;
  let lastY = 0;

  function place() {
    const r = tip.getBoundingClientRect();
    const { left, top } = tooltipPosition(lastX, lastY, r.width, r.height, win.innerWidth, win.innerHeight);
    tip.style.left = `${left}px`;
    tip.style.top = `${top}px`;
  }

  function hide() {
    if (timer) win.clearTimeout(timer);
    timer = null;
    tip.classList.remove('visible');
  }

  doc.addEventListener('mouseover', (e) => {
    const el = e.target instanceof win.Element ? e.target.closest('[data-tip]') : null;
    if (el === current) return;
    hide();
    current = el;
    if (!el) return;
    lastX = e.clientX;
    lastY = e.clientY;
    timer = win.setTimeout(() => {
      timer = null;
      const text = el.getAttribute('data-tip') || '';
      if (!text || current !== el) return;
      tip.textContent = text;
      tip.classList.add('visible');
      place();
    }, TOOLTIP_DELAY_MS);
  });
  doc.addEventListener('mousemove', (e) => {
    lastX = e.clientX;
    lastY = e.clientY;
    if (tip.classList.contains('visible')) place();
  });
  doc.addEventListener('mouseout', (e) => {
    if (!current) return;
    const to = e.relatedTarget instanceof win.Element ? e.relatedTarget.closest('[data-tip]') : null;
    if (to === current) return;
    current = null;
    hide();
  });

  // Help panels.
  let openPanel = null;
  let openButton = null;

  function closePanel() {
    if (openPanel) openPanel.classList.remove('open');
    if (openButton) openButton.classList.remove('active');
    openPanel = null;
    openButton = null;
  }

  function openFor(btn) {
    const panel = doc.getElementById(btn.getAttribute('data-popover') || '');
    if (!panel) return;
    if (panel === openPanel) {
      closePanel();
      return;
    }
    closePanel();
    panel.classList.add('open');
    btn.classList.add('active');
    const { left, top } = panelPosition(btn.getBoundingClientRect(), win.innerWidth, win.innerHeight);
    panel.style.left = `${left}px`;
    panel.style.top = `${top}px`;
    openPanel = panel;
    openButton = btn;
  }

  doc.addEventListener('click', (e) => {
    const btn = e.target instanceof win.Element ? e.target.closest('.help-btn') : null;
    if (btn) {
      e.preventDefault();
      openFor(btn);
      return;
    }
    if (openPanel && !(e.target instanceof win.Node && openPanel.contains(e.target))) closePanel();
  });
  doc.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && openPanel) closePanel();
  });

  win.__zemloxHelpSystem = { tooltip: tip, closePanel };
  return win.__zemloxHelpSystem;
}

if (typeof document !== 'undefined') {
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', () => installHelpSystem(), { once: true });
  else installHelpSystem();
}
