// What the window layer does for the receiver window beyond ordinary window
// work: the raised level, its background (dark, or transparent while an
// alpha output runs), the reserved top of a display, the capture inset, the
// activation and display-change observers, hiding the application. The
// receiver is the first window whose title is exactly "Zemlox-QTV Receiver".
// Diagnostics go to standard error with the prefix "[safe_ffi]".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zx {
class App;
}

namespace zx::shim {

// Main thread only.
void raise_receiver_above_panels(App& app);
void restore_receiver_level(App& app);
void restore_menu_bar(App& app);
void hide_application(App& app);
void register_activation_observer(App& app);
void register_display_change_observer(App& app);

// Any thread: the window work hops to the main thread. From another thread
// the transparent background's call returns once the receiver has been
// drawn with it (at most 25 s); the dark one's at once.
void set_receiver_background_dark(App& app);
void set_receiver_background_transparent(App& app);
std::uint32_t receiver_display_id(App& app);

// Read-only; main thread (they read window state).
double get_menubar_height_for_display(App& app, std::uint32_t display_id);
void log_receiver_window_state(App& app, const std::string& tag);
double receiver_capture_top_inset(App& app, double* width, double* height);

// The receiver's label, when it exists.
std::optional<std::string> find_receiver(App& app);
bool receiver_transparent_requested();
// For tests: back to the state at start.
void reset_for_tests();

}  // namespace zx::shim
