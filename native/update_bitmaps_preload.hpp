// Loading the update-memory library (update_bitmaps/pool.h) into the web
// processes the application starts.
#pragma once

#include <string>

namespace zx::native {

// The library's file name; it lies beside the program, or, installed, in
// ../libexec/zemlox/ from it.
inline constexpr const char* kUpdateBitmapsLibrary = "libzemlox_update_bitmaps.so";

struct UpdateBitmapsPreload {
  bool on = false;   // the web processes started from now on load it
  std::string line;  // what to log
};

// Puts the library first in LD_PRELOAD, which the web processes started from
// now on inherit (in other programs the library only passes calls on).
// Call it before any web process starts.
UpdateBitmapsPreload preload_update_bitmaps();

// On the main loop, every second: the pages of kept files idle for a second
// are given back (an update refills them), so that a still window holds no
// update memory.
void trim_idle_update_bitmaps();

}  // namespace zx::native
