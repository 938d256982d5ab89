/*
 * Runs posted closures one at a time, in posting order, on whichever thread calls run or
 * run_pending. Both take a closure out under the lock and call it unlocked, so it may post again.
 */
#include "core/main_thread.hpp"

namespace zx {

void QueueMainThread::post(std::function<void()> fn) {
  posted_.fetch_add(1);
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

void QueueMainThread::quit(int code) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!exit_code_) exit_code_ = code;
  }
  cv_.notify_one();
}

int QueueMainThread::run() {
  owner_ = std::this_thread::get_id();
  while (true) {
    std::function<void()> fn;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return exit_code_.has_value() || !queue_.empty(); });
      // Closures still queued at quit run first; the code is returned only once the queue is
      // empty.
      if (queue_.empty()) return *exit_code_;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
}

void QueueMainThread::run_pending() {
  owner_ = std::this_thread::get_id();
  while (true) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (queue_.empty()) return;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
}

}  // namespace zx
