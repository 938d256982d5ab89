// Small X11 helpers shared by the capture engine and the receiver window
// operations: connections, atoms, the display list and the window list.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace caplet::x11 {

// An owned xcb connection; null when the X server cannot be reached.
struct Connection {
  xcb_connection_t* conn = nullptr;
  xcb_screen_t* screen = nullptr;
  int screen_number = 0;

  explicit Connection(const std::string& display_name);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool ok() const { return conn && screen; }
  xcb_window_t root() const { return screen ? screen->root : 0; }
};

xcb_atom_t atom(xcb_connection_t* c, const char* name, bool only_if_exists = false);

// A display of the desktop, in the order GTK lists its monitors (RandR
// monitors in the server's order, each known by its first connected output).
struct Monitor {
  std::uint32_t id = 0;  // RandR output id (0 for the single fallback display)
  std::string name;      // output name, e.g. "DUMMY0"
  int x = 0, y = 0;
  int width = 0, height = 0;
  bool primary = false;
};
std::vector<Monitor> list_monitors(xcb_connection_t* c, xcb_screen_t* screen);

// A top-level window that can be captured: viewable, input-output, not
// override-redirect; under a window manager its client window.
struct TopWindow {
  xcb_window_t id = 0;
  std::string title;
  std::int64_t pid = 0;  // _NET_WM_PID of the client window; 0 when it has none
};
std::vector<TopWindow> list_windows(xcb_connection_t* c, xcb_screen_t* screen);

// _NET_WM_NAME, else WM_NAME; nullopt when the window has neither.
std::optional<std::string> window_title(xcb_connection_t* c, xcb_window_t w);

}  // namespace caplet::x11
