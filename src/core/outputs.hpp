// The live outputs: every kind of output (recording, streaming, NDI, the
// overlay recorder, DeckLink) registers one entry at start-up, and the code
// that must know what is on air (quit, restart, the display watcher, receiver
// moves, is_any_output_active) iterates the list instead of knowing the
// outputs by name.
//
// Registration happens before the first command (start-up, one thread); the
// list is read from any thread afterwards. An entry's functions take the
// output's own lock only, one entry at a time, never two locks at once.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace zx {

struct LiveOutput {
  // The name the quit question gives it ("Recording", "Streaming", ...).
  // Entries with the same name count once.
  std::string name;
  // On air: restarting is refused and the receiver is not moved meanwhile.
  std::function<bool()> live;
  // Stops the output and returns once it has stopped (on a worker thread,
  // never the main thread). Errors are the output's own business.
  std::function<void()> stop;
  // What quitting would cut off when that is more than live() (an NDI
  // receiver is no output, yet quitting ends it); empty: live().
  std::function<bool()> held{};
  // How long the process still waits after stopping it before it exits
  // (beyond the common 200 ms), so that peers see the end.
  std::chrono::milliseconds linger{0};
  // At quit, before the operator is told what is finished: gives the output
  // up when it has written nothing yet, so that quitting leaves no file of
  // it (an overlay recording still waiting for its first picture); true
  // when it did. Empty: never.
  std::function<bool()> give_up_unwritten{};

  bool is_held() const { return held ? held() : live(); }
};

class Outputs {
 public:
  // At start-up, in the order outputs stop at quit.
  void add(LiveOutput output);

  // True when any entry is live.
  bool any_live() const;
  // Names of the entries that quitting would cut off, in registration order,
  // each name once.
  std::vector<std::string> held_names() const;
  // Stops, in registration order, each entry that quitting would cut off,
  // asking each one right before its turn (an output may have started
  // meanwhile). Answers the longest linger of the entries stopped.
  std::chrono::milliseconds stop_held() const;

  // What quitting now finishes: the names of the held entries that finish
  // their files, and of those given up with nothing written
  // (give_up_unwritten), each name once, in registration order.
  struct QuitPlan {
    std::vector<std::string> finishing;
    std::vector<std::string> unwritten;
  };
  QuitPlan plan_quit() const;

  std::size_t size() const;

 private:
  std::vector<LiveOutput> snapshot() const;

  mutable std::mutex mu_;
  std::vector<LiveOutput> entries_;
};

}  // namespace zx
