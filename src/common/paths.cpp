#include "common/paths.hpp"

#include <cstdlib>
#include <optional>

namespace zx {

namespace {
std::optional<std::filesystem::path> env_dir(const char* var, const char* home_rel) {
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
