// The shared capture: the receiver window (or a display) captured once,
// together with one audio source, on one sample clock, and handed to every
// subscriber.
//
// How to use it (recording, streaming, NDI, preview):
//
//   auto st = app.state<SharedCaptureState>();
//   CaptureRequest req;
//   req.fps = 30;
//   req.use_audio_input = true;                 // want the input device
//   req.audio_device = "default";
//   req.window_title = "Receiver";
//   req.mic_enabled = app.state<AudioMixerState>()->mic_enabled;
//   req.drop_counter = app.state<MainlineHealthState>()->rec_drops;
//   auto sub = st->subscribe(req);
//   if (!sub) return sub.error();               // "Audio capture failed: ..."
//   if (sub->mixer) app.state<AudioMixerState>()->set_mixer(sub->mixer);
//   ... read sub->audio (capacity 1024) and sub->video (capacity 64) ...
//   sub = ...; // drop the subscription (its receivers close) and then
//   bool stopped = st->unsubscribe();           // the last one stops the capture
//
// A subscriber that does not keep up misses items (pictures are counted on
// its drop counter); the capture never waits for it. Every call to a
// successful subscribe must be matched by one unsubscribe; a failed one must not.
#pragma once

#include "common/channel.hpp"
#include "common/expected.hpp"
#include "common/stop_signal.hpp"
#include "media/capture_engine.hpp"
#include "media/frames.hpp"
#include "media/mixer.hpp"
#include "media/platform.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zx {

// The receiving end of one subscriber channel. Dropping it closes the
// channel, and the capture removes the subscriber at its next item. When the
// capture stops, the channel closes: recv answers the queued items, then nullopt.
template <typename T>
class CaptureReceiver {
 public:
  CaptureReceiver() = default;
  explicit CaptureReceiver(ChannelPtr<T> ch) : ch_(std::move(ch)) {}
  CaptureReceiver(CaptureReceiver&& o) noexcept : ch_(std::move(o.ch_)) {}
  CaptureReceiver& operator=(CaptureReceiver&& o) noexcept {
    if (this != &o) {
      if (ch_) ch_->close();
      ch_ = std::move(o.ch_);
    }
    return *this;
  }
  CaptureReceiver(const CaptureReceiver&) = delete;
  CaptureReceiver& operator=(const CaptureReceiver&) = delete;
  ~CaptureReceiver() {
    if (ch_) ch_->close();
  }

  // Waits for the next item; nullopt once the capture has stopped and the
  // queue is drained.
  std::optional<T> recv() { return ch_ ? ch_->recv() : std::nullopt; }
  template <typename Rep, typename Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    return ch_ ? ch_->recv_for(timeout) : std::nullopt;
  }
  std::optional<T> try_recv() { return ch_ ? ch_->try_recv() : std::nullopt; }
  // True once the capture has stopped delivering (queued items may remain).
  bool closed() const { return !ch_ || ch_->closed(); }
  std::size_t size() const { return ch_ ? ch_->size() : 0; }
  std::size_t capacity() const { return ch_ ? ch_->capacity() : 0; }
  bool valid() const { return ch_ != nullptr; }
  // The channel itself, for readers that take a channel (the encoder worker).
  // The receiver still owns the subscription: keep it alive while reading.
  const ChannelPtr<T>& channel() const { return ch_; }

 private:
  ChannelPtr<T> ch_;
};

constexpr std::size_t kCaptureAudioCapacity = 1024;
constexpr std::size_t kCaptureVideoCapacity = 64;

using DropCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// What subscribe returns.
struct CaptureSubscription {
  std::shared_ptr<SampleClock> clock;
  CaptureReceiver<AudioChunkPtr> audio;     // capacity 1024
  CaptureReceiver<CapturedFramePtr> video;  // capacity 64
  // Only for the subscriber whose call started the capture: store it in the
  // AudioMixerState slot.
  std::shared_ptr<MediaAudioMixer> mixer;
};

// The arguments of subscribe. sample_rate, fps, window_title, use_display,
// display_id, crop and opaque_alpha matter only to the call that starts the
// capture.
struct CaptureRequest {
  std::uint32_t sample_rate = 48000;
  std::uint32_t fps = 30;
  // Absent, empty, "default" and "System Default Mic": the system default input.
  std::optional<std::string> audio_device;
  // True: this subscriber wants the input device's audio (a running capture
  // on the silence tick switches to it). False: the 10 ms tick with media audio.
  bool use_audio_input = false;
  std::optional<std::string> window_title;  // searched in window titles
  std::shared_ptr<std::atomic<bool>> mic_enabled;  // the AudioMixerState flag
  bool use_display = false;
  std::uint32_t display_id = 0;
  std::optional<CaptureArea> crop;  // with use_display only
  // This subscriber wants a picture every period even while the receiver
  // is unchanged (the last one again), as an encoder of a steady frame rate
  // does. False (the master preview): pictures only when it changed. While
  // no subscriber wants them, a still receiver is neither read nor handed
  // out (where the engine can tell it is unchanged).
  bool repeats = true;
  // Pictures with alpha 255. No output reads the alpha of the opaque
  // capture, so by default it is left as the window holds it, which saves a
  // pass over every picture.
  bool opaque_alpha = false;
  DropCounter drop_counter;         // counts the pictures this subscriber misses
};

// What can stand in for the shared capture (MediaPlatform::feed): the same
// subscribe and unsubscribe contract as SharedCaptureState.
class CaptureFeed {
 public:
  virtual ~CaptureFeed() = default;
  virtual Expected<CaptureSubscription> subscribe(const CaptureRequest& request) = 0;
  virtual bool unsubscribe() = 0;
};

class RunningCapture;
using SharedCapture = RunningCapture;

// The one shared capture; started by the first subscriber, stopped by the last.
class SharedCaptureState {
 public:
  // Uses the default media platform (set by main()).
  SharedCaptureState();
  explicit SharedCaptureState(MediaPlatform platform);
  ~SharedCaptureState();

  void set_platform(MediaPlatform platform);
  MediaPlatform platform() const;

  Expected<CaptureSubscription> subscribe(const CaptureRequest& request);
  // True when this call stopped the capture.
  bool unsubscribe();

  bool running() const;
  std::size_t subscriber_count() const;
  // The running capture's video offset in microseconds (nullopt when idle).
  std::optional<std::uint64_t> video_pts_offset() const;
  // True while the running capture takes its audio from an input device.
  bool device_audio() const;

 private:
  mutable std::mutex mu_;
  MediaPlatform platform_;
  std::shared_ptr<RunningCapture> capture_;
};

// ---- Pieces of the capture, exposed for their own tests ----

// One step of the video-offset tracker: the new offset for the current one
// and the media audio waiting in the mixer (microseconds).
std::uint64_t next_video_offset(std::uint64_t offset, std::int64_t fill_us);

// Offers `item` to every subscriber in order without waiting: a closed
// channel removes the subscriber, a full one misses the item (and counts it
// on `drops` when given).
template <typename T>
struct FanoutSubscriber {
  ChannelPtr<T> channel;
  DropCounter drops;
  bool repeats = true;  // pictures: wants the unchanged picture every period
};
template <typename T>
void fanout_to_subscribers(std::vector<FanoutSubscriber<T>>& list, const T& item) {
  for (auto it = list.begin(); it != list.end();) {
    switch (it->channel->try_send(item)) {
      case SendResult::Ok:
        ++it;
        break;
      case SendResult::Closed:
        it = list.erase(it);
        break;
      case SendResult::Full:
        if (it->drops) it->drops->fetch_add(1, std::memory_order_relaxed);
        ++it;
        break;
    }
  }
}

// Threads the shared capture has running (tick, fan-outs,
// video thread), for tests that check nothing is left behind.
int live_capture_threads();

}  // namespace zx
