/*
 * Works on one X window and answers questions about displays, over connections to the X server
 * opened here. The host looks the window up afresh on each request and wraps its id in an object
 * that holds a connection of its own for as long as it lives. That object serialises its calls
 * with a mutex; queries wait for the server's reply, while changes are only sent and flushed. When
 * the connection is unusable, queries give an empty answer, null or 0, and changes are dropped.
 */
#include "capture_engine/receiver_x11.hpp"

#include "capture_engine/x11.hpp"
#include "common/text.hpp"

#include <cstdio>
#include <cstdlib>

namespace caplet {

namespace {

// Action codes carried in the _NET_WM_STATE client message. The window manager protocol fixes
// these numbers, so they must not be renumbered.
constexpr std::uint32_t kNetWmStateRemove = 0;
constexpr std::uint32_t kNetWmStateAdd = 1;

}  // namespace

// Neither the connection nor the window id is checked here. Each operation tests ok() first, and a
// window that is gone shows up as a missing reply.
XcbReceiverWindow::XcbReceiverWindow(std::string display_name, std::uint32_t window)
    : x_(std::make_unique<x11::Connection>(display_name)), window_(window) {}

// Defined here because the header only forward-declares Connection, and unique_ptr needs the
// complete type to delete it.
XcbReceiverWindow::~XcbReceiverWindow() = default;

std::optional<bool> XcbReceiverWindow::is_fullscreen() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!x_->ok()) return std::nullopt;
  const xcb_atom_t state = x11::atom(x_->conn, "_NET_WM_STATE");
  const xcb_atom_t fs = x11::atom(x_->conn, "_NET_WM_STATE_FULLSCREEN");
  // The length counts 32-bit units, so at most 64 atoms are read.
  auto* r = xcb_get_property_reply(x_->conn, xcb_get_property(x_->conn, 0, window_, state, XCB_ATOM_ATOM, 0, 64),
                                   nullptr);
  if (!r) return std::nullopt;
  bool on = false;
  // A window without the property replies with format 0 and counts as not fullscreen; no reply at
  // all means unknown.
  if (r->format == 32) {
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(r));
    const int n = xcb_get_property_value_length(r) / 4;
    for (int i = 0; i < n; ++i) on = on || atoms[i] == fs;
  }
  std::free(r);
  return on;
}

std::optional<std::pair<int, int>> XcbReceiverWindow::inner_position() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!x_->ok()) return std::nullopt;
  // Translates the window's own origin to root coordinates. Its geometry would give a position
  // relative to the parent, which under a window manager is often a frame.
  auto* r = xcb_translate_coordinates_reply(
      x_->conn, xcb_translate_coordinates(x_->conn, window_, x_->root(), 0, 0), nullptr);
  if (!r) return std::nullopt;
  std::pair<int, int> p{r->dst_x, r->dst_y};
  std::free(r);
  return p;
}

std::optional<std::pair<int, int>> XcbReceiverWindow::inner_size() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!x_->ok()) return std::nullopt;
  auto* g = xcb_get_geometry_reply(x_->conn, xcb_get_geometry(x_->conn, window_), nullptr);
  if (!g) return std::nullopt;
  std::pair<int, int> s{g->width, g->height};
  std::free(g);
  return s;
}

void XcbReceiverWindow::set_fullscreen(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!x_->ok()) return;
  // The window manager's request; without one nothing changes.
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = window_;
  ev.type = x11::atom(x_->conn, "_NET_WM_STATE");
  ev.data.data32[0] = on ? kNetWmStateAdd : kNetWmStateRemove;
  ev.data.data32[1] = x11::atom(x_->conn, "_NET_WM_STATE_FULLSCREEN");
  // Source indication 1 marks a normal application. data32[2] stays 0 from the initialiser: there
  // is no second state to change.
  ev.data.data32[3] = 1;
  // Sent to the root with these two masks so that it reaches the window manager, which selects for
  // them there.
  xcb_send_event(x_->conn, 0, x_->root(),
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&ev));
  xcb_flush(x_->conn);
}

void XcbReceiverWindow::set_position(double x, double y) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!x_->ok()) return;
  // Signed, since a monitor or window can lie at negative coordinates. Fractions are cut towards
  // zero: 10.9 becomes 10. The values must follow the order of the mask bits, x before y.
  const std::int32_t v[2] = {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
  xcb_configure_window(x_->conn, window_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, v);
  xcb_flush(x_->conn);
}

void XcbReceiverWindow::set_size(double width, double height) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!x_->ok()) return;
  // Both must still be at least 1 once the fraction is cut, because X rejects a zero width or
  // height.
  const std::uint32_t v[2] = {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  xcb_configure_window(x_->conn, window_, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, v);
  xcb_flush(x_->conn);
}

// Mapping an iconified window is how a client asks for its normal state back. Don't take mu_ here:
// show() locks it, and it is not recursive.
void XcbReceiverWindow::unminimize() { show(); }

void XcbReceiverWindow::show() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!x_->ok()) return;
  xcb_map_window(x_->conn, window_);
  xcb_flush(x_->conn);
}

X11ReceiverHost::X11ReceiverHost(std::string display_name, std::string title)
    : display_name_(std::move(display_name)), title_(std::move(title)) {}

X11ReceiverHost::X11ReceiverHost(std::string display_name, std::function<std::uint32_t()> find)
    : display_name_(std::move(display_name)), find_(std::move(find)) {}

std::shared_ptr<zx::ReceiverWindowOps> X11ReceiverHost::receiver_window() {
  std::uint32_t id = 0;
  // Set only by the constructor that takes a function; a host made with a title leaves it empty
  // and searches the window list.
  if (find_) {
    id = find_();
  } else {
    x11::Connection c(display_name_);
    if (!c.ok()) return nullptr;
    for (const auto& w : x11::list_windows(c.conn, c.screen)) {
      // With duplicate titles the first listed wins, which is the lowest in the stacking order.
      if (w.title == title_) {
        id = w.id;
        break;
      }
    }
  }
  if (id == 0) return nullptr;
  return std::make_shared<XcbReceiverWindow>(display_name_, id);
}

std::optional<std::vector<zx::CaptureDisplay>> X11ReceiverHost::displays() {
  x11::Connection c(display_name_);
  if (!c.ok()) return std::nullopt;
  std::vector<zx::CaptureDisplay> out;
  for (const auto& m : x11::list_monitors(c.conn, c.screen)) {
    out.push_back(zx::CaptureDisplay{m.id, static_cast<double>(m.x), static_cast<double>(m.y),
                                    static_cast<double>(m.width), static_cast<double>(m.height), m.primary});
  }
  return out;
}

double X11ReceiverHost::menubar_height_for_display(std::uint32_t display_id) {
  char line[160];
  x11::Connection c(display_name_);
  // Points into the vector declared below, which must therefore stay unchanged while this is used.
  const x11::Monitor* mon = nullptr;
  std::vector<x11::Monitor> monitors;
  if (c.ok()) {
    monitors = x11::list_monitors(c.conn, c.screen);
    for (const auto& m : monitors) {
      if (m.id == display_id) mon = &m;
    }
  }
  if (!mon) {
    std::snprintf(line, sizeof line, "get_menubar_height_for_display(%u): 該当ディスプレイが見つかりません", display_id);
    zx::log_line("[safe_ffi]", line);
    return 0;
  }
  // The work area of the first desktop: whatever panels reserve at the top
  // of this monitor.
  double height = 0;
  const xcb_atom_t wa = x11::atom(c.conn, "_NET_WORKAREA", true);
  if (wa != XCB_ATOM_NONE) {
    auto* r = xcb_get_property_reply(c.conn, xcb_get_property(c.conn, 0, c.root(), wa, XCB_ATOM_CARDINAL, 0, 4),
                                     nullptr);
    // Four 32-bit values, 16 bytes, are needed: x, y, width and height.
    if (r && r->format == 32 && xcb_get_property_value_length(r) >= 16) {
      const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r));
      const int wx = static_cast<int>(v[0]), wy = static_cast<int>(v[1]);
      const int ww = static_cast<int>(v[2]);
      // The work area is one rectangle for the whole desktop, so its top counts only if it falls
      // inside this monitor. With the work area at y 27, a monitor at y 0 and 1080 high gives 27,
      // while one below it at y 1080 gives 0.
      const bool overlaps = wx < mon->x + mon->width && mon->x < wx + ww;
      if (overlaps && wy > mon->y && wy < mon->y + mon->height) height = wy - mon->y;
    }
    std::free(r);
  }
  std::snprintf(line, sizeof line, "get_menubar_height_for_display(%u) = %.1f", display_id, height);
  zx::log_line("[safe_ffi]", line);
  return height;
}

std::uint32_t X11ReceiverHost::receiver_display_id() {
  std::uint32_t id = 0;
  auto win = receiver_window();
  if (win) {
    const auto pos = win->inner_position();
    const auto size = win->inner_size();
    x11::Connection c(display_name_);
    if (pos && size && c.ok()) {
      // The window's centre decides. At x 1900 and 800 wide its centre is 2300, so it belongs to a
      // monitor starting at 1920 although its left edge is on the one before. The upper bounds are
      // exclusive, so adjoining monitors don't both claim a point.
      const int cx = pos->first + size->first / 2, cy = pos->second + size->second / 2;
      for (const auto& m : x11::list_monitors(c.conn, c.screen)) {
        if (cx >= m.x && cx < m.x + m.width && cy >= m.y && cy < m.y + m.height) {
          id = m.id;
          break;
        }
      }
    }
  }
  char line[96];
  // The number printed is the monitor's id as list_monitors gives it, a RandR output id, or 0 when
  // none matched.
  std::snprintf(line, sizeof line, "Receiver display CGDirectDisplayID = %u", id);
  zx::log_line("[safe_ffi]", line);
  return id;
}

}  // namespace caplet
