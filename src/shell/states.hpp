// Shared states owned by the shell itself.
#pragma once

#include <mutex>
#include <string>

namespace zx {

// The current mode: "baseball", "football" or "studio".
struct CurrentSportState {
  mutable std::mutex mu;
  std::string sport = "baseball";

  std::string get() const {
    std::lock_guard<std::mutex> lock(mu);
    return sport;
  }
  void set(std::string s) {
    std::lock_guard<std::mutex> lock(mu);
    sport = std::move(s);
  }
};

// The open file of the page-driven chunk recorder (-1 when idle).
struct RecordingState {
  std::mutex mu;
  int fd = -1;
  ~RecordingState();
};

}  // namespace zx
