// The output manager's settings object and the helpers that read it.
// The preferences page stores the object under the state key "io_settings";
// the output manager overlays it on these defaults key by key.

export const DEFAULT_RTMP_URL = 'rtmps://a.rtmp.youtube.com/live2';

export const DEFAULT_REC_BITRATE = 10_000_000;
export const DEFAULT_STREAM_BITRATE = 4_500_000;
export const DEFAULT_OVERLAY_MAX_SECS = 120;

export function defaultConfig() {
  return {
    recPath: '',
    recCodec: 'h264',
    recBitrate: '10000000',
    overlayRecMaxSecs: '60',
    rtmpUrl: DEFAULT_RTMP_URL,
    rtmpKey: '',
    streamBitrate: '4500000',
    camDeviceId: '',
    camDeviceLabel: '',
    audioDeviceId: 'default',
    audioDeviceLabel: '',
    captureFrameRate: 0,
  };
}

// Parses a stored settings value: an object, or its JSON text. Anything else
// (including text that does not parse) gives null and is ignored.
export function parseSettings(value) {
  let v = value;
  if (typeof v === 'string') {
    try {
      v = JSON.parse(v);
    } catch {
      return null;
    }
  }
  return v && typeof v === 'object' && !Array.isArray(v) ? v : null;
}

// Merges a stored object into `config` (in place) and returns it. Older
// versions kept the recording folder under `savePath` or `path`.
export function mergeSettings(config, stored) {
  if (!stored || typeof stored !== 'object') return config;
  const incoming = { ...stored };
  if (!('recPath' in incoming)) {
    if ('savePath' in incoming) incoming.recPath = incoming.savePath;
    else if ('path' in incoming) incoming.recPath = incoming.path;
  }
  for (const [k, v] of Object.entries(incoming)) config[k] = v;
  return config;
}

// Integer of a text setting, or the fallback when it is not a number.
export function intSetting(value, fallback) {
  const n = parseInt(value, 10);
  return Number.isNaN(n) ? fallback : n;
}

// The overlay recording's maximum length in seconds. A value that is not a
// positive integer gives 120 (a negative length would make no recording).
export function overlayMaxSecs(value) {
  const n = parseInt(value, 10);
  return Number.isNaN(n) || n <= 0 ? DEFAULT_OVERLAY_MAX_SECS : n;
}

// Target bit rate of the stream in kbit/s, for the graph's target line.
export function streamTargetKbps(config) {
  const n = parseInt(config?.streamBitrate, 10);
  return Number.isNaN(n) || n <= 0 ? DEFAULT_STREAM_BITRATE / 1000 : n / 1000;
}

// How the recording folder is shown: over 30 characters, "..." and the last 30.
export function folderDisplay(path) {
  if (!path) return '';
  return path.length > 30 ? '...' + path.slice(-30) : path;
}
