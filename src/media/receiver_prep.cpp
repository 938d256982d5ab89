/*
 * Gets the receiver window into a place where it can be captured and returns the 16:9 area to
 * crop, in points relative to the chosen display's origin. The display choice fixes the box size,
 * and that size drives both the window's resize and the crop. A window already fullscreen on a
 * non-primary display is left alone and gets a centred crop; otherwise it is moved, shown and
 * resized if needed, and the crop is read back from where it really ended up. The calls block on
 * the given clock while they poll.
 */
#include "media/receiver_prep.hpp"

#include "common/text.hpp"

#include <cmath>
#include <cstdlib>

namespace zx {

namespace {

// The 1e15 bound keeps the cast to long long in range; infinity and NaN fall through to snprintf.
std::string fmt_num(double v) {
  // Whole numbers without a fraction, others with one decimal.
  if (std::floor(v) == v && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

bool near(int a, long long b) { return std::llabs(static_cast<long long>(a) - b) <= 2; }

}  // namespace

std::optional<CaptureDisplay> box_display(const std::vector<CaptureDisplay>& displays) {
  for (const auto& d : displays) {
    if (!d.primary) return d;
  }
  for (const auto& d : displays) {
    if (d.primary) return d;
  }
  return std::nullopt;
}

std::pair<double, double> box_size(const std::optional<CaptureDisplay>& display) {
  if (!display) return {1920, 1080};
  const double w = display->width;
  const double h = display->height;
  // The largest 16:9 box that fits: 3440x1440 would need a height of 1935, so the height rules and
  // gives 2560x1440; 1920x1200 keeps its width and gives 1920x1080.
  if (w * 9 / 16 > h) return {std::round(h * 16 / 9), h};
  return {w, std::round(w * 9 / 16)};
}

std::optional<CaptureArea> prepare_receiver_capture(ReceiverCaptureHost& host, Clock& clock, const Later& later) {
  using std::chrono::milliseconds;
  auto win = host.receiver_window();
  if (!win) return std::nullopt;

  // A list that cannot be read counts as empty: the box is then 1920x1080 and the window goes to
  // 0, 0.
  const std::vector<CaptureDisplay> displays = host.displays().value_or(std::vector<CaptureDisplay>{});
  const std::optional<CaptureDisplay> box = box_display(displays);
  const auto [box_w, box_h] = box_size(box);

  std::optional<CaptureDisplay> target;
  for (const auto& d : displays) {
    if (!d.primary) {
      target = d;
      break;
    }
  }

  if (target) {
    bool fs = win->is_fullscreen().value_or(false);
    int waited = 0;
    // At most 30 sleeps of 100 ms; a state that cannot be read counts as not fullscreen.
    while (!fs && waited < 3000) {
      clock.sleep_for(milliseconds(100));
      waited += 100;
      fs = win->is_fullscreen().value_or(false);
    }
    log_line("[MasterPreview]", std::string("全画面確認: is_fullscreen=") + (fs ? "true" : "false") + " (待ち" +
                                    std::to_string(waited) + "ms)");
    if (fs) {
      const double cx = std::round(std::max(0.0, (target->width - box_w) * 0.5));
      const double cy = std::round(std::max(0.0, (target->height - box_h) * 0.5));
      log_line("[MasterPreview]", "Receiverは全画面のため動かさず、crop=(" + fmt_num(cx) + ", " + fmt_num(cy) + ") " +
                                      fmt_num(box_w) + "x" + fmt_num(box_h) + " を使用");
      return CaptureArea{cx, cy, box_w, box_h};
    }
  }

  // Where the receiver goes, in points.
  double px = 0, py = 0;
  if (target) {
    px = target->x;
    py = target->y + host.menubar_height_for_display(target->id);
  } else if (!displays.empty()) {
    const CaptureDisplay* d = &displays.front();
    for (const auto& r : displays) {
      if (r.primary) {
        d = &r;
        break;
      }
    }
    // Leaves a single column of points on the display: x 0 and width 1440 give 1439.
    px = d->x + d->width - 1;
    py = d->y;
  }

  win->set_fullscreen(false);

  double s = win->scale_factor().value_or(1.0);
  // Positions are set in points but read back in pixels, so the target is scaled before near()
  // compares them.
  const long long tx = std::llround(px * s);
  const long long ty = std::llround(py * s);
  bool placed = false;
  for (int attempt = 0; attempt < 10 && !placed; ++attempt) {
    win->set_position(px, py);
    clock.sleep_for(milliseconds(100));
    if (auto pos = win->inner_position()) placed = near(pos->first, tx) && near(pos->second, ty);
  }
  if (!placed) {
    log_line("[MasterPreview]", "★警告: 10回リトライしても Receiver を目的の位置へ移動できませんでした");
  }

  win->unminimize();
  win->show();

  // Read again, because the move may have brought the window to a display with another scale.
  s = win->scale_factor().value_or(1.0);
  const long long tw = std::llround(box_w * s);
  const long long th = std::llround(box_h * s);
  const auto size = win->inner_size();
  if (!(size && size->first == tw && size->second == th)) {
    clock.sleep_for(milliseconds(300));
    win->set_size(box_w, box_h);
    win->set_position(px, py);
    bool sized = false;
    for (int check = 0; check < 10; ++check) {
      if (auto sz = win->inner_size(); sz && near(sz->first, tw) && near(sz->second, th)) {
        sized = true;
        break;
      }
      if (check < 9) clock.sleep_for(milliseconds(100));
    }
    if (!sized) {
      log_line("[MasterPreview]", "★警告: 10回リトライしても Receiver を目的のサイズへリサイズできませんでした");
    }
    const std::string fit = "if (typeof window.fitToScreen === 'function') window.fitToScreen();";
    win->eval(fit);
    // Again after 100, 400 and 900 ms, without holding up the caller.
    if (later) {
      for (int delay : {100, 400, 900}) later(milliseconds(delay), [win, fit] { win->eval(fit); });
    }
  }

  // Pixels back to points, then relative to the display: 3000 at scale 2 is 1500, which on a
  // display starting at 1440 gives 60. Without a position or a display the crop starts at 0, 0.
  const auto pos = win->inner_position();
  const double s2 = win->scale_factor().value_or(1.0);
  double cx = 0, cy = 0;
  if (pos && box) {
    cx = pos->first / s2 - box->x;
    cy = pos->second / s2 - box->y;
  }
  return CaptureArea{cx, cy, box_w, box_h};
}

}  // namespace zx
