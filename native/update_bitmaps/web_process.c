/* Loaded into the web engine's web processes (LD_PRELOAD, set by the
 * application for the processes it starts): hands the engine kept files for
 * its drawn updates (pool.h). In any other program it only passes the calls
 * on. Loaded, it takes itself out of LD_PRELOAD, so that it goes no further
 * than the programs the application starts itself. */
#define _GNU_SOURCE
#include "pool.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#define INTERPOSED __attribute__((visibility("default")))

static int in_web_process(void) {
  static int known; /* 1: a web process, 2: another program */
  if (!known) known = strcmp(program_invocation_short_name, "WebKitWebProcess") == 0 ? 1 : 2;
  return known == 1;
}

#define SELF "/libzemlox_update_bitmaps.so"

/* Runs before the program's main, with its one thread. */
__attribute__((constructor)) static void leave_no_trace(void) {
  const char *was = getenv("LD_PRELOAD");
  if (!was || !strstr(was, SELF)) return;
  char *rest = malloc(strlen(was) + 1);
  if (!rest) return;
  size_t n = 0;
  /* The loader splits the list at spaces and colons. */
  for (const char *p = was; *p;) {
    const size_t len = strcspn(p, " :");
    const int self = len >= sizeof SELF - 1 && memcmp(p + len - (sizeof SELF - 1), SELF, sizeof SELF - 1) == 0;
    if (len && !self) {
      if (n) rest[n++] = ':';
      memcpy(rest + n, p, len);
      n += len;
    }
    p += len;
    if (*p) p++;
  }
  rest[n] = 0;
  if (n)
    setenv("LD_PRELOAD", rest, 1);
  else
    unsetenv("LD_PRELOAD");
  free(rest);
}

INTERPOSED int ftruncate(int fd, off_t bytes) {
  if (bytes >= (off_t)POOL_MIN_BYTES && in_web_process()) {
    const int saved = errno;
    if (pool_web_truncate(fd, bytes)) return 0;
    errno = saved;
  }
  return pool_next_calls()->ftruncate(fd, bytes);
}

INTERPOSED int ftruncate64(int fd, off_t bytes) { return ftruncate(fd, bytes); }

INTERPOSED void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off) {
  if (!addr && !off && fd >= 0 && (flags & MAP_SHARED) && !(flags & MAP_FIXED) && len >= POOL_MIN_BYTES &&
      in_web_process()) {
    const int saved = errno;
    void *kept = pool_web_map(fd, len);
    errno = saved;
    if (kept) return kept;
  }
  return pool_next_calls()->mmap(addr, len, prot, flags, fd, off);
}

INTERPOSED void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off_t off) {
  return mmap(addr, len, prot, flags, fd, off);
}

INTERPOSED int munmap(void *addr, size_t len) {
  if (len >= POOL_MIN_BYTES && in_web_process() && pool_web_unmap(addr, len)) return 0;
  return pool_next_calls()->munmap(addr, len);
}
