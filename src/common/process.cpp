/*
 * Starts child programs with posix_spawn, carries bytes over pipes to and from them, and collects
 * their exit status. Process::start() wires the descriptors and hands the parent's ends to a
 * State; PipeReader reads from its end in pieces, lines or as a whole. Waiting and signalling meet
 * at the State's mutex and its `reaped` flag, which decide whether the process id may still be
 * used. The one-shot helpers at the end are built from these parts, and dropping a Process kills
 * and reaps a child that still runs.
 */
#include "common/process.hpp"

#include "common/files.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace zx {

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A pipe whose ends are close-on-exec and numbered 3 or above, so that a
// dup2 onto 0, 1 or 2 in the child always clears the close-on-exec flag
// (dup2 of a descriptor onto itself would keep it).
bool make_pipe(int fds[2]) {
  int raw[2];
  if (::pipe2(raw, O_CLOEXEC) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (raw[i] < 3) {
      // A low number turns up when this process runs with 0, 1 or 2 closed. The copy takes the
      // lowest free number from 3 up, and the low one is closed after it.
      const int moved = ::fcntl(raw[i], F_DUPFD_CLOEXEC, 3);
      if (moved < 0) {
        // Kept because close() may overwrite errno, which the caller reports.
        const int e = errno;
        ::close(raw[0]);
        ::close(raw[1]);
        errno = e;
        return false;
      }
      ::close(raw[i]);
      raw[i] = moved;
    }
  }
  fds[0] = raw[0];
  fds[1] = raw[1];
  return true;
}

// At most one of the two fields is set; with neither, describe() answers "unknown status".
ExitStatus status_from_wait(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
  else if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
  return s;
}

}  // namespace

std::string ExitStatus::describe() const {
  if (code) return "exit status: " + std::to_string(*code);
  if (signal) {
    // The abbreviation is null for a number without a name. Signal 9 reads "signal: 9 (SIGKILL)".
    const char* abbrev = ::sigabbrev_np(*signal);
    return "signal: " + std::to_string(*signal) + (abbrev ? std::string(" (SIG") + abbrev + ")" : std::string());
  }
  return "unknown status";
}

// ---- PipeReader -------------------------------------------------------------

PipeReader::~PipeReader() { close(); }

void PipeReader::close() { close_fd(fd_); }

// Zero means the end of the stream when `max` is not zero; no value means a failure or a time-out,
// told apart by errno. The timeout covers only the wait for something to read, and a signal that
// interrupts the wait does not extend it, since the rest is computed from the deadline.
std::optional<std::size_t> PipeReader::read_some(void* buf, std::size_t max,
                                                 std::optional<std::chrono::milliseconds> timeout) {
  if (fd_ < 0) {
    errno = EBADF;
    return std::nullopt;
  }
  if (timeout) {
    const auto deadline = std::chrono::steady_clock::now() + *timeout;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      // Time already used up still polls once with 0, so bytes that are waiting are returned even
      // with a timeout of zero.
      const int r = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
      if (r > 0) break;
      if (r == 0) {
        errno = ETIMEDOUT;
        return std::nullopt;
      }
      if (errno != EINTR) return std::nullopt;
    }
  }
  for (;;) {
    const ssize_t n = ::read(fd_, buf, max);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::nullopt;
  }
}

// Returns the next line without its newline; bytes read beyond it stay in pending_ for the next
// call. With a max_line of 5, "abcdefgh" and a newline give "abcde" with `cut` set, and the rest
// of that line is dropped. A last line without a newline is still returned; no value means that
// nothing is left.
std::optional<std::string> PipeReader::read_line(std::size_t max_line, bool* cut) {
  if (cut) *cut = false;
  bool skipping = false;  // past max_line: dropping bytes up to the next "\n"
  std::string line;
  for (;;) {
    const auto nl = pending_.find('\n');
    if (!skipping) {
      if (nl != std::string::npos && nl <= max_line) {
        line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      // Exactly max_line bytes without a newline are not cut yet: the newline may be the next byte
      // to arrive.
      if (nl != std::string::npos || pending_.size() > max_line) {
        line = pending_.substr(0, max_line);
        if (cut) *cut = true;
        if (nl != std::string::npos) {
          pending_.erase(0, nl + 1);
          return line;
        }
        pending_.clear();
        // From here the held bytes are thrown away piece by piece, so an endless line cannot make
        // pending_ grow.
        skipping = true;
      }
    } else {
      if (nl != std::string::npos) {
        pending_.erase(0, nl + 1);
        return line;
      }
      pending_.clear();
    }
    if (eof_) {
      if (skipping) return line;
      if (pending_.empty()) return std::nullopt;
      line = std::move(pending_);
      pending_.clear();
      return line;
    }
    char buf[4096];
    const auto n = read_some(buf, sizeof buf);
    if (!n || *n == 0) eof_ = true;  // a failed read ends the stream for the reader
    else pending_.append(buf, *n);
  }
}

// Starts with what read_line() left over, then reads to the end. Bytes past `max` are read and
// dropped rather than left in the pipe, where they would block a child that keeps writing.
PipeReader::All PipeReader::read_all(std::size_t max) {
  All all;
  if (!pending_.empty()) {
    const std::size_t keep = std::min(max, pending_.size());
    all.bytes.assign(pending_, 0, keep);
    all.truncated = keep < pending_.size();
    pending_.clear();
  }
  if (eof_) return all;
  char buf[16384];
  for (;;) {
    const auto n = read_some(buf, sizeof buf);
    if (!n) {
      all.read_error = true;
      break;
    }
    if (*n == 0) break;
    // Cannot wrap, as no more than `max` bytes are ever kept. With a max of 10 and 8 held, 5 new
    // bytes leave room for 2 and set `truncated`.
    const std::size_t room = max - all.bytes.size();
    if (*n > room) all.truncated = true;
    all.bytes.append(buf, std::min(*n, room));
  }
  eof_ = true;
  return all;
}

// ---- Process ----------------------------------------------------------------

struct Process::State {
  pid_t pid = -1;
  // Says whether the child's id is also its group's id, which kill_group() needs to know.
  bool own_group = false;
  int stdin_fd = -1;
  std::unique_ptr<PipeReader> out;
  std::unique_ptr<PipeReader> err;

  // Reaping happens only under `mu`, and kill() checks `reaped` under it:
  // a signal never reaches a recycled process id.
  std::mutex mu;
  bool reaped = false;
  ExitStatus status;

  ~State() { close_fd(stdin_fd); }
};

Process::Process(std::unique_ptr<State> s) : s_(std::move(s)) {}
Process::Process(Process&&) noexcept = default;

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    if (s_) {
      // The child held until now has to be reaped before its State goes, or it would remain as a
      // zombie that nothing can wait for.
      kill(SIGKILL);
      (void)wait();
    }
    s_ = std::move(o.s_);
  }
  return *this;
}

Process::~Process() {
  // A moved-from Process has no State and nothing to end.
  if (!s_) return;
  close_stdin();
  bool running;
  {
    // The lock is given up before kill() and wait(), which take the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(s_->mu);
    running = !s_->reaped;
  }
  if (running) {
    kill(SIGKILL);
    (void)wait();
  }
}

// Makes the pipes first, then describes the child's descriptors and signals, then spawns. Each
// early return closes the pipe ends made so far; unused ends are -1, which close_fd() skips.
Expected<Process> Process::start(const ProcessLaunch& how) {
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in_pipe, out_pipe, err_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if ((how.in == Stdio::Pipe && !make_pipe(in_pipe)) || (how.out == Stdio::Pipe && !make_pipe(out_pipe)) ||
      (how.err == Stdio::Pipe && !make_pipe(err_pipe))) {
    const int e = errno;
    close_all();
    return Unexpected{os_error_text(e)};
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Any setting other than Null or Pipe adds no action, so the child inherits that descriptor from
  // this process.
  auto wire = [&](Stdio how, int target, int pipe_end, int null_flags) {
    if (how == Stdio::Null) posix_spawn_file_actions_addopen(&fa, target, "/dev/null", null_flags, 0);
    else if (how == Stdio::Pipe) posix_spawn_file_actions_adddup2(&fa, pipe_end, target);
  };
  wire(how.in, 0, in_pipe[0], O_RDONLY);
  wire(how.out, 1, out_pipe[1], O_WRONLY);
  wire(how.err, 2, err_pipe[1], O_WRONLY);
  // Nothing else of this process reaches the child: descriptors opened
  // without close-on-exec (by libraries, or inherited by this process)
  // would otherwise stay open in ffmpeg for as long as it runs.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Ignored signals and the signal mask survive an exec. Without the reset, a child could start
  // with signals blocked or ignored just because this process has them so.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (how.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child the leader of a new group numbered like its own id, which lets
    // kill_group() address it by the negated id.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  if (how.program.empty()) {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close_all();
    return Unexpected{os_error_text(ENOENT)};
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(how.program.c_str()));
  for (const auto& a : how.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  // A bare name such as "ffmpeg" is looked up in PATH; a name with a slash is taken as a path.
  const bool search = how.program.find('/') == std::string::npos;
  const int rc = search ? ::posix_spawnp(&pid, how.program.c_str(), &fa, &attr, argv.data(), environ)
                        : ::posix_spawn(&pid, how.program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) {
    close_all();
    return Unexpected{os_error_text(rc)};
  }

  auto s = std::make_unique<State>();
  s->pid = pid;
  s->own_group = how.own_process_group;
  // The child's ends are closed here, so EOF and EPIPE follow the child alone.
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  // Stays -1 when stdin is not a pipe; stdin_write() then fails with EBADF.
  s->stdin_fd = in_pipe[1];
  if (out_pipe[0] >= 0) s->out = std::make_unique<PipeReader>(out_pipe[0]);
  if (err_pipe[0] >= 0) s->err = std::make_unique<PipeReader>(err_pipe[0]);
  return Process(std::move(s));
}

pid_t Process::pid() const { return s_ ? s_->pid : -1; }
PipeReader* Process::stdout_pipe() { return s_ ? s_->out.get() : nullptr; }
PipeReader* Process::stderr_pipe() { return s_ ? s_->err.get() : nullptr; }

// Once the write end is closed, the child reads the end of its input. Calling it again does
// nothing, since the descriptor is then -1.
void Process::close_stdin() {
  if (s_) close_fd(s_->stdin_fd);
}

bool Process::stdin_write(std::string_view data) {
  return stdin_write(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}

// Writes everything or fails: a short write goes on from `done`, and the call blocks while the
// pipe is full. On failure errno holds the reason, and part of the data may have been delivered.
bool Process::stdin_write(const std::uint8_t* data, std::size_t size) {
  if (!s_ || s_->stdin_fd < 0) {
    errno = EBADF;
    return false;
  }
  // SIGPIPE is blocked on this thread for the write and a SIGPIPE raised by
  // it is taken off again, so a child that went away yields EPIPE here
  // instead of ending the application.
  sigset_t pipe_set, old_mask, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  sigpending(&pending);
  // A SIGPIPE that was pending before the write is not ours to remove, so it is left in place
  // below.
  const bool was_pending = sigismember(&pending, SIGPIPE);

  bool ok = true;
  int err = 0;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(s_->stdin_fd, data + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ok = false;
    err = errno;
    break;
  }
  if (!ok && err == EPIPE && !was_pending) {
    // The zero timeout only picks up a signal that is already there and never waits for one.
    const timespec zero{0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  // Set last, because the calls that clean up the signal may have changed errno.
  if (!ok) errno = err;
  return ok;
}

// An ended child that is not yet reaped still holds its id, so the signal cannot go astray; after
// reaping, nothing is sent.
bool Process::kill(int sig) {
  if (!s_) return false;
  std::lock_guard<std::mutex> lock(s_->mu);
  if (s_->reaped) return false;
  return ::kill(s_->pid, sig) == 0;
}

bool Process::kill_group(int sig) {
  if (!s_) return false;
  std::lock_guard<std::mutex> lock(s_->mu);
  if (s_->reaped) return false;
  // A negative id reaches the whole group, including programs the child started that stayed in it.
  // Without a group of its own only the child is signalled, as its group may be ours.
  return ::kill(s_->own_group ? -s_->pid : s_->pid, sig) == 0;
}

// Blocks until the child ends and keeps the status, so later calls return the same answer at once.
Expected<ExitStatus> Process::wait() {
  if (!s_) return Unexpected{os_error_text(ECHILD)};
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (s_->reaped) return s_->status;
  }
  // Wait for the end without reaping, so kill() stays safe meanwhile.
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(s_->pid), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    const int e = errno;
    std::lock_guard<std::mutex> lock(s_->mu);
    if (s_->reaped) return s_->status;  // another thread reaped it
    return Unexpected{os_error_text(e)};
  }
  std::lock_guard<std::mutex> lock(s_->mu);
  // Several threads may get past waitid for the same child; the first one here reaps it, and the
  // others find the status stored. waitpid returns quickly under the lock, because the child has
  // already ended.
  if (!s_->reaped) {
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(s_->pid, &st, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return Unexpected{os_error_text(errno)};
    s_->status = status_from_wait(st);
    s_->reaped = true;
  }
  return s_->status;
}

std::optional<ExitStatus> Process::try_wait() {
  if (!s_) return std::nullopt;
  std::lock_guard<std::mutex> lock(s_->mu);
  if (s_->reaped) return s_->status;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(s_->pid, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // Zero means that it still runs and -1 that the wait failed; both give no value.
  if (r != s_->pid) return std::nullopt;
  s_->status = status_from_wait(st);
  s_->reaped = true;
  return s_->status;
}

// Polls try_wait() with pauses of 1, 2, 4, 8, 16 and then 20 ms, the last one shortened to end at
// the deadline. A timeout of zero checks once.
std::optional<ExitStatus> Process::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto step = std::chrono::milliseconds(1);
  for (;;) {
    if (auto st = try_wait()) return st;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, deadline - now));
    step = std::min(step * 2, std::chrono::milliseconds(20));
  }
}

// ---- one-shot runs ----------------------------------------------------------

Expected<ProcessOutput> collect_output(Process& p, std::size_t max_output,
                                       std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Both pipes are drained together: a child that fills one while we wait
  // on the other would otherwise never finish.
  ProcessOutput result;
  struct Stream {
    PipeReader* reader;
    std::string* bytes;
    bool* truncated;
    bool open = true;
  };
  Stream streams[2] = {{p.stdout_pipe(), &result.out, &result.out_truncated},
                       {p.stderr_pipe(), &result.err, &result.err_truncated}};
  // A stream that is not piped has no reader and counts as finished from the start.
  for (auto& s : streams) s.open = s.reader != nullptr;
  char buf[16384];
  for (;;) {
    pollfd fds[2];
    nfds_t n = 0;
    Stream* which[2];
    for (auto& s : streams) {
      if (!s.open) continue;
      fds[n] = pollfd{s.reader->fd(), POLLIN, 0};
      which[n++] = &s;
    }
    if (n == 0) break;
    int wait_ms = -1;
    if (deadline) {
      // Rounded up, so that 0.4 ms left waits 1 ms instead of counting as out of time.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        if (result.timed_out) break;  // a program of its own still holds the pipes
        // Out of time: the child ends now and its pipes close; what it
        // started itself gets a little longer to let go of them.
        result.timed_out = true;
        p.kill();
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        continue;
      }
      // Keeps the value within an int; a longer deadline simply takes several rounds.
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 60'000));
    }
    const int ready = ::poll(fds, n, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < n && ready > 0; ++i) {
      // A hang-up is read like data: bytes still in the pipe come first, and only a read of zero
      // closes the stream.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Stream& s = *which[i];
      const auto got = s.reader->read_some(buf, sizeof buf);
      if (!got || *got == 0) {
        s.open = false;
        continue;
      }
      // Each stream has its own limit. What exceeds it is still read and dropped, so the child is
      // not held up by a full pipe.
      const std::size_t room = max_output - s.bytes->size();
      if (*got > room) *s.truncated = true;
      s.bytes->append(buf, std::min(*got, room));
    }
  }
  auto st = p.wait();
  if (!st) return Unexpected{st.error()};
  result.status = *st;
  return result;
}

// The child's input is /dev/null, so reading it gives the end at once. No deadline applies, and a
// non-zero exit status is a result, not an error.
Expected<ProcessOutput> run_to_completion(const std::string& program, const std::vector<std::string>& args,
                                          std::size_t max_output) {
  ProcessLaunch how;
  how.program = program;
  how.args = args;
  how.in = Stdio::Null;
  how.out = Stdio::Pipe;
  how.err = Stdio::Pipe;
  auto started = Process::start(how);
  if (!started) return Unexpected{started.error()};
  return collect_output(*started, max_output, std::nullopt);
}

// With no reader, a child that filled a pipe would block and wait() would never return, hence the
// refusal. An error means that the program could not be started or waited for, not that it exited
// with a failure.
Expected<ExitStatus> run_status(const ProcessLaunch& how) {
  if (how.in == Stdio::Pipe || how.out == Stdio::Pipe || how.err == Stdio::Pipe)
    return Unexpected{"run_status: pipes need a reader; use Process"};
  auto started = Process::start(how);
  if (!started) return Unexpected{started.error()};
  return started->wait();
}

}  // namespace zx
