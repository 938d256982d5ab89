#include "shell/display_watcher.hpp"

#include "common/periodic_timer.hpp"
#include "core/app.hpp"
#include "shell/placement.hpp"
#include "shell/previews.hpp"
#include "shell/shell_state.hpp"
#include "core/window_host.hpp"

#include <atomic>

namespace zx {

void display_watch_tick(App& app, DisplayWatch& watch) {
  auto displays = list_displays(app);
  std::optional<std::size_t> count;
  if (displays) count = displays->size();
  auto changed = watch.tick(count, [&app] { return app.outputs().any_live(); });
  if (!changed) return;
  const std::size_t n = *changed;
  app.emit("displays-changed", n);
  std::vector<DisplayRecord> list = displays ? *displays : std::vector<DisplayRecord>{};
  app.main_thread().post([&app, list = std::move(list), n] { replace_receiver_on_display_change(app, list, n); });
}

std::shared_ptr<PeriodicTimer> start_display_watcher(App& app, std::chrono::milliseconds period) {
  // Called on the main thread; the display list is read there at each tick.
  auto first = list_displays(app);
  auto watch = std::make_shared<DisplayWatch>(first ? std::optional<std::size_t>(first->size()) : std::nullopt);
  auto busy = std::make_shared<std::atomic<bool>>(false);
  return PeriodicTimer::start(app.io(), period, [&app, watch, busy] {
    // One tick at a time, even when the main thread is slow to take it.
    if (busy->exchange(true)) return;
    app.main_thread().post([&app, watch, busy] {
      display_watch_tick(app, *watch);
      busy->store(false);
    });
  });
}

void stop_display_watcher(App& app) {
  std::shared_ptr<PeriodicTimer> timer;
  {
    auto& s = shell_state(app);
    std::lock_guard<std::mutex> lock(s.mu);
    timer = std::move(s.display_watcher);
  }
  if (timer) timer->stop();
}

void replace_receiver_on_display_change(App& app, const std::vector<DisplayRecord>& displays, std::size_t count) {
  WindowHost* w = app.windows();
  if (!w || !window_visible(*w, win::kController)) return;
  const std::size_t target = recommended_receiver_monitor_index(app, displays);
  const bool active = app.outputs().any_live();
  bool restart_preview = false;
  if (!active && master_preview_running(app)) {
    stop_master_preview(app);
    restart_preview = true;
  }
  const bool receiver = w->exists(win::kReceiver);
  if (!active && count <= 1 && receiver && window_full_screen(*w, win::kReceiver)) {
    w->set_fullscreen(win::kReceiver, false);
  }
  // With an output live this does nothing.
  (void)move_receiver_to_display(app, target);
  if (!active && count >= 2 && receiver) w->set_fullscreen(win::kReceiver, true);
  // The preview restarts with the receiver in its new place.
  if (restart_preview) autostart_master_preview(app);
}

}  // namespace zx
