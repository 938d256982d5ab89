// Audio input capture: an input device's buffers as AudioChunks on the
// shared capture's sample clock, with media audio mixed in.
#pragma once

#include "common/channel.hpp"
#include "common/expected.hpp"
#include "media/audio_host.hpp"
#include "media/frames.hpp"
#include "media/mixer.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

namespace zx {

// Opens the chosen input device (absent, empty, "default" and "System
// Default Mic" mean the system default) at the clock's rate and starts it.
// A named device that is missing or cannot deliver falls back to the default.
Expected<std::unique_ptr<AudioInputStream>> start_audio_capture(AudioHost* host,
                                                                std::shared_ptr<SampleClock> clock,
                                                                ChannelPtr<AudioChunk> audio_sender,
                                                                const std::optional<std::string>& device_name,
                                                                std::shared_ptr<MediaAudioMixer> mixer);

// The data callback's work for one device buffer: converts to float, keeps
// at most the first two channels, advances the clock by the buffer's frames
// in one atomic step, mixes media audio in and offers the chunk.
void audio_input_callback(const AudioData& data, std::uint16_t channels, SampleClock& clock,
                          BoundedChannel<AudioChunk>& sender, MediaAudioMixer* mixer);

// list_audio_input_devices: [{name, supports_required_rate}] in the host's order.
nlohmann::ordered_json collect_input_devices(AudioHost* host, std::uint32_t target_rate);

}  // namespace zx
