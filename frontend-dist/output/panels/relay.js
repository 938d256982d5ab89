// The output relay: every mirrored channel's messages, from its page channel
// and its mirror event, re-posted to the receiver windows on
// "_zemlox_output_relay" after the current task, each post once (by its
// identity) and inline data addresses left out. Global control comes through the page's
// own global control channel, where "sync-settings" is applied, never relayed.
//
// Exports: startRelays(), onGlobalControl(message, identity), isSyncSettings(message), closeRelays()
import { openChannel, parsePayload } from '../../shared/channels.js';
import { RELAY_CHANNELS, RELAY_OUT_CHANNEL, GLOBAL_CONTROL, RelayCopies, relayMessage } from '../relay.js';
import { applySettings } from './settings.js';

const copies = new RelayCopies();
const channels = [];
let relayOut = null;

function relayIn(channel, payload, identity) {
  const wrapped = relayMessage(copies, channel, payload, identity);
  if (!wrapped) return;
  setTimeout(() => {
    relayOut?.post(wrapped);
  }, 0);
}

export function isSyncSettings(msg) {
  return msg && typeof msg === 'object' && msg.type === 'sync-settings';
}

export function onGlobalControl(raw, identity = null) {
  const msg = parsePayload(raw);
  if (isSyncSettings(msg)) {
    // Settings are applied here, never relayed: they carry the stream key.
    if (msg.payload != null) applySettings(msg.payload);
    return;
  }
  relayIn(GLOBAL_CONTROL, msg, identity);
}

// Every relayed channel from its page channel and its mirror event; global
// control comes through the page's own global control channel.
export function startRelays() {
  relayOut = openChannel(RELAY_OUT_CHANNEL);
  for (const ch of RELAY_CHANNELS) {
    if (ch === GLOBAL_CONTROL) continue;
    channels.push(openChannel(ch, { events: true, onMessage: (m, _from, identity) => relayIn(ch, m, identity) }));
  }
}

export function closeRelays() {
  for (const ch of channels.splice(0)) ch.close();
  relayOut?.close();
}
