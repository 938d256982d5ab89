// Media-audio upload packets: 0xAA, sample rate (u32 LE), channel count
// (u8), then interleaved 32-bit float samples (LE).
#pragma once

#include "media/mixer.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zx {

inline constexpr std::uint8_t kAudioPacketMarker = 0xAA;
inline constexpr std::size_t kAudioPacketHeader = 6;

struct AudioMixPacket {
  std::uint32_t sample_rate = 0;
  std::uint8_t channels = 0;
  std::vector<float> samples;
};

// nullopt unless the packet has the marker, a whole header and a whole
// number of samples (it may hold none).
std::optional<AudioMixPacket> parse_audio_mix_packet(std::span<const std::uint8_t> bytes);

// Pushes the samples into the current mixer when its rate and channel count
// match the packet's. Returns whether they were pushed.
bool push_audio_mix_packet(AudioMixerState::Slot& slot, const AudioMixPacket& packet);

}  // namespace zx
