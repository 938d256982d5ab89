// Camera input helpers: source choice, device lookup, crop mode and the
// camera-audio packets.

export const NDI_PREFIX = '__NDI__:';

// A camera id that begins "__NDI__:" names an NDI source.
export function cameraSource(camDeviceId) {
  const id = String(camDeviceId ?? '');
  if (id.startsWith(NDI_PREFIX)) return { ndi: true, sourceName: id.slice(NDI_PREFIX.length) };
  return { ndi: false };
}

// The device index for `camera_start` from a `camera_list` answer.
export function findDeviceIndex(list, wantedName) {
  if (!Array.isArray(list) || list.length === 0) return 0;
  if (!wantedName) return list[0].index;
  const exact = list.find((d) => d.name === wantedName);
  if (exact) return exact.index;
  const words = String(wantedName).toLowerCase().split(/[\s,()]+/).filter((w) => w.length >= 3);
  const partial = list.find((d) => {
    const name = String(d.name ?? '').toLowerCase();
    return words.some((w) => name.includes(w));
  });
  return (partial ?? list[0]).index;
}

// The crop modes cycle "auto" -> true -> false -> "auto".
export function nextCropMode(mode) {
  if (mode === 'auto') return true;
  if (mode === true) return false;
  return 'auto';
}

export function cropModeView(mode) {
  if (mode === 'auto') return { text: 'AUTO', color: '#4f4', background: '#2a2' };
  if (mode === true) return { text: 'ON', color: '#4f4', background: '#2a2' };
  return { text: 'OFF', color: '#666', background: '#444' };
}

// The microphone name passed to recording and streaming: only while the camera
// runs and a microphone is named; a leading "Default - " is dropped, and
// "default" or nothing means the system default (null).
export function audioDeviceArg(config, cameraOn) {
  if (!cameraOn || !config.audioDeviceLabel) return null;
  const name = String(config.audioDeviceLabel).replace(/^Default - /, '').trim();
  if (name === '' || name.toLowerCase() === 'default') return null;
  return name;
}

export const AUDIO_PACKET_MAGIC = 0xaa;

// One camera-audio packet: 0xAA, the sample rate (u32 LE), the channel count,
// then interleaved little-endian 32-bit floats (left, right).
export function audioMixPacket(left, right, sampleRate = 48000) {
  const frames = left.length;
  const buf = new ArrayBuffer(6 + frames * 2 * 4);
  const view = new DataView(buf);
  view.setUint8(0, AUDIO_PACKET_MAGIC);
  view.setUint32(1, sampleRate, true);
  view.setUint8(5, 2);
  let off = 6;
  for (let i = 0; i < frames; i++) {
    view.setFloat32(off, left[i], true);
    view.setFloat32(off + 4, right[i], true);
    off += 8;
  }
  return buf;
}

// Messages to the receivers on the global control channel.
export function cameraOnMessage(config) {
  return {
    type: 'camera',
    active: true,
    deviceId: '',
    deviceLabel: config.camDeviceLabel ?? '',
    audioDeviceId: config.audioDeviceId || 'default',
  };
}
