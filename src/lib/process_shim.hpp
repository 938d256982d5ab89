// Process-level shim entry points shared by the capture, recording and output
// code: exception-safe calls, the terminate handler, thread priority and the
// counted background activity that keeps the display awake.
#pragma once

#include <exception>
#include <functional>

namespace zx {

// Makes the shim's terminate handler the process's and returns the previous
// one. On a thread other than the main thread the handler ends only that
// thread; on the main thread it exits the process with code 1.
std::terminate_handler safe_install_terminate_handler();

// Calls `fn(ctx)` and returns 0; when an exception leaves it, writes a
// "[safe_ffi]" line and returns -1.
int safe_call_catching_exceptions(void (*fn)(void*), void* ctx);
// The same for any callable.
int safe_call_catching_exceptions(const std::function<void()>& fn);

// Raise the calling thread's scheduling priority where the system allows it
// (a plain user may only lower it; then the thread keeps its priority).
void set_thread_qos_user_initiated();
void set_thread_qos_user_interactive();

// Counted activity that keeps the display awake while capture, recording or
// streaming runs. The count and the held inhibition are guarded by one lock.
void begin_background_activity();
void end_background_activity();
int background_activity_count();

// The platform's way of keeping the display awake: called with true to
// start (answers whether it started) and false to end. Without one, the
// activity is only counted.
void set_display_sleep_inhibitor(std::function<bool(bool)> inhibitor);

}  // namespace zx
