/*
 * Opens the X connection and reads windows, titles, process ids and monitors over it with requests
 * that wait for their replies. Small helpers read single properties and turn a missing reply or an
 * absent property into an empty answer, so a window that vanishes midway doesn't end a listing.
 * The window listing starts from the root's children, replaces a window manager's frame with the
 * client found inside it, and keeps the server's stacking order. Replies belong to the caller
 * under xcb, so each is freed once its values are copied.
 */
#include "capture_engine/x11.hpp"

#include <xcb/randr.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace caplet::x11 {

Connection::Connection(const std::string& display_name) {
  conn = xcb_connect(display_name.empty() ? nullptr : display_name.c_str(), &screen_number);
  // xcb_connect reports failure through the error state of a connection object, not through null,
  // and that object still has to be disconnected. Clearing conn afterwards keeps the destructor
  // from closing it twice.
  if (!conn || xcb_connection_has_error(conn)) {
    if (conn) xcb_disconnect(conn);
    conn = nullptr;
    return;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  // Walks the roots to the screen the display name chose: ":0.1" sets screen_number to 1, the
  // second root.
  for (int i = 0; it.rem; ++i, xcb_screen_next(&it)) {
    if (i == screen_number) {
      screen = it.data;
      break;
    }
  }
}

Connection::~Connection() {
  if (conn) xcb_disconnect(conn);
}

// Costs one round trip. Gives XCB_ATOM_NONE on failure, or with only_if_exists when the name was
// never interned, in which case no window can carry such a property.
xcb_atom_t atom(xcb_connection_t* c, const char* name, bool only_if_exists) {
  auto cookie = xcb_intern_atom(c, only_if_exists ? 1 : 0, static_cast<std::uint16_t>(std::strlen(name)), name);
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, cookie, nullptr);
  if (!r) return XCB_ATOM_NONE;
  const xcb_atom_t a = r->atom;
  std::free(r);
  return a;
}

namespace {

std::optional<std::string> string_property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
  // The limit counts 32-bit units: at most 16384 bytes are read, and a longer value is cut there.
  auto cookie = xcb_get_property(c, 0, w, prop, type, 0, 4096);
  xcb_get_property_reply_t* r = xcb_get_property_reply(c, cookie, nullptr);
  if (!r) return std::nullopt;
  std::optional<std::string> out;
  if (r->type != XCB_ATOM_NONE && r->format == 8) {
    const int len = xcb_get_property_value_length(r);
    // Built from the length because property data has no terminating zero. A property that is
    // present but empty gives an empty string, not nullopt, and list_windows tells the two apart.
    out = std::string(static_cast<const char*>(xcb_get_property_value(r)), static_cast<std::size_t>(len));
  }
  std::free(r);
  return out;
}

// Answers 0 when the process id is unknown. The value is set by the client itself.
std::int64_t window_pid(xcb_connection_t* c, xcb_window_t w, xcb_atom_t net_wm_pid) {
  if (net_wm_pid == XCB_ATOM_NONE) return 0;
  auto cookie = xcb_get_property(c, 0, w, net_wm_pid, XCB_ATOM_CARDINAL, 0, 1);
  xcb_get_property_reply_t* r = xcb_get_property_reply(c, cookie, nullptr);
  if (!r) return 0;
  std::int64_t pid = 0;
  if (r->type == XCB_ATOM_CARDINAL && r->format == 32 && xcb_get_property_value_length(r) >= 4) {
    std::uint32_t v;
    std::memcpy(&v, xcb_get_property_value(r), 4);
    pid = v;
  }
  std::free(r);
  return pid;
}

bool has_property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop) {
  if (prop == XCB_ATOM_NONE) return false;
  // Asks for zero bytes of data: the type in the reply already tells whether the property exists.
  auto cookie = xcb_get_property(c, 0, w, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 0);
  xcb_get_property_reply_t* r = xcb_get_property_reply(c, cookie, nullptr);
  if (!r) return false;
  const bool has = r->type != XCB_ATOM_NONE;
  std::free(r);
  return has;
}

// The server lists children from the bottom of the stack to the top. A failed query looks the same
// as having no children.
std::vector<xcb_window_t> children(xcb_connection_t* c, xcb_window_t w) {
  std::vector<xcb_window_t> out;
  xcb_query_tree_reply_t* t = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
  if (!t) return out;
  const xcb_window_t* ch = xcb_query_tree_children(t);
  out.assign(ch, ch + xcb_query_tree_children_length(t));
  std::free(t);
  return out;
}

// The client window inside a window-manager frame: the first descendant
// (two levels at most) with WM_STATE.
std::optional<xcb_window_t> find_client(xcb_connection_t* c, xcb_window_t frame, xcb_atom_t wm_state, int depth) {
  // Starting from 0, depths 0, 1 and 2 are searched and 3 ends the recursion, so three generations
  // below the frame are reached.
  if (depth > 2) return std::nullopt;
  // All direct children are tested before any is descended into, so a near client wins over one
  // deeper inside an earlier sibling.
  for (xcb_window_t ch : children(c, frame)) {
    if (has_property(c, ch, wm_state)) return ch;
  }
  for (xcb_window_t ch : children(c, frame)) {
    if (auto w = find_client(c, ch, wm_state, depth + 1)) return w;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> window_title(xcb_connection_t* c, xcb_window_t w) {
  const xcb_atom_t net_wm_name = atom(c, "_NET_WM_NAME");
  const xcb_atom_t utf8 = atom(c, "UTF8_STRING");
  // The UTF-8 name is preferred. The older WM_NAME may be in another encoding, and its bytes are
  // returned unconverted.
  if (auto t = string_property(c, w, net_wm_name, utf8)) return t;
  return string_property(c, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY);
}

std::vector<Monitor> list_monitors(xcb_connection_t* c, xcb_screen_t* screen) {
  std::vector<Monitor> out;
  bool have_randr = false;
  if (auto* v = xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr)) {
    // The monitor requests arrived with RandR 1.5; a server answering 1.4 gets the whole-screen
    // entry below.
    have_randr = v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 5);
    std::free(v);
  }
  if (have_randr) {
    // The last argument asks for active monitors only.
    auto* mons = xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, screen->root, 1), nullptr);
    if (mons) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(mons); it.rem; xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* m = it.data;
        if (xcb_randr_monitor_info_outputs_length(m) < 1) continue;  // GTK ignores monitors without an output
        // The first output stands for the monitor: it supplies the id and the name, even where
        // several outputs share it.
        const xcb_randr_output_t output = xcb_randr_monitor_info_outputs(m)[0];
        auto* info = xcb_randr_get_output_info_reply(
            c, xcb_randr_get_output_info(c, output, XCB_CURRENT_TIME), nullptr);
        if (!info) continue;
        const bool disconnected = info->connection == XCB_RANDR_CONNECTION_DISCONNECTED;
        std::string name(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info)),
                         static_cast<std::size_t>(xcb_randr_get_output_info_name_length(info)));
        // The name and the connection state were copied out above, because both are read from this
        // reply.
        std::free(info);
        if (disconnected) continue;
        Monitor mon;
        mon.id = output;
        mon.name = name;
        mon.x = m->x;
        mon.y = m->y;
        mon.width = m->width;
        mon.height = m->height;
        mon.primary = m->primary != 0;
        out.push_back(std::move(mon));
      }
      std::free(mons);
    }
  }
  // Without a primary output GTK takes the first monitor as primary.
  if (!out.empty() && std::none_of(out.begin(), out.end(), [](const Monitor& m) { return m.primary; })) {
    out.front().primary = true;
  }
  if (out.empty()) {
    // No usable RandR monitor: the whole screen is one display, as GTK sees it.
    Monitor mon;
    // No real output has id 0. Thanks to this entry the list is never empty.
    mon.id = 0;
    mon.name = "Unknown Display 0";
    mon.width = screen->width_in_pixels;
    mon.height = screen->height_in_pixels;
    mon.primary = true;
    out.push_back(std::move(mon));
  }
  return out;
}

std::vector<TopWindow> list_windows(xcb_connection_t* c, xcb_screen_t* screen) {
  std::vector<TopWindow> out;
  const xcb_atom_t wm_state = atom(c, "WM_STATE", true);
  const xcb_atom_t net_wm_pid = atom(c, "_NET_WM_PID", true);
  const std::vector<xcb_window_t> tops = children(c, screen->root);
  std::vector<xcb_get_window_attributes_cookie_t> cookies;
  cookies.reserve(tops.size());
  // All requests go out before the first reply is read, so the attributes of 50 windows cost about
  // one round trip instead of 50.
  for (xcb_window_t w : tops) cookies.push_back(xcb_get_window_attributes(c, w));
  for (std::size_t i = 0; i < tops.size(); ++i) {
    xcb_get_window_attributes_reply_t* a = xcb_get_window_attributes_reply(c, cookies[i], nullptr);
    // The window was destroyed after the tree was read.
    if (!a) continue;
    // Input-only windows have no pixels, and override-redirect ones are typically menus and
    // tooltips that bypass the window manager.
    const bool candidate = a->map_state == XCB_MAP_STATE_VIEWABLE && a->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT &&
                           !a->override_redirect;
    std::free(a);
    if (!candidate) continue;
    xcb_window_t client = tops[i];
    std::optional<std::string> title = window_title(c, client);
    // Only an untitled window without WM_STATE is taken for a frame. If no client is found inside,
    // the window itself is listed with an empty title.
    if (!title && wm_state != XCB_ATOM_NONE && !has_property(c, client, wm_state)) {
      if (auto inner = find_client(c, client, wm_state, 0)) {
        client = *inner;
        title = window_title(c, client);
      }
    }
    out.push_back(TopWindow{client, title.value_or(""), window_pid(c, client, net_wm_pid)});
  }
  return out;
}

}  // namespace caplet::x11
