// The update check: the running version against the vendor's feed
// (<server>/latest.json with `latest`, `minimum` and `url`), and when a
// newer version is out, a native dialog that offers the download page. A
// declined ordinary update is remembered in update_skipped_version.txt and
// not offered again; an important one (the running version below `minimum`)
// is offered on every run and never remembered. Every outcome is one of the
// result texts "none", "opened", "declined", "error"; nothing is logged.
#pragma once

#include "core/command.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zx {

class App;

namespace update_check {

inline constexpr const char* kSkipFileName = "update_skipped_version.txt";

struct UpdateSettings {
  // The vendor's web server; the feed is its "/latest.json".
  std::string server = "https://zemlox.live";
  // Bounds the whole feed request.
  std::chrono::milliseconds timeout{5'000};

  std::string feed_url() const;
  // The defaults with ZEMLOX_UPDATE_SERVER and ZEMLOX_UPDATE_TIMEOUT_MS
  // applied where set and not empty.
  static UpdateSettings from_environment();
};

struct LatestInfo {
  std::string latest;
  std::string minimum;
  std::string url;
};
// The feed document: an object with the texts `latest`, `minimum` and `url`
// (other keys ignored); nullopt otherwise.
std::optional<LatestInfo> parse_feed(std::string_view body);

// Dotted numbers: white space trimmed, leading lower-case "v"s dropped, split
// at every "." (empty pieces count), each piece its leading ASCII digits (0
// when none, or when they overflow 64 bits).
std::vector<std::uint64_t> parse_version_parts(std::string_view text);
// a > b, the shorter list padded with zeros.
bool is_newer(std::string_view a, std::string_view b);

// True only when the skip file was read and its trimmed text equals the
// trimmed `latest` byte for byte.
bool is_skipped_version(const std::optional<std::string>& skip_file_text, std::string_view latest);

// The dialog's texts.
struct DialogText {
  std::string title;
  std::string message;
};
DialogText update_dialog_text(bool important, const std::string& latest, const std::string& running);

// Asks with the buttons "Download" and "Later"; true for "Download". Blocks
// the calling worker while the main thread shows the dialog; a dialog that
// cannot be shown or is dismissed counts as "Later".
bool show_update_dialog(App& app, const std::string& title, const std::string& message);

// The whole check. `data_dir` empty: the skip file is neither read nor written.
std::string check_for_update(App& app, const UpdateSettings& settings, const std::string& running_version,
                             const std::filesystem::path& data_dir);

namespace cmd {
// One of the result texts, as a JSON string; never fails.
CommandResult check_for_update(App&, const Args&);
}  // namespace cmd

}  // namespace update_check
}  // namespace zx
