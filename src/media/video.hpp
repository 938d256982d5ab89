// The video half of the shared capture: one thread that opens the capture
// engine and turns every picture into a CapturedFrame on the sample clock.
#pragma once

#include "common/channel.hpp"
#include "common/stop_signal.hpp"
#include "media/capture_engine.hpp"
#include "media/frames.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zx {

// Ends the video thread's waits and wakes its engine when the shared
// capture stops, so the thread ends at once instead of at its next picture.
class VideoStop {
 public:
  void stop() {
    std::lock_guard<std::mutex> lock(mu_);
    signal_.stop();
    if (active_) active_->stop_capture();
  }
  bool stopped() const { return signal_.stopped(); }
  // Sleeps `d`; true when stopped meanwhile.
  bool wait_for(std::chrono::milliseconds d) { return signal_.wait_for(d); }
  // The engine the thread reads from; false when already stopped.
  bool attach(Capturer* c) {
    std::lock_guard<std::mutex> lock(mu_);
    if (signal_.stopped()) return false;
    active_ = c;
    if (!repeats_) c->set_repeats(false);
    return true;
  }
  // Whether the engine hands an unchanged picture out again every period
  // (Capturer::set_repeats); kept for an engine attached later.
  void set_repeats(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    repeats_ = on;
    if (active_) active_->set_repeats(on);
  }
  void detach() {
    std::lock_guard<std::mutex> lock(mu_);
    active_ = nullptr;
  }

 private:
  std::mutex mu_;
  StopSignal signal_;
  Capturer* active_ = nullptr;
  bool repeats_ = true;
};

struct VideoThreadInputs {
  std::shared_ptr<CaptureEngine> engine;
  std::shared_ptr<SampleClock> clock;
  ChannelPtr<CapturedFrame> video_sender;  // the video source, capacity 64
  // Set: pictures are handed straight to the subscribers through it, on
  // this thread, instead of through the video source (which still closes
  // when the thread ends, and its closing still ends the thread).
  std::function<void(CapturedFrame&&)> deliver;
  // Set: called with each picture before the clock is read for its stamp
  // (the silence tick brings the clock up to date through it).
  std::function<void()> before_stamp;
  std::uint32_t fps = 30;
  std::shared_ptr<std::atomic<std::uint64_t>> video_pts_offset;
  bool use_display = false;
  std::uint32_t display_id = 0;
  std::optional<std::string> window_title;
  std::optional<CaptureArea> crop;
  bool opaque_alpha = false;  // pictures with alpha 255 (see CaptureRequest)
  // Fired when the shared capture stops.
  std::shared_ptr<VideoStop> stop;
};

// The whole body of the video capture thread. Closes the video source when
// it ends.
void video_capture_thread_main(VideoThreadInputs in);

// The first window whose title contains `wanted`, both in lower case; an
// empty `wanted` matches the first window; displays never match. With
// `own_pid`, only the windows of that process (this application's own
// receiver, never another program's window with the same word in its title).
std::optional<CaptureSource> select_capture_target(const std::vector<CaptureSource>& sources,
                                                   const std::string& wanted, std::uint32_t own_pid = 0);

// The engine options of the shared capture: opaque, with the alpha byte
// left alone unless `opaque_alpha`.
CaptureOptions shared_capture_options(std::uint32_t fps, bool use_display,
                                      const std::optional<CaptureArea>& crop,
                                      std::optional<CaptureSource> source, bool opaque_alpha = false);

// list_capture_targets: [{kind, id, title}] for every engine source.
nlohmann::ordered_json collect_capture_targets(CaptureEngine* engine);

}  // namespace zx
