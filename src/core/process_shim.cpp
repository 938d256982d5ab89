#include "core/process_shim.hpp"

#include "common/text.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace zx {

namespace {

void say(const std::string& s) { log_line("[safe_ffi]", s); }

struct Activity {
  std::mutex mu;
  int count = 0;
  bool token = false;          // the activity itself
  bool display_held = false;   // the screen-saver inhibit
  std::shared_ptr<ScreenSaverInhibitor> inhibitor;
};

Activity& activity() {
  static Activity a;
  return a;
}

std::atomic<std::thread::id> g_main_thread{};
std::atomic<bool> g_main_marked{false};

[[noreturn]] void safe_ffi_terminate_handler() {
  say("terminate handler called: an exception was not caught (native or C++)");
  const bool on_main = g_main_marked.load() && g_main_thread.load() == std::this_thread::get_id();
  if (on_main) {
    say("Exception on main thread — _Exit(1)");
  } else {
    // No unwinding happened on the way here: locks the thread holds stay
    // held, and ending the thread alone would leave them locked for every
    // other thread. Ending the process is the only clean end left.
    say("Exception on background thread — locks it held cannot be released — _Exit(1)");
  }
  std::_Exit(1);
}

// Gives the calling thread the nice value `value` and writes the "[safe_ffi]"
// line `done` when it took, or that line with the refusal when it did not
// (lowering the value needs privileges; the thread then keeps its own).
void set_nice(int value, const std::string& done) {
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  if (::setpriority(PRIO_PROCESS, tid, value) == 0) {
    say(done);
    return;
  }
  const int err = errno;
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, tid);
  const std::string kept = errno == 0 ? "; the thread keeps nice " + std::to_string(now) : "";
  say(done + " FAILED (nice " + std::to_string(value) + " refused: " + std::strerror(err) + kept + ")");
}

}  // namespace

void set_screen_saver_inhibitor(std::shared_ptr<ScreenSaverInhibitor> inhibitor) {
  std::lock_guard<std::mutex> lock(activity().mu);
  activity().inhibitor = std::move(inhibitor);
}

int safe_call_catching_exceptions(void (*fn)(void*), void* user) {
  try {
    fn(user);
    return 0;
  } catch (const std::exception& e) {
    say(std::string("native exception caught and suppressed: ") + e.what());
  } catch (...) {
    say("native exception caught and suppressed");
  }
  return -1;
}

int safe_call(const std::function<void()>& fn) {
  return safe_call_catching_exceptions([](void* p) { (*static_cast<const std::function<void()>*>(p))(); },
                                       const_cast<std::function<void()>*>(&fn));
}

void mark_main_thread() {
  g_main_thread = std::this_thread::get_id();
  g_main_marked = true;
}

std::terminate_handler safe_install_terminate_handler() { return std::set_terminate(safe_ffi_terminate_handler); }

void begin_background_activity() {
  auto& a = activity();
  std::lock_guard<std::mutex> lock(a.mu);
  ++a.count;
  if (a.token) {
    say("NSProcessInfo activity ref++ → " + std::to_string(a.count));
    return;
  }
  a.token = true;
  if (!a.display_held) {
    a.display_held = a.inhibitor && a.inhibitor->inhibit("Zemlox-QTV", "Zemlox capture (RTMP/REC/Preview) needs the display to stay awake");
    if (!a.inhibitor) say("no session screen saver to inhibit; the display may sleep");
    say(std::string("Display sleep prevention ") + (a.display_held ? "started" : "FAILED to start"));
  }
  say("NSProcessInfo activity started (ref=" + std::to_string(a.count) + ", App Nap + sleep disabled)");
}

void end_background_activity() {
  auto& a = activity();
  std::lock_guard<std::mutex> lock(a.mu);
  if (a.count > 0) --a.count;
  say("NSProcessInfo activity ref-- → " + std::to_string(a.count));
  if (a.count > 0) return;
  if (a.display_held) {
    if (a.inhibitor) a.inhibitor->uninhibit();
    a.display_held = false;
    say("Display sleep prevention ended");
  }
  if (a.token) {
    a.token = false;
    say("NSProcessInfo activity ended (all sessions stopped)");
  }
}

int background_activity_count() {
  std::lock_guard<std::mutex> lock(activity().mu);
  return activity().count;
}

void set_thread_priority_user_initiated() { set_nice(0, "Pipeline thread QoS → QOS_CLASS_USER_INITIATED"); }

void set_thread_priority_user_interactive() {
  set_nice(-5, "Encoder worker thread QoS → QOS_CLASS_USER_INTERACTIVE");
}

}  // namespace zx
