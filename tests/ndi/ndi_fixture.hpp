// The fake NDI runtime, loaded as the application would load the real one.
#pragma once

#include "fake_ndi.hpp"
#include "ndi/runtime.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace zx::test {

struct FakeNdiRuntime {
  // ZEMLOX_FAKE_NDI in the environment names another build of the fake (an
  // AddressSanitizer one, say).
  std::shared_ptr<ndi::Runtime> rt =
      ndi::Runtime::open(std::getenv("ZEMLOX_FAKE_NDI") ? std::getenv("ZEMLOX_FAKE_NDI") : ZEMLOX_FAKE_NDI);
  FakeNdi* fake = nullptr;

  FakeNdiRuntime() {
    if (!rt) return;
    auto get = reinterpret_cast<FakeNdi* (*)()>(::dlsym(rt->handle(), "fake_ndi_state"));
    fake = get ? get() : nullptr;
    if (fake) fake->reset();
  }
  bool ok() const { return rt && fake; }

  // Waits (real time) until `done` holds under the fake's lock.
  bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::unique_lock<std::mutex> lock(fake->mu);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      fake->cv.wait_for(lock, std::chrono::milliseconds(5));
    }
    return true;
  }
};

}  // namespace zx::test
