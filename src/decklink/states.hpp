// DeckLinkFillKeyState: the running fill-and-key outputs by device index,
// the starts under way, and the shim they use.
#pragma once

#include "common/named_thread.hpp"
#include "decklink/shim.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace zx {

// A running output's thread and its stop flag (decklink/fill_key.cpp).
class FillKeyOutput {
 public:
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  NamedThread thread;
};

struct DeckLinkFillKeyState {
  struct Entry {
    std::string device_name;
    std::string format_label;
    int output = 1;  // 1 or 2
    std::shared_ptr<FillKeyOutput> worker;
  };
  mutable std::mutex mu;
  std::map<int, Entry> outputs;  // by device index, sorted
  std::set<int> starting;        // devices whose start waits for the card
  // Threads of outputs that ended by themselves, joined by the next start or
  // stop (never by themselves).
  std::vector<std::shared_ptr<FillKeyOutput>> ended;

  // Null: the process's shim. Tests put a fake here.
  std::shared_ptr<decklink::Shim> shim;
  // How long a start waits for the card to open, and at most for a thread
  // that must end.
  std::chrono::milliseconds open_timeout{5000};
  std::chrono::milliseconds join_limit{10000};
  // The second receiver window (installed by the shell; none in tests).
  std::function<void()> activate_receiver2;
  std::function<void()> deactivate_receiver2;

  std::shared_ptr<decklink::Shim> shim_or_process() const { return shim ? shim : decklink::Shim::process(); }

  ~DeckLinkFillKeyState() {
    for (auto& [i, e] : outputs) {
      if (e.worker) e.worker->stop->store(true);
    }
  }
};

}  // namespace zx
