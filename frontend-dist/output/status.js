// Status texts and colours of the output manager's indicators.

const pad2 = (n) => String(n).padStart(2, '0');

// "HH:MM:SS" of a number of whole seconds.
export function hms(totalSecs) {
  const s = Math.max(0, Math.floor(totalSecs));
  return pad2(Math.floor(s / 3600)) + ':' + pad2(Math.floor((s % 3600) / 60)) + ':' + pad2(s % 60);
}

// "MM:SS" of a number of whole seconds (minutes keep counting past 59).
export function ms(totalSecs) {
  const s = Math.max(0, Math.floor(totalSecs));
  return pad2(Math.floor(s / 60)) + ':' + pad2(s % 60);
}

// The overlay recording's time: elapsed (capped at the maximum) over the maximum.
export function overlayTimeText(elapsedSecs, maxSecs) {
  return ms(Math.min(elapsedSecs, maxSecs)) + ' / ' + ms(maxSecs);
}

// Text of `status-cam` for an "ndi-recv-status" state; null leaves it unchanged.
export function ndiRecvStatus(state) {
  switch (state) {
    case 'searching': return { text: 'NDI: Searching...' };
    case 'not_found': return { text: 'NDI: Source not found (retrying)' };
    case 'connected': return { text: 'ON AIR' };
    case 'stalled': return { text: 'NDI: No signal (reconnecting)' };
    case 'error': return { text: 'NDI: Error (reconnecting)' };
    case 'crashed': return { text: 'NDI: Crashed — please turn Camera Input off/on to restart', color: '#f44' };
    default: return null;
  }
}

// The main-line indicator for a "mainline-health" payload. Air that moves
// on the receiver but reaches the recording or the stream as a few
// pictures a second (the machine cannot keep up) is told first: it is what
// the viewers see.
export function mainlineHealth(payload) {
  if (payload?.air_slow === true) {
    const pictures = Number(payload.air_pictures_1s);
    const rate = Number.isFinite(pictures) ? pictures : 0;
    return { text: '🟠 Main Line: Choppy picture (' + rate + ' pictures/s)', color: '#fa3', border: '#653' };
  }
  const n = Number(payload?.total_drops_1s);
  if (n > 0) return { text: '🔴 Main Line: Dropping (' + n + '/s)', color: '#f44', border: '#622' };
  return { text: '🟢 Main Line: Normal', color: '#4a4', border: '#252525' };
}

// The DeckLink badge for a `fill_key_output_status` answer.
export function decklinkBadge(status) {
  if (!status || !status.active) return { lit: false, text: 'Off' };
  const outputs = Array.isArray(status.outputs) ? status.outputs : [];
  if (outputs.length === 0) {
    return { lit: true, text: (status.deviceName || 'ON') + ' — ' + (status.formatLabel ?? '') };
  }
  return {
    lit: true,
    text: outputs.map((o) => o.deviceName + ' — ' + o.formatLabel + ' · Out ' + o.output).join(' / '),
  };
}
