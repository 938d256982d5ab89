/*
 * Walks the process's own descriptor list in /proc and sets close-on-exec where it is missing;
 * without that list nothing changes.
 */
#include "common/descriptors.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <cstdlib>

namespace zx {

void mark_descriptors_cloexec() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return;
  const int own = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", and the listing's own descriptor, closed below.
    if (end == e->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(d);
}

}  // namespace zx
