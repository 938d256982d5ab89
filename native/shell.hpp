// The desktop shell on GTK 3 + WebKitGTK (X11).
#pragma once

#include "lib/run.hpp"

#include <memory>

namespace zx::native {

std::unique_ptr<Shell> make_gtk_shell();

}  // namespace zx::native
