#include "common/priority.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace zx {

namespace {

// On Linux the nice value belongs to each thread: PRIO_PROCESS with a
// thread id reaches that thread only. Returns 1 when changed, 0 when it was
// already as low, -1 on a refusal or a thread that is gone.
int lower_thread(int tid, int nice) {
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (now == -1 && errno != 0) return -1;
  if (now >= nice) return 0;
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0 ? 1 : -1;
}

}  // namespace

int lower_process_priority(int pid, int nice) {
  if (pid <= 0) return -1;
  int changed = 0;
  bool any = false;
  // Twice: a thread started by one not yet lowered while the list was read
  // is caught the second time (later ones inherit the lowered value).
  for (int pass = 0; pass < 2; ++pass) {
    std::error_code ec;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (std::filesystem::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
      int tid = 0;
      try {
        tid = std::stoi(it->path().filename().string());
      } catch (const std::exception&) {
        continue;
      }
      const int r = lower_thread(tid, nice);
      if (r < 0) continue;
      any = true;
      changed += r;
    }
  }
  return any ? changed : -1;
}

bool lower_this_thread_priority(int nice) {
  return lower_thread(static_cast<int>(::syscall(SYS_gettid)), nice) >= 0;
}

bool should_start_own_session(const SessionStanding& s) {
  return s.groups_on && !s.session_leader && !s.group_leader && !s.terminal;
}

std::string start_own_session() {
  SessionStanding s;
  const pid_t self = ::getpid();
  s.session_leader = ::getsid(0) == self;
  s.group_leader = ::getpgrp() == self;
  if (const int fd = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC); fd >= 0) {
    s.terminal = true;
    ::close(fd);
  }
  char on = '0';
  std::ifstream("/proc/sys/kernel/sched_autogroup_enabled") >> on;
  s.groups_on = on == '1';
  if (!should_start_own_session(s)) {
    const char* why = !s.groups_on       ? "the kernel has no automatic scheduling groups"
                      : s.session_leader ? "it leads its session already"
                      : s.terminal       ? "it runs in a terminal"
                                         : "it leads its process group";
    return std::string("kept the launcher's session: ") + why;
  }
  if (::setsid() < 0) return std::string("could not start a session of its own: ") + std::strerror(errno);
  return "a session of its own: the scheduler weighs the application as one program against other sessions";
}

}  // namespace zx
