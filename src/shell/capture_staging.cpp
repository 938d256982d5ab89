/*
 * Readies the receiver window for a recording, stream or preview, and releases it afterwards.
 * Window work hops to the main thread, while the waits and the capture preparation block the
 * calling thread, so staging has to be called off the main thread. Recording places the window
 * itself; streaming and preview go through the capture platform's receiver host, wrapped so that
 * page scripts travel through the application's window host. With fewer than two displays the
 * window is left where it is.
 */
#include "shell/capture_staging.hpp"

#include "common/text.hpp"
#include "core/app.hpp"
#include "core/window_host.hpp"
#include "media/capture.hpp"
#include "media/receiver_prep.hpp"
#include "shell/placement.hpp"
#include "shell/receiver_shim.hpp"
#include "shell/shell_state.hpp"

#include <boost/asio/steady_timer.hpp>

#include <cmath>

namespace zx {

// Takes the first non-primary display, or the first of the list if all are primary; an empty list
// returns the default target with nothing filled in.
RecordingReceiverTarget recording_receiver_target(const std::vector<DisplayRecord>& displays) {
  RecordingReceiverTarget t;
  const DisplayRecord* d = nullptr;
  for (const auto& rec : displays) {
    if (!rec.is_primary) {
      d = &rec;
      break;
    }
  }
  if (!d && !displays.empty()) d = &displays.front();
  if (!d) return t;
  const double w = d->width;
  const double h = d->height;
  // Fits the largest 16:9 area into the display. 1920x1200 gives 1080 <= 1200, so 1920x1080;
  // 2560x1080 gives 1440 > 1080, so the height rules and the result is 1920x1080. The values are
  // doubles, so no fraction is cut off.
  if (w * 9 / 16 <= h) {
    t.width = w;
    t.height = w * 9 / 16;
  } else {
    t.width = h * 16 / 9;
    t.height = h;
  }
  t.position = std::make_pair(double(d->x), double(d->y));
  return t;
}

// Full screen counts as placed at whatever size, and an unknown size counts as not placed.
// Otherwise the pixels must match exactly after rounding: a 1920x1080 target at scale 2 needs
// 3840x2160.
bool receiver_already_placed(bool fullscreen, std::optional<std::pair<long, long>> inner_px, double scale,
                             const RecordingReceiverTarget& target) {
  if (fullscreen) return true;
  if (!inner_px) return false;
  return inner_px->first == std::lround(target.width * scale) && inner_px->second == std::lround(target.height * scale);
}

namespace {

// Returns 0 also when the displays cannot be read, which callers treat like a single display.
// Called here only from within main-thread hops.
std::size_t display_count(App& app) {
  auto d = list_displays(app);
  return d ? d->size() : 0;
}

// Passes every operation on to the wrapped window except eval, which goes to the application's own
// window host.
class ScriptedReceiverWindow final : public ReceiverWindowOps {
 public:
  ScriptedReceiverWindow(App& app, std::shared_ptr<ReceiverWindowOps> inner) : app_(app), inner_(std::move(inner)) {}
  std::optional<bool> is_fullscreen() override { return inner_->is_fullscreen(); }
  std::optional<double> scale_factor() override { return inner_->scale_factor(); }
  std::optional<std::pair<int, int>> inner_position() override { return inner_->inner_position(); }
  std::optional<std::pair<int, int>> inner_size() override { return inner_->inner_size(); }
  void set_fullscreen(bool on) override { inner_->set_fullscreen(on); }
  void set_position(double x, double y) override { inner_->set_position(x, y); }
  void set_size(double width, double height) override { inner_->set_size(width, height); }
  void unminimize() override { inner_->unminimize(); }
  void show() override { inner_->show(); }
  // True means the script was queued, not that it ran. The script is copied because the caller's
  // string may be gone by then, and the window is looked up again because it may have closed
  // meanwhile.
  bool eval(const std::string& script) override {
    // Capturing the App instead of this lets the queued task outlive the wrapper.
    App& app = app_;
    app.main_thread().post([&app, script] {
      WindowHost* w = app.windows();
      if (w && w->exists(win::kReceiver)) w->eval(win::kReceiver, script);
    });
    return true;
  }

 private:
  App& app_;
  std::shared_ptr<ReceiverWindowOps> inner_;
};

class ScriptedReceiverHost final : public ReceiverCaptureHost {
 public:
  ScriptedReceiverHost(App& app, std::shared_ptr<ReceiverCaptureHost> inner) : app_(app), inner_(std::move(inner)) {}
  std::shared_ptr<ReceiverWindowOps> receiver_window() override {
    auto win = inner_->receiver_window();
    if (!win) return nullptr;
    return std::make_shared<ScriptedReceiverWindow>(app_, std::move(win));
  }
  std::optional<std::vector<CaptureDisplay>> displays() override { return inner_->displays(); }
  double menubar_height_for_display(std::uint32_t display_id) override {
    return inner_->menubar_height_for_display(display_id);
  }
  std::uint32_t receiver_display_id() override { return inner_->receiver_display_id(); }

 private:
  App& app_;
  std::shared_ptr<ReceiverCaptureHost> inner_;
};

}  // namespace

// Null passes straight through, so callers need just one test for a missing host.
std::shared_ptr<ReceiverCaptureHost> with_page_scripts(App& app, std::shared_ptr<ReceiverCaptureHost> host) {
  if (!host) return nullptr;
  return std::make_shared<ScriptedReceiverHost>(app, std::move(host));
}

CaptureStage WindowReceiverStaging::stage_for_capture(const StageRequest& request) {
  switch (request.purpose) {
    case StagePurpose::Recording: return stage_recording(request);
    case StagePurpose::Streaming: return stage_stream();
    case StagePurpose::Preview: return stage_preview();
  }
  return {};
}

// Fills in only the display count; area and display_id keep their defaults. A failed hop is logged
// and yields a default stage.
CaptureStage WindowReceiverStaging::stage_recording(const StageRequest& request) {
  using std::chrono::milliseconds;
  struct Placed {
    std::size_t displays = 0;
    milliseconds settle{0};  // how long the window system gets for it
  };
  // One hop: the displays are read and the window is placed there; the wait
  // for the window system happens here, off the main thread. Window errors
  // never fail a recording.
  auto placed = app_.main_thread().call([this, stream_running = request.stream_running] {
    Placed p;
    auto displays = list_displays(app_);
    p.displays = displays ? displays->size() : 0;
    WindowHost* w = app_.windows();
    const std::string r = win::kReceiver;
    // One display: the window itself is filmed where it is; a running stream
    // has placed it already.
    if (p.displays < 2 || stream_running || !w || !w->exists(r)) return p;
    w->unminimize(r);
    w->show(r);
    shim::raise_receiver_above_panels(app_);
    // At least two displays were counted above, so the optional holds a list here.
    const RecordingReceiverTarget target = recording_receiver_target(*displays);
    std::optional<std::pair<long, long>> inner_px;
    double scale = 1.0;
    bool fullscreen = false;
    if (auto st = w->state(r)) {
      // A scale of zero would round both sides of the size comparison to 0 and make any window
      // pass as placed, hence the fallback to 1.
      scale = st->scale > 0 ? st->scale : 1.0;
      fullscreen = st->fullscreen;
      inner_px = std::make_pair(std::lround(st->width * scale), std::lround(st->height * scale));
    }
    // If the window state could not be read, inner_px is empty and the full placement below runs.
    if (receiver_already_placed(fullscreen, inner_px, scale, target)) {
      w->focus(r);
      p.settle = milliseconds(800);
      return p;
    }
    w->set_fullscreen(r, false);
    set_size(*w, r, target.width, target.height);
    if (target.position) set_position(*w, r, target.position->first, target.position->second);
    w->focus(r);
    // Resizing and moving get a longer wait than the 800 ms for a window that was only raised and
    // focused.
    p.settle = milliseconds(2300);
    return p;
  });
  if (!placed.ok()) {
    log_line("[Pipeline]", "receiver placement skipped: " + placed.error());
    return {};
  }
  if (placed->settle.count() > 0) app_.clock().sleep_for(placed->settle);
  CaptureStage stage;
  stage.displays = placed->displays;
  return stage;
}

CaptureStage WindowReceiverStaging::stage_stream() {
  CaptureStage stage;
  // A failed hop counts as no displays and so takes the early return.
  stage.displays = app_.main_thread().call([this] { return display_count(app_); }).value_or(0);
  // One display: the receiver window itself is filmed (a display would show
  // whatever covers it), and it stays where it is.
  if (stage.displays < 2) return stage;

  // The receiver's display is prepared through the capture platform's view
  // of the receiver window (it waits for the window system: not on the main
  // thread), then filmed from the display's own numbering.
  const MediaPlatform platform = app_.state<SharedCaptureState>()->platform();
  if (auto receiver = with_page_scripts(app_, platform.receiver)) {
    boost::asio::io_context& io = app_.io();
    const Later later = [&io](std::chrono::milliseconds delay, std::function<void()> fn) {
      // The handler holds the timer it waits on. Without that reference the timer would be
      // destroyed at once, which cancels the wait, and fn would never run.
      auto timer = std::make_shared<boost::asio::steady_timer>(io, delay);
      timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code& ec) {
        if (!ec) fn();
      });
    };
    stage.area = prepare_receiver_capture(*receiver, app_.clock(), later);
    stage.display_id = receiver->receiver_display_id();
  }
  // With no receiver host or no display found the id stays 0: the window is still focused but not
  // raised.
  stage.raised = stage.display_id != 0;
  auto done = app_.main_thread().call([this, raise = stage.raised] {
    WindowHost* w = app_.windows();
    if (w && w->exists(win::kReceiver)) w->focus(win::kReceiver);
    if (raise) shim::raise_receiver_above_panels(app_);
  });
  if (!done.ok()) log_line("[Pipeline]", "receiver focus skipped: " + done.error());
  return stage;
}

CaptureStage WindowReceiverStaging::stage_preview() {
  CaptureStage stage;
  stage.displays = app_.main_thread().call([this] { return display_count(app_); }).value_or(0);
  // One display: the window titled "Receiver" is filmed where it is, uncropped.
  if (stage.displays < 2) return stage;
  // Posted without waiting, unlike the stream's hop, and the window is not focused.
  app_.main_thread().post([this] { shim::raise_receiver_above_panels(app_); });
  const MediaPlatform platform = app_.state<SharedCaptureState>()->platform();
  const auto receiver = with_page_scripts(app_, platform.receiver);
  if (!receiver) return stage;
  boost::asio::io_context& io = app_.io();
  const Later later = [&io](std::chrono::milliseconds delay, std::function<void()> fn) {
    auto timer = std::make_shared<boost::asio::steady_timer>(io, delay);
    timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code& ec) {
      if (!ec) fn();
    });
  };
  stage.area = prepare_receiver_capture(*receiver, app_.clock(), later);
  constexpr int kAttempts = 20;
  // Stops at the first non-zero id. There is no sleep after the last try, so the sleeps add up to
  // at most 19 x 50 = 950 ms.
  for (int i = 1; i <= kAttempts && stage.display_id == 0; ++i) {
    stage.display_id = receiver->receiver_display_id();
    if (stage.display_id == 0 && i < kAttempts) app_.clock().sleep_for(std::chrono::milliseconds(50));
  }
  // Not a failure for the caller: the stage is still returned, with display_id 0 and the prepared
  // area.
  if (stage.display_id == 0) {
    log_line("[MasterPreview]", "★警告: " + std::to_string(kAttempts) +
                                    "回リトライしても display_id を取得できませんでした → Window Capture にフォールバックします");
  }
  return stage;
}

void WindowReceiverStaging::release_after_capture(std::atomic<bool>& raised) {
  // Handed to the main thread without waiting: a stop answers within its
  // bound however busy the windows are (the flag lives with the
  // application's states).
  std::atomic<bool>* flag = &raised;
  // Only this and the flag's address are captured, so both must still exist when the task runs.
  app_.main_thread().post([this, flag] {
    retreat_receiver_window(app_, *flag);
    shim::restore_receiver_level(app_);
  });
}

// A repeated call keeps the existing object and registers it again. The application gets a raw
// pointer while the shell state owns the object, so s.staging must not be reset while the
// application can still use it.
void install_receiver_staging(App& app) {
  auto& s = shell_state(app);
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.staging) s.staging = std::make_shared<WindowReceiverStaging>(app);
  app.set_receiver_staging(s.staging.get());
}

}  // namespace zx
