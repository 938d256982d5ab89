#include "lib/process_shim.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace zx;

TEST(ProcessShim, BackgroundActivityIsCountedUnderOneLock) {
  std::atomic<int> started{0}, ended{0};
  set_display_sleep_inhibitor([&](bool on) {
    (on ? started : ended).fetch_add(1);
    return true;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 25; ++i) {
        begin_background_activity();
        end_background_activity();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(background_activity_count(), 0);
  // Overlapping activities can share one inhibition, so the number of starts depends on thread
  // timing.
  EXPECT_GE(started.load(), 1);
  EXPECT_EQ(started.load(), ended.load());  // every inhibition started was ended

  end_background_activity();  // never below zero
  EXPECT_EQ(background_activity_count(), 0);
  begin_background_activity();
  begin_background_activity();
  EXPECT_EQ(background_activity_count(), 2);
  end_background_activity();
  end_background_activity();
  // The inhibitor refers to started and ended, which are locals of this test, so it must be
  // removed before they go.
  set_display_sleep_inhibitor(nullptr);
}

TEST(ProcessShim, SafeCallCatchesExceptions) {
  EXPECT_EQ(safe_call_catching_exceptions([] {}), 0);
  EXPECT_EQ(safe_call_catching_exceptions([] { throw std::runtime_error("boom"); }), -1);
  safe_install_terminate_handler();
  const std::terminate_handler installed = std::get_terminate();
  EXPECT_EQ(safe_install_terminate_handler(), installed);  // installing again changes nothing
  EXPECT_EQ(std::get_terminate(), installed);
}
