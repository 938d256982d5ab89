// Child processes: one runner over posix_spawn and pipes for every program
// the application starts (ffmpeg and ffprobe for probes, conversions, the
// camera fallback and camera streaming).
//
// Contract:
// - argv is passed as given: no shell, no quoting. A program name without
//   "/" is searched on PATH; a path is run as it is.
// - Each of stdin, stdout and stderr is inherited, connected to /dev/null or
//   a pipe. Pipe ends in this process are close-on-exec, so a child started
//   meanwhile from another thread never holds them (a stdin pipe reaches EOF
//   when we close it; a stdout pipe reaches EOF when the child exits).
// - The child starts with every signal at its default disposition and an
//   empty signal mask, whatever this process ignores or blocks, and with no
//   open descriptor but its three streams.
// - A Process is owned by one object; it is movable, not copyable. Its
//   destructor kills (SIGKILL) and reaps a child that still runs: no zombie
//   and no orphan is ever left behind by a forgotten handle.
// - kill() and wait() may be called from different threads (a reader thread
//   blocked in wait() while a stop path calls kill()): a signal is never sent
//   to a process id that has already been reaped and possibly reused.
// - Reads are blocking unless a time-out is given; a reader and a writer of
//   different pipes may run on different threads. One pipe has one reader.
//
// Typical uses:
// - to completion, output as text: run_to_completion(program, args, bound);
// - to completion, output left to the terminal: run_status(how);
// - progress lines: how.out = Pipe; while (auto l = p.stdout_pipe()->read_line()) ...; p.wait();
// - a stream of pictures on stdout: a reader thread loops on
//   stdout_pipe()->read_some(); the stop path calls kill(), the reader then
//   reads the end of the stream, and the owner calls wait();
// - frames fed on stdin: a writer thread calls stdin_write() (it blocks while
//   the pipe is full); kill() from a stop path makes a blocked write fail
//   with EPIPE; close_stdin() lets the child finish on its own.
#pragma once

#include "common/expected.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zx {

enum class Stdio {
  Inherit,  // the child shares this process's stream
  Null,     // /dev/null
  Pipe,     // a pipe to this process (see Process::stdin_write, stdout_pipe, stderr_pipe)
};

struct ProcessLaunch {
  std::string program;            // path, or a bare name searched on PATH
  std::vector<std::string> args;  // argv[1..]; argv[0] is `program`
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
  // Puts the child in a process group of its own (kill_group() then reaches
  // its children too).
  bool own_process_group = false;
};

// How a child ended: an exit code, or the signal that killed it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;

  // Only exit code 0 is success; death by a signal never is.
  bool success() const { return code && *code == 0; }
  // "exit status: 1" or "signal: 9 (SIGKILL)".
  std::string describe() const;
};

// The reading end of a child's stdout or stderr.
class PipeReader {
 public:
  explicit PipeReader(int fd) : fd_(fd) {}
  ~PipeReader();
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  // Reads at most `max` bytes into `buf`. Returns the count, 0 at the end of
  // the stream, nullopt on a read error (errno kept) or when `timeout` passed
  // with nothing to read (errno ETIMEDOUT). Without a time-out it blocks.
  std::optional<std::size_t> read_some(void* buf, std::size_t max,
                                       std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // The next line without its "\n" (a "\r" before it is kept). nullopt at
  // the end of the stream or on a read error. A line longer than
  // `max_line` bytes is cut there and the rest of it skipped; `cut` (when
  // given) tells. The last line of a stream without a final "\n" is returned.
  std::optional<std::string> read_line(std::size_t max_line = 64 * 1024, bool* cut = nullptr);

  // Everything up to the end of the stream, keeping at most `max` bytes; the
  // rest is read and dropped so the child never blocks on a full pipe.
  struct All {
    std::string bytes;
    bool truncated = false;
    bool read_error = false;
  };
  All read_all(std::size_t max);

  int fd() const { return fd_; }
  void close();

 private:
  int fd_;
  std::string pending_;  // bytes read past the last line handed out
  bool eof_ = false;
};

class Process {
 public:
  // Starts the child. The error is the system's text ("No such file or
  // directory (os error 2)") for a program that cannot be started.
  static Expected<Process> start(const ProcessLaunch& how);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const;

  // The child's stdout or stderr when it is a pipe; null otherwise. The
  // reader stays owned by the Process.
  PipeReader* stdout_pipe();
  PipeReader* stderr_pipe();

  // Writes all of `data` to the child's stdin pipe. False when there is no
  // stdin pipe, or the child closed its end (EPIPE; no SIGPIPE is raised in
  // this process), or the write failed; errno tells.
  bool stdin_write(std::string_view data);
  bool stdin_write(const std::uint8_t* data, std::size_t size);
  // Closes our end of the stdin pipe: the child reads EOF.
  void close_stdin();

  // Sends `sig` to the child (or, with own_process_group, kill_group to its
  // group). False when the child was already reaped.
  bool kill(int sig = 9);
  bool kill_group(int sig = 9);

  // Waits until the child ends and reaps it. The error is the system's text.
  // Calling it again returns the same status.
  Expected<ExitStatus> wait();
  // nullopt while the child still runs.
  std::optional<ExitStatus> try_wait();
  // Waits at most `timeout`; nullopt when the child still runs then.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);

 private:
  struct State;
  explicit Process(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Runs a program to its end with stdout and stderr captured (each kept up to
// `max_output` bytes, the rest read and dropped) and stdin from /dev/null.
struct ProcessOutput {
  ExitStatus status;
  std::string out;
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;
  bool timed_out = false;  // killed at the deadline (collect_output)
};
Expected<ProcessOutput> run_to_completion(const std::string& program, const std::vector<std::string>& args,
                                          std::size_t max_output = 1 << 20);

// Reads a started child's stdout and stderr pipes (either may be absent)
// until both end, keeping up to `max_output` bytes of each, then waits for
// it. At `deadline` the child is killed (SIGKILL) and `timed_out` set; what
// it wrote until then is kept.
Expected<ProcessOutput> collect_output(Process& p, std::size_t max_output,
                                       std::optional<std::chrono::steady_clock::time_point> deadline);

// Runs a program to its end with the given stdio (no pipes: a Pipe in the
// how is an error) and returns how it ended.
Expected<ExitStatus> run_status(const ProcessLaunch& how);

}  // namespace zx
