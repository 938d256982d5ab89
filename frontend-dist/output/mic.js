// The camera panel's microphone: a level meter and the camera-audio upload
// to the back end's "/camera/audio" socket.
import { audioMixPacket } from './camera.js';
import { openSocket } from '../shared/socket.js';

const SAMPLE_RATE = 48000;

export class MicMonitor {
  constructor({ meterBar, uploadUrl, workletUrl = '/audio-worklet-processor.js', log = console }) {
    this.meterBar = meterBar;
    this.uploadUrl = uploadUrl;
    this.workletUrl = workletUrl;
    this.log = log;
    this.ctx = null;
    this.stream = null;
    this.source = null;
    this.analyser = null;
    this.raf = null;
    this.upload = null;
    this.node = null;
    this.silent = null;
    this.workletLoadedFor = null;
    this.generation = 0;
  }

  async start(deviceId) {
    this.stop();
    const gen = ++this.generation;
    try {
      const audio = { echoCancellation: false, noiseSuppression: false, autoGainControl: false };
      if (deviceId && deviceId !== 'default') audio.deviceId = { exact: deviceId };
      const stream = await navigator.mediaDevices.getUserMedia({ audio });
      if (gen !== this.generation) {
        stream.getTracks().forEach((t) => t.stop());
        return;
      }
      this.stream = stream;
      const ctx = new AudioContext({ sampleRate: SAMPLE_RATE });
      this.ctx = ctx;
      if (ctx.state === 'suspended') await ctx.resume().catch(() => {});
      const source = ctx.createMediaStreamSource(stream);
      const gain = ctx.createGain();
      gain.gain.value = 1;
      const analyser = ctx.createAnalyser();
      analyser.fftSize = 512;
      analyser.smoothingTimeConstant = 0.5;
      source.connect(gain);
      gain.connect(analyser);
      analyser.connect(ctx.destination);
      this.source = source;
      this.analyser = analyser;
      const bins = new Uint8Array(analyser.frequencyBinCount);
      // Animation frames run only while the page is shown; the loop ends
      // with the input (a device unplugged ends its track).
      const live = () => stream.getAudioTracks().some((t) => t.readyState === 'live');
      const tick = () => {
        if (gen !== this.generation || !this.analyser) return;
        if (!live()) {
          this.raf = null;
          this.setMeter(0);
          return;
        }
        this.analyser.getByteFrequencyData(bins);
        let peak = 0;
        for (const b of bins) if (b > peak) peak = b;
        this.setMeter(Math.min(100, (peak / 255) * 100));
        this.raf = requestAnimationFrame(tick);
      };
      this.raf = requestAnimationFrame(tick);
      await this.startUpload(gen);
    } catch (e) {
      this.log.warn?.('[output] microphone meter failed to start:', e);
    }
  }

  async startUpload(gen) {
    this.stopUpload();
    const ctx = this.ctx;
    if (!ctx) return;
    // Not reconnected: the camera's next start opens a new one.
    const upload = openSocket(this.uploadUrl, { binaryType: 'arraybuffer' });
    this.upload = upload;
    if (this.workletLoadedFor !== ctx) {
      await ctx.audioWorklet.addModule(this.workletUrl);
      this.workletLoadedFor = ctx;
    }
    if (gen !== this.generation || this.ctx !== ctx) return;
    const node = new AudioWorkletNode(ctx, 'audio-mix-processor');
    node.port.onmessage = (ev) => {
      const { l, r } = ev.data ?? {};
      if (!l || !r || this.upload !== upload || !upload.isOpen) return; // dropped until open
      upload.send(audioMixPacket(l, r, SAMPLE_RATE));
    };
    const silent = ctx.createGain();
    silent.gain.value = 0;
    this.source.connect(node);
    node.connect(silent);
    silent.connect(ctx.destination);
    this.node = node;
    this.silent = silent;
  }

  stopUpload() {
    if (this.node) {
      this.node.port.onmessage = null;
      try {
        this.node.disconnect();
      } catch {
        /* ignore */
      }
      this.node = null;
    }
    this.upload?.close();
    this.upload = null;
  }

  stop() {
    this.generation += 1;
    if (this.raf != null) cancelAnimationFrame(this.raf);
    this.raf = null;
    this.stopUpload();
    try {
      this.analyser?.disconnect();
    } catch {
      /* ignore */
    }
    this.analyser = null;
    this.source = null;
    if (this.ctx) {
      this.ctx.close().catch(() => {});
      this.ctx = null;
    }
    this.stream?.getTracks().forEach((t) => t.stop());
    this.stream = null;
    this.setMeter(0);
  }

  setMeter(percent) {
    if (this.meterBar) this.meterBar.style.width = percent + '%';
  }
}
