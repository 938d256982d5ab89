// The SDI Fill/Key panel: the DeckLink badge (the outputs are started from
// the preferences page). Asked at start-up, when the window gains focus and
// on every status event.
//
// Exports: refreshDecklink(), wireDecklink()
import { $, alertText, invoke, log, on, setLight, state } from './page.js';
import { parsePayload } from '../../shared/channels.js';
import { decklinkBadge } from '../status.js';
import * as T from '../texts.js';

export async function refreshDecklink() {
  let status;
  try {
    status = await invoke('fill_key_output_status');
  } catch (e) {
    log('fill_key_output_status failed:', T.errorText(e));
    return;
  }
  const b = decklinkBadge(status);
  setLight($('decklink-status-light'), b.lit);
  $('decklink-status-text').textContent = b.text;
}

function onDecklinkStatus(payload) {
  const p = parsePayload(payload) ?? {};
  refreshDecklink();
  if (p.state === 'error') alertText(T.decklinkErrorText(p.message));
}

export function wireDecklink() {
  window.addEventListener('focus', () => {
    if (state.started) refreshDecklink();
  });
  on('decklink-fill-key-status', onDecklinkStatus);
}
