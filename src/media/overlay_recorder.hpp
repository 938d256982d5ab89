// The overlay recorder and the PNG snapshot: the graphics alone, with their
// transparency, from the transparent capture of the output-1 receiver.
//
// - A recording is a ProRes 4444 movie (prores_ks, yuva444p10le, 30/1) on a
//   constant timeline: one picture per 1/30 s from the start of encoding,
//   driven by a monotonic clock, whatever the capture delivers. Late pictures
//   are dropped (the newest wins); missing intervals repeat the last packet.
// - One recording at a time (OverlayRecorderState). Its thread
//   "overlay-rec-encode" owns the encoder and the muxer; the commands only set
//   its stop flag. The thread clears the state's entry only when it is its own.
// - The page learns how a recording ended from "overlay-recording-status":
//   {"state":"max_duration_reached"} when the length ran out, then
//   {"state":"stopped"} or {"state":"error","message":...}.
// - A snapshot is a PNG with its alpha, written to a temporary file and
//   renamed into place; other extensions are refused (they would drop alpha).
#pragma once

#include "common/expected.hpp"
#include "media/alpha_capture.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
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

struct EncodeOptions {
  std::string path;
  std::chrono::milliseconds max_duration{1000};
  std::chrono::milliseconds first_frame_wait{5000};
  int qscale = kProresQscale;
  // Counts, when given: pictures encoded, and indices filled by repeating
  // the previous packet (the loop fell behind or the source was silent).
  struct Stats {
    std::int64_t encoded = 0;
    std::int64_t repeated = 0;
  }* stats = nullptr;
  // Called once when the maximum duration ends the recording.
  std::function<void()> on_max_duration;
};

// The encoding body: frames from `frames` until `stop` is set, the maximum
// duration passes or the channel closes; then the file is finished.
Expected<void> run_encode(AlphaChannel& frames, const std::atomic<bool>& stop, const EncodeOptions& options);

// The commands' bodies.
Expected<void> start(App& app, const std::string& output_path, double max_duration_secs);
// Sets the stop flag and returns at once; nothing to do when idle.
void stop(App& app);
// Stops the recording and waits, at most `bound`, for its file to be
// finished (quit). True when it finished (or nothing ran).
bool finish(App& app, std::chrono::milliseconds bound);

}  // namespace overlay_recorder
}  // namespace zx
