// DeckLinkFillKeyState: the running fill-and-key outputs by device index,
// the starts under way, and the shim they use.
#pragma once

#include "common/named_thread.hpp"
#include "common/stop_signal.hpp"
#include "decklink/shim.hpp"
#include "media/output_states.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zx {

// A running output's thread, its stop flag and its end (decklink/fill_key.cpp).
class FillKeyOutput : public CaptureOutput {
 public:
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // Raised by the thread as its last act.
  std::shared_ptr<StopSignal> done = std::make_shared<StopSignal>();
  NamedThread thread;

  void request_stop() override { stop->store(true); }
  // The thread notices the flag within its 500 ms wait for a picture, unless
  // the card's driver holds it.
  bool wait_ended(Clock& clock, Clock::duration bound) override {
    if (!clock.wait_for([this] { return done->stopped(); }, bound)) return false;
    std::lock_guard<std::mutex> lock(join_mu_);
    thread.join();
    return true;
  }

 private:
  std::mutex join_mu_;
};

struct DeckLinkFillKeyState {
  struct Entry {
    std::string device_name;
    std::string format_label;
    int output = 1;  // 1 or 2
    std::shared_ptr<FillKeyOutput> worker;
    // Its leases on the receiver's capture (media/capture_output.hpp).
    std::function<void()> give_back{};
  };
  mutable std::mutex mu;
  // By device index, sorted. An entry stays while its output stops: its
  // thread removes it at its end.
  std::map<int, Entry> outputs;
  std::set<int> starting;  // devices whose start waits for the card
  std::vector<std::pair<int, StartUnderWay>> under_way;  // every start under way, by device
  // Threads of outputs that ended by themselves, or whose stop gave up
  // waiting for them, joined by the next start or stop once they have ended
  // (never by themselves).
  std::vector<std::shared_ptr<FillKeyOutput>> ended;

  // Null: the process's shim. Tests put a fake here.
  std::shared_ptr<decklink::Shim> shim;
  // How long a start waits for the card to open.
  std::chrono::milliseconds open_timeout{5000};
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
