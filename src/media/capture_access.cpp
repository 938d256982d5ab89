#include "media/capture_access.hpp"

#include <mutex>

namespace zx {

namespace {
std::mutex& access_mu() {
  static std::mutex mu;
  return mu;
}
CaptureAccess& current() {
  static CaptureAccess access;
  return access;
}
}  // namespace

CaptureAccess& capture_access() { return current(); }

CaptureAccess set_capture_access(CaptureAccess access) {
  std::lock_guard<std::mutex> lock(access_mu());
  CaptureAccess old = std::move(current());
  current() = std::move(access);
  return old;
}

}  // namespace zx
