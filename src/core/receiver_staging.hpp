// Receiver staging: before an output films the receiver window, the window
// goes where it can be filmed; after the last such output stops, it leaves
// that place. The shell implements it (it owns the windows and displays);
// the outputs (media/) call it once per start or stop, from a worker thread.
// The work on windows happens in one hop to the main thread (a stream's
// staging makes a second one around the preparation of the receiver's
// display, which must not run on the main thread).
#pragma once

#include "core/capture_area.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace zx {

enum class StagePurpose {
  Recording,  // the recording pipeline: the receiver is brought to a 16:9 size on a secondary display
  Streaming,  // the stream: the receiver's display is filmed, cropped to the graphics
  Preview,    // the master preview: as a stream, with the receiver raised first and nothing focused
};

struct StageRequest {
  StagePurpose purpose = StagePurpose::Recording;
  // A stream already placed the receiver: a recording leaves it where it is.
  bool stream_running = false;
};

// Where the capture should film.
struct CaptureStage {
  std::size_t displays = 0;           // displays of the window system (0: none or unknown)
  std::uint32_t display_id = 0;       // the capture engine's id of the receiver's display; 0: film the window
  std::optional<CaptureArea> area;    // the part of that display that shows the graphics
  bool raised = false;                // the receiver was raised above other windows for the capture
};

class ReceiverStaging {
 public:
  virtual ~ReceiverStaging() = default;
  // Places the receiver for a capture and answers where to film. Window and
  // display errors are not failures: the capture films what it can.
  // Blocks for the window system (up to a few seconds); never on the main thread.
  virtual CaptureStage stage_for_capture(const StageRequest& request) = 0;
  // After a capture that staged the receiver has stopped and no other output
  // films it: parks it (only when `raised` was set; clears it) and restores
  // its level. Does not wait for the window system; `raised` outlives it.
  virtual void release_after_capture(std::atomic<bool>& raised) = 0;
};

}  // namespace zx
