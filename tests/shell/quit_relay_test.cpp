// Quitting tells the browser receivers: the exact relay text reaches a real
// /ws client of the local server, then the application exits with 0 after
// 200 ms of its clock.
#include "shell/quit.hpp"

#include "common/clock.hpp"
#include "shell/shell_state.hpp"
#include "server/clients.hpp"
#include "support/fake_windows.hpp"
#include "server/states.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace zx;
using namespace zx::test;
using namespace std::chrono_literals;

TEST(QuitRelay, ShutdownTextReachesAWsClientThenExitWithZero) {
  ServerFixture fx;
  ASSERT_NE(fx.port(), 0);
  auto clock = std::make_shared<ManualClock>();
  fx.t().app().set_clock(clock);
  FakeDialogs dialogs;  // answers "Quit"
  fx.t().app().set_dialogs(&dialogs);

  WsClient ws;
  ASSERT_EQ(ws.open(fx.port(), "/ws"), 101);
  const auto before = clock->now();
  ASSERT_TRUE(fx.t().call("quit_app").ok);
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    if (!done) fx.t().main().quit(-1);
  });
  const int code = fx.t().main().run();
  done = true;
  watchdog.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(clock->now() - before, 200ms);
  auto msg = ws.read();
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(*msg, R"({"channel":"score_channel_34","payload":{"type":"shutdown"}})");
  // Not replayed to later clients.
  WsClient late;
  ASSERT_EQ(late.open(fx.port(), "/ws"), 101);
  EXPECT_TRUE(fx.t().app().state<WsStateCache>()->entries.empty());
}
