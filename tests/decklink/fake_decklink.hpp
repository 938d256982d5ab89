// The fake DeckLink shim the tests load in place of the real one: scripted
// devices, opens (failures, slowness) and pushes, every picture recorded.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zx::test {

struct FakeDeckLinkPush {
  int device = 0;
  int width = 0, height = 0;
  std::vector<std::uint8_t> first_pixels;  // the first 16 bytes
  std::vector<std::uint8_t> last_pixels;   // the last 16 bytes
};

struct FakeDeckLink {
  std::mutex mu;
  std::optional<std::string> devices_json = std::string("[]");  // nullopt: the list answers null
  std::vector<int> failing_devices;                              // open answers null
  std::chrono::milliseconds open_delay{0};
  std::vector<std::pair<int, std::uint32_t>> opens;
  int open_handles = 0;
  int closes = 0;
  std::vector<FakeDeckLinkPush> pushes;
  bool push_fails = false;

  void reset() {
    std::lock_guard<std::mutex> lock(mu);
    devices_json = std::string("[]");
    failing_devices.clear();
    open_delay = std::chrono::milliseconds(0);
    opens.clear();
    open_handles = 0;
    closes = 0;
    pushes.clear();
    push_fails = false;
  }
};

}  // namespace zx::test

extern "C" zx::test::FakeDeckLink* fake_decklink_state();
