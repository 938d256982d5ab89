// A WindowHost for core tests: windows are records, every operation is
// logged as text ("show main", "eval receiver <script>") and handlers can be
// fired by hand.
#pragma once

#include "core/window_host.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace zx::test {

// Most operations go through op, which finds the record, logs the entry and applies the change, so
// a call on an unknown label returns an error and leaves no log entry. The fire functions and
// request_close play the part of the platform by calling the registered handlers on the caller's
// thread. There is no locking, so use it from one thread. The data members are public so that
// tests can set them up and read them directly.
class FakeWindowHost final : public WindowHost {
 public:
  struct Win {
    // The focused flag in here is not kept up to date; state() works it out from the host's
    // focused label.
    WindowState state;
    std::vector<std::function<bool()>> close_handlers;
    std::vector<std::function<void()>> focus_handlers;
    WindowBackground background = WindowBackground::Transparent;
  };

  std::vector<std::string> log;  // one entry per operation
  std::vector<Monitor> displays;
  // Must list the same labels as wins; add and erase change both together.
  std::vector<std::string> order;  // creation order
  std::map<std::string, Win> wins;
  std::vector<std::function<void()>> display_handlers;
  std::vector<std::function<void(const std::string&)>> activation_handlers;
  std::optional<std::string> focused;
  bool app_hidden = false;

  // Puts a window in place without a log entry, so set-up does not disturb what a test counts. The
  // label must be new, as each call appends to the creation order.
  void add(const std::string& label, const std::string& title, int x = 0, int y = 0, int w = 800, int h = 600,
           bool visible = false) {
    Win win;
    win.state.label = label;
    win.state.title = title;
    win.state.x = x;
    win.state.y = y;
    win.state.width = w;
    win.state.height = h;
    win.state.visible = visible;
    wins[label] = win;
    order.push_back(label);
  }
  // Fires the close handlers as the close button would; true when it closed.
  bool request_close(const std::string& label) {
    // Runs on a copy, so a handler may register more handlers or destroy the window during the
    // loop. An unknown label throws, since at() does not create records.
    auto handlers = wins.at(label).close_handlers;
    for (auto& h : handlers) {
      // The first handler that refuses ends the request: later ones are not called and the window
      // stays.
      if (!h()) return false;
    }
    erase(label);
    return true;
  }
  void fire_focus(const std::string& label) {
    auto handlers = wins.at(label).focus_handlers;
    for (auto& h : handlers) h();
  }
  void fire_displays_changed() {
    // Copied so that a handler may register another without upsetting the loop.
    auto hs = display_handlers;
    for (auto& h : hs) h();
  }
  void fire_activated(const std::string& label) {
    auto hs = activation_handlers;
    for (auto& h : hs) h(label);
  }
  // Matches whole entries: "show main" does not count "show main2".
  std::size_t count(const std::string& entry) const { return std::count(log.begin(), log.end(), entry); }

  std::vector<std::string> labels() const override { return order; }
  bool exists(const std::string& label) const override { return wins.count(label) > 0; }
  std::optional<WindowState> state(const std::string& label) const override {
    auto it = wins.find(label);
    if (it == wins.end()) return std::nullopt;
    auto s = it->second.state;
    // Compares an optional with the label, so it is false for each window when nothing has focus.
    s.focused = focused == label;
    return s;
  }
  WindowError create(const WindowDef& def) override {
    // A duplicate label is refused before anything is logged or changed.
    if (exists(def.label)) return Unexpected{"exists"};
    // A missing position becomes 0, and fractions are cut off: 10.9 becomes 10.
    add(def.label, def.title, int(def.x.value_or(0)), int(def.y.value_or(0)), int(def.width),
        int(def.height), def.visible);
    wins[def.label].state.url = def.url;
    log.push_back("create " + def.label);
    return {};
  }
  WindowError navigate(const std::string& label, const std::string& url) override {
    return op(label, "navigate " + label + " " + url, [&](Win& w) { w.state.url = url; });
  }
  WindowError eval(const std::string& label, const std::string& script) override {
    return op(label, "eval " + label + " " + script, [](Win&) {});
  }
  void eval_with_result(const std::string& label, const std::string& script,
                        std::function<void(bool, const nlohmann::ordered_json&)> done) override {
    // Logged even when the window does not exist; the missing window shows only as false in the
    // callback. The callback runs before this function returns and gets a null result.
    log.push_back("eval " + label + " " + script);
    done(exists(label), nullptr);
  }
  WindowError show(const std::string& l) override { return op(l, "show " + l, [](Win& w) { w.state.visible = true; }); }
  WindowError hide(const std::string& l) override { return op(l, "hide " + l, [](Win& w) { w.state.visible = false; }); }
  WindowError focus(const std::string& l) override {
    return op(l, "focus " + l, [&](Win&) { focused = l; });
  }
  WindowError minimize(const std::string& l) override {
    return op(l, "minimize " + l, [](Win& w) { w.state.minimized = true; });
  }
  WindowError unminimize(const std::string& l) override {
    return op(l, "unminimize " + l, [](Win& w) { w.state.minimized = false; });
  }
  WindowError unmaximize(const std::string& l) override { return op(l, "unmaximize " + l, [](Win&) {}); }
  // Success means that the request was made, not that the window went: a handler may have refused,
  // so check exists() afterwards. The entry is logged before the handlers run and so precedes
  // anything they log.
  WindowError close(const std::string& l) override {
    if (!exists(l)) return Unexpected{"no window " + l};
    log.push_back("close " + l);
    request_close(l);
    return {};
  }
  WindowError begin_move_drag(const std::string& l, int x, int y) override {
    return op(l, "drag " + l + " " + std::to_string(x) + "," + std::to_string(y), [](Win&) {});
  }
  // Removes the window without asking its close handlers, unlike close.
  WindowError destroy(const std::string& l) override {
    if (!exists(l)) return Unexpected{"no window " + l};
    log.push_back("destroy " + l);
    erase(l);
    return {};
  }
  WindowError set_title(const std::string& l, const std::string& t) override {
    return op(l, "title " + l + " " + t, [&](Win& w) { w.state.title = t; });
  }
  WindowError set_position(const std::string& l, int x, int y) override {
    return op(l, "position " + l + " " + std::to_string(x) + "," + std::to_string(y), [&](Win& w) {
      w.state.x = x;
      w.state.y = y;
    });
  }
  WindowError set_size(const std::string& l, int width, int height) override {
    return op(l, "size " + l + " " + std::to_string(width) + "x" + std::to_string(height), [&](Win& w) {
      w.state.width = width;
      w.state.height = height;
    });
  }
  WindowError center(const std::string& l) override { return op(l, "center " + l, [](Win&) {}); }
  WindowError set_fullscreen(const std::string& l, bool on) override {
    // On and off have different words in the log, so a test can count each by itself.
    return op(l, std::string(on ? "fullscreen " : "unfullscreen ") + l, [&](Win& w) { w.state.fullscreen = on; });
  }
  WindowError set_keep_above(const std::string& l, bool on) override {
    return op(l, std::string(on ? "above " : "normal ") + l, [&](Win& w) { w.state.keep_above = on; });
  }
  WindowError set_decorations(const std::string& l, bool on) override {
    return op(l, std::string(on ? "decorate " : "undecorate ") + l, [&](Win& w) { w.state.decorated = on; });
  }
  WindowError set_background(const std::string& l, WindowBackground bg) override {
    return op(l, std::string(bg == WindowBackground::Dark ? "dark " : "clear ") + l,
              [&](Win& w) { w.background = bg; });
  }
  WindowError order_below(const std::string& l, const std::string& above) override {
    // Checked before op, which would log the entry; a missing reference window therefore leaves no
    // trace in the log.
    if (!exists(above)) return Unexpected{"no window " + above};
    return op(l, "below " + l + " " + above, [](Win&) {});
  }
  WindowError raise(const std::string& l) override { return op(l, "raise " + l, [](Win&) {}); }
  std::vector<Monitor> monitors() const override { return displays; }
  std::optional<std::size_t> monitor_of(const std::string& label) const override {
    auto s = state(label);
    if (!s) return std::nullopt;
    // A window belongs to the display that holds its centre. The right and bottom edges are
    // exclusive: 800 wide at x 1520 has its centre at 1920, which is on a display starting there,
    // not on one ending there.
    const int cx = s->x + s->width / 2, cy = s->y + s->height / 2;
    for (std::size_t i = 0; i < displays.size(); ++i) {
      const auto& m = displays[i];
      if (cx >= m.x && cx < m.x + m.width && cy >= m.y && cy < m.y + m.height) return i;
    }
    return std::nullopt;
  }
  // Sets only the flag and the log; the windows' own visible state stays as it was.
  void hide_app() override {
    log.push_back("hide_app");
    app_hidden = true;
  }
  void unhide_app() override {
    log.push_back("unhide_app");
    app_hidden = false;
  }
  std::optional<std::string> focused_window() const override { return focused; }
  void on_close_requested(const std::string& l, std::function<bool()> h) override {
    // The check matters because indexing the map with an unknown label would create a window
    // record. A handler for an unknown label is dropped.
    if (exists(l)) wins[l].close_handlers.push_back(std::move(h));
  }
  void on_focus(const std::string& l, std::function<void()> h) override {
    if (exists(l)) wins[l].focus_handlers.push_back(std::move(h));
  }
  void on_displays_changed(std::function<void()> h) override { display_handlers.push_back(std::move(h)); }
  void on_app_activated(std::function<void(const std::string&)> h) override {
    activation_handlers.push_back(std::move(h));
  }

  static Monitor display(std::uint32_t id, int x, int y, int w, int h, bool primary, int top_reserved = 0) {
    Monitor m;
    m.id = id;
    m.x = x;
    m.y = y;
    m.width = w;
    m.height = h;
    m.work_x = x;
    // The reserved strip comes off the top of the work area: 30 on a 1080-high display at y 0
    // gives work_y 30 and work_height 1050.
    m.work_y = y + top_reserved;
    m.work_width = w;
    m.work_height = h - top_reserved;
    m.primary = primary;
    return m;
  }

 private:
  template <typename F>
  WindowError op(const std::string& label, std::string entry, F f) {
    // Looks up before logging, so the log holds only operations that reached a window. The change
    // is applied before returning, which is why callers' lambdas may capture their arguments by
    // reference.
    auto it = wins.find(label);
    if (it == wins.end()) return Unexpected{"no window " + label};
    log.push_back(std::move(entry));
    f(it->second);
    return {};
  }
  void erase(const std::string& label) {
    wins.erase(label);
    order.erase(std::remove(order.begin(), order.end(), label), order.end());
  }
};

}  // namespace zx::test
