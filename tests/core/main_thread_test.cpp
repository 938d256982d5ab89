// The main thread as workers reach it (MainThread::call, await_answer) and
// the threads the application owns.
#include "core/app.hpp"
#include "core/main_thread.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <stdexcept>
#include <thread>

using namespace zx;
using namespace std::chrono_literals;

namespace {

// Names of this process's threads as the system lists them.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(f, name);
      names.push_back(name);
    }
    ::closedir(d);
  }
  return names;
}

std::size_t count_prefixed(const std::vector<std::string>& names, const std::string& prefix) {
  return static_cast<std::size_t>(
      std::count_if(names.begin(), names.end(), [&](const std::string& n) { return n.rfind(prefix, 0) == 0; }));
}

}  // namespace

TEST(MainThreadCall, RunsInlineOnTheMainThreadAndPostedFromAWorker) {
  QueueMainThread main;
  main.run_pending();  // this thread runs the loop
  // On the main thread: at once, nothing queued.
  auto here = main.call([] { return std::this_thread::get_id(); });
  ASSERT_TRUE(here.ok());
  EXPECT_EQ(*here, std::this_thread::get_id());
  EXPECT_EQ(main.posted(), 0u);

  // From a worker: queued, run by the loop, the worker gets the result.
  Expected<std::thread::id> there = Unexpected{"not called"};
  std::thread worker([&] { there = main.call([] { return std::this_thread::get_id(); }); });
  while (main.posted() == 0) std::this_thread::sleep_for(1ms);
  main.run_pending();
  worker.join();
  ASSERT_TRUE(there.ok()) << there.error();
  EXPECT_EQ(*there, std::this_thread::get_id());
}

TEST(MainThreadCall, AnswersWhatTheWorkThrewOrThatTheMainThreadDidNotAnswer) {
  QueueMainThread main;
  main.run_pending();
  auto threw = main.call([]() -> int { throw std::runtime_error("window system gone"); });
  ASSERT_FALSE(threw.ok());
  EXPECT_EQ(threw.error(), "window system gone");

  // A main thread that no longer runs its loop: the worker gives up in time.
  Expected<void> waited;
  std::thread worker([&] { waited = main.call([] {}, 50ms); });
  worker.join();
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error(), "the main thread did not answer within 50 ms");
  main.run_pending();  // the late work runs, its answer goes nowhere
}

TEST(MainThreadCall, AwaitAnswerWaitsForTheCallbackAndIsRefusedOnTheMainThread) {
  QueueMainThread main;
  main.run_pending();
  auto on_main = main.await_answer<int>([](std::function<void(int)> answer) { answer(1); });
  EXPECT_FALSE(on_main.ok());

  // The answer comes later, from a later turn of the loop (a dialog).
  Expected<int> got = Unexpected{"no answer"};
  std::function<void(int)> pending;
  std::thread worker([&] { got = main.await_answer<int>([&](std::function<void(int)> answer) { pending = answer; }); });
  while (main.posted() == 0) std::this_thread::sleep_for(1ms);
  main.run_pending();
  ASSERT_TRUE(pending);
  pending(2);
  pending(3);  // only the first answer counts
  worker.join();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 2);
}

// Once the loop has stopped for good, nothing it would have shown comes: a
// worker waiting for an answer is let go, and a later one is refused at
// once, so quit never waits on a dialog that cannot appear.
TEST(MainThreadCall, ClosedAnswersEndWaitsAndRefuseNewOnes) {
  QueueMainThread main;
  main.run_pending();
  Expected<int> waiting = 0;
  std::thread worker([&] { waiting = main.await_answer<int>([](std::function<void(int)>) {}); });
  while (main.posted() == 0) std::this_thread::sleep_for(1ms);
  main.close_answers();  // the posted start never runs
  worker.join();
  ASSERT_FALSE(waiting.ok());
  EXPECT_EQ(waiting.error(), "the application is quitting");

  Expected<int> late = 0;
  std::thread later([&] { late = main.await_answer<int>([](std::function<void(int)> answer) { answer(1); }); });
  later.join();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "the application is quitting");
  EXPECT_EQ(main.posted(), 1u) << "nothing more is posted to the stopped loop";
}

TEST(AppThreads, NamedWhileTheyRunAndJoinedAtShutdown) {
  const auto before = thread_names();
  {
    test::TempDir dir;
    App app(std::make_shared<QueueMainThread>(), AppPaths{dir.path(), dir.path(), dir.path()}, 2, 3);
    const auto running = thread_names();
    EXPECT_EQ(count_prefixed(running, "zx-io-") - count_prefixed(before, "zx-io-"), 2u);
    EXPECT_EQ(count_prefixed(running, "zx-task-") - count_prefixed(before, "zx-task-"), 3u);
    app.shutdown();
    const auto after = thread_names();
    EXPECT_EQ(count_prefixed(after, "zx-io-"), count_prefixed(before, "zx-io-"));
    EXPECT_EQ(count_prefixed(after, "zx-task-"), count_prefixed(before, "zx-task-"));
  }
}
