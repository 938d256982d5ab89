/*
 * Starts real shell commands through the process layer and checks what comes back: exit status,
 * captured output, error text and signal state. Many tests use start_sh, which gives a live handle
 * whose pipes are then read or written by hand; others use run_status or run_to_completion, which
 * start and wait in one call. A handle has to outlive the threads that use it, so tests with a
 * second thread join it before the handle goes out of scope.
 */
#include "common/process.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace zx {
namespace {

using namespace std::chrono_literals;

// Runs the script through sh -c with the given streams. A failed start is thrown, so callers get a
// handle without checking and gtest reports the exception as a failure of the test.
Process start_sh(const std::string& script, Stdio in, Stdio out, Stdio err) {
  ProcessLaunch launch;
  launch.program = "sh";
  launch.args = {"-c", script};
  launch.in = in;
  launch.out = out;
  launch.err = err;
  auto p = Process::start(launch);
  if (!p) throw std::runtime_error(p.error());
  return std::move(*p);
}

TEST(Process, ExitCodesAndSignalsAreToldApartAndOnlyZeroIsSuccess) {
  struct Case {
    const char* script;
    std::optional<int> code;
    std::optional<int> signal;
    const char* described;
  };
  // $$ is the shell's own process id, so the last two scripts end the very process that is waited
  // for. Each row sets either code or signal, and comparing both fields shows that the other stays
  // empty.
  const Case cases[] = {
      {"exit 0", 0, std::nullopt, "exit status: 0"},
      {"exit 1", 1, std::nullopt, "exit status: 1"},
      {"exit 255", 255, std::nullopt, "exit status: 255"},
      {"kill -9 $$", std::nullopt, SIGKILL, "signal: 9 (SIGKILL)"},
      {"kill -TERM $$", std::nullopt, SIGTERM, "signal: 15 (SIGTERM)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto st = run_status(ProcessLaunch{"sh", {"-c", c.script}, Stdio::Null, Stdio::Null, Stdio::Null});
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(st->code, c.code);
    EXPECT_EQ(st->signal, c.signal);
    // For a signalled child c.code is empty, and an empty optional never equals 0, so success must
    // be false.
    EXPECT_EQ(st->success(), c.code == 0);
    EXPECT_EQ(st->describe(), c.described);
  }
}

TEST(Process, AProgramThatCannotStartIsAnErrorWithTheSystemText) {
  // A full path, a bare name and an empty name must fail in start itself, not as a child that
  // exits with a status of its own.
  for (const std::string program : {"/nonexistent/ffmpeg", "zemlox-no-such-program", ""}) {
    SCOPED_TRACE(program);
    auto p = Process::start(ProcessLaunch{program, {}});
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), "No such file or directory (os error 2)");
  }
  // Found but not executable.
  char name[] = "/tmp/zemlox-not-executable-XXXXXX";
  // mkstemp creates the file, so the name exists and the missing execute bit is what stops the
  // start.
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ::chmod(name, 0644);
  auto p = Process::start(ProcessLaunch{name, {}});
  ::unlink(name);
  // The file is already removed here, so a failed assertion leaves nothing behind in /tmp.
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "Permission denied (os error 13)");
}

TEST(Process, ArgumentsReachTheChildUnchangedWithoutAShell) {
  // With sh -c the word after the script becomes $0, so "sh" is not printed. printf repeats its
  // format for the remaining arguments, and the empty one shows up as the second bar in "a b||".
  const std::vector<std::string> args = {"-c", "printf '%s|' \"$@\"", "sh", "a b", "", "-y", "$HOME", "'q'", "é"};
  auto r = run_to_completion("sh", args);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "a b||-y|$HOME|'q'|é|");
  EXPECT_TRUE(r->status.success());
}

TEST(Process, CapturesBothStreamsTogetherBeyondThePipeSize) {
  // 1 MiB on stderr while stdout is still open: reading one stream only would deadlock.
  auto r = run_to_completion("sh", {"-c", "head -c 1048576 /dev/zero >&2; echo done; exit 3"}, 4 << 20);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "done\n");
  // The bound of 4 << 20 is 4 MiB, so the 1 MiB must arrive uncut.
  EXPECT_EQ(r->err.size(), 1048576u);
  EXPECT_EQ(r->status.code, 3);
}

TEST(Process, OutputBeyondTheBoundIsDroppedWhileTheChildRunsToItsEnd) {
  // 300000 bytes exceed the default Linux pipe size, so the child would hang before writing tail
  // if the reader simply stopped after the 1000 bytes it keeps.
  auto r = run_to_completion("sh", {"-c", "head -c 300000 /dev/zero; echo tail >&2"}, 1000);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_TRUE(r->out_truncated);
  EXPECT_EQ(r->err, "tail\n");
  EXPECT_FALSE(r->err_truncated);
  EXPECT_TRUE(r->status.success());
}

TEST(Process, LinesAreReadOneByOneWithLongLinesCutAndTheLastLineKept) {
  auto p = start_sh("printf 'a=1\\n\\nlong%0300d\\nb=2\\r\\nlast'", Stdio::Null, Stdio::Pipe, Stdio::Null);
  PipeReader* out = p.stdout_pipe();
  ASSERT_NE(out, nullptr);
  std::vector<std::pair<std::string, bool>> lines;
  // Declared once for all lines, so read_line has to write it on each call: the lines after the
  // cut one expect false again.
  bool cut = false;
  while (auto l = out->read_line(100, &cut)) lines.emplace_back(*l, cut);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], std::make_pair(std::string("a=1"), false));
  EXPECT_EQ(lines[1], std::make_pair(std::string(""), false));
  // The 100 characters kept are "long" and 96 zeros. The other 204 are skipped, since the next
  // read gives b=2.
  EXPECT_EQ(lines[2].first, "long" + std::string(96, '0'));
  EXPECT_TRUE(lines[2].second);
  EXPECT_EQ(lines[3], std::make_pair(std::string("b=2\r"), false));
  EXPECT_EQ(lines[4], std::make_pair(std::string("last"), false));
  EXPECT_TRUE(p.wait()->success());
}

TEST(Process, StdinPipeFeedsTheChildAndClosingItEndsItsInput) {
  auto p = start_sh("wc -c", Stdio::Pipe, Stdio::Pipe, Stdio::Null);
  const std::string chunk(100000, 'x');
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(p.stdin_write(chunk));
  // wc prints its count at the end of its input, so without this close read_all would wait
  // forever.
  p.close_stdin();
  const auto all = p.stdout_pipe()->read_all(100);
  EXPECT_EQ(all.bytes, "500000\n");
  EXPECT_TRUE(p.wait()->success());
}

TEST(Process, WritingToAChildThatWentAwayFailsWithoutSigpipe) {
  // The default SIGPIPE action would end this test program.
  auto p = start_sh("exec true", Stdio::Pipe, Stdio::Null, Stdio::Null);
  ASSERT_TRUE(p.wait()->success());
  const std::string chunk(65536, 'j');
  bool ok = true;
  for (int i = 0; i < 4 && ok; ++i) ok = p.stdin_write(chunk);
  EXPECT_FALSE(ok);
  EXPECT_EQ(errno, EPIPE);
  // A blocked SIGPIPE would stay pending and strike once unblocked, so the write must not leave
  // one behind either.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(Process, KillEndsAReaderBlockedOnTheChildsOutputAndReapsIt) {
  // exec puts sleep in the shell's place. Otherwise the kill would hit just the shell, and sleep
  // would keep the pipe open and the reader waiting.
  auto p = start_sh("echo started; exec sleep 30", Stdio::Null, Stdio::Pipe, Stdio::Null);
  EXPECT_EQ(p.stdout_pipe()->read_line(), "started");
  std::optional<std::string> after;
  bool ended = false;
  std::thread reader([&] {
    after = p.stdout_pipe()->read_line();
    ended = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ended);
  EXPECT_TRUE(p.kill());
  reader.join();
  EXPECT_FALSE(after);
  auto st = p.wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_FALSE(p.kill()) << "a reaped child is never signalled again";
  EXPECT_EQ(p.wait()->signal, SIGKILL) << "a second wait returns the same status";
}

TEST(Process, WaitOnOneThreadAndKillOnAnotherNeverRace) {
  for (int i = 0; i < 20; ++i) {
    // Odd rounds kill a sleeper, even rounds a child that may exit first, so both success and
    // SIGKILL are accepted below.
    auto p = start_sh(i % 2 ? "exec sleep 5" : "exit 0", Stdio::Null, Stdio::Null, Stdio::Null);
    std::thread waiter([&] { EXPECT_TRUE(p.wait()); });
    p.kill();
    waiter.join();
    // The waiter has already reaped the child, so this answer must come from the stored status.
    const auto st = p.try_wait();
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->success() || st->signal == SIGKILL);
  }
}

TEST(Process, TimedWaitAndTimedReadGiveUpAndTheHandleReapsOnDestruction) {
  pid_t pid;
  {
    auto p = start_sh("exec sleep 30", Stdio::Null, Stdio::Pipe, Stdio::Null);
    pid = p.pid();
    EXPECT_FALSE(p.wait_for(30ms));
    EXPECT_FALSE(p.try_wait());
    char buf[8];
    EXPECT_FALSE(p.stdout_pipe()->read_some(buf, sizeof buf, 20ms));
    EXPECT_EQ(errno, ETIMEDOUT);
  }
  // Neither running nor a zombie: the process id is gone.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(Process, TheChildGetsOnlyItsThreeStreamsAndDefaultSignals) {
  // This process ignores SIGPIPE, holds extra pipes of other children and
  // whatever descriptors it inherited itself; the child must see none of them.
  struct sigaction ign{}, old{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);
  auto other = start_sh("exec sleep 5", Stdio::Pipe, Stdio::Pipe, Stdio::Pipe);
  auto r = run_to_completion("sh", {"-c", "ls /proc/self/fd | sort -n | tr '\\n' ' '; grep SigIgn /proc/self/status"});
  // Restored before the first assertion, because a failed ASSERT returns and would leave SIGPIPE
  // ignored for later tests.
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(r) << r.error();
  // 0, 1, 2 and the descriptor ls opens to read the folder.
  EXPECT_EQ(r->out.substr(0, 14), "0 1 2 3 SigIgn") << r->out;
  const auto at = r->out.find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos) << r->out;
  // The mask is 16 hex digits after the 8 characters of "SigIgn:\t", and signal n is bit n - 1:
  // SIGPIPE is 13, so bit 12.
  const unsigned long long ignored = std::stoull(r->out.substr(at + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << r->out;
}

TEST(Process, AGroupKillReachesTheChildsOwnChildren) {
  ProcessLaunch launch{"sh", {"-c", "sleep 30 & echo $!; wait"}, Stdio::Null, Stdio::Pipe, Stdio::Null, true};
  auto p = Process::start(launch);
  ASSERT_TRUE(p) << p.error();
  const auto line = p->stdout_pipe()->read_line();
  ASSERT_TRUE(line);
  const pid_t grandchild = std::stoi(*line);
  EXPECT_EQ(::getpgid(grandchild), p->pid());
  EXPECT_TRUE(p->kill_group(SIGTERM));
  EXPECT_TRUE(p->wait());
  // The grandchild ended too (gone, or a zombie its new parent has not reaped yet).
  auto ended = [&] {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, name, state;
    // The file starts with id, name and state. If it cannot be read, the process is gone.
    return !(stat >> pid >> name >> state) || state == "Z";
  };
  for (int i = 0; i < 400 && !ended(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(ended());
}

}  // namespace
}  // namespace zx
