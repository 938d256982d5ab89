// Dialogs asked from a command body running on a worker thread: shown on the
// main thread, answered there, and waited for here.
#pragma once

#include "lib/platform.hpp"

#include <optional>
#include <string>

namespace zx {

class App;

// The chosen path; nullopt when cancelled or when there is no way to ask.
std::optional<std::string> wait_for_file_dialog(App& app, const FileDialogRequest& req);
// The index of the button pressed; -1 when dismissed or when there is no way to ask.
int wait_for_message_dialog(App& app, const DialogRequest& req);

}  // namespace zx
