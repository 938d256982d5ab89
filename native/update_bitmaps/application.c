/* Linked into the application's program, where the web engine's views take
 * in the web processes' drawn updates: keeps its mappings of the kept files
 * (pool.h) and releases each when the engine is done with it. Every other
 * mapping goes to the C library as it came. */
#define _GNU_SOURCE
#include "pool.h"

#include <errno.h>
#include <sys/mman.h>

void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off) {
  if (!addr && !off && fd >= 0 && (flags & MAP_SHARED) && !(flags & MAP_FIXED) && len >= POOL_MIN_BYTES) {
    const int saved = errno;
    void *kept = pool_app_map(fd, len);
    errno = saved;
    if (kept) return kept;
  }
  return pool_next_calls()->mmap(addr, len, prot, flags, fd, off);
}

void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off_t off) {
  return mmap(addr, len, prot, flags, fd, off);
}

int munmap(void *addr, size_t len) {
  if (len >= POOL_MIN_BYTES && pool_app_unmap(addr, len)) return 0;
  return pool_next_calls()->munmap(addr, len);
}
