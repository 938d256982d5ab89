// The NDI Output panel: the NDI send switch.
//
// Exports: renderNdi(), toggleNdiSend(), wireNdi()
import { $, alertText, emitAudioMixActive, invoke, on, quiet, state } from './page.js';
import { permissionGranted } from './permission.js';
import { parsePayload } from '../../shared/channels.js';
import * as T from '../texts.js';

export function renderNdi() {
  const btn = $('btn-ndi-toggle');
  btn.textContent = state.ndiOn ? 'ON' : 'OFF';
  btn.classList.toggle('on', state.ndiOn);
}

export async function toggleNdiSend() {
  if (state.ndiBusy) return;
  state.ndiBusy = true;
  try {
    if (!state.ndiOn) {
      if (!(await permissionGranted())) return;
      state.ndiOn = true;
      renderNdi();
      try {
        await invoke('ndi_start_send');
      } catch (e) {
        state.ndiOn = false;
        renderNdi();
        alertText(T.ndiStartFailedText(T.errorText(e)));
      }
    } else {
      await quiet('ndi_stop_send');
      state.ndiOn = false;
      renderNdi();
    }
    emitAudioMixActive();
  } finally {
    state.ndiBusy = false;
  }
}

function onNdiSendStatus(payload) {
  const p = parsePayload(payload) ?? {};
  if (p.state === 'crashed') alertText(T.NDI_SEND_CRASHED);
}

export function wireNdi() {
  $('btn-ndi-toggle').addEventListener('click', toggleNdiSend);
  on('ndi-send-status', onNdiSendStatus);
}
