// The application's folders: data ($XDG_DATA_HOME), cache ($XDG_CACHE_HOME)
// and temporary ($TMPDIR), the first two joined with the bundle identifier.
#pragma once

#include "common/expected.hpp"

#include <filesystem>
#include <string>

namespace zx {

inline constexpr const char* kBundleId = "live.zemlox.qtv";

struct AppPaths {
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  std::filesystem::path temp_dir;

  // Resolved from the environment (XDG_DATA_HOME, else $HOME/.local/share;
  // XDG_CACHE_HOME, else $HOME/.cache; TMPDIR, else /tmp). Fails only when
  // neither the XDG variable nor HOME is set.
  static Expected<AppPaths> from_environment();
};

// The user's videos folder: XDG_VIDEOS_DIR of user-dirs.dirs (in
// $XDG_CONFIG_HOME, else $HOME/.config), else $HOME/Videos. The default
// recording folder; it may not exist yet on a fresh machine.
std::filesystem::path default_videos_dir();

}  // namespace zx
