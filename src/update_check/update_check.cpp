/*
 * Compares the running version with a JSON feed and offers the download page when a newer one is
 * out. The command takes its settings from the environment; the check then fetches and parses the
 * feed, compares versions, consults the skip file and asks the operator. A step that fails or
 * settles the matter returns its result text at once, so later steps rely on the earlier ones
 * having passed. The skip file carries a declined version from one run to the next.
 */
#include "update_check/update_check.hpp"

#include "auth/http_client.hpp"
#include "common/files.hpp"
#include "core/app.hpp"
#include "core/dialogs.hpp"
#include "core/platform.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdlib>
#include <future>
#include <memory>
#include <system_error>

namespace zx {
namespace update_check {

namespace {

std::string_view trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::uint64_t leading_number(std::string_view piece) {
  std::size_t n = 0;
  while (n < piece.size() && piece[n] >= '0' && piece[n] <= '9') ++n;
  std::uint64_t v = 0;
  if (n == 0) return 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + n, v);
  return ec == std::errc() ? v : 0;
}

}  // namespace

std::string UpdateSettings::feed_url() const {
  // Trailing slashes go first, so a server text ending in "//" still gives a single slash before
  // the file name.
  std::string base = server;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/latest.json";
}

UpdateSettings UpdateSettings::from_environment() {
  UpdateSettings s;
  if (const char* v = std::getenv("ZEMLOX_UPDATE_SERVER"); v && *v) s.server = v;
  if (const char* v = std::getenv("ZEMLOX_UPDATE_TIMEOUT_MS"); v && *v) {
    const std::string_view text(v);
    unsigned long ms = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    // The whole text must be a number above 0: "2500" is taken, while "5s", "-1", "0" or an
    // overflowing number leaves the default timeout.
    if (ec == std::errc() && end == text.data() + text.size() && ms > 0) s.timeout = std::chrono::milliseconds(ms);
  }
  return s;
}

std::optional<LatestInfo> parse_feed(std::string_view body) {
  // With false as the last argument, a syntax error gives a discarded value instead of an
  // exception.
  const auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  LatestInfo info;
  for (auto [key, out] : {std::pair{"latest", &info.latest}, {"minimum", &info.minimum}, {"url", &info.url}}) {
    auto it = j.find(key);
    // One missing or non-text key rejects the whole feed, so callers never see a partly filled
    // LatestInfo.
    if (it == j.end() || !it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  return info;
}

// " v1.4.2-rc1" becomes 1, 4, 2: the suffix is lost, so it compares equal to "1.4.2". Empty text
// gives a single 0, so the list is never empty.
std::vector<std::uint64_t> parse_version_parts(std::string_view text) {
  text = trim(text);
  while (text.starts_with('v')) text.remove_prefix(1);
  std::vector<std::uint64_t> parts;
  while (true) {
    const auto dot = text.find('.');
    parts.push_back(leading_number(text.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts;
}

bool is_newer(std::string_view a, std::string_view b) {
  auto pa = parse_version_parts(a);
  auto pb = parse_version_parts(b);
  const std::size_t n = std::max(pa.size(), pb.size());
  // Padding makes "1.2" equal to "1.2.0" and keeps the index below in range for both lists. Parts
  // compare as numbers, so "1.10" is newer than "1.9".
  pa.resize(n, 0);
  pb.resize(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (pa[i] != pb[i]) return pa[i] > pb[i];
  }
  return false;
}

bool is_skipped_version(const std::optional<std::string>& skip_file_text, std::string_view latest) {
  // This compares text, not versions: a stored "1.2" does not skip "1.2.0", although is_newer
  // treats them as equal.
  return skip_file_text && trim(*skip_file_text) == trim(latest);
}

DialogText update_dialog_text(bool important, const std::string& latest, const std::string& running) {
  if (important) {
    return {"Important Update Available",
            "An important update for ZEMLOX-QTV (version " + latest + ") is available.\nYou are using version " +
                running +
                ".\n\nThis update fixes serious problems. Please download and install it.\n\nOpen the download page?"};
  }
  return {"Update Available", "A new version of ZEMLOX-QTV (version " + latest +
                                  ") is available.\nYou are using version " + running +
                                  ".\n\nOpen the download page?"};
}

bool show_update_dialog(App& app, const std::string& title, const std::string& message) {
  Dialogs* dialogs = app.dialogs();
  if (!dialogs) return false;
  DialogRequest req;
  req.title = title;
  req.message = message;
  req.kind = "info";
  // The answer is compared with 0, the place of "Download" in this list, so the order of the
  // buttons must stay.
  req.buttons = {"Download", "Later"};
  req.parent = "main";  // the launcher owns it (when it exists)
  // Waits on the operator; shut-down dismisses the dialog, which reads as "Later".
  return message_from_worker(app.main_thread(), *dialogs, req) == 0;
}

std::string check_for_update(App& app, const UpdateSettings& settings, const std::string& running,
                             const std::filesystem::path& data_dir) {
  http::Request req;
  req.url = settings.feed_url();
  req.timeout = settings.timeout;
  const auto answer = http::fetch_ok(req);
  if (!answer) return "error";
  const auto feed = parse_feed(answer->body);
  if (!feed) return "error";
  if (!is_newer(feed->latest, running)) return "none";
  // Tested only after a newer version is found: a feed with nothing new answers "none" whatever
  // its url.
  if (!feed->url.starts_with("https://")) return "error";
  // With `minimum` 1.5, a running 1.4 is important and bypasses the skip file; a running 1.5 is
  // not.
  const bool important = is_newer(feed->minimum, running);
  const std::filesystem::path skip_file = data_dir.empty() ? std::filesystem::path{} : data_dir / kSkipFileName;
  if (!important && !skip_file.empty()) {
    const auto text = read_file(skip_file);
    if (is_skipped_version(text ? std::optional<std::string>(*text) : std::nullopt, feed->latest)) return "none";
  }
  const auto text = update_dialog_text(important, feed->latest, running);
  if (show_update_dialog(app, text.title, text.message)) {
    if (Opener* opener = app.opener()) (void)opener->open_url(feed->url);
    return "opened";
  }
  // Results of both calls are dropped: if saving fails, the answer is still "declined" and the
  // next run offers the version again.
  if (!important && !skip_file.empty()) {
    (void)create_owner_only_directory(data_dir);
    (void)write_file_atomic(skip_file, trim(feed->latest), kOwnerOnlyFileMode);
  }
  return "declined";
}

namespace cmd {

CommandResult check_for_update(App& app, const Args&) {
  // The text is wrapped in Ok whatever it says, so a caller recognises a failed check by "error",
  // not by a failed command.
  return CommandResult::Ok(
      update_check::check_for_update(app, UpdateSettings::from_environment(), ZEMLOX_VERSION, app.paths().data_dir));
}

}  // namespace cmd

}  // namespace update_check
}  // namespace zx
