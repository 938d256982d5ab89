#include "shell/receiver_shim.hpp"

#include "common/text.hpp"
#include "core/app.hpp"
#include "shell/app_config.hpp"
#include "core/window_host.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdio>
#include <iostream>

namespace zx::shim {

namespace {

std::atomic<bool> g_transparent_requested{false};
std::atomic<bool> g_app_hidden{false};

constexpr long kRaisedLevel = 25;

void say(const std::string& line) { log_line("[safe_ffi]", line); }

template <typename... A>
std::string fmt(const char* f, A... a) {
  char buf[512];
  std::snprintf(buf, sizeof buf, f, a...);
  return buf;
}

long level_of(const WindowState& s) { return s.keep_above ? kRaisedLevel : 0; }

void dump_window_states(App& app, const char* tag) {
  say(fmt("---- window states (%s) ----", tag));
  auto* w = app.windows();
  if (!w) return;
  for (const auto& label : w->labels()) {
    auto s = w->state(label);
    if (!s) continue;
    say(fmt("  title=%s visible=%d miniaturized=%d level=%ld", s->title.c_str(), s->visible ? 1 : 0,
            s->minimized ? 1 : 0, level_of(*s)));
  }
}

void apply_background(App& app, WindowBackground bg) {
  auto* w = app.windows();
  if (!w) return;
  auto label = find_receiver(app);
  if (!label) return;
  w->set_background(*label, bg);
  if (bg == WindowBackground::Dark) {
    say("receiver window background → #0d0d0d (anti-white-flash)");
  } else {
    say("receiver window background → transparent (NDI alpha)");
  }
}

// Longest wait for the receiver to be drawn with a new background; past it
// the caller goes on (a window the system does not draw, a stalled loop).
// It covers the window layer's own bound on a change of drawing road (20 s;
// the first change onto layers takes seconds on a busy machine) and the
// drawing after it: a capture started before the change ended would film
// the dark background.
constexpr std::chrono::milliseconds kRepaintWait{25000};

// Sets the background on the main thread. From another thread the call
// for transparency returns once the receiver has been drawn with it, so
// that a capture started next never films the dark background. The way
// back to dark is not waited for: what asks for it is a transparent
// capture winding down, whose stop must not wait on the window's drawing
// (a later request is posted behind it, and waits for its own).
void apply_background_and_wait(App& app, WindowBackground bg) {
  if (app.main_thread().is_current()) {
    apply_background(app, bg);
    return;
  }
  if (bg == WindowBackground::Dark) {
    app.main_thread().post([&app] { apply_background(app, WindowBackground::Dark); });
    return;
  }
  auto drawn = app.main_thread().await_answer<bool>(
      [&app, bg](std::function<void(bool)> answer) {
        apply_background(app, bg);
        auto* w = app.windows();
        auto label = find_receiver(app);
        if (!w || !label) {
          answer(true);
          return;
        }
        w->after_repaint(*label, [answer] { answer(true); });
      },
      kRepaintWait);
  if (!drawn.ok()) say("receiver background set, its drawing not confirmed: " + drawn.error());
}

}  // namespace

std::optional<std::string> find_receiver(App& app) {
  auto* w = app.windows();
  if (!w) return std::nullopt;
  for (const auto& label : w->labels()) {
    auto s = w->state(label);
    if (s && s->title == kReceiverTitle) return label;
  }
  return std::nullopt;
}

bool receiver_transparent_requested() { return g_transparent_requested.load(); }

void reset_for_tests() {
  g_transparent_requested = false;
  g_app_hidden = false;
}

void raise_receiver_above_panels(App& app) {
  auto* w = app.windows();
  auto label = find_receiver(app);
  if (!w || !label) {
    say("[DIAG] set_receiver_above_menubar: ★Receiverウィンドウが見つからなかった。現在の全ウィンドウ:");
    if (w) {
      for (const auto& l : w->labels()) {
        auto s = w->state(l);
        if (!s) continue;
        say(fmt("[DIAG]   title=\"%s\" visible=%d level=%ld", s->title.c_str(), s->visible ? 1 : 0, level_of(*s)));
      }
    }
    return;
  }
  w->set_keep_above(*label, true);
  auto s = w->state(*label);
  if (!s) return;
  auto mon = w->monitor_of(*label);
  const std::string screen = mon ? std::to_string(w->monitors().at(*mon).id) : "(none)";
  say(fmt("[DIAG] set_receiver_above_menubar: 発見しレベル設定 → level=%ld frame=(%.0f,%.0f %0.fx%0.f) visible=%d "
          "screen=%s",
          level_of(*s), double(s->x), double(s->y), double(s->width), double(s->height), s->visible ? 1 : 0,
          screen.c_str()));
}

void restore_receiver_level(App& app) {
  auto* w = app.windows();
  auto label = find_receiver(app);
  if (!w || !label) return;
  w->set_keep_above(*label, false);
  say("receiver level → normal");
}

double get_menubar_height_for_display(App& app, std::uint32_t display_id) {
  auto* w = app.windows();
  if (w) {
    for (const auto& m : w->monitors()) {
      if (m.id != display_id) continue;
      // The part reserved at the top of that display (panels, bars).
      double h = double(m.work_y) - double(m.y);
      if (h < 0) h = 0;
      say(fmt("get_menubar_height_for_display(%u) = %.1f", display_id, h));
      return h;
    }
  }
  say(fmt("get_menubar_height_for_display(%u): 該当ディスプレイが見つかりません", display_id));
  return 0;
}

void restore_menu_bar(App&) {
  // Menus and panels keep their normal behaviour on this platform: nothing to undo.
}

void hide_application(App& app) {
  if (auto* w = app.windows()) {
    w->hide_app();
    g_app_hidden = true;
  }
}

void register_activation_observer(App& app) {
  auto* w = app.windows();
  if (!w) return;
  w->on_app_activated([&app](const std::string& active) {
    auto* w = app.windows();
    dump_window_states(app, "WillBecomeActive / before");
    if (g_app_hidden.exchange(false)) {
      w->unhide_app();
      w->focus(active);
      say("app was hidden → unhide + activate on activation");
    }
    dump_window_states(app, "WillBecomeActive / after");
    dump_window_states(app, "DidBecomeActive");
    if (w->monitors().size() <= 1) return;
    auto receiver = find_receiver(app);
    if (!receiver) return;
    auto rs = w->state(*receiver);
    auto rmon = w->monitor_of(*receiver);
    if (!rs || !rs->visible || !rmon) return;
    std::optional<std::string> key = w->focused_window();
    if (!key) key = active;
    if (*key != *receiver && w->exists(*key)) {
      auto kmon = w->monitor_of(*key);
      if (kmon && *kmon == *rmon) return;  // same display: leave the order alone
      w->order_below(*receiver, *key);
    } else {
      w->raise(*receiver);
    }
    say("DidBecomeActive: 拡張画面の Receiver を前に戻した");
  });
  say("activation observer registered");
}

void set_receiver_background_dark(App& app) {
  g_transparent_requested = false;
  apply_background_and_wait(app, WindowBackground::Dark);
}

void set_receiver_background_transparent(App& app) {
  g_transparent_requested = true;
  apply_background_and_wait(app, WindowBackground::Transparent);
}

void register_display_change_observer(App& app) {
  auto* w = app.windows();
  if (!w) return;
  w->on_displays_changed([&app] {
    if (g_transparent_requested.load()) {
      say("Display config changed → NDIアルファ送出中のためdark再適用をスキップ");
      return;
    }
    g_transparent_requested = false;
    apply_background(app, WindowBackground::Dark);
    say("Display config changed → re-applied receiver dark background");
  });
  say("Display change observer registered");
}

std::uint32_t receiver_display_id(App& app) {
  return app.main_thread().call([&app]() -> std::uint32_t {
    auto* w = app.windows();
    auto label = find_receiver(app);
    std::uint32_t id = 0;
    if (w && label) {
      if (auto mon = w->monitor_of(*label)) {
        auto mons = w->monitors();
        if (*mon < mons.size()) id = mons[*mon].id;
      }
    }
    if (id != 0) say(fmt("Receiver display CGDirectDisplayID = %u", id));
    return id;
  }).value_or(0);
}

void log_receiver_window_state(App& app, const std::string& tag) {
  auto* w = app.windows();
  auto label = find_receiver(app);
  std::optional<WindowState> s;
  if (w && label) s = w->state(*label);
  if (!s) {
    say(fmt("[%s] Receiver window not found", tag.c_str()));
    return;
  }
  say(fmt("[%s] Receiver状態: level=%ld frame=(%.0f,%.0f,%.0f,%.0f) visible=%d onActiveSpace=%d", tag.c_str(),
          level_of(*s), double(s->x), double(s->y), double(s->width), double(s->height), s->visible ? 1 : 0, 1));
}

double receiver_capture_top_inset(App& app, double* width, double* height) {
  auto* w = app.windows();
  auto label = find_receiver(app);
  std::optional<WindowState> s;
  if (w && label) s = w->state(*label);
  if (!s) return 0;
  if (width) *width = s->width;
  if (height) *height = s->height;
  // The reported size is the page area itself: a title bar never lies inside
  // it on this platform, full screen or not, so nothing is skipped at the top.
  const unsigned long style = (s->decorated ? 0x1ul : 0ul) | (s->fullscreen ? (1ul << 14) : 0ul);
  const double inset = 0;
  say(fmt("receiver_capture_top_inset: styleMask=0x%lx → 上端スキップ=%.1f", style, inset));
  return inset;
}

}  // namespace zx::shim
