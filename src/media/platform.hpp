// The platform layers the media code uses: the screen-capture engine, the
// audio host and the receiver window. main() installs the real ones before
// the shared states are created; tests hand in their own.
#pragma once

#include "media/audio_host.hpp"
#include "media/capture_engine.hpp"
#include "media/receiver_prep.hpp"

#include <memory>

namespace zx {

class CaptureFeed;  // media/capture.hpp

struct MediaPlatform {
  std::shared_ptr<CaptureEngine> engine;        // null: nothing can be captured
  std::shared_ptr<AudioHost> audio;             // null: no input devices
  std::shared_ptr<ReceiverCaptureHost> receiver;  // null: no receiver window
  // Present: stands in for the whole shared capture (tests feed synthetic
  // pictures and audio); null: the capture films through `engine` and `audio`.
  std::shared_ptr<CaptureFeed> feed;
};

void set_default_media_platform(MediaPlatform platform);
MediaPlatform default_media_platform();

}  // namespace zx
