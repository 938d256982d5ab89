// The main thread: window, menu and dialog work runs there; other threads
// post closures to it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace zx {

class MainThread {
 public:
  virtual ~MainThread() = default;
  virtual void post(std::function<void()> fn) = 0;
  virtual bool is_current() const = 0;
  // Ends the loop; run() then returns `code`.
  virtual void quit(int code) = 0;
};

// The loop used when the application runs without windows (and in tests).
class QueueMainThread final : public MainThread {
 public:
  QueueMainThread() : owner_(std::this_thread::get_id()) {}
  void post(std::function<void()> fn) override;
  bool is_current() const override { return std::this_thread::get_id() == owner_; }
  void quit(int code) override;
  // Runs posted closures on the calling thread until quit(); returns its code.
  int run();
  // Runs what is queued now, without waiting (for tests).
  void run_pending();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::optional<int> exit_code_;
  std::thread::id owner_;
};

}  // namespace zx
