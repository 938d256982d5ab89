// The fake DeckLink shim (see fake_decklink.hpp).
#include "fake_decklink.hpp"

#include <algorithm>
#include <cstring>
#include <thread>

using zx::test::FakeDeckLink;

namespace {
// One object per loaded library, built on first use, so the exported calls and the test that asks
// for the state share it.
FakeDeckLink& st() {
  static FakeDeckLink s;
  return s;
}
struct Handle {
  int device;
};
}  // namespace

extern "C" {

FakeDeckLink* fake_decklink_state() { return &st(); }

char* decklink_list_devices_json() {
  std::lock_guard<std::mutex> lock(st().mu);
  if (!st().devices_json) return nullptr;
  const std::string& s = *st().devices_json;
  char* out = new char[s.size() + 1];
  std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

void decklink_free_string(char* s) { delete[] s; }

void* decklink_open_fill_key_output(std::int32_t device, std::uint32_t mode) {
  std::chrono::milliseconds delay;
  {
    std::lock_guard<std::mutex> lock(st().mu);
    // Logged before the delay and the failure check, so slow and refused opens count too.
    st().opens.emplace_back(device, mode);
    delay = st().open_delay;
  }
  // Sleeps without the lock, so that other shim calls and the test can reach the state meanwhile.
  std::this_thread::sleep_for(delay);
  std::lock_guard<std::mutex> lock(st().mu);
  auto& f = st().failing_devices;
  if (std::find(f.begin(), f.end(), device) != f.end()) return nullptr;
  ++st().open_handles;
  return new Handle{device};
}

bool decklink_push_frame(void* h, const std::uint8_t* pixels, std::int32_t w, std::int32_t hgt) {
  std::lock_guard<std::mutex> lock(st().mu);
  if (!h || !pixels) return false;
  zx::test::FakeDeckLinkPush p;
  p.device = static_cast<Handle*>(h)->device;
  p.width = w;
  p.height = hgt;
  const std::size_t n = static_cast<std::size_t>(w) * hgt * 4;
  // Capped at the picture's own size: 2 by 1 pixels give n = 8, and both samples then hold the
  // same 8 bytes.
  p.first_pixels.assign(pixels, pixels + std::min<std::size_t>(16, n));
  p.last_pixels.assign(pixels + n - std::min<std::size_t>(16, n), pixels + n);
  st().pushes.push_back(std::move(p));
  // The push is recorded before this answer, so a scripted failure still shows up in pushes.
  return !st().push_fails;
}

void decklink_close_output(void* h) {
  if (!h) return;
  std::lock_guard<std::mutex> lock(st().mu);
  ++st().closes;
  --st().open_handles;
  delete static_cast<Handle*>(h);
}

}  // extern "C"
