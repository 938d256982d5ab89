// The main thread: window, menu and dialog work runs there; other threads
// post closures to it, or call() it and wait for the result.
#pragma once

#include "common/expected.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace zx {

namespace detail {

// A worker's wait for an answer of the main thread, as the main thread's
// closing reaches it.
class PendingAnswer {
 public:
  virtual ~PendingAnswer() = default;
  virtual void abandon(const std::string& why) = 0;
};

// One result handed from the main thread to a waiting worker.
template <typename R>
class MainResult final : public PendingAnswer {
 public:
  void abandon(const std::string& why) override { set(Unexpected{why}); }
  void set(Expected<R> r) {
    std::lock_guard<std::mutex> lock(mu_);
    if (result_) return;  // the first answer counts
    result_.emplace(std::move(r));
    cv_.notify_all();
  }
  Expected<R> wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    const auto ready = [&] { return result_.has_value(); };
    if (timeout == std::chrono::milliseconds::max()) {
      cv_.wait(lock, ready);
    } else if (!cv_.wait_for(lock, timeout, ready)) {
      return Unexpected{"the main thread did not answer within " + std::to_string(timeout.count()) + " ms"};
    }
    return std::move(*result_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Expected<R>> result_;
};

template <typename F, typename R = std::invoke_result_t<F&>>
Expected<R> run_caught(F& fn) {
  try {
    if constexpr (std::is_void_v<R>) {
      fn();
      return {};
    } else {
      return Expected<R>(fn());
    }
  } catch (const std::exception& e) {
    return Unexpected{e.what()};
  } catch (...) {
    return Unexpected{"unknown exception"};
  }
}

}  // namespace detail

class MainThread {
 public:
  // A main thread that no longer runs its loop (late in shut-down) must not
  // hang a worker: call() waits this long by default.
  static constexpr std::chrono::milliseconds kCallTimeout{5000};
  // For waits on the operator (dialogs): shut-down dismisses open dialogs.
  static constexpr std::chrono::milliseconds kNoTimeout = std::chrono::milliseconds::max();

  virtual ~MainThread() = default;
  virtual void post(std::function<void()> fn) = 0;
  virtual bool is_current() const = 0;
  // Ends the loop; run() then returns `code`.
  virtual void quit(int code) = 0;

  // Runs `fn` on the main thread and answers its result: inline when the
  // caller is the main thread, else posted and waited for at most `timeout`.
  // Fails when the main thread did not run it in time, or with what `fn`
  // threw.
  template <typename F>
  auto call(F fn, std::chrono::milliseconds timeout = kCallTimeout) -> Expected<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    if (is_current()) return detail::run_caught(fn);
    auto result = std::make_shared<detail::MainResult<R>>();
    post([result, fn = std::move(fn)]() mutable { result->set(detail::run_caught(fn)); });
    return result->wait(timeout);
  }

  // For main-thread work that answers later through a callback (a dialog):
  // `start(answer)` runs on the main thread and hands its answer to `answer`
  // (once; later calls are ignored); the worker waits for it. Refused on the
  // main thread itself, which would wait for its own loop, and once the
  // answers are closed (close_answers): a loop that has stopped shows no
  // dialog, and a worker waiting for one would hold quit forever.
  template <typename R>
  Expected<R> await_answer(std::function<void(std::function<void(R)> answer)> start,
                           std::chrono::milliseconds timeout = kNoTimeout) {
    if (is_current()) return Unexpected{"await_answer would block the main thread"};
    auto result = std::make_shared<detail::MainResult<R>>();
    PendingWait pending(*this, result.get());
    if (!pending.admitted()) return Unexpected{std::string(kClosedText)};
    post([result, start = std::move(start)] {
      auto answer = [result](R value) { result->set(Expected<R>(std::move(value))); };
      try {
        start(answer);
      } catch (const std::exception& e) {
        result->set(Unexpected{e.what()});
      }
    });
    return result->wait(timeout);
  }

  // Ends every wait of await_answer now (with kClosedText) and refuses the
  // later ones at once. Called when the loop stops for good (quit), before
  // the workers are joined.
  void close_answers() {
    std::lock_guard<std::mutex> lock(pending_mu_);
    answers_closed_ = true;
    for (auto* p : pending_) p->abandon(kClosedText);
  }

  static constexpr const char* kClosedText = "the application is quitting";

 private:
  // Registers one wait of await_answer for as long as it waits.
  class PendingWait {
   public:
    PendingWait(MainThread& main, detail::PendingAnswer* p) : main_(main), p_(p) {
      std::lock_guard<std::mutex> lock(main_.pending_mu_);
      admitted_ = !main_.answers_closed_;
      if (admitted_) main_.pending_.push_back(p_);
    }
    ~PendingWait() {
      std::lock_guard<std::mutex> lock(main_.pending_mu_);
      std::erase(main_.pending_, p_);
    }
    PendingWait(const PendingWait&) = delete;
    PendingWait& operator=(const PendingWait&) = delete;
    bool admitted() const { return admitted_; }

   private:
    MainThread& main_;
    detail::PendingAnswer* p_;
    bool admitted_ = false;
  };

  std::mutex pending_mu_;
  std::vector<detail::PendingAnswer*> pending_;
  bool answers_closed_ = false;
};

// The loop used when the application runs without windows (and in tests).
class QueueMainThread final : public MainThread {
 public:
  QueueMainThread() : owner_(std::this_thread::get_id()) {}
  void post(std::function<void()> fn) override;
  bool is_current() const override { return std::this_thread::get_id() == owner_.load(); }
  void quit(int code) override;
  // Runs posted closures on the calling thread until quit(); returns its code.
  int run();
  // Runs what is queued now, without waiting (for tests).
  void run_pending();
  // How many closures were posted so far (for tests: hops to the main thread).
  std::size_t posted() const { return posted_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::optional<int> exit_code_;
  std::atomic<std::size_t> posted_{0};
  // The thread that runs the loop; workers ask it from their own threads.
  std::atomic<std::thread::id> owner_;
};

}  // namespace zx
