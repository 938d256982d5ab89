/*
 * Prepares the environment so that web processes started later load the update-memory library, and
 * gives back idle pages in the application. A failed search leaves LD_PRELOAD as it was and
 * returns the reason as the line to log. The timer works on the mappings in the program's own copy
 * of the pool, not on the library's copy.
 */
#include "native/update_bitmaps_preload.hpp"

#include "native/update_bitmaps/pool.h"

#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace zx::native {

UpdateBitmapsPreload preload_update_bitmaps() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {false, "web processes draw every update into new shared memory: the program's folder is unknown"};
  fs::path lib;
  // A program at /usr/bin/x is searched in /usr/bin first, then in /usr/libexec/zemlox.
  for (const fs::path& dir : {program.parent_path(), program.parent_path().parent_path() / "libexec" / "zemlox"}) {
    if (fs::is_regular_file(dir / kUpdateBitmapsLibrary, ec)) {
      lib = dir / kUpdateBitmapsLibrary;
      break;
    }
  }
  if (lib.empty())
    return {false, std::string("web processes draw every update into new shared memory: ") + kUpdateBitmapsLibrary +
                       " not found"};
  const std::string path = lib.string();
  // The loader splits LD_PRELOAD at spaces and colons.
  if (path.find_first_of(" :") != std::string::npos)
    return {false, "web processes draw every update into new shared memory: the library's path has a space or colon"};
  const char* before = std::getenv("LD_PRELOAD");
  const std::string_view was = before ? before : "";
  // A path already listed is not added twice.
  if (was.find(path) == std::string_view::npos) {
    const std::string value = was.empty() ? path : path + ":" + std::string(was);
    ::setenv("LD_PRELOAD", value.c_str(), 1);
  }
  return {true, "web processes keep the shared memory of their drawn updates (" + path + ")"};
}

void trim_idle_update_bitmaps() {
  g_timeout_add_seconds(1, [](gpointer) -> gboolean {
    // With a check each second, pages go back one to about two seconds after their last use.
    pool_app_trim(1000);
    return G_SOURCE_CONTINUE;
  }, nullptr);
}

}  // namespace zx::native
