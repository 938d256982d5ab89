// The overlay recorder and the PNG snapshot: the graphics alone, with their
// transparency, from the transparent capture of the output-1 receiver.
//
// - A recording is a ProRes 4444 movie (prores_ks, yuva444p10le, 30/1) on a
//   constant timeline counted on the wall clock from the moment the
//   recording started: index i belongs to start + i/30 s, and the movie
//   holds every index up to the end (the maximum duration, or the moment of
//   the stop), however slowly pictures or the encoder come.
// - At each index the newest captured picture is handed to the encoder when
//   it is new and the encoder has room; otherwise the index repeats the
//   previous packet. Nothing on the timeline waits for the encoder. The
//   first picture is index 0 and fills every index until the timeline
//   reaches its first decision (the capture takes a while to deliver it).
// - One recording at a time (OverlayRecorderState). Its thread
//   "overlay-rec-encode" keeps the timeline; "overlay-rec-send" converts the
//   pictures and owns the encoder and the muxer until the end. A stop ends
//   the movie at its own moment and answers once the file is finished (the
//   lifecycle's bound, media/capture_output.hpp). The thread clears the
//   state's entry only when it is its own (it ended by itself).
// - The page learns how a recording ended from "overlay-recording-status":
//   {"state":"max_duration_reached"} when the length ran out, then
//   {"state":"stopped"} or {"state":"error","message":...}.
// - A snapshot is a PNG with its alpha, written to a temporary file and
//   renamed into place; other extensions are refused (they would drop alpha).
#pragma once

#include "common/stop_signal.hpp"

#include "common/expected.hpp"
#include "core/command.hpp"
#include "core/outputs.hpp"
#include "media/alpha_capture.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zx {

class App;

namespace overlay_recorder {

// The fixed quantiser of prores_ks: with rate control it cannot keep 1080p30
// in real time on two cores.
inline constexpr int kProresQscale = 4;

// The PNG bytes (8-bit RGBA, alpha kept) of an un-premultiplied BGRA frame.
// "Failed to build the PNG buffer" when the pixels are fewer than the size.
Expected<std::string> encode_png(const AlphaFrame& frame);

// Checks the path ("Save path is invalid: {}", "Save directory does not
// exist: {}", a non-.png extension refused) and writes the PNG atomically.
Expected<void> save_png(const std::filesystem::path& path, const AlphaFrame& frame);

// Subscribes to `capture`, waits at most `wait` for one frame, unsubscribes
// and saves it.
Expected<void> capture_png_snapshot(AlphaCaptureInstance& capture, const std::string& path,
                                    std::chrono::milliseconds wait = std::chrono::seconds(5));

// A stop asked for at a moment: the movie ends at that moment, however late
// the timeline thread notices it. The first request counts.
class StopRequest {
 public:
  using Clock = std::chrono::steady_clock;
  void request(Clock::time_point at = Clock::now()) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!at_) at_ = at;
  }
  // Read under the same lock as request(): once the timeline has seen no
  // stop at a moment, a stop can only be for a later moment.
  std::optional<Clock::time_point> at() const {
    std::lock_guard<std::mutex> lock(mu_);
    return at_;
  }
  bool requested() const { return at().has_value(); }

 private:
  mutable std::mutex mu_;
  std::optional<Clock::time_point> at_;
};

// Whether a recording got its first picture, settled once either way: the
// encode thread takes the first picture only when nothing gave the
// recording up before, and quit gives up a recording that has none yet, so
// that what quit tells the operator (no file of it) holds.
class FirstPicture {
 public:
  // The encode thread, with its first picture in hand: false when the
  // recording was given up.
  bool take() { return settle(kTaken); }
  // Quit: true when the recording had no first picture and now never will.
  bool give_up() { return settle(kGivenUp); }
  bool given_up() const { return state_.load() == kGivenUp; }

 private:
  static constexpr int kWaiting = 0, kTaken = 1, kGivenUp = 2;
  bool settle(int to) {
    int expected = kWaiting;
    return state_.compare_exchange_strong(expected, to) || expected == to;
  }
  std::atomic<int> state_{kWaiting};
};

struct EncodeOptions {
  std::string path;
  std::chrono::milliseconds max_duration{1000};
  // How long the first picture may take, counted from `start`: the
  // capture's preparation (`filming`, when given) included. Past it the
  // recording ends without a file.
  std::chrono::milliseconds first_frame_wait{5000};
  std::shared_ptr<StopSignal> filming;
  // Settles whether the recording gets its first picture (null: nothing
  // can give it up).
  std::shared_ptr<FirstPicture> first_picture;
  // The moment the recording started; the timeline counts from it. Unset:
  // when run_encode is called.
  std::optional<std::chrono::steady_clock::time_point> start;
  int qscale = kProresQscale;
  // Counts, when given. Every index of the movie is one of: encoded (a new
  // picture handed to the encoder), or a repeat of the previous packet
  // because the first picture had not reached the timeline yet
  // (before_first), no new picture had come (unchanged), the encoder still
  // had its queue full (encoder_busy), or the timeline thread woke after the
  // interval had passed (timeline_late).
  struct Stats {
    std::int64_t encoded = 0;
    std::int64_t before_first = 0;
    std::int64_t unchanged = 0;
    std::int64_t encoder_busy = 0;
    std::int64_t timeline_late = 0;
    std::int64_t written = 0;  // pictures in the movie
  }* stats = nullptr;
  // Called once when the maximum duration ends the recording.
  std::function<void()> on_max_duration;
};

// The encoding body: frames from `frames` until a stop, the maximum duration
// or the channel closing; then the file is finished (the pictures already
// handed to the encoder are encoded first). The file is created once the
// first picture is in hand: a recording that ends before it leaves none.
// The calling thread keeps the
// timeline: it is raised to user-interactive priority (and stays so) once
// the encoder's own threads are made.
Expected<void> run_encode(AlphaChannel& frames, const StopRequest& stop, const EncodeOptions& options);

// The end of a recording stopped before the capture's first picture came
// (the movie's file is never created then).
inline constexpr const char* kStoppedBeforeFirstPicture =
    "stopped before the first picture arrived from the alpha capture: nothing was recorded and no file was written";
// The answers of a stop: the movie still being finished after the stop's
// bound ("overlay-recording-status" follows when it ends), or the recording
// ended by a failure (the reason follows the prefix).
inline constexpr const char* kOverlayStillFinishing =
    "Overlay recording is still finishing: the movie is being completed in the background, and you will be told "
    "when it is saved.";
inline constexpr const char* kOverlayFailedPrefix = "Overlay recording failed: ";

// The commands' bodies.
Expected<void> start(App& app, const std::string& output_path, double max_duration_secs);
// Stops the recording for this moment and answers once its movie is
// finished: null (also when idle), kOverlayStillFinishing, or the failure.
CommandResult stop(App& app);
// "Overlay Recording" in the application's live outputs: quit stops it as
// the stop command does, waiting at most the stop's bound for the trailer (a
// wedged encoder must not hold the application open).
LiveOutput live_output(App& app);

}  // namespace overlay_recorder
}  // namespace zx
