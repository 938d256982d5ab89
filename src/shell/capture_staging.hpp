// The receiver staging of the desktop (core/receiver_staging.hpp): before a
// recording with several displays the receiver window goes to the first
// secondary display at a 16:9 size; before a stream with several displays
// the receiver's display is prepared and filmed, cropped to the graphics,
// and the window is raised. The placement rules are pure functions below.
#pragma once

#include "core/receiver_staging.hpp"
#include "media/receiver_prep.hpp"
#include "shell/windows.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace zx {

class App;

// Where a recording wants the receiver window when there are several
// displays: the largest 16:9 rectangle of the first display not marked
// primary (else the first display) at that display's origin; 1920 x 1080
// and no position without a display. Logical points.
struct RecordingReceiverTarget {
  double width = 1920;
  double height = 1080;
  std::optional<std::pair<double, double>> position;
  bool operator==(const RecordingReceiverTarget&) const = default;
};
RecordingReceiverTarget recording_receiver_target(const std::vector<DisplayRecord>& displays);

// True when the receiver only needs the focus: it is in full screen, or its
// inner size (physical pixels) is the target size times the scale factor,
// each product rounded to the nearest whole pixel.
bool receiver_already_placed(bool fullscreen, std::optional<std::pair<long, long>> inner_px, double scale,
                             const RecordingReceiverTarget& target);

class WindowReceiverStaging final : public ReceiverStaging {
 public:
  explicit WindowReceiverStaging(App& app) : app_(app) {}
  CaptureStage stage_for_capture(const StageRequest& request) override;
  void release_after_capture(std::atomic<bool>& raised) override;

 private:
  CaptureStage stage_recording(const StageRequest& request);
  CaptureStage stage_stream();
  CaptureStage stage_preview();
  App& app_;
};

// The capture platform's view of the receiver window, with scripts run in the
// receiver's page by the window layer (the capture platform cannot reach the
// page): an evaluation is posted to the main thread and answers true once
// posted. Null stays null.
std::shared_ptr<ReceiverCaptureHost> with_page_scripts(App& app, std::shared_ptr<ReceiverCaptureHost> host);

// Gives the application its receiver staging (kept in the shell's state).
void install_receiver_staging(App& app);

}  // namespace zx
