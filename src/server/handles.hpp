// What the local server is given at start: the channels and values it shares
// with the rest of the application. They are the same objects as the
// registered states: a change through one is seen through the other.
#pragma once

#include "common/broadcast.hpp"
#include "media/states.hpp"
#include "server/states.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace zx {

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
  HubPtr<RelayText> relay;
};

}  // namespace zx
