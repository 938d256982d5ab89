// Keeping the process alive and awake while it produces live output:
// an exception barrier for calls into native code, a terminate handler, a
// counted background activity (screen saver held off while any capture,
// recording, stream or preview runs) and the scheduling class of a thread.
// Diagnostics go to standard error with the prefix "[safe_ffi]".
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace zx {

// Keeps the screen saver and display sleep off (on this platform: the
// session bus's screen-saver inhibit).
class ScreenSaverInhibitor {
 public:
  virtual ~ScreenSaverInhibitor() = default;
  // True when the inhibit is held.
  virtual bool inhibit(const std::string& application, const std::string& reason) = 0;
  virtual void uninhibit() = 0;
};

// The process's inhibitor (null: none, background activity only logs).
void set_screen_saver_inhibitor(std::shared_ptr<ScreenSaverInhibitor> inhibitor);

// Calls `fn(user)`; 0 when it returned, -1 when an exception left it (logged).
int safe_call_catching_exceptions(void (*fn)(void*), void* user);
// The same for any callable.
int safe_call(const std::function<void()>& fn);

// Installs the process's terminate handler; returns the one it replaces.
std::terminate_handler safe_install_terminate_handler();
// Marks the calling thread as the main thread for the terminate handler.
void mark_main_thread();

// Counted: the first begin holds the activity and the inhibit, the last end
// releases them. Thread-safe.
void begin_background_activity();
void end_background_activity();
int background_activity_count();

// Priority of the calling thread. User-initiated work (the recording
// pipeline, the output writers, the camera's program thread) keeps the
// default nice value 0; user-interactive work (the encoder worker, the
// capture threads) asks for nice -5, which needs CAP_SYS_NICE or an
// RLIMIT_NICE allowance; without them the thread keeps its value. Each call
// writes its "[safe_ffi]" line, with " FAILED (...)" and the reason when the
// change was refused.
void set_thread_priority_user_initiated();
void set_thread_priority_user_interactive();

}  // namespace zx
