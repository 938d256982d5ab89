// Real X windows for capture tests: created with xcb on the test's X server,
// filled with known pixels, mapped, and destroyed at the end.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <xcb/composite.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zx::test {

inline bool have_display() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

class XTestWindow {
 public:
  // depth 24 (opaque) or 32 (RGBA visual). `keep_pixmap` false: the window
  // has no pixmap of its own until someone redirects it.
  XTestWindow(const std::string& title, int x, int y, int w, int h, int depth = 24, bool keep_pixmap = true)
      : w_(w), h_(h), depth_(depth) {
    conn_ = xcb_connect(nullptr, nullptr);
    if (int e = xcb_connection_has_error(conn_)) throw std::runtime_error("no X server (error " + std::to_string(e) + ")");
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    win_ = xcb_generate_id(conn_);
    xcb_visualid_t visual = screen_->root_visual;
    std::uint32_t mask = XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL;
    std::vector<std::uint32_t> values = {0, 0};
    if (depth == 32) {
      visual = find_visual(32);
      cmap_ = xcb_generate_id(conn_);
      xcb_create_colormap(conn_, XCB_COLORMAP_ALLOC_NONE, cmap_, screen_->root, visual);
      mask |= XCB_CW_COLORMAP;
      values.push_back(cmap_);
    }
    xcb_create_window(conn_, static_cast<std::uint8_t>(depth), win_, screen_->root, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, visual, mask, values.data());
    set_title(title);
    // The window keeps its own pixmap (as under a compositing manager), so
    // what the test draws survives other tests' windows passing over it.
    if (keep_pixmap) {
      std::free(xcb_composite_query_version_reply(conn_, xcb_composite_query_version(conn_, 0, 4), nullptr));
      xcb_composite_redirect_window(conn_, win_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    }
    gc_ = xcb_generate_id(conn_);
    xcb_create_gc(conn_, gc_, win_, 0, nullptr);
    xcb_map_window(conn_, win_);
    xcb_flush(conn_);
    wait_viewable();
  }

  ~XTestWindow() {
    for (const xcb_gcontext_t gc : pens_) xcb_free_gc(conn_, gc);
    xcb_free_gc(conn_, gc_);
    xcb_destroy_window(conn_, win_);
    if (cmap_) xcb_free_colormap(conn_, cmap_);
    xcb_flush(conn_);
    xcb_disconnect(conn_);
  }

  xcb_window_t id() const { return win_; }
  xcb_connection_t* conn() const { return conn_; }
  int width() const { return w_; }
  int height() const { return h_; }

  void set_title(const std::string& title) {
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, win_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    // Owned by this process, as a toolkit marks its windows.
    const char* name = "_NET_WM_PID";
    auto* a = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    if (a) {
      const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
      xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, win_, a->atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
      std::free(a);
    }
    xcb_flush(conn_);
  }

  // The owning process as the window states it (_NET_WM_PID).
  void set_pid(std::uint32_t pid) {
    const char name[] = "_NET_WM_PID";
    auto* r = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, sizeof name - 1, name), nullptr);
    if (!r) return;
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, win_, r->atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
    std::free(r);
    sync();
  }

  // Pixel value (as the server stores it: 0xAARRGGBB) at x, y.
  using Pattern = std::function<std::uint32_t(int x, int y)>;
  void fill(const Pattern& p) {
    const int rows_per_put = std::max(1, 60000 / w_);
    std::vector<std::uint32_t> buf;
    for (int y0 = 0; y0 < h_; y0 += rows_per_put) {
      const int rows = std::min(rows_per_put, h_ - y0);
      buf.resize(static_cast<std::size_t>(w_) * rows);
      for (int y = 0; y < rows; ++y)
        for (int x = 0; x < w_; ++x) buf[static_cast<std::size_t>(y) * w_ + x] = p(x, y0 + y);
      xcb_put_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, win_, gc_, static_cast<std::uint16_t>(w_),
                    static_cast<std::uint16_t>(rows), 0, static_cast<std::int16_t>(y0), 0,
                    static_cast<std::uint8_t>(depth_), static_cast<std::uint32_t>(buf.size() * 4),
                    reinterpret_cast<const std::uint8_t*>(buf.data()));
    }
    sync();
  }

  // The pixels of rectangle `r` (window coordinates) from `p`; not waited for.
  void fill(const Pattern& p, const xcb_rectangle_t& r) {
    std::vector<std::uint32_t> px(static_cast<std::size_t>(r.width) * r.height);
    for (int y = 0; y < r.height; ++y)
      for (int x = 0; x < r.width; ++x) px[static_cast<std::size_t>(y) * r.width + x] = p(r.x + x, r.y + y);
    xcb_put_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, win_, gc_, r.width, r.height, r.x, r.y, 0,
                  static_cast<std::uint8_t>(depth_), static_cast<std::uint32_t>(px.size() * 4),
                  reinterpret_cast<const std::uint8_t*>(px.data()));
  }

  // A graphics context of this window that draws in `colour` (as the
  // server stores it); freed with the window.
  xcb_gcontext_t pen(std::uint32_t colour) {
    const xcb_gcontext_t gc = xcb_generate_id(conn_);
    xcb_create_gc(conn_, gc, win_, XCB_GC_FOREGROUND, &colour);
    pens_.push_back(gc);
    return gc;
  }

  void move(int x, int y) {
    const std::int32_t v[2] = {x, y};
    xcb_configure_window(conn_, win_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, v);
    sync();
  }

  void raise() {
    const std::uint32_t v = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(conn_, win_, XCB_CONFIG_WINDOW_STACK_MODE, &v);
    sync();
  }

  // A round trip: everything sent before has been carried out.
  void sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

 private:
  xcb_visualid_t find_visual(int depth) {
    for (auto d = xcb_screen_allowed_depths_iterator(screen_); d.rem; xcb_depth_next(&d)) {
      if (d.data->depth != depth) continue;
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
        if (v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR) return v.data->visual_id;
      }
    }
    throw std::runtime_error("no visual of depth " + std::to_string(depth));
  }

  void wait_viewable() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      auto* a = xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, win_), nullptr);
      const bool ok = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
      std::free(a);
      if (ok) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    throw std::runtime_error("window never became viewable");
  }

  xcb_connection_t* conn_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_window_t win_ = 0;
  xcb_gcontext_t gc_ = 0;
  std::vector<xcb_gcontext_t> pens_;
  xcb_colormap_t cmap_ = 0;
  int w_, h_, depth_;
};

}  // namespace zx::test
