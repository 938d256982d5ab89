/*
 * Sends page calls through a Dispatcher and checks how arguments are verified, which thread a body
 * runs on, what error text comes back and that a call is answered once. The Fixture builds an App
 * and a small command table whose bodies count their runs or report something about their thread.
 * Its call helper hands a call over and blocks on a promise until the reply arrives, while tests
 * about order or missing answers build their PageCall themselves. Counters are atomic because task
 * and background bodies run on other threads.
 */
#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "support/test_app.hpp"

#include "common/priority.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <future>
#include <thread>

using namespace zx;
using namespace std::chrono_literals;

namespace {

// On Linux, getpriority with 0 reports the calling thread, so a body returning this tells the nice
// value of the thread it runs on.
int this_thread_nice() { return ::getpriority(PRIO_PROCESS, 0); }

// A dispatcher over a small table whose bodies echo what they received.
struct Fixture {
  test::TempDir dir;
  std::shared_ptr<QueueMainThread> main = std::make_shared<QueueMainThread>();
  // The last number is the size of the task pool. The test with four "waits" calls depends on it
  // being 4.
  App app{main, AppPaths{dir.path(), dir.path(), dir.path()}, 1, 4};
  std::atomic<int> body_runs{0};
  // Counted apart, so that the difference is the number of bodies still held at the gate.
  std::atomic<int> waits_runs{0}, waits_ended{0};
  std::promise<void> gate;
  // Shared, because several bodies wait on it at the same time. It takes its future from gate,
  // which therefore has to be declared first.
  std::shared_future<void> gate_open = gate.get_future().share();
  // Declared last, so it is destroyed before the app it was built with.
  std::unique_ptr<Dispatcher> d;

  Fixture() {
    auto echo = [this](App&, const Args& a) {
      ++body_runs;
      return CommandResult::Ok(a.raw());
    };
    // A row holds the name, where the body runs, the arguments and the body. A third value of true
    // makes an argument optional, as for "o". A SyncBody returns its answer, while an AsyncBody is
    // handed a Reply to call.
    std::vector<CommandEntry> table = {
        {"kinds", Runs::Main,
         {{"t", ArgKind::Text},
          {"i", ArgKind::Int},
          {"u", ArgKind::UInt},
          {"f", ArgKind::Float},
          {"b", ArgKind::Bool},
          {"l", ArgKind::TextList},
          {"by", ArgKind::Bytes},
          {"bo", ArgKind::Bounds},
          {"o", ArgKind::Text, true}},
         SyncBody(echo)},
        {"fails", Runs::Main, {}, SyncBody([](App&, const Args&) { return CommandResult::Err("Only http(s) URLs are allowed"); })},
        {"twice", Runs::Main, {}, AsyncBody([](App&, const Args&, Reply r) {
           r(CommandResult::Ok(1));
           r(CommandResult::Ok(2));
         })},
        {"throws", Runs::Task, {}, SyncBody([](App&, const Args&) -> CommandResult { throw std::runtime_error("boom"); })},
        // The nice value of the thread the body runs on.
        {"nice_task", Runs::Task, {}, SyncBody([](App&, const Args&) { return CommandResult::Ok(this_thread_nice()); })},
        {"nice_background", Runs::Background, {},
         SyncBody([](App&, const Args&) { return CommandResult::Ok(this_thread_nice()); })},
        {"slow", Runs::Task, {{"ms", ArgKind::UInt}}, SyncBody([](App&, const Args& a) {
           std::this_thread::sleep_for(std::chrono::milliseconds(a.integer("ms")));
           return CommandResult::Ok(a.integer("ms"));
         })},
        // Waits outside: answers at once, then stays until the gate opens.
        rows::waits_outside({"waits", Runs::Task, {}, AsyncBody([this](App&, const Args&, Reply r) {
                         // Counted before the reply, so a test that has seen the answer also sees
                         // the run.
                         ++waits_runs;
                         r(CommandResult::Ok(true));
                         gate_open.wait();
                         ++waits_ended;
                       })}),
    };
    d = std::make_unique<Dispatcher>(app, std::move(table));
  }

  // Sends one call and waits for its reply. Nothing here runs the main thread's queue, so a
  // Runs::Main row has to answer inside handle, on the test's own thread.
  CommandResult call(const std::string& name, json args) {
    std::promise<CommandResult> p;
    auto f = p.get_future();
    auto replies = std::make_shared<std::atomic<int>>(0);
    PageCall c{name, std::move(args), "test", Reply([&p, replies](const CommandResult& r) {
                 ++*replies;
                 // A promise takes one value and throws on a second, so a repeated reply would not
                 // pass unnoticed.
                 p.set_value(r);
               })};
    d->handle(std::move(c));
    EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
    return f.get();
  }
};

// A valid value for each required argument, with several at their limits: bytes 0 and 255, x at
// the lowest signed and width at the highest unsigned 32-bit number. The optional "o" is left out.
json good_args() {
  return json{{"t", "x"},  {"i", -3},         {"u", 4},          {"f", 1.5},
              {"b", true}, {"l", {"a", "b"}}, {"by", {0, 255}}, {"bo", {{"x", -2147483648LL}, {"y", 1}, {"width", 4294967295LL}, {"height", 3}}}};
}

}  // namespace

TEST(Dispatcher, AcceptsEveryKindAndIgnoresExtraKeys) {
  Fixture fx;
  json a = good_args();
  a["extra"] = "ignored";
  auto r = fx.call("kinds", a);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(fx.body_runs, 1);
}

// One argument to spoil in otherwise good arguments, and a piece of text the error must contain.
struct BadArg {
  const char* key;
  json value;  // null here means "remove the key"
  const char* expect_in_error;
};

// gtest finds this overload by the type's namespace and uses it to name the failing case. Without
// it the struct would be printed as raw bytes.
void PrintTo(const BadArg& c, std::ostream* os) { *os << c.key << "=" << c.value.dump(); }

class DispatcherBadArgs : public ::testing::TestWithParam<BadArg> {};

TEST_P(DispatcherBadArgs, RejectsWithoutRunningTheBody) {
  Fixture fx;
  const auto& c = GetParam();
  json a = good_args();
  // Just one key differs from the good arguments, so the rejection can have no other cause.
  if (c.value.is_null()) a.erase(c.key); else a[c.key] = c.value;
  auto r = fx.call("kinds", a);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find(c.key), std::string::npos) << r.error;
  EXPECT_NE(r.error.find("kinds"), std::string::npos) << r.error;
  EXPECT_NE(r.error.find(c.expect_in_error), std::string::npos) << r.error;
  EXPECT_EQ(fx.body_runs, 0);
}

// Near misses matter most here: 256 and -1 lie just outside a byte, and 2147483648 is one above
// the highest signed 32-bit number. Texts such as "1" or "true" must not be converted to the
// wanted kind.
INSTANTIATE_TEST_SUITE_P(
    Cases, DispatcherBadArgs,
    ::testing::Values(BadArg{"t", nullptr, "Missing"}, BadArg{"t", 5, "text"}, BadArg{"t", json::object(), "text"},
                      BadArg{"i", 1.5, "integer"}, BadArg{"i", "1", "integer"}, BadArg{"u", -1, "non-negative"},
                      BadArg{"f", "1.5", "number"}, BadArg{"b", 1, "boolean"}, BadArg{"b", "true", "boolean"},
                      BadArg{"l", json::array({"a", 1}), "list of texts"}, BadArg{"l", "a", "list of texts"},
                      BadArg{"by", json::array({256}), "bytes"}, BadArg{"by", json::array({-1}), "bytes"},
                      BadArg{"by", json::array({1.5}), "bytes"},
                      BadArg{"bo", json{{"x", 0}, {"y", 0}, {"width", 1}}, "width"},
                      BadArg{"bo", json{{"x", 0}, {"y", 0}, {"width", 2.5}, {"height", 1}}, "bounds"},
                      BadArg{"bo", json{{"x", 2147483648LL}, {"y", 0}, {"width", 1}, {"height", 1}}, "bounds"},
                      BadArg{"bo", json{{"x", 0}, {"y", 0}, {"width", -1}, {"height", 1}}, "bounds"},
                      BadArg{"bo", json::array({0, 0, 1}), "bounds"},
                      BadArg{"o", 3, "text"}));

TEST(Dispatcher, NullForAnOptionalMeansAbsentButNotForARequired) {
  Fixture fx;
  json a = good_args();
  a["o"] = nullptr;
  EXPECT_TRUE(fx.call("kinds", a).ok);
  // "o" is still null from the step before and was accepted, so the error now comes from "t".
  a["t"] = nullptr;
  auto r = fx.call("kinds", a);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("Missing"), std::string::npos);
}

TEST(Dispatcher, UnknownNamesAreNotHandledAndLeaveTheCallAlone) {
  Fixture fx;
  // Names match exactly: another case, a trailing space or an empty name finds nothing.
  for (const char* name : {"get_displays", "update_io_settings", "KINDS", "Kinds", "kinds ", ""}) {
    bool answered = false;
    PageCall c{name, json::object(), "test", Reply([&](const CommandResult&) { answered = true; })};
    // For an unknown name dispatch returns false and leaves the reply uncalled, so the caller can
    // still answer. handle, used by fx.call below, answers with the error itself.
    EXPECT_FALSE(fx.d->dispatch(c)) << name;
    EXPECT_FALSE(answered);
    auto r = fx.call(name, json::object());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, Dispatcher::unknown_command_error(name));
  }
}

TEST(Dispatcher, BodyErrorTextReachesThePageUnchanged) {
  Fixture fx;
  auto r = fx.call("fails", json::object());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Only http(s) URLs are allowed");
}

TEST(Dispatcher, AnswersExactlyOnce) {
  Fixture fx;
  std::atomic<int> replies{0};
  std::promise<void> done;
  PageCall c{"twice", json::object(), "t", Reply([&](const CommandResult& r) {
               ++replies;
               EXPECT_EQ(r.value, 1);
             })};
  fx.d->handle(std::move(c));
  // Read without waiting, because a main row runs to its end inside handle. The second reply, with
  // value 2, must have been dropped by then.
  EXPECT_EQ(replies, 1);
}

TEST(Dispatcher, ATaskThatThrowsAnswersWithAnError) {
  Fixture fx;
  // The exception is thrown on a pool thread and must become an answer, or this call would wait
  // for a reply that never comes.
  auto r = fx.call("throws", json::object());
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("boom"), std::string::npos);
}

TEST(Dispatcher, TaskCommandsReturnAtOnceAndMayAnswerOutOfOrder) {
  Fixture fx;
  // "slow" with ms=0 blocks until the gate opens; so the first call can
  // only finish after the second one has answered.
  std::mutex mu;
  std::vector<std::int64_t> order;
  std::promise<void> both;
  auto make = [&](int ms) {
    return PageCall{"slow", json{{"ms", ms}}, "t", Reply([&](const CommandResult& r) {
                      std::lock_guard<std::mutex> lock(mu);
                      // Replies arrive on task threads, so the list is guarded by mu. The second
                      // entry releases the waiting test.
                      order.push_back(r.value.get<std::int64_t>());
                      if (order.size() == 2) both.set_value();
                    })};
  };
  auto f = both.get_future();
  // The bodies sleep 400 ms and 1 ms on different pool threads, so the call sent second answers
  // first.
  PageCall first = make(400), second = make(1);
  EXPECT_TRUE(fx.d->dispatch(first));
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_TRUE(order.empty());  // dispatch returned before the body answered
  }
  EXPECT_TRUE(fx.d->dispatch(second));
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<std::int64_t>{1, 400}));
}

// Background rows run below the application's priority, task rows at it;
// the caller's own thread is left as it was.
TEST(Dispatcher, BackgroundCommandsRunAtTheBackgroundNiceValue) {
  Fixture f;
  const int base = this_thread_nice();
  // A higher nice value means a lower priority. From kBackgroundNice upwards, task and background
  // rows could no longer be told apart.
  if (base >= kBackgroundNice) GTEST_SKIP() << "the tests run at nice " << base << ": nothing lower to give";
  EXPECT_EQ(f.call("nice_task", json::object()).value, base);
  // Repeated, so that a value that is right on the first call alone would show.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(f.call("nice_background", json::object()).value, kBackgroundNice);
  EXPECT_EQ(this_thread_nice(), base);
}

// A body that waits outside may go on after it answered, and the one who
// asked may be gone by then, the dispatcher with it (the end of a run, a
// test). The bodies end without it, and a call still in line for a thread
// is dropped, never run against what is gone.
TEST(Dispatcher, BodiesThatAnsweredEndAfterTheDispatcherIsGone) {
  Fixture fx;
  std::atomic<int> answered{0};
  // Four threads in the task pool: three may wait outside, the fourth call
  // waits in line.
  for (int i = 0; i < 4; ++i) {
    fx.d->handle(PageCall{"waits", json::object(), "t", Reply([&](const CommandResult&) { ++answered; })});
  }
  // One deadline covers both waiting loops, which poll and stop as soon as their count is reached.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (answered.load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(answered.load(), 3);
  // The order is the point of the test: the dispatcher goes while three bodies are still held at
  // the gate, and then the gate lets them finish without it.
  fx.d.reset();
  fx.gate.set_value();
  while (fx.waits_ended.load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(fx.waits_ended.load(), 3);
  // A moment for a wrongly started fourth body to show itself.
  std::this_thread::sleep_for(200ms);
  // Still three: the fourth call neither ran its body nor got an answer.
  EXPECT_EQ(fx.waits_runs.load(), 3);
  EXPECT_EQ(answered.load(), 3);
}
