// NDI receive: an NDI source found by its exact name stands in for the
// camera. Thread "ndi-recv" searches, connects, turns each picture into a
// JPEG and publishes it on the camera's picture broadcast; the page follows
// it through "ndi-recv-status" {"source", "state"}. Also the list of the
// sources that can be seen.
#pragma once

#include "common/broadcast.hpp"
#include "common/clock.hpp"
#include "core/command.hpp"
#include "ndi/runtime.hpp"
#include "ndi/send.hpp"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace zx {
class App;
struct NdiState;
}  // namespace zx

namespace zx::ndi {

inline constexpr const char* kReceiverName = "Zemlox Receiver";
inline constexpr int kMaxPictureSide = 16384;
inline constexpr int kJpegQuality = 82;

// Width and height 1..16384, stride at least 4 x width.
bool valid_picture_shape(int width, int height, int stride);
// Tightly packed RGB of a BGRA/BGRX picture whose rows are `stride` bytes
// apart (the fourth byte of each pixel is dropped).
std::vector<std::uint8_t> rgb_from_bgra_rows(const std::uint8_t* src, int width, int height, int stride);
// Baseline JPEG of packed RGB; empty when encoding fails.
std::vector<std::uint8_t> encode_jpeg_rgb(const std::vector<std::uint8_t>& rgb, int width, int height, int quality);

void emit_status(const Emit& emit, const std::string& source, const std::string& state);

using JpegHub = std::shared_ptr<BroadcastHub<std::shared_ptr<const std::vector<std::uint8_t>>>>;

// The body of thread "ndi-recv"; every wait runs on `clock`.
void run_recv(const Runtime& rt, const std::string& source, const std::atomic<bool>& stop, const JpegHub& frames,
              const Emit& emit, Clock& clock);

// Names of the sources seen within 2 s (empty without a runtime).
std::vector<std::string> list_sources(Runtime* rt);

class Receiver;

CommandResult start_receive(App& app, const std::string& source);
// Stops the running receive thread, if any, and waits for it (at most about
// half a second: it checks its flag between waits).
void stop_receive_internal(App& app);
bool is_receive_active(const NdiState& state);

}  // namespace zx::ndi
