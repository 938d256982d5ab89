// The shared memory of the web engine's drawn updates, kept between
// updates: a forked child plays the web process (makes the engine's file,
// has the pool size and map it, draws, sends the descriptor, drops it) and
// the test process the application (maps what it gets, reads it, drops it),
// over a socket as the engine's own messages go.
#include "native/update_bitmaps/pool.h"

#include "support/media_util.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr size_t kBytes = 1920 * 1080 * 4;

// One byte, with room for one descriptor beside it.
struct FdMessage {
  char space[CMSG_SPACE(sizeof(int))] = {};
  unsigned char tag = 0;
  iovec iov{&tag, 1};
  msghdr msg{};
  FdMessage() {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = space;
    msg.msg_controllen = sizeof space;
  }
  FdMessage(const FdMessage&) = delete;
  FdMessage& operator=(const FdMessage&) = delete;
};

bool send_fd(int sock, int fd, unsigned char tag) {
  FdMessage m;
  m.tag = tag;
  cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  return sendmsg(sock, &m.msg, 0) == 1;
}

int receive_fd(int sock) {
  FdMessage m;
  if (recvmsg(sock, &m.msg, 0) != 1) return -1;
  cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
  if (!c || c->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
  return fd;
}

// The web process: for each byte read, one update of that byte's value,
// made as the engine makes it, through the pool as the preload routes it.
[[noreturn]] void web_process(int sock) {
  unsigned char fill = 0;
  while (read(sock, &fill, 1) == 1) {
    const int fd = memfd_create("WebKitSharedMemory", MFD_CLOEXEC);
    if (!pool_web_truncate(fd, kBytes) && ftruncate(fd, kBytes) != 0) _exit(2);
    void* map = pool_web_map(fd, kBytes);
    if (!map) map = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) _exit(3);
    std::memset(map, fill, kBytes);
    if (!send_fd(sock, fd, fill)) _exit(4);
    if (!pool_web_unmap(map, kBytes)) munmap(map, kBytes);
    close(fd);
  }
  _exit(0);
}

struct Received {
  uint8_t* map = nullptr;
  bool kept = false;  // through the pool's mapping
  ino_t ino = 0;
};

class UpdateBitmaps : public ::testing::Test {
 protected:
  void SetUp() override {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    child_ = fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      close(pair[0]);
      web_process(pair[1]);
    }
    close(pair[1]);
    sock_ = pair[0];
  }
  void TearDown() override {
    close(sock_);
    int status = 0;
    ASSERT_EQ(waitpid(child_, &status, 0), child_);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "web process status " << status;
    pool_reset();
  }

  // One update of `fill`; the application maps it through the pool or, as
  // any other process would, by itself.
  // `on_arrival` runs when the descriptor has come, before it is mapped.
  Received update(unsigned char fill, bool through_pool = true, const std::function<void()>& on_arrival = {}) {
    Received r;
    if (write(sock_, &fill, 1) != 1) return r;
    const int fd = receive_fd(sock_);
    if (fd < 0) return r;
    if (on_arrival) on_arrival();
    struct stat st{};
    fstat(fd, &st);
    r.ino = st.st_ino;
    void* map = through_pool ? pool_app_map(fd, kBytes) : nullptr;
    r.kept = map != nullptr;
    if (!map) map = mmap(nullptr, kBytes, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    r.map = map == MAP_FAILED ? nullptr : static_cast<uint8_t*>(map);
    return r;
  }
  void drop(const Received& r) {
    if (!pool_app_unmap(r.map, kBytes)) munmap(r.map, kBytes);
  }
  static bool all(const Received& r, unsigned char fill) {
    if (!r.map) return false;
    for (size_t i = 0; i < kBytes; i += 509)
      if (r.map[i] != fill) return false;
    return r.map[kBytes - 1] == fill;
  }

  pid_t child_ = -1;
  int sock_ = -1;
};

TEST_F(UpdateBitmaps, AFileIsDrawnAgainOnlyOnceTheApplicationIsDoneWithIt) {
  const Received a = update(1);
  ASSERT_TRUE(a.kept);
  ASSERT_TRUE(all(a, 1));
  // Still held: the next update goes to another file and leaves it alone.
  const Received b = update(2);
  ASSERT_TRUE(b.kept);
  EXPECT_NE(b.ino, a.ino);
  EXPECT_TRUE(all(b, 2));
  EXPECT_TRUE(all(a, 1));
  drop(a);
  drop(b);
  // Both released: the next is one of them, in the mapping already made.
  const Received c = update(3);
  ASSERT_TRUE(c.kept);
  EXPECT_TRUE(c.ino == a.ino || c.ino == b.ino);
  EXPECT_EQ(c.map, c.ino == a.ino ? a.map : b.map);
  EXPECT_TRUE(all(c, 3));
  drop(c);
  // Taken one at a time, as the engine takes them, the updates keep to the
  // files already made.
  std::set<ino_t> files{a.ino, b.ino};
  for (int i = 0; i < 20; i++) {
    const Received r = update(static_cast<unsigned char>(10 + i));
    ASSERT_TRUE(all(r, static_cast<unsigned char>(10 + i))) << "update " << i;
    files.insert(r.ino);
    drop(r);
  }
  EXPECT_EQ(files.size(), 2u);
}

// The pages of the files in memory now, of those mapped at `map`.
size_t resident_pages(const uint8_t* map) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in((kBytes + page - 1) / page);
  if (mincore(const_cast<uint8_t*>(map), kBytes, in.data()) != 0) return SIZE_MAX;
  size_t n = 0;
  for (unsigned char c : in) n += c & 1;
  return n;
}

TEST_F(UpdateBitmaps, AnIdleFileGivesBackItsPagesAndOneInUseKeepsThem) {
  const Received a = update(1);
  ASSERT_TRUE(a.kept);
  drop(a);
  // Taken for the next update: giving pages back before the application
  // has mapped it leaves the update whole.
  const Received b = update(2, true, [] { EXPECT_EQ(pool_app_trim(0), 0); });
  ASSERT_EQ(b.ino, a.ino);
  EXPECT_TRUE(all(b, 2));
  // In use: kept whole.
  EXPECT_EQ(pool_app_trim(0), 0);
  EXPECT_TRUE(all(b, 2));
  drop(b);
  // Released, and not yet idle long enough.
  EXPECT_EQ(pool_app_trim(60'000), 0);
  EXPECT_GT(resident_pages(b.map), kBytes / 4096 / 2);
  // Idle: its pages go; the next update refills the same file.
  EXPECT_EQ(pool_app_trim(0), 1);
  EXPECT_EQ(resident_pages(b.map), 0u);
  EXPECT_EQ(pool_app_trim(0), 0);
  const Received c = update(3);
  EXPECT_EQ(c.ino, a.ino);
  EXPECT_TRUE(all(c, 3));
  drop(c);
}

TEST_F(UpdateBitmaps, AFileThatWentElsewhereIsNeverWrittenAgain) {
  // Mapped by a process that never releases them: every update still
  // arrives, and none is drawn over by a later one.
  std::vector<Received> held;
  for (unsigned char fill = 1; fill <= 8; fill++) {
    held.push_back(update(fill, false));
    ASSERT_NE(held.back().map, nullptr);
  }
  for (unsigned char fill = 1; fill <= 8; fill++) EXPECT_TRUE(all(held[fill - 1], fill)) << "update " << int(fill);
  // The application's own updates are kept again after that.
  const Received first = update(20);
  drop(first);
  const Received again = update(21);
  EXPECT_TRUE(again.kept);
  EXPECT_EQ(again.ino, first.ino);
  EXPECT_TRUE(all(again, 21));
  drop(again);
  for (const Received& r : held) munmap(r.map, kBytes);
}

TEST(UpdateBitmapsOtherFiles, AreLeftAsTheyCame) {
  struct Case {
    const char* what;
    const char* name;
    size_t bytes;
    size_t sized_before;
  };
  const Case cases[] = {
      {"another program's memory file", "pulseaudio", kBytes, 0},
      {"an update too small to keep", "WebKitSharedMemory", 256 * 1024, 0},
      {"an engine file already sized", "WebKitSharedMemory", kBytes, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = memfd_create(c.name, MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (c.sized_before) {
      ASSERT_EQ(ftruncate(fd, c.sized_before), 0);
    }
    struct stat before{};
    fstat(fd, &before);
    EXPECT_EQ(pool_web_truncate(fd, c.bytes), 0);
    struct stat after{};
    fstat(fd, &after);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    close(fd);
  }
  // The application maps files that are not kept ones itself: a plain one
  // of an update's size, and one a page longer without the trailer's name.
  for (size_t size : {kBytes, kBytes + POOL_TRAILER_BYTES}) {
    const int fd = memfd_create("WebKitSharedMemory", MFD_CLOEXEC);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    EXPECT_EQ(pool_app_map(fd, kBytes), nullptr) << size;
    close(fd);
  }
  pool_reset();
}

// The library goes no further than the programs the application starts:
// loaded, it takes itself out of LD_PRELOAD, and leaves the rest.
TEST(UpdateBitmapsLibrary, TakesItselfOutOfThePreloadList) {
  const std::string lib = ZEMLOX_UPDATE_BITMAPS;
  struct Case {
    std::string preload;
    std::string left;
  };
  const Case cases[] = {
      {lib, "<unset>"},
      {lib + ":/lib/x86_64-linux-gnu/libc.so.6", "/lib/x86_64-linux-gnu/libc.so.6"},
      {"/lib/x86_64-linux-gnu/libc.so.6 " + lib, "/lib/x86_64-linux-gnu/libc.so.6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preload);
    const auto out = zx::test::run_capture("env LD_PRELOAD='" + c.preload + "' sh -c 'echo \"${LD_PRELOAD-<unset>}\"'");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, c.left + "\n");
  }
}

}  // namespace
