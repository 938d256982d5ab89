/*
 * Runs three independent thread pools, one io_context each, and passes emitted events to
 * registered sinks. The constructor starts the pools in the order io, blocking, background, and
 * shutdown() stops and joins them in that same order. Events run synchronously on the emitting
 * thread, outside the pools.
 */
#include "core/app.hpp"

#include "common/priority.hpp"
#include "common/text.hpp"

#include <cstdlib>
#include <iostream>

namespace zx {

[[noreturn]] void fatal(const std::string& message) {
  log_line("[fatal]", message);
  std::abort();
}

App::App(std::shared_ptr<MainThread> main, AppPaths paths, unsigned io_threads,
         unsigned blocking_threads, unsigned background_threads)
    : main_(std::move(main)), paths_(std::move(paths)), clock_(system_clock_ptr()) {
  // The guard comes before the threads: run() returns at once on a context without work, and its
  // thread would end.
  work_.emplace(io_.get_executor());
  for (unsigned i = 0; i < io_threads; ++i) {
    io_threads_.emplace_back("zx-io-" + std::to_string(i), [this] { io_.run(); });
  }
  blocking_work_.emplace(blocking_.get_executor());
  for (unsigned i = 0; i < blocking_threads; ++i) {
    blocking_threads_.emplace_back("zx-task-" + std::to_string(i), [this] { blocking_.run(); });
  }
  background_work_.emplace(background_.get_executor());
  for (unsigned i = 0; i < background_threads; ++i) {
    background_threads_.emplace_back("zx-bg-" + std::to_string(i), [this] {
      // The thread lowers its own priority before it takes any work; a failure is logged and the
      // thread serves the pool all the same.
      if (!lower_this_thread_priority(kBackgroundNice)) log_line("[App]", "could not lower a background thread's priority");
      background_.run();
    });
  }
}

App::~App() { shutdown(); }

void App::shutdown() {
  // A plain flag, so calls must not overlap. Nor may a pool thread call this, as it would wait for
  // itself in join().
  if (shut_down_) return;
  shut_down_ = true;
  // Work still queued is dropped; running work ends first.
  work_.reset();
  // Dropping the guard alone would let run() work through the whole queue first; stop() makes it
  // return after the handler in progress.
  io_.stop();
  for (auto& t : io_threads_) t.join();
  blocking_work_.reset();
  blocking_.stop();
  for (auto& t : blocking_threads_) t.join();
  background_work_.reset();
  background_.stop();
  for (auto& t : background_threads_) t.join();
}

bool App::valid_event_name(const std::string& event) {
  if (event.empty()) return false;
  for (const char c : event) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Expected<void> App::emit_checked(const std::string& event, const json& payload) {
  if (!valid_event_name(event)) {
    return Unexpected{"Invalid event name \"" + event + "\": only letters, digits, '-', '/', ':' and '_' are allowed"};
  }
  emit(event, payload);
  return {};
}

void App::emit(const std::string& event, const json& payload) {
  std::vector<EventSink> sinks;
  {
    // Copying the sinks lets them run unlocked, so a sink may emit, add or remove sinks itself.
    // One removed after the copy can still receive this event.
    std::lock_guard<std::mutex> lock(sinks_mu_);
    for (auto& s : sinks_) sinks.push_back(s.second);
  }
  for (auto& s : sinks) s(event, payload);
}

std::size_t App::add_event_sink(EventSink sink) {
  std::lock_guard<std::mutex> lock(sinks_mu_);
  const std::size_t id = next_sink_++;
  sinks_.emplace_back(id, std::move(sink));
  return id;
}

void App::remove_event_sink(std::size_t id) {
  std::lock_guard<std::mutex> lock(sinks_mu_);
  std::erase_if(sinks_, [id](const auto& p) { return p.first == id; });
}

}  // namespace zx
