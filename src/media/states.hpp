// Shared states of capture, previews and camera.
#pragma once

#include "common/broadcast.hpp"
#include "media/alpha_capture.hpp"
#include "media/capture.hpp"
#include "media/mixer.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace zx {

using JpegFrame = std::shared_ptr<const std::vector<std::uint8_t>>;

class AlphaFeedSource;    // where outputs take a receiver's pictures (media/alpha_feed.hpp)
class MasterPreview;      // the running master preview (media/master_preview)
class CameraCapture;      // the running camera input (camera/)

// SharedCaptureState, the one shared capture of the receiver window with its
// audio, is declared in media/capture.hpp.

// Drop counters reported each second as "mainline-health". The recording
// start hands `rec_drops`, the streaming start `rtmp_drops` to its capture
// subscription and its pipeline as the picture drop counter, and the
// `*_audio_drop_ms` counters to its pipeline for the sound it dropped
// (milliseconds).
//
// Beside the drops, what the air looks like: the distinct pictures each
// pipeline encoded (a repeat of the picture on show does not count), and
// whether the receiver says its stage moves (a clip plays, an animation
// runs). A receiver held up says nothing: the last word holds.
struct MainlineHealthState {
  std::shared_ptr<std::atomic<std::uint64_t>> rec_drops = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> rtmp_drops = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> rec_audio_drop_ms = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> rtmp_audio_drop_ms = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> rec_pictures = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> rtmp_pictures = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Since when the receiver's stage moves (steady clock, nanoseconds since
  // its epoch); kStill while it does not.
  static constexpr std::int64_t kStill = -1;
  std::atomic<std::int64_t> moving_since{kStill};
  void receiver_moves(bool moving, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
    if (!moving) {
      moving_since.store(kStill);
      return;
    }
    std::int64_t still = kStill;
    moving_since.compare_exchange_strong(still, now.time_since_epoch().count());
  }
};

// Transparent capture of the receiver window of output 1 or 2
// (media/alpha_capture.hpp), a shared state of its own for each output.
// `feed` replaces the capture as the source of the receiver's pictures for
// the outputs that read it (tests); null: the capture itself
// (alpha_feed_source).
template <int Output>
struct ReceiverAlphaCapture : AlphaCaptureInstance {
  static_assert(Output == 1 || Output == 2, "a receiver is output 1 or output 2");
  ReceiverAlphaCapture() : AlphaCaptureInstance(Output) {}
  std::mutex feed_mu;
  std::shared_ptr<AlphaFeedSource> feed;  // under feed_mu
};
using AlphaCaptureState = ReceiverAlphaCapture<1>;
using AlphaCaptureState2 = ReceiverAlphaCapture<2>;

// Calls `f` with the transparent-capture state of receiver `output` (2: the
// second receiver, else the first).
template <typename AppT, typename F>
decltype(auto) with_receiver_alpha_capture(AppT& app, int output, F&& f) {
  if (output == 2) return f(app.template state<AlphaCaptureState2>());
  return f(app.template state<AlphaCaptureState>());
}

// What the window code asks of the camera input: closing the sport windows
// stops it. Installed by the camera module; none in a build without it.
class CameraControl {
 public:
  virtual ~CameraControl() = default;
  virtual void stop() = 0;  // returns once stopped
};

// The camera input and its JPEG picture broadcast (capacity 32).
struct CameraState {
  static constexpr std::size_t kCapacity = 32;
  HubPtr<JpegFrame> frames = BroadcastHub<JpegFrame>::create(kCapacity);
  std::mutex mu;
  std::shared_ptr<CameraCapture> capture;
  std::shared_ptr<CameraControl> control;  // under mu
};

// What the window code asks of the master preview around a receiver move:
// stop it before, start it again after. Installed by the preview module;
// none in a build without it.
class MasterPreviewControl {
 public:
  virtual ~MasterPreviewControl() = default;
  virtual void stop() = 0;       // returns once stopped
  virtual void restart() = 0;    // with its last settings; starts a task and returns at once
  virtual void autostart() = 0;  // as at start-up; starts a task and returns at once
};

// The master preview and its JPEG broadcast (capacity 4).
struct MasterPreviewState {
  static constexpr std::size_t kCapacity = 4;
  HubPtr<JpegFrame> frames = BroadcastHub<JpegFrame>::create(kCapacity);
  std::mutex mu;
  std::shared_ptr<MasterPreview> running;
  bool starting = false;             // under mu: a start is under way
  std::uint64_t stop_generation = 0;  // under mu: counts stops, so a start overtaken by one undoes itself
  std::shared_ptr<MasterPreviewControl> control;  // under mu

  bool is_running() {
    std::lock_guard<std::mutex> lock(mu);
    return running != nullptr;
  }
};

}  // namespace zx
