#include "common/priority.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace zx;

namespace {

int nice_of(int tid) {
  errno = 0;
  const int n = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  return errno ? -100 : n;
}

std::vector<int> threads_of(pid_t pid) {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
    out.push_back(std::stoi(e.path().filename().string()));
  return out;
}

void* sleep_forever(void*) {
  for (;;) ::pause();
  return nullptr;
}

// Every thread of another process is lowered, not just its first; a thread
// already lower stays where it is; a thread it starts later inherits.
TEST(Priority, LowersEveryThreadOfAProcess) {
  const int base = nice_of(0);
  // A run of the tests at nice 9 or more (under `nice`) leaves nothing lower
  // to give.
  if (base >= 9) GTEST_SKIP() << "the tests run at nice " << base << ": nothing lower to give";
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    pthread_t t;
    for (int i = 0; i < 2; ++i) ::pthread_create(&t, nullptr, sleep_forever, nullptr);
    char c = 1;
    (void)!::write(ready[1], &c, 1);
    // Waits for the word to start one more thread.
    (void)!::read(go[0], &c, 1);
    ::pthread_create(&t, nullptr, sleep_forever, nullptr);
    for (;;) ::pause();
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto tids = threads_of(child);
  ASSERT_EQ(tids.size(), 3u);
  ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(tids[1]), 15), 0);

  EXPECT_EQ(lower_process_priority(child, kBackgroundNice), 2);
  EXPECT_EQ(nice_of(tids[0]), kBackgroundNice);
  EXPECT_EQ(nice_of(tids[1]), 15);
  EXPECT_EQ(nice_of(tids[2]), kBackgroundNice);
  // Done already: nothing more to change.
  EXPECT_EQ(lower_process_priority(child, kBackgroundNice), 0);

  // The child's first thread starts a fourth.
  (void)!::write(go[1], &c, 1);
  std::vector<int> now;
  for (int i = 0; i < 300 && now.size() < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = threads_of(child);
  }
  ASSERT_EQ(now.size(), 4u);
  for (int tid : now) EXPECT_GE(nice_of(tid), kBackgroundNice) << tid;

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
  // The application itself was not touched; a process gone is refused.
  EXPECT_EQ(nice_of(0), base);
  EXPECT_EQ(lower_process_priority(child, kBackgroundNice), -1);
}

TEST(Priority, LowersOnlyTheCallingThread) {
  const int base = nice_of(0);
  std::atomic<int> tid{0}, seen{-100};
  bool ok = false;
  std::thread t([&] {
    ok = lower_this_thread_priority(kBackgroundNice);
    tid = static_cast<int>(::syscall(SYS_gettid));
    seen = nice_of(tid);
  });
  t.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(seen.load(), std::max(base, kBackgroundNice));
  EXPECT_EQ(nice_of(0), base);
}

// A session of its own only where it gains a scheduling group and takes
// nothing from the launcher.
TEST(Priority, StartsAnOwnSessionOnlyWhereItGainsAndTakesNothing) {
  struct Case {
    SessionStanding s;
    bool start;
  } cases[] = {
      {{false, false, false, true}, true},   // a child of a script or a test runner
      {{true, true, false, true}, false},    // leads its session already
      {{false, true, false, true}, false},   // a shell's job: its group is the job
      {{false, false, true, true}, false},   // a terminal's: Ctrl+C must reach it
      {{false, false, false, false}, false}, // no automatic groups: nothing to gain
  };
  for (const auto& c : cases) {
    EXPECT_EQ(should_start_own_session(c.s), c.start)
        << c.s.session_leader << c.s.group_leader << c.s.terminal << c.s.groups_on;
  }
}

// "/autogroup-<n> nice <k>": the scheduling group the process is in.
std::string own_autogroup() {
  std::ifstream in("/proc/self/autogroup");
  std::string line;
  std::getline(in, line);
  return line;
}

// A forked child (in its parent's session and group) leaves them for a
// session and a scheduling group of its own, unless the rule keeps it.
TEST(Priority, AChildOfARunnerStartsItsOwnSessionAndGroup) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const std::string line = start_own_session();
    const std::string said = (::getsid(0) == ::getpid() ? "y" : "n") + own_autogroup() + "\n" + line;
    (void)!::write(fds[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string said;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) said.append(buf, std::size_t(n));
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  ASSERT_FALSE(said.empty());
  const bool started = said[0] == 'y';
  SessionStanding s;
  const int tty = ::open("/dev/tty", O_RDONLY | O_NOCTTY);
  s.terminal = tty >= 0;
  if (tty >= 0) ::close(tty);
  std::ifstream("/proc/sys/kernel/sched_autogroup_enabled") >> buf[0];
  s.groups_on = buf[0] == '1';
  EXPECT_EQ(started, should_start_own_session(s)) << said;
  // The kernel names the group only where automatic groups are on.
  const std::string group = said.substr(1, said.find('\n') - 1);
  if (started) EXPECT_NE(group, own_autogroup()) << said;
  else EXPECT_EQ(group, own_autogroup()) << said;
  if (started) EXPECT_NE(said.find("a session of its own"), std::string::npos) << said;
  else EXPECT_NE(said.find("kept the launcher's session"), std::string::npos) << said;
}

}  // namespace
