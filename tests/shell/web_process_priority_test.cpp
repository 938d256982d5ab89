#include "shell/web_process_priority.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

using namespace zx;

namespace {

struct PlanCase {
  const char* what;
  std::vector<PageProcessNote> notes;
  std::vector<int> lower;
  std::vector<int> receivers;
  bool joined;
};

TEST(WebProcessPriority, LowersOnlyProcessesNoReceiverPageStarted) {
  const std::vector<PlanCase> cases = {
      {"nothing loaded", {}, {}, {}, false},
      {"tool process and receiver process",
       {{"launcher", {100}}, {"output", {}}, {"receiver", {101}}, {"media-controller", {}}},
       {100},
       {101},
       false},
      {"receiver loaded first", {{"receiver", {101}}, {"launcher", {100}}}, {100}, {101}, false},
      {"second receiver has its own", {{"launcher", {100}}, {"receiver", {101}}, {"receiver2", {102}}}, {100},
       {101, 102}, false},
      // A process seen starting under both (a number used again after the
      // first ended) belongs to a receiver.
      {"same process noted for a tool and a receiver", {{"launcher", {100}}, {"receiver", {100}}}, {}, {100}, false},
      // A receiver page that started no process joined a running one, maybe
      // the tools': nothing is lowered any more.
      {"receiver joined a running process", {{"launcher", {100}}, {"receiver", {}}}, {}, {}, true},
      {"tools only, receiver not loaded yet", {{"launcher", {100}}, {"output", {}}}, {100}, {}, false},
      // Only a label made of the receiver stem and digits is a receiver.
      {"receiver-like tool label", {{"receiver-settings", {100}}, {"receiver", {101}}}, {100}, {101}, false},
      {"several processes started in one load", {{"launcher", {100, 103}}, {"receiver", {101}}}, {100, 103}, {101},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const WebPriorityPlan plan = plan_web_priorities(c.notes);
    EXPECT_EQ(plan.lower, c.lower);
    EXPECT_EQ(plan.receivers, c.receivers);
    EXPECT_EQ(plan.receiver_joined, c.joined);
  }
}

TEST(WebProcessPriority, StartedBetweenIsTheNewProcesses) {
  EXPECT_EQ(started_between({}, {5}), std::vector<int>{5});
  EXPECT_EQ(started_between({3, 5}, {3, 5}), std::vector<int>{});
  // One ended and one started during the call.
  EXPECT_EQ(started_between({3, 5}, {5, 9}), std::vector<int>{9});
}

// A child running a program under the web process's name is found; one
// running another program is not.
TEST(WebProcessPriority, FindsOwnChildrenRunningTheWebProcessProgram) {
  const auto dir = std::filesystem::temp_directory_path() / ("web-process-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto web = dir / "WebKitWebProcess";
  std::filesystem::copy_file("/bin/sleep", web, std::filesystem::copy_options::overwrite_existing);
  auto spawn = [](const std::string& program) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  };
  const pid_t ours = spawn(web.string());
  const pid_t other = spawn("/bin/sleep");
  std::vector<int> found;
  for (int i = 0; i < 300 && found.empty(); ++i) {
    found = own_web_processes();
    if (found.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(found, std::vector<int>{ours});
  for (pid_t p : {ours, other}) {
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
  EXPECT_EQ(own_web_processes(), std::vector<int>{});
  std::filesystem::remove_all(dir);
}

}  // namespace
