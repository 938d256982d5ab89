// The network link panel: receiver addresses for browsers on the local network.

import { serverPort } from '../shared/api.js';

export function receiverPageFor(mode) {
  if (mode === 'football') return 'football/receiver_football.html';
  if (mode === 'studio') return 'studio/studio-receiver.html';
  return 'baseball/receiver.html';
}

export function receiverUrl(ip, page, port = serverPort()) {
  const host = ip.includes(':') ? '[' + ip + ']' : ip; // IPv6 in brackets
  return 'http://' + host + ':' + port + '/' + page;
}

const WIFI_WORDS = ['en0', 'wi', 'wlan', 'airport'];
const WIRED_WORDS = ['en1', 'eth', 'usb', 'thunderbolt', 'bridge'];

export function interfaceLabel(name, ip) {
  const n = String(name ?? '').toLowerCase();
  if (WIFI_WORDS.some((w) => n.includes(w))) return 'Wi-Fi (' + name + ') — ' + ip;
  if (WIRED_WORDS.some((w) => n.includes(w))) return 'Wired (' + name + ') — ' + ip;
  return name + ' — ' + ip;
}

// Options for the interface list from `get_all_local_ips`, and the one to
// choose: the previous address when it is still offered, else the first.
export function interfaceOptions(entries, page, previous) {
  const options = (Array.isArray(entries) ? entries : [])
    .filter((e) => e && typeof e.ip === 'string' && e.ip !== '')
    .map((e) => ({ value: receiverUrl(e.ip, page), label: interfaceLabel(e.name, e.ip) }));
  const selected = options.some((o) => o.value === previous) ? previous : options[0]?.value ?? '';
  return { options, selected };
}

// The address for the chosen output: any trailing output-2 query is removed,
// and "?output=2" appended for output 2.
export function withOutput(url, output) {
  const base = String(url ?? '').replace(/[?&]output=2$/, '');
  return Number(output) === 2 ? base + '?output=2' : base;
}
