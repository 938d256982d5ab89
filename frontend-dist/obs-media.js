// Media browser page: shows the media controller's video sent by the media
// layer of a receiver over a peer-to-peer connection, signalled through the
// local server's "/ws" on the channel "webrtc_signal". No window loads this
// page; it is meant for a browser or broadcast software.
//
// Exports (stable): SIGNAL_CHANNEL, FIRST_DELAY_MS, MAX_DELAY_MS, OFFER_TIMEOUT_MS,
// nextDelay(ms), signal(payload)

import { openSocket } from './shared/socket.js';

export const SIGNAL_CHANNEL = 'webrtc_signal';
export const FIRST_DELAY_MS = 3000;
export const MAX_DELAY_MS = 30000;
export const OFFER_TIMEOUT_MS = 10000;
const STUN = [{ urls: 'stun:stun.l.google.com:19302' }];

export const nextDelay = (ms) => Math.min(ms * 2, MAX_DELAY_MS);
export const signal = (payload) => JSON.stringify({ channel: SIGNAL_CHANNEL, payload });

function start() {
  const video = document.getElementById('remote');
  let socket = null;
  // The page's state, read by tests.
  const state = {
    pc: null,
    get ws() {
      return socket?.ws ?? null;
    },
    get delay() {
      return socket?.delay ?? FIRST_DELAY_MS;
    },
    get timer() {
      return socket?.reconnectTimer ?? 0;
    },
  };
  window.__obsMedia = state;

  const send = (payload) => socket?.send(signal(payload));

  function closePeer() {
    if (state.pc) {
      try {
        state.pc.close();
      } catch {}
    }
    state.pc = null;
  }

  async function onOffer(sdp) {
    closePeer();
    const pc = new RTCPeerConnection({ iceServers: STUN });
    state.pc = pc;
    pc.onicecandidate = (e) => {
      if (e.candidate) send({ role: 'receiver', type: 'ice-candidate', candidate: e.candidate.toJSON ? e.candidate.toJSON() : e.candidate });
    };
    pc.ontrack = (e) => {
      if (!video.srcObject && e.streams && e.streams[0]) video.srcObject = e.streams[0];
    };
    let timer;
    const timeout = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error('Offer handling timed out after 10s')), OFFER_TIMEOUT_MS);
    });
    try {
      await Promise.race([
        (async () => {
          await pc.setRemoteDescription({ type: 'offer', sdp });
          const answer = await pc.createAnswer();
          await pc.setLocalDescription(answer);
          send({ role: 'receiver', type: 'answer', sdp: answer.sdp });
        })(),
        timeout,
      ]);
    } catch (err) {
      console.error('[obs-media]', err && err.message ? err.message : err);
      if (state.pc === pc) closePeer();
    } finally {
      clearTimeout(timer);
    }
  }

  function onText(text) {
    let msg;
    try {
      msg = JSON.parse(text);
    } catch {
      return;
    }
    if (!msg || msg.channel !== SIGNAL_CHANNEL) return;
    const p = msg.payload;
    if (!p || p.role !== 'sender') return;
    if (p.type === 'offer' && typeof p.sdp === 'string') onOffer(p.sdp);
    else if (p.type === 'ice-candidate' && p.candidate && state.pc) state.pc.addIceCandidate(p.candidate).catch((err) => console.warn('[obs-media] candidate', err));
  }

  window.addEventListener('pagehide', () => {
    closePeer();
    socket.close();
  });
  socket = openSocket(`ws://${location.host}/ws`, {
    retry: { first: FIRST_DELAY_MS, factor: 2, max: MAX_DELAY_MS },
    onOpen: () => send({ role: 'receiver', type: 'ready' }),
    onMessage: (data) => {
      if (typeof data === 'string') onText(data);
    },
  });
}

if (typeof window !== 'undefined' && typeof document !== 'undefined') start();
