// Early loading of the software GL libraries the web engine opens when its
// web context is made on a machine without a GPU render node.
#pragma once

#include "common/named_thread.hpp"

namespace zx::native {

// Starts loading Mesa's EGL vendor library and its software driver (with
// LLVM, a few hundred thousand relocations) on a thread of its own, while the
// main thread opens the display, claims the single-instance name and builds
// the core. Making the web context then finds them loaded instead of loading
// them on the main thread before the launcher's web process can start.
// Nothing is kept but the loaded libraries; a library that cannot be found
// is left to the engine. The returned thread is joined by its owner.
NamedThread start_software_gl_preload();

}  // namespace zx::native
