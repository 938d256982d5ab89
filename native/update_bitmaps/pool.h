/* The shared memory of the web engine's drawn updates, kept for the next.
 *
 * Without a GPU the web engine hands every drawn update of a view to the
 * application in a shared-memory file made for that update alone: the web
 * process creates it, draws into it, sends it, and drops it; the application
 * maps it, copies the update into the window's backing store, and drops it.
 * A full-screen update is 8 MB, and a fresh 8 MB file is 2025 page faults on
 * each side, which on a virtualised machine costs more than the drawing.
 *
 * Here the two sides keep those files instead. The web process side hands
 * the engine a kept file of the size it asks for in place of its fresh one
 * (pool_web_*); the application side keeps its mapping of each kept file and
 * marks the file released when the engine is done with it (pool_app_*). The
 * web process side hands a kept file out again only once the application has
 * released it, so a picture still being read is never drawn over; a file that
 * went anywhere else is never released, and is never written again.
 *
 * A kept file is one page longer than the update it carries; that page's
 * trailer names it, and holds the application's release flag. */
#ifndef ZEMLOX_UPDATE_BITMAPS_POOL_H
#define ZEMLOX_UPDATE_BITMAPS_POOL_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The pool's own functions stay inside the module that has them: the
 * program and the preloaded library each have their own copy. */
#define POOL_API __attribute__((visibility("hidden")))

/* Updates smaller than this are left to the engine. */
#define POOL_MIN_BYTES (4u << 20)
#define POOL_TRAILER_BYTES 4096u

/* The C library's own calls, past any of this program's that stand in for
 * them (the pool's callers do). */
struct pool_calls {
  void *(*mmap)(void *, size_t, int, int, int, off_t);
  int (*munmap)(void *, size_t);
  int (*ftruncate)(int, off_t);
};
POOL_API const struct pool_calls *pool_next_calls(void);

/* Web process side. pool_web_truncate: when `fd` is the engine's fresh
 * shared-memory file and `bytes` an update's size, puts a kept file of that
 * size in its place (the descriptor then refers to the kept file) and
 * returns 1; otherwise 0 (the caller sizes the file itself).
 * pool_web_map returns the kept mapping of a kept file (NULL otherwise);
 * pool_web_unmap returns 1 for such a mapping, which stays. */
POOL_API int pool_web_truncate(int fd, off_t bytes);
POOL_API void *pool_web_map(int fd, size_t bytes);
POOL_API int pool_web_unmap(void *addr, size_t bytes);

/* Application side. pool_app_map returns the kept mapping of a kept file of
 * an update of `bytes` (NULL for any other file); pool_app_unmap returns 1
 * for such a mapping and releases the file when its last use ends. */
POOL_API void *pool_app_map(int fd, size_t bytes);
POOL_API int pool_app_unmap(void *addr, size_t bytes);

/* Gives back the pages of every kept file the application released at least
 * `idle_ms` ago and has not used since (the files and mappings stay; the
 * next update refills them), and lets go of files the web process gave up.
 * Returns the number of files whose pages were given back. */
POOL_API int pool_app_trim(unsigned idle_ms);

/* For tests: forgets both sides' files and mappings. */
POOL_API void pool_reset(void);

#ifdef __cplusplus
}
#endif

#endif
