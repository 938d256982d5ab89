// The master preview: what the outputs send, shown in the output manager.
// It subscribes to the shared capture like any output, turns at most one
// picture every 66 ms into a 960 x 540 JPEG and publishes it on the preview
// broadcast of MasterPreviewState (capacity 4), from which /master/ws pushes
// it to the page. While no socket reads the broadcast nothing is encoded.
//
// Threads: "master-preview" encodes (at most one picture per 66 ms);
// "preview-audio" drains the subscription's audio so the capture's audio
// fan-out never finds this subscriber full. Both are owned by the running
// preview and joined when it stops.
//
// Start and stop: a start while a preview runs or starts does nothing; a
// start holds a starting mark across its whole course, so two starts never
// both subscribe. A failed start gives back the background activity it
// took. A preview whose capture ended by itself clears its record (and gives
// back its subscription and activity), so the next start really starts.
#pragma once

#include "common/clock.hpp"
#include "common/expected.hpp"
#include "common/pixel_buffer.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

extern "C" {
struct SwsContext;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
}

namespace zx {

class App;

constexpr std::uint32_t kPreviewWidth = 960;
constexpr std::uint32_t kPreviewHeight = 540;
constexpr std::chrono::milliseconds kPreviewInterval{66};

// Encodes BGRx pictures as 960 x 540 JPEG with FFmpeg's MJPEG encoder
// (YUVJ420P, fixed quality 6). A 1920 x 1080 picture is halved and converted
// by our own loop (half_bgra_to_yuv420); other sizes go through the scaler,
// rebuilt only when the source size changes. The encoder is opened once.
class PreviewJpegEncoder {
 public:
  PreviewJpegEncoder();
  ~PreviewJpegEncoder();
  PreviewJpegEncoder(const PreviewJpegEncoder&) = delete;
  PreviewJpegEncoder& operator=(const PreviewJpegEncoder&) = delete;

  // Nothing for an empty picture, too few bytes, or an FFmpeg failure.
  std::optional<std::vector<std::uint8_t>> encode(const std::uint8_t* bgra, std::size_t bytes, std::uint32_t width,
                                                  std::uint32_t height);

 private:
  SwsContext* sws_ = nullptr;
  std::uint32_t sws_w_ = 0, sws_h_ = 0;
  AVCodecContext* codec_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::int64_t counter_ = 0;
};

// The fallback encoder: nearest-neighbour resize to 960 x 540, JPEG quality 65.
std::optional<std::vector<std::uint8_t>> encode_bgra_to_jpeg(const std::uint8_t* bgra, std::size_t bytes,
                                                             std::uint32_t width, std::uint32_t height);

// Lets through at most one picture per 66 ms; the first at once.
class PreviewThrottle {
 public:
  explicit PreviewThrottle(Clock::time_point now) : last_(now - kPreviewInterval) {}
  bool admit(Clock::time_point now) {
    if (now - last_ < kPreviewInterval) return false;
    last_ = now;
    return true;
  }
  // How long until a picture is let through.
  Clock::duration wait_left(Clock::time_point now) const {
    return std::max(Clock::duration::zero(), kPreviewInterval - (now - last_));
  }

 private:
  Clock::time_point last_;
};

// A picture equal to the last one sent is not encoded or sent again, so an
// unchanging receiver costs no JPEG work here and no drawing in the page;
// the last picture is still repeated every kPreviewRepeat, because viewers
// end a socket that stays silent for 5 s.
constexpr std::chrono::milliseconds kPreviewRepeat{1000};

class PreviewRepeat {
 public:
  // True when the picture goes out; `same`: its pixels equal the last sent.
  bool admit(bool same, Clock::time_point now) {
    if (same && sent_ && now - last_ < kPreviewRepeat) return false;
    sent_ = true;
    last_ = now;
    return true;
  }

 private:
  bool sent_ = false;
  Clock::time_point last_{};
};

// Whether two pictures have the same size and pixels (null never matches).
bool same_picture(const Pixels& a, std::uint32_t aw, std::uint32_t ah,
                  const Pixels& b, std::uint32_t bw, std::uint32_t bh);

namespace master_preview {

// The page command's body: starts the preview unless it runs (or starts);
// the error is that of the shared capture's subscribe.
Expected<void> start(App& app);
// Stops a running preview (nothing when none runs).
void stop(App& app);
bool running(App& app);
// Installs the preview's control (stop, restart, autostart) in
// MasterPreviewState. Called once at start-up.
void install(App& app);

}  // namespace master_preview

}  // namespace zx
