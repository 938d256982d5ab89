// Start-up: the channels and shared states that outlive every window.
#pragma once

#include "common/broadcast.hpp"
#include "lib/registry.hpp"
#include "media/states.hpp"
#include "server/states.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace zx {

// Handles given to the setup step for the local server. They are the same
// objects as the registered states: a change through one is seen through the other.
struct ServerHandles {
  std::shared_ptr<std::atomic<bool>> zxlink;
  HubPtr<JpegFrame> camera_frames;
  HubPtr<JpegFrame> master_frames;
  std::shared_ptr<AudioMixerState::Slot> mixer_slot;
  std::shared_ptr<AudioMixerState> mixer;
  std::shared_ptr<std::atomic<std::uint64_t>> audio_mix_generation;
  std::shared_ptr<CameraAudioRelay> camera_audio;
  std::shared_ptr<WsStateCache> cache;
  std::shared_ptr<MediaAccessState> media;
  HubPtr<std::string> relay;
};

// Creates the channels and states, and registers the 21 shared states in
// their fixed order.
ServerHandles create_and_register_states(StateRegistry& registry);

}  // namespace zx
