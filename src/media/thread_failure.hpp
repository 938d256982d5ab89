// The log lines of a media thread that failed with an exception: the same
// lines the terminate handler gives for a background thread, because only
// that thread's output ends and the application runs on.
#pragma once

#include "common/text.hpp"

#include <string>

namespace zx {

inline void log_thread_failure(const std::string& what) {
  log_line("[safe_ffi]", "terminate handler called: an exception was not caught (" + what + ")");
  log_line("[safe_ffi]", "Exception on background thread — killing thread only");
}

}  // namespace zx
