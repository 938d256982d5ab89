// A thread with a name (as ps, top and debuggers show it) that its owner
// joins when it drops it: a thread never outlives the object that started
// it. Names are cut to the 15 characters the system keeps.
#pragma once

#include <pthread.h>

#include <string>
#include <thread>
#include <utility>

namespace zx {

class NamedThread {
 public:
  NamedThread() = default;
  // Starts `fn` on a new thread called `name`. Throws std::system_error when
  // the system refuses a thread.
  template <typename F>
  NamedThread(std::string name, F&& fn) : name_(std::move(name)) {
    thread_ = std::thread(std::forward<F>(fn));
    // Named by its creator: the name is there as soon as the constructor returns.
    ::pthread_setname_np(thread_.native_handle(), name_.substr(0, 15).c_str());
  }
  NamedThread(NamedThread&&) = default;
  NamedThread& operator=(NamedThread&& other) {
    if (this != &other) {
      join();
      thread_ = std::move(other.thread_);
      name_ = std::move(other.name_);
    }
    return *this;
  }
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  ~NamedThread() { join(); }

  // Waits for the thread to end. Called on the thread itself (its owner was
  // released there, as the thread's last act), it lets the thread end alone.
  void join() {
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  bool joinable() const { return thread_.joinable(); }
  const std::string& name() const { return name_; }

 private:
  std::thread thread_;
  std::string name_;
};

}  // namespace zx
