// The desktop shell on GTK 3 + WebKitGTK (X11).
#pragma once

#include "shell/desktop.hpp"

#include <memory>

namespace zx::native {

std::unique_ptr<Desktop> make_gtk_shell();

}  // namespace zx::native
