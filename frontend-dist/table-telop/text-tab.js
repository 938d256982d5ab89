// The "📝 Text Overlay" tab of the table overlay controller: 100 text slots
// placed, styled and put on air per output. Each change to a slot on air
// sends the whole slot on "overlay_channel_8" (page channel, the local
// server's relay, and the shell event of that name as JSON text through
// `emit_event`); the receivers' media layer draws it. Rules without DOM live in
// text-slots.js.
//
// Exports (stable):
//   createTextTab({ getOutput, isShown, redraw, fonts }) -> { outputChanged(), drawPreview(layer), slots }
import { openChannel } from '../shared/channels.js';
import { LOAD_SYSTEM_FONTS } from './table-model.js';
import {
  ANIM_IN, ANIM_LOOP, BACKGROUNDS, CHANNEL, PAGE_COUNT, PRESETS, SLOTS_PER_PAGE, STORAGE_KEY, STYLES,
  applyConfigField, dragPositions, pageOfSlot, positionField, positionFor, restoreSlots, round1, setPosition, slotMessage,
  storedText, toggleMember,
} from './text-slots.js';

const $ = (id) => document.getElementById(id);

export function createTextTab({ getOutput, isShown, redraw, fonts }) {
  let stored = null;
  try {
    stored = localStorage.getItem(STORAGE_KEY);
  } catch {
    stored = null;
  }
  const slots = restoreSlots(stored);
  const tab = { page: 0, selected: 1, members: new Set([1]) };
  let channel = null;

  const slotOf = (id) => slots[id - 1];
  const selectedSlot = () => slotOf(tab.selected);

  function store() {
    try {
      localStorage.setItem(STORAGE_KEY, storedText(slots));
    } catch (err) {
      console.warn('[text] slots not stored', err);
    }
  }

  function send(slot) {
    channel ??= openChannel(CHANNEL, { send: { browsers: true, event: 'text' } });
    channel.post(slotMessage(slot));
  }

  const sendIfActive = (slot) => {
    if (slot.active) send(slot);
  };

  // ---------------------------------------------------------------- list

  function renderList() {
    $('tt-page-info').textContent = `${tab.page + 1} / ${PAGE_COUNT}`;
    const host = $('slot-list');
    host.replaceChildren();
    for (let i = 0; i < SLOTS_PER_PAGE; i++) {
      const slot = slotOf(tab.page * SLOTS_PER_PAGE + i + 1);
      const row = document.createElement('div');
      row.className = 'slot-row';
      row.dataset.id = String(slot.id);
      if (slot.id === tab.selected) row.classList.add('selected');
      if (tab.members.has(slot.id)) row.classList.add('member');
      const num = document.createElement('span');
      num.className = 'num';
      num.textContent = String(slot.id);
      const input = document.createElement('input');
      input.type = 'text';
      input.placeholder = 'Enter text…';
      input.value = slot.text;
      input.addEventListener('focus', () => {
        if (tab.selected !== slot.id || tab.members.size > 1) select(slot.id, { keepFocus: true });
      });
      input.addEventListener('input', () => {
        slot.text = input.value;
        store();
        redraw();
        sendIfActive(slot);
      });
      const btn = document.createElement('button');
      btn.type = 'button';
      btn.className = 'btn small' + (slot.active ? ' on' : '');
      btn.textContent = slot.active ? 'Hide' : 'Show';
      btn.addEventListener('click', (e) => {
        e.stopPropagation();
        slot.active = !slot.active;
        store();
        send(slot);
        renderList();
        redraw();
      });
      row.addEventListener('click', (e) => {
        if (e.target === btn) return;
        if (e.metaKey || e.ctrlKey) toggle(slot.id);
        else if (e.target !== input) select(slot.id);
      });
      row.append(num, input, btn);
      host.append(row);
    }
  }

  function turnPage(step) {
    tab.page = (((tab.page + step) % PAGE_COUNT) + PAGE_COUNT) % PAGE_COUNT;
    renderList();
  }

  function select(id, { keepFocus = false } = {}) {
    tab.selected = id;
    tab.members = new Set([id]);
    tab.page = pageOfSlot(id);
    if (!keepFocus) renderList();
    else markRows();
    renderFields();
    redraw();
  }

  function markRows() {
    for (const row of document.querySelectorAll('#slot-list .slot-row')) {
      const id = Number(row.dataset.id);
      row.classList.toggle('selected', id === tab.selected);
      row.classList.toggle('member', tab.members.has(id));
    }
  }

  function toggle(id) {
    const r = toggleMember(tab.members, tab.selected, id);
    tab.members = r.selection;
    tab.selected = r.selected;
    markRows();
    renderFields();
    redraw();
  }

  // ---------------------------------------------------------------- fields

  function renderFields() {
    const slot = selectedSlot();
    const c = slot.config;
    const pos = positionFor(slot, getOutput());
    fonts.set($('tt-font'), c.font);
    $('tt-size').value = String(pos.size);
    $('tt-style').value = c.style;
    $('tt-color').value = c.color;
    $('tt-neon-color').value = c.neonColor;
    $('tt-bg').value = c.bg;
    $('tt-bg-color').value = c.bgColor;
    $('tt-bg-opacity').value = String(c.bgOpacity);
    $('tt-bg-radius').value = String(c.bgRadius);
    $('tt-anim-in').value = c.animIn;
    $('tt-anim-loop').value = c.animLoop;
    const num = (v, d) => (typeof v === 'number' && Number.isFinite(v) ? v : d);
    $('tt-pos-x').value = num(pos.x, 50).toFixed(1);
    $('tt-pos-y').value = num(pos.y, 85).toFixed(1);
    $('row-neon').hidden = c.style !== 'neon';
    $('row-custom-bg').hidden = c.bg !== 'custom';
  }

  function edited(slot) {
    store();
    redraw();
    sendIfActive(slot);
  }

  function wireFields() {
    const fill = (id, list) => {
      for (const [v, label] of list) $(id).append(new Option(label, v));
    };
    fill('tt-style', STYLES);
    fill('tt-bg', BACKGROUNDS);
    fill('tt-anim-in', ANIM_IN);
    fill('tt-anim-loop', ANIM_LOOP);
    const fontSel = $('tt-font');
    fontSel.classList.add('font-list');
    fonts.fill(fontSel, { exclude: ['monospace'] });
    fontSel.addEventListener('change', async () => {
      const slot = selectedSlot();
      if (fontSel.value === LOAD_SYSTEM_FONTS) {
        const ok = await fonts.load(fontSel);
        if (ok) fonts.set(fontSel, slot.config.font);
      }
      applyConfigField(slot, 'font', fontSel.value, getOutput());
      edited(slot);
    });
    const fields = [
      ['tt-size', 'size'], ['tt-style', 'style'], ['tt-color', 'color'], ['tt-neon-color', 'neonColor'], ['tt-bg', 'bg'],
      ['tt-bg-color', 'bgColor'], ['tt-bg-opacity', 'bgOpacity'], ['tt-bg-radius', 'bgRadius'], ['tt-anim-in', 'animIn'],
      ['tt-anim-loop', 'animLoop'],
    ];
    for (const [id, field] of fields) {
      const el = $(id);
      el.addEventListener(el.tagName === 'SELECT' ? 'change' : 'input', () => {
        const slot = selectedSlot();
        applyConfigField(slot, field, el.value, getOutput());
        $('row-neon').hidden = slot.config.style !== 'neon';
        $('row-custom-bg').hidden = slot.config.bg !== 'custom';
        edited(slot);
      });
    }
    const pos = () => {
      const slot = selectedSlot();
      setPosition(slot, getOutput(), positionField($('tt-pos-x').value, 50), positionField($('tt-pos-y').value, 85));
      edited(slot);
    };
    $('tt-pos-x').addEventListener('input', pos);
    $('tt-pos-y').addEventListener('input', pos);
    for (const [label, x, y] of PRESETS) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'btn small';
      b.textContent = label;
      b.addEventListener('click', () => {
        const slot = selectedSlot();
        setPosition(slot, getOutput(), x, y);
        renderFields();
        edited(slot);
      });
      $('tt-presets').append(b);
    }
    $('tt-prev-page').addEventListener('click', () => turnPage(-1));
    $('tt-next-page').addEventListener('click', () => turnPage(1));
    $('tt-hide-all').addEventListener('click', () => {
      for (const slot of slots) {
        slot.active = false;
        send(slot);
      }
      store();
      renderList();
      redraw();
    });
    const setMembers = (active) => {
      for (const id of [...tab.members].sort((a, b) => a - b)) {
        const slot = slotOf(id);
        slot.active = active;
        send(slot);
      }
      store();
      renderList();
      redraw();
    };
    $('btn-show2').addEventListener('click', () => setMembers(true));
    $('btn-hide2').addEventListener('click', () => setMembers(false));
  }

  // ---------------------------------------------------------------- preview

  function drawPreview(layer) {
    layer.replaceChildren();
    const out = getOutput();
    // Beside the table tab only what is on air is drawn.
    const editing = isShown();
    for (const slot of slots) {
      const isSelected = editing && slot.id === tab.selected;
      const isMember = editing && tab.members.has(slot.id);
      if (!isSelected && !(slot.text && (slot.active || isMember))) continue;
      const c = slot.config;
      const pos = positionFor(slot, out);
      const el = document.createElement('div');
      el.className = 'pv-slot';
      el.dataset.id = String(slot.id);
      if (isSelected) el.classList.add('selected');
      if (isMember) el.classList.add('member');
      el.textContent = slot.text || '…';
      el.style.left = `${pos.x}%`;
      el.style.top = `${pos.y}%`;
      el.style.fontSize = `${pos.size}px`;
      el.style.fontFamily = c.font;
      el.style.color = c.color;
      if (c.bg === 'custom') {
        const alpha = Math.min(100, Math.max(0, Number(c.bgOpacity))) / 100;
        const hex = /^#[0-9a-f]{6}$/i.test(c.bgColor) ? c.bgColor : '#000000';
        const n = Number.parseInt(hex.slice(1), 16);
        el.style.background = `rgba(${(n >> 16) & 255},${(n >> 8) & 255},${n & 255},${Number.isFinite(alpha) ? alpha : 0.7})`;
        el.style.borderRadius = `${Number(c.bgRadius) || 0}px`;
      } else if (c.bg !== 'none') {
        el.style.background = 'rgba(0,0,0,0.5)';
        el.style.borderRadius = '4px';
      }
      if (isMember && !slot.active) el.style.opacity = '0.4';
      layer.append(el);
    }
  }

  function wirePreview() {
    const layer = $('pv-text-layer');
    let drag = null;
    const percent = (e) => {
      const r = layer.getBoundingClientRect();
      return { x: ((e.clientX - r.left) / r.width) * 100, y: ((e.clientY - r.top) / r.height) * 100, r };
    };
    layer.addEventListener('pointerdown', (e) => {
      if (!isShown() || e.button !== 0) return;
      e.preventDefault();
      const hit = e.target.closest('.pv-slot');
      if (!hit) {
        const p = percent(e);
        const slot = selectedSlot();
        setPosition(slot, getOutput(), round1(Math.min(100, Math.max(0, p.x))), round1(Math.min(100, Math.max(0, p.y))));
        renderFields();
        edited(slot);
        return;
      }
      const id = Number(hit.dataset.id);
      if (e.metaKey || e.ctrlKey) {
        toggle(id);
        return;
      }
      if (!tab.members.has(id)) select(id);
      const ids = tab.members.has(id) ? [...tab.members] : [id];
      const out = getOutput();
      drag = { x: e.clientX, y: e.clientY, starts: ids.map((i) => ({ id: i, ...positionFor(slotOf(i), out) })) };
      layer.setPointerCapture(e.pointerId);
    });
    layer.addEventListener('pointermove', (e) => {
      if (!drag) return;
      const r = layer.getBoundingClientRect();
      const dx = ((e.clientX - drag.x) / r.width) * 100;
      const dy = ((e.clientY - drag.y) / r.height) * 100;
      const out = getOutput();
      for (const p of dragPositions(drag.starts, dx, dy, e.shiftKey)) {
        const slot = slotOf(p.id);
        setPosition(slot, out, p.x, p.y);
        sendIfActive(slot);
      }
      renderFields();
      drawPreview(layer);
    });
    const end = () => {
      if (!drag) return;
      drag = null;
      store();
    };
    layer.addEventListener('pointerup', end);
    layer.addEventListener('pointercancel', end);
  }

  wireFields();
  wirePreview();
  renderList();
  renderFields();

  return {
    slots,
    outputChanged() {
      renderFields();
    },
    drawPreview,
  };
}
