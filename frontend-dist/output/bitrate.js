// Stream bit-rate display: smoothing, the low-rate colour rule, the history
// ring and the graph's geometry. kbit/s throughout.

export const LOW_KBPS = 1000;
export const LOW_READINGS_FOR_RED = 10;
export const RED = '#ff4444';

// "4.5 Mbps" at 1,000 kbit/s and above, else "900 kbps".
export function formatRate(kbps) {
  return kbps >= 1000 ? (kbps / 1000).toFixed(1) + ' Mbps' : Math.round(kbps) + ' kbps';
}

// Short form for the graph: "4.5M" or "900k".
export function formatShort(kbps) {
  return kbps >= 1000 ? (kbps / 1000).toFixed(1) + 'M' : Math.round(kbps) + 'k';
}

export class BitrateMeter {
  constructor() {
    this.reset();
  }

  reset() {
    this.recent = [];
    this.lowCount = 0;
  }

  // One reading. Returns the text to show and whether it is red.
  // `smooth` false shows the reading itself (a stream recovered at load).
  push(kbps, { smooth = true } = {}) {
    const reading = Math.round(Number(kbps) || 0);
    this.recent.push(reading);
    if (this.recent.length > 3) this.recent.shift();
    const avg = smooth ? this.recent.reduce((a, b) => a + b, 0) / this.recent.length : reading;
    // A low reading: the shown average is below 1,000 and so is the reading;
    // a reading at or above 1,000 ends the run and clears the colour.
    if (reading < LOW_KBPS && avg < LOW_KBPS) this.lowCount += 1;
    else this.lowCount = 0;
    return { text: formatRate(avg), red: this.lowCount >= LOW_READINGS_FOR_RED, value: reading };
  }
}

// Ring of the last 3,600 readings (single precision).
export class BitrateHistory {
  constructor(capacity = 3600) {
    this.buf = new Float32Array(capacity);
    this.head = 0; // next slot to write
    this.count = 0;
  }

  clear() {
    this.head = 0;
    this.count = 0;
  }

  push(v) {
    this.buf[this.head] = v;
    this.head = (this.head + 1) % this.buf.length;
    this.count = Math.min(this.count + 1, this.buf.length);
  }

  // The newest n values, oldest first.
  newest(n) {
    const k = Math.min(n, this.count);
    const out = new Array(k);
    const cap = this.buf.length;
    for (let i = 0; i < k; i++) out[i] = this.buf[(this.head - k + i + cap) % cap];
    return out;
  }
}

// What the graph draws for the newest values of a window of `windowSecs`.
// Returns { waiting: true } with fewer than two values, else the points and labels.
export function graphGeometry({ history, windowSecs, width, height, targetKbps }) {
  const values = history.newest(windowSecs);
  const n = values.length;
  if (n < 2) return { waiting: true };
  const max = 1.15 * Math.max(1000, ...values);
  const step = width / (windowSecs - 1);
  const yOf = (v) => height - (v / max) * (height - 2) - 1;
  const points = values.map((v, i) => [(windowSecs - n + i) * step, yOf(v)]);
  const newest = values[n - 1];
  const targetY = yOf(targetKbps);
  return {
    waiting: false,
    max,
    points,
    targetY,
    newestLabel: formatShort(newest),
    newestColor: newest < 0.7 * targetKbps ? '#cc4444' : '#888',
    targetLabel: formatShort(targetKbps),
    targetLabelY: Math.max(18, targetY - 3),
  };
}
