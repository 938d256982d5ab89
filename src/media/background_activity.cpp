/*
 * Counts the holders that need the display awake and runs the installed inhibitor around them: the
 * first begin starts it, and the end that brings the count to zero stops it. One mutex guards the
 * state and stays locked during the inhibitor's calls, so those must not call back into these
 * functions.
 */
#include "media/background_activity.hpp"

#include "common/text.hpp"

#include <mutex>

namespace zx {

namespace {

std::mutex& activity_mu() {
  static std::mutex mu;
  return mu;
}
int g_count = 0;
bool g_active = false;
bool g_inhibiting = false;
ActivityInhibitor& inhibitor() {
  static ActivityInhibitor i;
  return i;
}

}  // namespace

void set_activity_inhibitor(ActivityInhibitor i) {
  std::lock_guard<std::mutex> lock(activity_mu());
  inhibitor() = std::move(i);
}

void begin_background_activity() {
  std::lock_guard<std::mutex> lock(activity_mu());
  ++g_count;
  if (!g_active) {
    g_active = true;
    if (!g_inhibiting) {
      // A missing or failing start is not tried again by nested begins; the next attempt comes
      // after the count has returned to zero.
      g_inhibiting = inhibitor().start ? inhibitor().start() : false;
      log_line("[safe_ffi]", std::string("Display sleep prevention ") + (g_inhibiting ? "started" : "FAILED to start"));
    }
    log_line("[safe_ffi]", "background activity started (ref=" + std::to_string(g_count) + ", sleep disabled)");
  } else {
    log_line("[safe_ffi]", "background activity ref++ → " + std::to_string(g_count));
  }
}

void end_background_activity() {
  std::lock_guard<std::mutex> lock(activity_mu());
  // An end without a matching begin leaves the count at 0.
  if (g_count > 0) --g_count;
  log_line("[safe_ffi]", "background activity ref-- → " + std::to_string(g_count));
  if (g_count == 0) {
    if (g_inhibiting) {
      if (inhibitor().stop) inhibitor().stop();
      g_inhibiting = false;
      log_line("[safe_ffi]", "Display sleep prevention ended");
    }
    if (g_active) {
      g_active = false;
      log_line("[safe_ffi]", "background activity ended (all sessions stopped)");
    }
  }
}

int background_activity_count() {
  std::lock_guard<std::mutex> lock(activity_mu());
  return g_count;
}

}  // namespace zx
