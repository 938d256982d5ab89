/*
 * Works out folders from environment variables and, for videos, from the desktop's user-dirs.dirs
 * file. Nothing is created or checked for existence here; an unset or empty variable leads to a
 * default.
 */
#include "common/paths.hpp"

#include <cstdlib>
#include <fstream>

#include <cstdlib>
#include <optional>

namespace zx {

namespace {
std::optional<std::filesystem::path> env_dir(const char* var, const char* home_rel) {
  // A relative value counts as unset, so the folder never depends on the current directory through
  // this variable.
  if (const char* v = std::getenv(var); v && *v && v[0] == '/') return std::filesystem::path(v);
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / home_rel;
  return std::nullopt;
}
}  // namespace

Expected<AppPaths> AppPaths::from_environment() {
  auto data = env_dir("XDG_DATA_HOME", ".local/share");
  auto cache = env_dir("XDG_CACHE_HOME", ".cache");
  if (!data || !cache) return Unexpected{"Could not determine the home folder (HOME is not set)"};
  AppPaths p;
  p.data_dir = *data / kBundleId;
  p.cache_dir = *cache / kBundleId;
  const char* tmp = std::getenv("TMPDIR");
  p.temp_dir = (tmp && *tmp) ? std::filesystem::path(tmp) : std::filesystem::path("/tmp");
  return p;
}

}  // namespace zx

namespace zx {

std::filesystem::path default_videos_dir() {
  const char* home_env = std::getenv("HOME");
  const std::filesystem::path home = home_env && *home_env ? home_env : "/";
  const char* cfg_env = std::getenv("XDG_CONFIG_HOME");
  const std::filesystem::path cfg = cfg_env && *cfg_env ? std::filesystem::path(cfg_env) : home / ".config";
  std::ifstream in(cfg / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    // XDG_VIDEOS_DIR="$HOME/Videos" (an absolute path or one below $HOME).
    const std::string key = "XDG_VIDEOS_DIR=\"";
    // Only a line that starts with the key counts, so a commented-out entry is passed over; the
    // first match ends the search, usable or not.
    if (line.rfind(key, 0) != 0) continue;
    std::string v = line.substr(key.size());
    const auto q = v.find('"');
    if (q == std::string::npos) break;
    v = v.substr(0, q);
    if (v.rfind("$HOME", 0) == 0) {
      // The slashes must go: joining a path with an absolute one would drop `home`. With a home of
      // /home/u, "$HOME/Films" gives /home/u/Films.
      std::string rest = v.substr(5);
      while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      // "$HOME" alone means "no videos folder": fall back below.
      if (!rest.empty()) return home / rest;
    } else if (!v.empty() && v.front() == '/') {
      return v;
    }
    break;
  }
  return home / "Videos";
}

}  // namespace zx
