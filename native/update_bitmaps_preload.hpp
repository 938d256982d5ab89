// Loading the update-memory library (update_bitmaps/pool.h) into the web
// processes the application starts.
#pragma once

#include <string>

namespace zx::native {

// The library's file name; it lies beside the program, or, installed, in
// ../libexec/zemlox/ from it.
inline constexpr const char* kUpdateBitmapsLibrary = "libzemlox_update_bitmaps.so";

// Puts the library first in LD_PRELOAD, which the web processes started from
// now on inherit (in other programs the library only passes calls on).
// Call it before any web process starts. Returns the line to log.
std::string preload_update_bitmaps();

}  // namespace zx::native
