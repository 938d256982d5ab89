/*
 * Brings the application from freshly created windows to a running state. app_setup walks a fixed
 * sequence, calling small helpers for the files, the windows and the cached sign-in, and
 * SetupHooks for work done by other modules; an empty hook leaves its step out. File problems are
 * logged or passed over and the sequence goes on, while a failed menu build ends it before the
 * local server starts. Deep links and second launches come in later through their own entry
 * points, with the same hooks.
 */
#include "shell/setup.hpp"

#include "auth/id_token.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "core/app.hpp"
#include "shell/receiver_shim.hpp"
#include "core/window_host.hpp"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

namespace zx {

namespace fs = std::filesystem;

namespace {

const char* const kToolWindows[] = {"about",         "settings",          "output",
                                    "table-telop",   "media-controller",  "sponsor",
                                    "intro-controller", "formation",      "shortcuts-config",
                                    "layout-editor"};
// The tool windows plus the controller and the launcher. These two react to focus like the rest,
// but closing the controller has a handler of its own and "main" gets none here.
const char* const kOperatorWindows[] = {"about",       "settings",         "output",  "controller",
                                        "table-telop", "media-controller", "sponsor", "intro-controller",
                                        "formation",   "shortcuts-config", "layout-editor", "main"};

// Works the position out from the primary monitor and the window's size, and leaves it to the
// window layer's own centring when either is unknown or the size is not positive.
void center_launcher(App& app) {
  auto* w = app.windows();
  if (!w || !w->exists("main")) return;
  const auto mons = w->monitors();
  auto primary = std::find_if(mons.begin(), mons.end(), [](const Monitor& m) { return m.primary; });
  auto st = w->state("main");
  if (primary == mons.end() || !st || st->width <= 0 || st->height <= 0) {
    w->center("main");
    return;
  }
  // A 1920x1080 display and an 800x600 window give offsets 560 and 240. A window larger than the
  // display would give a negative offset; clamping to 0 keeps its top left corner on the display.
  const double dx = std::max(0.0, (double(primary->width) - st->width) / 2.0);
  const double dy = std::max(0.0, (double(primary->height) - st->height) / 2.0);
  w->set_position("main", int(primary->x + dx), int(primary->y + dy));
}

void attach_window_handlers(App& app, const SetupHooks& hooks) {
  auto* w = app.windows();
  if (!w) return;
  // Tool windows keep their page: closing hides them.
  for (const char* label : kToolWindows) {
    if (!w->exists(label)) continue;
    const std::string l = label;
    w->on_close_requested(l, [&app, l] {
      if (auto* ww = app.windows()) ww->hide(l);
      return false;
    });
  }
  // An operator window gaining focus with two or more displays: the receiver
  // gives up its raised level and gets its cursor back.
  for (const char* label : kOperatorWindows) {
    if (!w->exists(label)) continue;
    w->on_focus(label, [&app] {
      auto* ww = app.windows();
      if (!ww || ww->monitors().size() < 2 || !ww->exists("receiver")) return;
      ww->set_keep_above("receiver", false);
      ww->eval("receiver", "document.body.style.setProperty('cursor', 'auto', 'important');");
    });
  }
  // Closing the controller asks to quit; it never closes directly.
  if (w->exists("controller")) {
    // Copied, because the handler outlives this call and `hooks` is only borrowed for its
    // duration.
    auto confirm = hooks.confirm_quit;
    w->on_close_requested("controller", [&app, confirm] {
      if (confirm) {
        confirm(app);
      } else {
        log_line("[Setup]", "quit confirmation is not available in this build; the controller stays open");
      }
      return false;
    });
  }
}

void restore_sign_in(App& app, const SetupHooks& hooks) {
  const fs::path data = app.paths().data_dir;
  (void)create_owner_only_directory(data);
  auto auth = app.state<AuthState>();
  {
    // The folder is stored before the hook runs, since the sign-in check expects AuthState to know
    // it. The lock ends with this block, so a hook that takes the same mutex does not block on
    // itself.
    std::lock_guard<std::mutex> lock(auth->mu);
    auth->data_dir = data.string();
  }
  if (hooks.restore_cached_sign_in) hooks.restore_cached_sign_in(app, data);
}

}  // namespace

namespace {
void start_token_sign_in(App& app, const std::string& token, const SetupHooks& hooks) {
  if (hooks.handle_auth_deep_link_token) {
    hooks.handle_auth_deep_link_token(app, token);
  } else {
    // No sign-in wired (tests of the step alone): note the token's length only.
    log_line("[Auth]", "handle_auth_deep_link_token: start (token_len=" + std::to_string(token.size()) + ")");
  }
}
}  // namespace

void handle_deep_link_urls(App& app, const std::vector<std::string>& urls, const SetupHooks& hooks) {
  if (urls.empty()) return;
  // A set on_open_url takes the whole list and the loop below is skipped; without it each URL is
  // searched for a token, and each one found starts a sign-in.
  if (hooks.on_open_url) {
    hooks.on_open_url(app, urls);
    return;
  }
  for (const auto& url : urls) {
    if (auto token = auth::parse_id_token_from_url(url)) {
      start_token_sign_in(app, *token, hooks);
    } else {
      log_line("[Auth]", "on_open_url: id_token NOT found in URL");
    }
  }
}

void on_second_instance(App& app, const std::vector<std::string>& args, const SetupHooks& hooks) {
  for (const auto& a : args) {
    if (auto token = auth::parse_id_token_from_url(a)) start_token_sign_in(app, *token, hooks);
  }
  auto* w = app.windows();
  if (!w) return;
  auto st = w->state("controller");
  if (st && st->visible) {
    w->show("controller");
    w->unminimize("controller");
    w->focus("controller");
    return;
  }
  if (w->exists("main")) {
    w->show("main");
    w->unminimize("main");
    w->focus("main");
  }
}

// ---- language ----

std::string language_from_locale(std::string_view locale) {
  std::string s(locale);
  // A POSIX locale carries a codeset and a modifier ("en_GB.UTF-8@euro"):
  // only the language tag before them counts.
  if (auto cut = s.find_first_of(".@"); cut != std::string::npos) s.resize(cut);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c == '_') c = '-';
  }
  std::string primary, second;
  // Only the first two subtags count: "en-gb-oxendict" gives primary "en" and second "gb". Without
  // a dash, substr(0, npos) is the whole text and `second` stays empty.
  const auto dash = s.find('-');
  primary = s.substr(0, dash);
  if (dash != std::string::npos) {
    const auto rest = s.substr(dash + 1);
    second = rest.substr(0, rest.find('-'));
  }
  // These languages drop their region, so "pt_BR.UTF-8" gives "pt". English keeps a British or
  // American form, and everything else, such as "zh_CN" or "C", ends at "en-us".
  static const char* const kept[] = {"es", "de", "fr", "it", "pt", "ja", "ko"};
  for (const char* k : kept) {
    if (primary == k) return primary;
  }
  if (primary == "en") {
    static const char* const gb[] = {"gb", "uk", "ie", "au", "nz", "za", "in"};
    for (const char* r : gb) {
      if (second == r) return "en-gb";
    }
  }
  return "en-us";
}

std::string system_locale_text() {
  // The first variable that is set and not empty wins, in the order POSIX gives them for messages;
  // LC_ALL therefore overrides LANG.
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) return v;
  }
  return "";
}

std::optional<std::string> settings_with_language(const std::optional<std::string>& content,
                                                  const std::string& code) {
  nlohmann::json obj = nlohmann::json::object();  // std::map: keys in ascending byte order
  if (content) {
    try {
      obj = nlohmann::json::parse(*content);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find("language");
    // Only a non-empty string counts as a choice already made: a language of null or 5 is
    // overwritten, and the object's other keys are kept.
    if (it != obj.end() && it->is_string() && !it->get<std::string>().empty()) return std::nullopt;
  }
  obj["language"] = code;
  // One line, with non-ASCII text written as it is; the replace handler puts U+FFFD for invalid
  // UTF-8, where the default handler would throw.
  return obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> apply_first_run_language(const fs::path& data_dir, const std::string& locale) {
  std::error_code ec;
  (void)create_owner_only_directory(data_dir);
  const fs::path file = data_dir / "state_io_settings.json";
  std::optional<std::string> content;
  // symlink_status does not follow links, so a link whose target is gone counts as present and is
  // not taken for a missing file.
  if (fs::symlink_status(file, ec).type() != fs::file_type::not_found && !ec) {
    auto text = read_file(file);
    if (!text) return std::nullopt;  // present but unreadable: leave it
    content = std::move(*text);
  }
  const std::string code = language_from_locale(locale);
  auto rewritten = settings_with_language(content, code);
  if (!rewritten) return std::nullopt;
  // The settings file also holds the stream key: owner-only, like every save of it.
  // The language line follows the write whatever its outcome (diagnostics
  // tools look for it); a failed write is told on the line before it.
  auto written = write_file_atomic(file, *rewritten, kOwnerOnlyFileMode);
  if (!written.ok()) log_line("[Language]", "settings write failed: " + written.error());
  log_line("[Language]", "初回の言語を OS の設定(" + locale + ")から " + code + " に設定しました");
  if (!written.ok()) return std::nullopt;
  return code;
}

// ---- temporary files and the transparent-video cache ----

bool is_temp_recording_file(std::string_view name) {
  // 13 is the length of either prefix. Prefix and suffix are tested apart, so "zemlox_video_1.wav"
  // matches too, while "zemlox_video_1.mp4" does not.
  if (name.size() < 13) return false;
  const bool prefix = name.starts_with("zemlox_video_") || name.starts_with("zemlox_audio_");
  const bool suffix = name.ends_with(".mkv") || name.ends_with(".wav");
  return prefix && suffix;
}

std::size_t remove_temp_recording_files(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return 0;
  std::size_t removed = 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!is_temp_recording_file(name)) continue;
    // unlink takes a link itself and not its target, and on Linux refuses a directory, so a folder
    // with a matching name stays. Only successful removals are counted.
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

std::vector<fs::path> alpha_cache_prune_plan(const std::vector<CacheEntry>& entries, fs::file_time_type now) {
  std::vector<fs::path> remove;
  std::vector<CacheEntry> kept;
  for (const auto& e : entries) {
    auto age = now - e.mtime;
    if (age < fs::file_time_type::duration::zero()) age = fs::file_time_type::duration::zero();
    if (age > kAlphaCacheMaxAge) {
      remove.push_back(e.path);
    } else {
      kept.push_back(e);
    }
  }
  std::uint64_t total = 0;
  for (const auto& e : kept) total += e.size;
  // With 1.0, 0.8 and 0.6 GiB, oldest first, the total of 2.4 is above the high mark: removing the
  // first leaves 1.4, removing the second 0.6, and the third stays. The gap between the marks
  // leaves room for at least 1 GiB of new files before the next trim; a total of exactly 2 GiB is
  // left alone.
  if (total > kAlphaCacheHighWater) {
    std::stable_sort(kept.begin(), kept.end(),
                     [](const CacheEntry& a, const CacheEntry& b) { return a.mtime < b.mtime; });
    for (const auto& e : kept) {
      if (total <= kAlphaCacheLowWater) break;
      remove.push_back(e.path);
      total = e.size > total ? 0 : total - e.size;
    }
  }
  return remove;
}

void prune_alpha_cache(const fs::path& cache_dir) {
  std::error_code ec;
  fs::directory_iterator it(cache_dir / "alpha_cache", ec), end;
  if (ec) return;
  const auto now = fs::file_time_type::clock::now();
  std::vector<CacheEntry> entries;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    if (!it->is_regular_file(e2) || it->is_symlink(e2)) continue;
    CacheEntry c;
    c.path = it->path();
    // A file can vanish between the listing and these reads; it is then left out of the plan, as
    // its size or age would be meaningless.
    c.size = it->file_size(e2);
    if (e2) continue;
    c.mtime = it->last_write_time(e2);
    if (e2) continue;
    entries.push_back(std::move(c));
  }
  for (const auto& p : alpha_cache_prune_plan(entries, now)) {
    std::error_code e3;
    fs::remove(p, e3);
  }
}

// ---- the step ----

Expected<void> app_setup(App& app, ServerHandles& handles, const SetupHooks& hooks) {
  // 1. Settings and the first-run language (after the leftovers of saves a
  // killed run left half-done are gone).
  if (!app.paths().data_dir.empty()) {
    remove_stale_temporary_files(app.paths().data_dir);
    apply_first_run_language(app.paths().data_dir, system_locale_text());
  }
  // 2. Centre the launcher on the primary display.
  center_launcher(app);
  // 3-5. Window-event handlers.
  attach_window_handlers(app, hooks);
  // 6. Media allow-list.
  if (hooks.load_media_allowlist) hooks.load_media_allowlist(app);
  // 7. Health reporter.
  if (hooks.start_health_reporter) hooks.start_health_reporter(app);
  // 8. Cached sign-in.
  restore_sign_in(app, hooks);
  // 9. Deep links arrive through handle_deep_link_urls with these hooks.
  // 10. Native window settings.
  shim::restore_menu_bar(app);
  shim::register_activation_observer(app);
  shim::set_receiver_background_dark(app);
  shim::register_display_change_observer(app);
  // 11. Display watcher.
  if (hooks.start_display_watcher) hooks.start_display_watcher(app);
  // 12. Temporary recording files of earlier runs.
  if (!app.paths().temp_dir.empty()) remove_temp_recording_files(app.paths().temp_dir);
  // 13. Transparent-video cache.
  if (!app.paths().cache_dir.empty()) prune_alpha_cache(app.paths().cache_dir);
  // 14-16. Menus.
  if (hooks.build_menus) {
    // An error returns here, so the menu title fix and the local server are not reached; nothing
    // done by the earlier steps is undone.
    if (auto built = hooks.build_menus(app); !built.ok()) return built;
  }
  if (hooks.fix_preferences_menu_title) hooks.fix_preferences_menu_title(app);
  // 17. Local server.
  if (hooks.start_local_server) hooks.start_local_server(app, handles);
  return {};
}

}  // namespace zx
