// The thread-priority calls tell the truth in their log lines: the class
// line alone when the change took, the same line with FAILED and the reason
// when the system refused it (the thread then keeps its nice value).
#include "core/process_shim.hpp"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

using namespace zx;

namespace {

int thread_nice() {
  errno = 0;
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
}

// What `fn` writes to standard error, run on a thread of its own (a nice
// value and capabilities belong to the thread). `unprivileged`: the thread
// first gives up CAP_SYS_NICE, so it cannot lower its nice value.
struct Run {
  std::string log;
  int nice_before = 0, nice_after = 0;
  bool dropped = false;
};
Run run_on_thread(void (*fn)(), bool unprivileged) {
  Run out;
  std::FILE* tmp = std::tmpfile();
  std::fflush(stderr);
  const int saved = ::dup(2);
  ::dup2(::fileno(tmp), 2);
  std::thread([&] {
    if (unprivileged) {
      __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct data[2]{};
      if (::syscall(SYS_capget, &head, data) == 0) {
        data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
        out.dropped = ::syscall(SYS_capset, &head, data) == 0;
      }
    }
    out.nice_before = thread_nice();
    fn();
    out.nice_after = thread_nice();
  }).join();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::rewind(tmp);
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) out.log.append(buf, n);
  std::fclose(tmp);
  return out;
}

}  // namespace

TEST(ThreadPriority, RefusedChangeIsLoggedAsFailedAndTheThreadKeepsItsValue) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NICE, &limit);
  if (limit.rlim_cur >= 25) GTEST_SKIP() << "RLIMIT_NICE lets any thread reach nice -5 here";
  auto r = run_on_thread(set_thread_priority_user_interactive, true);
  if (!r.dropped) GTEST_SKIP() << "cannot give up CAP_SYS_NICE on this thread";
  if (r.nice_before <= -5) GTEST_SKIP() << "the test already runs at nice -5 or below";
  EXPECT_EQ(r.nice_after, r.nice_before);
  EXPECT_EQ(r.log, "[safe_ffi] Encoder worker thread QoS → QOS_CLASS_USER_INTERACTIVE FAILED (nice -5 refused: " +
                       std::string(std::strerror(EACCES)) + "; the thread keeps nice " +
                       std::to_string(r.nice_before) + ")\n");
}

TEST(ThreadPriority, ChangeThatTookIsLoggedPlainly) {
  // Raising the nice value to 0 needs no privilege; lowering it does.
  auto initiated = run_on_thread(set_thread_priority_user_initiated, false);
  if (initiated.nice_before <= 0) {
    EXPECT_EQ(initiated.nice_after, 0);
    EXPECT_EQ(initiated.log, "[safe_ffi] Pipeline thread QoS → QOS_CLASS_USER_INITIATED\n");
  }
  auto interactive = run_on_thread(set_thread_priority_user_interactive, false);
  if (interactive.nice_after == -5) {
    EXPECT_EQ(interactive.log, "[safe_ffi] Encoder worker thread QoS → QOS_CLASS_USER_INTERACTIVE\n");
  } else {
    EXPECT_NE(interactive.log.find(" FAILED (nice -5 refused: "), std::string::npos) << interactive.log;
  }
}
