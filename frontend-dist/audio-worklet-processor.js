// The audio worklet of the pages that upload audio to the back end
// ("audio-mix-processor"). It gathers the first input into blocks of 512
// frames, left from channel 0 and right from channel 1 (channel 0 again for
// a mono input), and posts each full block as { l, r }: two Float32Arrays of
// 512 samples whose buffers are handed over, not copied. Without input it
// gathers 128 frames of silence per call. It never stops by itself.
const BLOCK = 512;
const QUANTUM = 128;

class AudioMixProcessor extends AudioWorkletProcessor {
  constructor() {
    super();
    this.l = new Float32Array(BLOCK);
    this.r = new Float32Array(BLOCK);
    this.filled = 0;
  }

  process(inputs) {
    const input = inputs && inputs[0];
    const left = input && input[0];
    if (!left || left.length === 0) {
      this.gather(null, null, QUANTUM);
    } else {
      const right = input.length > 1 && input[1] && input[1].length === left.length ? input[1] : left;
      this.gather(left, right, left.length);
    }
    return true;
  }

  gather(left, right, frames) {
    let done = 0;
    while (done < frames) {
      const take = Math.min(frames - done, BLOCK - this.filled);
      if (left) {
        this.l.set(left.subarray(done, done + take), this.filled);
        this.r.set(right.subarray(done, done + take), this.filled);
      } else {
        this.l.fill(0, this.filled, this.filled + take);
        this.r.fill(0, this.filled, this.filled + take);
      }
      this.filled += take;
      done += take;
      if (this.filled === BLOCK) {
        const l = this.l;
        const r = this.r;
        this.l = new Float32Array(BLOCK);
        this.r = new Float32Array(BLOCK);
        this.filled = 0;
        this.port.postMessage({ l, r }, [l.buffer, r.buffer]);
      }
    }
  }
}

registerProcessor('audio-mix-processor', AudioMixProcessor);
