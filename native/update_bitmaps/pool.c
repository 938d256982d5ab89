#define _GNU_SOURCE
#include "pool.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define POOL_MAGIC 0x6c6f6f707870756dULL

/* At the start of the page after the update. */
struct trailer {
  uint64_t magic;
  uint64_t bytes;    /* the update's size */
  uint32_t released; /* the application is done with the file (RELEASED), or
                        is giving its pages back (TRIMMING) */
  uint32_t retired;  /* the web process keeps the file no longer */
};

enum { HANDED = 0, RELEASED = 1, TRIMMING = 2 };

/* Moves a file from one state to the next; 0 when it was not in `from` (the
 * other side has it). */
static int move_state(struct trailer *t, uint32_t from, uint32_t to) {
  return __atomic_compare_exchange_n(&t->released, &from, to, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

static struct pool_calls next;
static pthread_once_t next_once = PTHREAD_ONCE_INIT;

static void find_next(void) {
  next.mmap = (void *(*)(void *, size_t, int, int, int, off_t))dlsym(RTLD_NEXT, "mmap");
  next.munmap = (int (*)(void *, size_t))dlsym(RTLD_NEXT, "munmap");
  next.ftruncate = (int (*)(int, off_t))dlsym(RTLD_NEXT, "ftruncate");
}

const struct pool_calls *pool_next_calls(void) {
  pthread_once(&next_once, find_next);
  return &next;
}

static struct trailer *trailer_of(char *map, size_t bytes) { return (struct trailer *)(map + bytes); }

/* A kept file's whole mapping, trailer included, its pages mapped in one go:
 * one call instead of a fault for every page. */
static char *map_kept(int fd, size_t bytes) {
  return pool_next_calls()->mmap(NULL, bytes + POOL_TRAILER_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE,
                                 fd, 0);
}

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

/* ---- web process side ---- */

#define WEB_FILES 3

struct web_file {
  char *map; /* NULL: a free slot */
  size_t bytes;
  int fd;
  int maps;              /* the engine's mappings of it now */
  unsigned long handed;  /* when it was last handed out */
  dev_t dev;
  ino_t ino;
};
static struct web_file web[WEB_FILES];
static unsigned long web_clock;

/* The engine's fresh file: a memory file of its naming, still empty. */
static int engine_fresh_file(int fd) {
  char link[48], target[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return 0;
  target[n] = 0;
  static const char name[] = "/memfd:WebKitSharedMemory ";
  struct stat st;
  return strncmp(target, name, sizeof name - 1) == 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

static void web_retire(struct web_file *f) {
  __atomic_store_n(&trailer_of(f->map, f->bytes)->retired, 1, __ATOMIC_RELEASE);
  pool_next_calls()->munmap(f->map, f->bytes + POOL_TRAILER_BYTES);
  close(f->fd);
  memset(f, 0, sizeof *f);
}

static int web_make(struct web_file *f, size_t bytes) {
  const int fd = memfd_create("WebKitSharedMemory", MFD_CLOEXEC);
  if (fd < 0) return 0;
  char *map = MAP_FAILED;
  struct stat st;
  if (pool_next_calls()->ftruncate(fd, (off_t)(bytes + POOL_TRAILER_BYTES)) == 0 && fstat(fd, &st) == 0)
    map = map_kept(fd, bytes);
  if (map == MAP_FAILED) {
    close(fd);
    return 0;
  }
  struct trailer *t = trailer_of(map, bytes);
  t->magic = POOL_MAGIC;
  t->bytes = bytes;
  *f = (struct web_file){map, bytes, fd, 0, 0, st.st_dev, st.st_ino};
  return 1;
}

int pool_web_truncate(int fd, off_t bytes) {
  if (bytes < (off_t)POOL_MIN_BYTES || !engine_fresh_file(fd)) return 0;
  pthread_mutex_lock(&lock);
  // A released file of the size asked; else a free slot; else the slot of a
  // file not mapped now, released ones first, then the one handed out
  // longest ago (retired: never written again, whoever still holds it).
  struct web_file *pick = NULL, *empty = NULL, *victim = NULL;
  int victim_released = 0;
  for (int i = 0; i < WEB_FILES && !pick; i++) {
    struct web_file *f = &web[i];
    if (!f->map) {
      if (!empty) empty = f;
      continue;
    }
    if (f->maps) continue;
    const int released = __atomic_load_n(&trailer_of(f->map, f->bytes)->released, __ATOMIC_ACQUIRE) == RELEASED;
    if (released && f->bytes == (size_t)bytes && move_state(trailer_of(f->map, f->bytes), RELEASED, HANDED)) {
      pick = f;
    } else if (!victim || released > victim_released || (released == victim_released && f->handed < victim->handed)) {
      victim = f;
      victim_released = released;
    }
  }
  if (!pick) {
    struct web_file *slot = empty ? empty : victim;
    if (slot) {
      if (slot->map) web_retire(slot);
      if (web_make(slot, (size_t)bytes)) pick = slot;
    }
  }
  int done = 0;
  if (pick) {
    struct trailer *t = trailer_of(pick->map, pick->bytes);
    __atomic_store_n(&t->released, HANDED, __ATOMIC_RELEASE);
    if (dup3(pick->fd, fd, O_CLOEXEC) == fd) {
      pick->handed = ++web_clock;
      done = 1;
    } else {
      __atomic_store_n(&t->released, RELEASED, __ATOMIC_RELEASE);
    }
  }
  pthread_mutex_unlock(&lock);
  return done;
}

void *pool_web_map(int fd, size_t bytes) {
  struct stat st;
  if (bytes < POOL_MIN_BYTES || fstat(fd, &st) != 0) return NULL;
  void *map = NULL;
  pthread_mutex_lock(&lock);
  for (int i = 0; i < WEB_FILES; i++) {
    struct web_file *f = &web[i];
    if (f->map && f->dev == st.st_dev && f->ino == st.st_ino && f->bytes == bytes) {
      f->maps++;
      map = f->map;
      break;
    }
  }
  pthread_mutex_unlock(&lock);
  return map;
}

int pool_web_unmap(void *addr, size_t bytes) {
  int kept = 0;
  pthread_mutex_lock(&lock);
  for (int i = 0; i < WEB_FILES; i++) {
    if (web[i].map && web[i].map == addr && web[i].maps > 0 && web[i].bytes == bytes) {
      web[i].maps--;
      kept = 1;
      break;
    }
  }
  pthread_mutex_unlock(&lock);
  return kept;
}

/* ---- application side ---- */

#define APP_FILES 4

struct app_file {
  char *map; /* NULL: a free slot */
  size_t bytes;
  int uses;
  int trimmed;      /* its pages given back since its last use */
  uint64_t used_ns; /* its last use began or ended */
  dev_t dev;
  ino_t ino;
};
static struct app_file app[APP_FILES];

static uint64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

static void app_forget(struct app_file *f) {
  pool_next_calls()->munmap(f->map, f->bytes + POOL_TRAILER_BYTES);
  memset(f, 0, sizeof *f);
}

void *pool_app_map(int fd, size_t bytes) {
  struct stat st;
  struct trailer t;
  if (bytes < POOL_MIN_BYTES || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      (size_t)st.st_size != bytes + POOL_TRAILER_BYTES ||
      pread(fd, &t, sizeof t, (off_t)bytes) != (ssize_t)sizeof t || t.magic != POOL_MAGIC || t.bytes != bytes)
    return NULL;
  void *map = NULL;
  pthread_mutex_lock(&lock);
  struct app_file *hit = NULL, *empty = NULL, *oldest = NULL;
  for (int i = 0; i < APP_FILES; i++) {
    struct app_file *f = &app[i];
    // Files the web process gave up are let go once not in use.
    if (f->map && !f->uses && __atomic_load_n(&trailer_of(f->map, f->bytes)->retired, __ATOMIC_ACQUIRE)) app_forget(f);
    if (!f->map) {
      if (!empty) empty = f;
    } else if (f->dev == st.st_dev && f->ino == st.st_ino && f->bytes == bytes) {
      hit = f;
    } else if (!f->uses && (!oldest || f->used_ns < oldest->used_ns)) {
      oldest = f;
    }
  }
  if (!hit) {
    struct app_file *slot = empty ? empty : oldest;
    if (slot) {
      char *m = map_kept(fd, bytes);
      if (m != MAP_FAILED) {
        if (slot->map) app_forget(slot);
        *slot = (struct app_file){m, bytes, 0, 0, 0, st.st_dev, st.st_ino};
        hit = slot;
      }
    }
  }
  if (hit) {
    hit->uses++;
    hit->used_ns = now_ns();
    hit->trimmed = 0;
    map = hit->map;
  }
  pthread_mutex_unlock(&lock);
  return map;
}

int pool_app_unmap(void *addr, size_t bytes) {
  int kept = 0;
  pthread_mutex_lock(&lock);
  for (int i = 0; i < APP_FILES; i++) {
    struct app_file *f = &app[i];
    if (f->map && f->map == addr && f->uses > 0 && f->bytes == bytes) {
      if (--f->uses == 0) {
        f->used_ns = now_ns();
        __atomic_store_n(&trailer_of(f->map, f->bytes)->released, RELEASED, __ATOMIC_RELEASE);
      }
      kept = 1;
      break;
    }
  }
  pthread_mutex_unlock(&lock);
  return kept;
}

int pool_app_trim(unsigned idle_ms) {
  int trimmed = 0;
  pthread_mutex_lock(&lock);
  const uint64_t now = now_ns();
  for (int i = 0; i < APP_FILES; i++) {
    struct app_file *f = &app[i];
    if (!f->map || f->uses) continue;
    struct trailer *t = trailer_of(f->map, f->bytes);
    if (__atomic_load_n(&t->retired, __ATOMIC_ACQUIRE)) {
      app_forget(f);
      continue;
    }
    if (f->trimmed || now - f->used_ns < (uint64_t)idle_ms * 1000000u) continue;
    // Only while released: the web process takes it for an update only
    // from that state, so it never draws into pages being given back.
    if (!move_state(t, RELEASED, TRIMMING)) continue;
    if (madvise(f->map, f->bytes, MADV_REMOVE) == 0) trimmed++;
    __atomic_store_n(&t->released, RELEASED, __ATOMIC_RELEASE);
    f->trimmed = 1;
  }
  pthread_mutex_unlock(&lock);
  return trimmed;
}

void pool_reset(void) {
  pthread_mutex_lock(&lock);
  for (int i = 0; i < WEB_FILES; i++)
    if (web[i].map) web_retire(&web[i]);
  for (int i = 0; i < APP_FILES; i++)
    if (app[i].map) app_forget(&app[i]);
  pthread_mutex_unlock(&lock);
}
