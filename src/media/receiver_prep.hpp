// Receiver capture preparation: before the shared capture films the
// receiver's display, put the receiver window on the first secondary display
// at a 16:9 size and report the rectangle of that display that shows it.
#pragma once

#include "common/clock.hpp"
#include "core/capture_area.hpp"
#include "media/capture_engine.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zx {

// A display as the desktop enumerates it (points).
struct CaptureDisplay {
  std::uint32_t id = 0;  // the system display number (the capture engine's display id)
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool primary = false;
};

// Operations on the receiver window. Queries answer nullopt when they fail;
// the set/show operations are posted and never wait.
class ReceiverWindowOps {
 public:
  virtual ~ReceiverWindowOps() = default;
  virtual std::optional<bool> is_fullscreen() = 0;
  virtual std::optional<double> scale_factor() = 0;
  virtual std::optional<std::pair<int, int>> inner_position() = 0;  // physical pixels
  virtual std::optional<std::pair<int, int>> inner_size() = 0;      // physical pixels
  virtual void set_fullscreen(bool on) = 0;
  virtual void set_position(double x, double y) = 0;  // logical points
  virtual void set_size(double width, double height) = 0;
  virtual void unminimize() = 0;
  virtual void show() = 0;
  // Runs `script` in the window's page; false when it could not.
  virtual bool eval(const std::string& script) = 0;
};

// Where the receiver window and the displays come from.
class ReceiverCaptureHost {
 public:
  virtual ~ReceiverCaptureHost() = default;
  // The window labelled "receiver"; null when there is none.
  virtual std::shared_ptr<ReceiverWindowOps> receiver_window() = 0;
  // nullopt when the displays cannot be enumerated.
  virtual std::optional<std::vector<CaptureDisplay>> displays() = 0;
  // Height reserved at the top of the display (menu bar, panels); 0 when unknown.
  virtual double menubar_height_for_display(std::uint32_t display_id) = 0;
  // The display showing the receiver window (the centre of the window); 0
  // when the window or its display is missing.
  virtual std::uint32_t receiver_display_id() { return 0; }
};

// The first display not marked primary; else the first marked primary; else none.
std::optional<CaptureDisplay> box_display(const std::vector<CaptureDisplay>& displays);
// The 16:9 box that fits the display (1920 x 1080 without one).
std::pair<double, double> box_size(const std::optional<CaptureDisplay>& display);

// Runs `fn` once after `delay`, without holding up the caller (a timer of
// the caller's run time).
using Later = std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)>;

// Blocks for up to about 3 s (run it off the main thread). Never fails;
// nullopt when there is no receiver window. The page is fitted to the new
// size at once and, through `later` when given, again after 100, 400 and
// 900 ms.
std::optional<CaptureArea> prepare_receiver_capture(ReceiverCaptureHost& host, Clock& clock, const Later& later = {});

}  // namespace zx
