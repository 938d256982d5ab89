// The intro monitor (intro-overlay.html): plays the player cards of a
// "play_intro_sequence" message on "zemlox_global_control", one after the
// other, then hides the overlay. A later message replaces the sequence that
// is playing.
//
// Message: { type: "play_intro_sequence", payload: { design, team, logo, color,
//   players: [{ name, number, pos, img }] } } (without `players`, the payload
//   itself is the one card).
import { GLOBAL_CONTROL, openChannel, parsePayload } from '../shared/channels.js';
import { Intake } from '../shared/intake.js';
import { hideIntroCard, mountIntroCard, showIntroCard } from './intro-card.js';

export const CARD_HOLD_MS = 3000;

let timer = null;

function play(payload) {
  const p = payload && typeof payload === 'object' ? payload : {};
  const shared = { design: p.design, team: p.team, logo: p.logo, color: p.color };
  const cards = (Array.isArray(p.players) ? p.players : [p]).filter((x) => x && typeof x === 'object');
  clearTimeout(timer);
  const step = (i) => {
    if (i >= cards.length) {
      hideIntroCard();
      return;
    }
    showIntroCard({ ...shared, ...cards[i], design: cards[i].design ?? shared.design });
    timer = setTimeout(() => step(i + 1), CARD_HOLD_MS);
  };
  step(0);
}

openChannel(GLOBAL_CONTROL, {
  window: true,
  intake: new Intake(), // a copy by the second way never restarts the sequence
  onMessage: (m) => {
    const msg = parsePayload(m);
    if (msg && typeof msg === 'object' && msg.type === 'play_intro_sequence') play(parsePayload(msg.payload ?? msg));
  },
});
mountIntroCard();
document.documentElement.dataset.monitorReady = '1';
