// The ZX-LINK panel: the network link switch, the receiver address for each
// network interface and output, copying and opening it, and whether browser
// receivers play the camera audio.
//
// Exports: renderZxlink(), toggleZxlink(), refreshAddresses(), wireZxlink()
import * as api from '../../shared/api.js';
import { $, invoke, log, sendBoth, state } from './page.js';
import { receiverPageFor, interfaceOptions, withOutput, receiverUrl } from '../zxlink.js';
import * as T from '../texts.js';

export function renderZxlink() {
  const btn = $('btn-zxlink-toggle');
  btn.textContent = state.zxlinkOn ? 'ON' : 'OFF';
  btn.classList.toggle('on', state.zxlinkOn);
  const opacity = state.zxlinkOn ? '1' : '0.4';
  $('obs-url').style.opacity = opacity;
  $('obs-iface-select').style.opacity = opacity;
}

export async function toggleZxlink() {
  const next = !state.zxlinkOn;
  try {
    await invoke('set_zxlink_enabled', { enabled: next });
  } catch (e) {
    log('set_zxlink_enabled failed:', T.errorText(e));
    return;
  }
  state.zxlinkOn = next;
  renderZxlink();
  if (next) refreshAddresses();
}

function applyOutputChoice() {
  const select = $('obs-iface-select');
  $('obs-url').value = state.noNetwork ? '' : withOutput(select.value, $('zxlink-output-select').value);
}

function setAddressOptions(options, selected) {
  const select = $('obs-iface-select');
  select.replaceChildren(
    ...options.map((o) => {
      const opt = document.createElement('option');
      opt.value = o.value;
      opt.textContent = o.label;
      return opt;
    })
  );
  select.value = selected;
  state.zxSelected = selected;
  state.noNetwork = false;
  $('obs-url').placeholder = '';
  applyOutputChoice();
}

function showNoNetwork() {
  const select = $('obs-iface-select');
  const opt = document.createElement('option');
  opt.value = '';
  opt.textContent = T.NO_NETWORK;
  select.replaceChildren(opt);
  state.noNetwork = true;
  $('obs-url').value = '';
  $('obs-url').placeholder = T.NO_NETWORK;
}

export async function refreshAddresses() {
  const page = receiverPageFor(state.mode);
  let entries;
  try {
    entries = await invoke('get_all_local_ips');
  } catch (e) {
    log('get_all_local_ips failed:', T.errorText(e));
    try {
      const ip = await invoke('get_local_ip');
      if (typeof ip === 'string' && ip) {
        const url = receiverUrl(ip, page);
        setAddressOptions([{ value: url, label: ip }], url);
        return;
      }
    } catch (e2) {
      log('get_local_ip failed:', T.errorText(e2));
    }
    showNoNetwork();
    return;
  }
  const { options, selected } = interfaceOptions(entries, page, state.zxSelected);
  if (options.length === 0) showNoNetwork();
  else setAddressOptions(options, selected);
}

async function copyAddress() {
  const field = $('obs-url');
  const text = field.value;
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    field.select();
    try {
      document.execCommand('copy');
    } catch {
      /* nothing more to try */
    }
  }
  const btn = $('btn-obs-copy');
  btn.textContent = 'Copied!';
  btn.style.background = '#0d6a2d';
  setTimeout(() => {
    btn.textContent = 'Copy';
    btn.style.background = '';
  }, 1500);
}

export function wireZxlink() {
  $('btn-zxlink-toggle').addEventListener('click', toggleZxlink);
  $('obs-iface-select').addEventListener('change', () => {
    state.zxSelected = $('obs-iface-select').value;
    applyOutputChoice();
  });
  $('obs-iface-select').addEventListener('mousedown', () => {
    if (state.noNetwork) refreshAddresses();
  });
  $('zxlink-output-select').addEventListener('change', applyOutputChoice);
  $('btn-obs-copy').addEventListener('click', copyAddress);
  $('btn-obs-open').addEventListener('click', () => {
    const url = $('obs-url').value;
    if (url) Promise.resolve(api.openUrl(url)).catch((e) => log('open failed:', e));
  });
  $('obs-audio-chk').addEventListener('change', (ev) =>
    sendBoth({ type: 'audio-control', enabled: ev.target.checked }));
}
