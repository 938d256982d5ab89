#include "server/audio_packet.hpp"

#include <cstring>

namespace zx {

std::optional<AudioMixPacket> parse_audio_mix_packet(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kAudioPacketHeader || bytes[0] != kAudioPacketMarker) return std::nullopt;
  if ((bytes.size() - kAudioPacketHeader) % 4 != 0) return std::nullopt;
  AudioMixPacket p;
  p.sample_rate = static_cast<std::uint32_t>(bytes[1]) | static_cast<std::uint32_t>(bytes[2]) << 8 |
                  static_cast<std::uint32_t>(bytes[3]) << 16 | static_cast<std::uint32_t>(bytes[4]) << 24;
  p.channels = bytes[5];
  const std::size_t n = (bytes.size() - kAudioPacketHeader) / 4;
  p.samples.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* b = bytes.data() + kAudioPacketHeader + 4 * i;
    const std::uint32_t u = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
                            static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    std::memcpy(&p.samples[i], &u, 4);
  }
  return p;
}

bool push_audio_mix_packet(AudioMixerState::Slot& slot, const AudioMixPacket& packet) {
  std::shared_ptr<MediaAudioMixer> mixer;
  {
    std::lock_guard<std::mutex> lock(slot.mu);
    if (!slot.mixer || slot.mixer->sample_rate() != packet.sample_rate ||
        slot.mixer->channels() != packet.channels)
      return false;
    mixer = slot.mixer;
  }
  mixer->push(packet.samples);
  return true;
}

}  // namespace zx
