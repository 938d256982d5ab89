/*
 * Contains C++ exceptions, adjusts thread priority and counts the sessions that need the display
 * awake. Guarded calls turn an exception into a return code, while one that nothing catches
 * reaches the terminate handler, which ends the process or just the thread depending on where it
 * runs. The activity functions share one locked record, and only the begin that starts a held
 * period and the end that brings the count back to zero reach the installed inhibitor.
 */
#include "lib/process_shim.hpp"

#include "common/text.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace zx {

namespace {

// On Linux the first thread's id equals the process id, so the comparison holds there alone.
bool on_main_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

[[noreturn]] void shim_terminate_handler() {
  std::string what = "unknown exception";
  // Terminate can also run with no exception in flight, for example when a joinable std::thread is
  // destroyed; the default text then stays.
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
    }
  }
  if (on_main_thread()) {
    log_line("[safe_ffi]", "★ uncaught exception on the main thread: " + what + " - exiting");
    std::_Exit(1);
  }
  log_line("[safe_ffi]", "★ uncaught exception on a worker thread: " + what + " - ending that thread");
  ::pthread_exit(nullptr);
}

void set_nice(int nice) {
  // Per-thread on Linux: the thread id stands for the process id.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), nice);
}

struct Activity {
  std::mutex mu;
  int count = 0;
  bool held = false;
  std::function<bool(bool)> inhibitor;
};

Activity& activity() {
  // Never deleted, so threads still running during static destruction can lock the mutex.
  static Activity* a = new Activity();
  return *a;
}

}  // namespace

std::terminate_handler safe_install_terminate_handler() {
  std::terminate_handler prev = std::set_terminate(shim_terminate_handler);
  return prev == shim_terminate_handler ? shim_terminate_handler : prev;
}

int safe_call_catching_exceptions(void (*fn)(void*), void* ctx) {
  try {
    fn(ctx);
    return 0;
  } catch (const std::exception& e) {
    log_line("[safe_ffi]", std::string("native exception caught and suppressed: ") + e.what());
  } catch (...) {
    log_line("[safe_ffi]", "native exception caught and suppressed");
  }
  return -1;
}

int safe_call_catching_exceptions(const std::function<void()>& fn) {
  // The captureless lambda converts to a plain function pointer, and the const dropped here is
  // restored before the call. An empty function throws std::bad_function_call, so it also yields
  // -1.
  return safe_call_catching_exceptions([](void* p) { (*static_cast<const std::function<void()>*>(p))(); },
                                       const_cast<std::function<void()>*>(&fn));
}

void set_thread_qos_user_initiated() {
  set_nice(-5);
  log_line("[safe_ffi]", "Pipeline thread QoS → QOS_CLASS_USER_INITIATED");
}

void set_thread_qos_user_interactive() {
  set_nice(-10);
  log_line("[safe_ffi]", "Encoder worker thread QoS → QOS_CLASS_USER_INTERACTIVE");
}

void set_display_sleep_inhibitor(std::function<bool(bool)> inhibitor) {
  auto& a = activity();
  std::lock_guard<std::mutex> lock(a.mu);
  a.inhibitor = std::move(inhibitor);
}

void begin_background_activity() {
  auto& a = activity();
  std::lock_guard<std::mutex> lock(a.mu);
  ++a.count;
  if (!a.held) {
    // Runs with the lock held, so the inhibitor must not call the activity functions itself.
    const bool started = a.inhibitor ? a.inhibitor(true) : false;
    // Set even when the start failed: later begins only count, and the last end still calls the
    // inhibitor with false.
    a.held = true;
    log_line("[safe_ffi]", std::string("Display sleep prevention ") + (started ? "started" : "FAILED to start"));
    log_line("[safe_ffi]", "NSProcessInfo activity started (ref=" + std::to_string(a.count) +
                               ", App Nap + sleep disabled)");
  } else {
    log_line("[safe_ffi]", "NSProcessInfo activity ref++ → " + std::to_string(a.count));
  }
}

void end_background_activity() {
  auto& a = activity();
  std::lock_guard<std::mutex> lock(a.mu);
  // A surplus end leaves the count at 0. Two begins and two ends give 1, 2, 1, 0, with the
  // inhibitor called at the first and last step.
  if (a.count > 0) --a.count;
  log_line("[safe_ffi]", "NSProcessInfo activity ref-- → " + std::to_string(a.count));
  if (a.count == 0 && a.held) {
    if (a.inhibitor) a.inhibitor(false);
    a.held = false;
    log_line("[safe_ffi]", "Display sleep prevention ended");
    log_line("[safe_ffi]", "NSProcessInfo activity ended (all sessions stopped)");
  }
}

int background_activity_count() {
  auto& a = activity();
  std::lock_guard<std::mutex> lock(a.mu);
  return a.count;
}

}  // namespace zx
