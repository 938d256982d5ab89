/*
 * Finds a tool program by trying the folder that the /proc/self/exe link points into, and hands
 * back the bare name whenever a step of that fails.
 */
#include "common/tools.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace zx {

std::optional<std::filesystem::path> running_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

std::string tool_beside(const std::optional<std::filesystem::path>& executable, std::string_view name) {
  if (!executable || !executable->has_parent_path()) return std::string(name);
  const auto candidate = executable->parent_path() / std::string(name);
  struct stat st;
  // stat follows symbolic links, so a link to a regular executable file counts; a directory, which
  // can also pass X_OK, does not.
  if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
    return candidate.string();
  return std::string(name);
}

std::string bundled_ffmpeg_tool(std::string_view name) { return tool_beside(running_executable(), name); }

}  // namespace zx
