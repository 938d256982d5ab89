// The application handle handed to every command body and task: the shared
// states, the live outputs, events to all windows, the main thread, the
// asynchronous run time, the application folders and the platform layers.
#pragma once

#include "common/clock.hpp"
#include "common/named_thread.hpp"
#include "common/paths.hpp"
#include "core/main_thread.hpp"
#include "core/outputs.hpp"
#include "core/registry.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zx {

using json = nlohmann::ordered_json;

class WindowHost;  // the platform's windows (native/); null without a shell
class Dialogs;     // message and file dialogs (core/platform.hpp)
class Opener;      // the system opener
class SystemHost;  // system queries (audio output, window list, fonts)
class ReceiverStaging;  // places the receiver for captures (core/receiver_staging.hpp)

// A receiver of every event the application emits (windows, control clients).
using EventSink = std::function<void(const std::string& event, const json& payload)>;

class App {
 public:
  App(std::shared_ptr<MainThread> main, AppPaths paths, unsigned io_threads = 4,
      unsigned blocking_threads = 16, unsigned background_threads = 4);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  StateRegistry& states() { return registry_; }
  template <typename T>
  std::shared_ptr<T> state() const {
    return registry_.get<T>();
  }

  // Every kind of output, registered at start-up (core/outputs.hpp).
  Outputs& outputs() { return outputs_; }

  // Sends an event to every window and control client.
  void emit(const std::string& event, const json& payload);
  // As emit, but refuses names other than letters, digits, "-", "/", ":" and
  // "_".
  Expected<void> emit_checked(const std::string& event, const json& payload);
  static bool valid_event_name(const std::string& event);

  // Returns an id for remove_event_sink.
  std::size_t add_event_sink(EventSink sink);
  void remove_event_sink(std::size_t id);

  MainThread& main_thread() { return *main_; }
  std::shared_ptr<MainThread> main_thread_ptr() { return main_; }
  // The asynchronous run time (server, relay, timers, tasks).
  boost::asio::io_context& io() { return io_; }
  // Threads for task commands and other blocking work.
  boost::asio::io_context& blocking_pool() { return blocking_; }
  std::size_t task_thread_count() const { return blocking_threads_.size(); }
  // Threads for blocking work that may wait while the machine is busy
  // (imports, conversions, update checks): they run at nice
  // kBackgroundNice (common/priority.hpp), and so do the programs they
  // start. Nothing an output needs goes here.
  boost::asio::io_context& background_pool() { return background_; }
  std::size_t background_thread_count() const { return background_threads_.size(); }

  const AppPaths& paths() const { return paths_; }
  Clock& clock() { return *clock_; }
  void set_clock(std::shared_ptr<Clock> c) { clock_ = std::move(c); }

  // Platform windows; null while the application runs without windows.
  WindowHost* windows() const { return windows_; }
  void set_windows(WindowHost* w) { windows_ = w; }
  // Dialogs, opener and system queries; null only in tests that set none.
  Dialogs* dialogs() const { return dialogs_; }
  void set_dialogs(Dialogs* d) { dialogs_ = d; }
  Opener* opener() const { return opener_; }
  void set_opener(Opener* o) { opener_ = o; }
  SystemHost* system() const { return system_; }
  void set_system(SystemHost* s) { system_ = s; }
  // Receiver staging for captures; null without windows (nothing to place).
  ReceiverStaging* receiver_staging() const { return staging_; }
  void set_receiver_staging(ReceiverStaging* s) { staging_ = s; }

  // Ends the application's main loop with `code`.
  void exit(int code) { main_->quit(code); }

  // Stops the run time and joins its threads (idempotent).
  void shutdown();

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  std::shared_ptr<MainThread> main_;
  AppPaths paths_;
  std::shared_ptr<Clock> clock_;
  WindowHost* windows_ = nullptr;
  Dialogs* dialogs_ = nullptr;
  Opener* opener_ = nullptr;
  SystemHost* system_ = nullptr;
  ReceiverStaging* staging_ = nullptr;

  // Threads named "zx-io-N", "zx-task-N" and "zx-bg-N", joined by shutdown().
  boost::asio::io_context io_;
  std::optional<WorkGuard> work_;
  std::vector<NamedThread> io_threads_;
  boost::asio::io_context blocking_;
  std::optional<WorkGuard> blocking_work_;
  std::vector<NamedThread> blocking_threads_;
  boost::asio::io_context background_;
  std::optional<WorkGuard> background_work_;
  std::vector<NamedThread> background_threads_;

  std::mutex sinks_mu_;
  std::vector<std::pair<std::size_t, EventSink>> sinks_;
  std::size_t next_sink_ = 1;
  bool shut_down_ = false;

  // Last: the states (and the output threads they own) go first, while the
  // run time, the event sinks and the outputs list still exist.
  Outputs outputs_;
  StateRegistry registry_;
};

}  // namespace zx
