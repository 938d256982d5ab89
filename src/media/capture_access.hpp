// How the recording and streaming commands reach the shared capture: one
// subscription gives a pipeline its audio and video receivers.
#pragma once

#include "common/expected.hpp"
#include "media/capture_engine.hpp"
#include "media/mixer.hpp"
#include "media/pipeline.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace zx {

class App;

struct CaptureParams {
  std::uint32_t sample_rate = 48000;
  std::uint32_t fps = 30;
  std::optional<std::string> audio_device;
  bool use_audio_input = true;
  std::optional<std::string> window_title;
  std::shared_ptr<std::atomic<bool>> mic_enabled;
  std::shared_ptr<std::atomic<std::uint64_t>> drop_counter;
  // Capture of a display (and a part of it) instead of a window.
  bool use_display = false;
  std::uint32_t display_id = 0;
  std::optional<CaptureArea> crop;
};

struct CaptureLease {
  PipelineSource source;
  // Only for the subscriber that started the capture.
  std::shared_ptr<MediaAudioMixer> mixer;
  // Whatever must live as long as the subscription (its receivers).
  std::shared_ptr<void> keep;
};

struct CaptureAccess {
  std::function<Expected<CaptureLease>(App&, const CaptureParams&)> subscribe;
  // True when this call stopped the capture.
  std::function<bool(App&)> unsubscribe;
};

// The shared capture of the application's SharedCaptureState.
CaptureAccess shared_capture_access();

// The access in use (shared_capture_access() by default).
CaptureAccess& capture_access();
// Replaces it (tests feed synthetic captures); returns the previous one.
CaptureAccess set_capture_access(CaptureAccess access);

}  // namespace zx
