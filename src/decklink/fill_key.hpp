// DeckLink fill and key: the transparent picture of a receiver out of a
// DeckLink card as fill (colour premultiplied by alpha) and key (alpha),
// the card's external keyer at full level. One thread "decklink-fill-key"
// per device; each device carries one output at a time.
#pragma once

#include "common/expected.hpp"
#include "core/command.hpp"
#include "core/outputs.hpp"
#include "decklink/shim.hpp"
#include "media/alpha_feed.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zx {
class App;
struct DeckLinkFillKeyState;
}  // namespace zx

namespace zx::decklink {

struct DisplayMode {
  const char* label;
  std::uint32_t code;  // four characters, big-endian
  int width, height;
};
const std::vector<DisplayMode>& display_modes();
// The table's label, else "0x" and eight lower-case hex digits.
std::string format_label(std::uint32_t code);
// The table's size, else 1920 x 1080.
std::pair<int, int> mode_size(std::uint32_t code);

// Entry alpha * 256 + colour is (colour * alpha + 127) / 255.
const std::uint8_t* premultiply_table();
// In place over BGRA pixels; opaque pixels stay as they are.
void premultiply(std::uint8_t* bgra, std::size_t pixels);

struct RawDevice {
  std::string name;
  bool supports_external_keying = false;
  bool supports_internal_keying = false;
};
// The shim's device list; an error text when it answers null or bad JSON,
// or when there is no shim (kNotInstalledText).
Expected<std::vector<RawDevice>> list_devices_impl(Shim* shim);
Expected<std::vector<RawDevice>> list_devices(Shim* shim);  // with log lines

// The answer of the device list and of a start on a machine without the
// shim library: DeckLink cannot work at all there.
inline constexpr const char* kNotInstalledText =
    "DeckLink support is not installed: the DeckLink library libzemlox_decklink_shim.so was not found.";
inline constexpr const char* kBusyText = "This device is already outputting Fill/Key.";
inline constexpr const char* kOpenFailedText =
    "DeckLink出力を開始できませんでした(デバイスが見つからない、External Keying非対応、または映像フォーマットが有効化できませんでした)";
inline constexpr const char* kOpenTimeoutText = "DeckLink出力の初期化が5秒以内に応答しませんでした";

// Opens the card first; only then does it show receiver2 (output 2) and take
// the receiver's pictures, so a failed start changes no window or capture.
CommandResult start_fill_key_output(App& app, std::int32_t device_index, std::uint32_t display_mode, int output);
// The answer of a stop whose output thread has not ended within the stop's
// bound (the card's driver holds it); its "stopped" event follows.
inline constexpr const char* kStopStillEndingText =
    "DeckLink output is still ending: the card closes in the background, and its status follows when it has.";

// Stops the device's output (every output when absent; a start under way
// first comes up) and answers once the threads have ended: null, or
// kStopStillEndingText.
CommandResult stop_fill_key_output(App& app, std::optional<std::int32_t> device_index);
// "DeckLink Output" in the application's live outputs: on air while any
// device outputs or starts; quitting stops them all.
LiveOutput live_output(App& app);
json output_status(const DeckLinkFillKeyState& state);

}  // namespace zx::decklink
