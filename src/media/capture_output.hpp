// The one lifecycle of an output fed by the captures of the receiver: the
// recording and the stream (the shared capture), the overlay recorder and
// DeckLink fill and key (a receiver's transparent capture), NDI send (the
// audio of the one, the pictures of the other). A start claims the output's
// slot by the slot rule, takes its leases on the captures with one request,
// starts the output, which holds the leases, and stores it in its slot; every
// failure after a lease was taken gives it back. The command files keep their
// argument checks and their output's own settings; the live-output entries
// (media/live_outputs.hpp) read and stop the same slots.
#pragma once

#include "common/channel.hpp"
#include "common/expected.hpp"
#include "core/command.hpp"
#include "media/alpha_feed.hpp"
#include "media/background_activity.hpp"
#include "media/capture.hpp"
#include "media/output_states.hpp"
#include "media/pipeline.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zx {

class App;

// The slot rule (SlotFinding, slot_finding) is in media/output_states.hpp.

// What a start does about another output of the same slot.
enum class WhileRunning {
  // Refused; one that a concurrent start stored while this one launched
  // wins, and this one is undone (the recording, the stream).
  Refuse,
  // Refused; the slot is held from the check to the store, so a concurrent
  // start is refused before it launches anything (the overlay recorder,
  // a DeckLink device).
  Claim,
  // The running one is stopped first; one that a concurrent start stored
  // meanwhile is stopped in favour of this one (NDI send).
  Replace,
};

// Takes the output out of its slot (null when there is none).
template <typename T>
std::shared_ptr<T> take_from(CaptureOutputSlot<T>& slot) {
  std::lock_guard<std::mutex> lock(slot.mu);
  slot.ended.reset();
  return std::exchange(slot.value, nullptr);
}

// Gives one lease back: the first call of any copy does, later calls
// nothing. An output calls it when it ends; the lifecycle calls it when a
// start fails after taking the lease.
class LeaseRelease {
 public:
  LeaseRelease() = default;
  explicit LeaseRelease(std::function<void()> give_back);
  void operator()() const;

 private:
  struct Once {
    std::atomic<bool> done{false};
    std::function<void()> give_back;
  };
  std::shared_ptr<Once> once_;
};

// One subscription of the shared capture as an output holds it: the
// receivers it reads, alive as long as `keep` is. Empty when the output
// does not read the shared capture.
struct CaptureLease {
  PipelineSource source;
  std::shared_ptr<CaptureSubscription> keep;
  LeaseRelease release;
};

// One subscription of a receiver's transparent capture (output 1 or 2, as
// alpha_feed_source hands it out). Empty (no frames) when the output does
// not read one.
struct AlphaLease {
  AlphaFeed feed;
  LeaseRelease release;
};

// What an output is fed by: the shared capture with this request, the
// transparent capture of receiver 1 or 2, or both (taken in that order).
struct LeaseRequest {
  LeaseRequest() = default;
  LeaseRequest(CaptureRequest request) : capture(std::move(request)) {}  // NOLINT: the common case
  std::optional<CaptureRequest> capture;
  // The capture's last release leaves its mixer in the AudioMixerState slot
  // (NDI send) instead of clearing it (the recording, the stream).
  bool keep_mixer = false;
  int receiver = 0;  // 1 or 2: that receiver's transparent capture; 0: none
};

// Subscribes to the application's shared capture. When this call started
// the capture, its mixer goes to the AudioMixerState slot.
Expected<CaptureLease> subscribe_capture(App& app, const CaptureRequest& request, bool keep_mixer = false);
// Gives one subscription back; the last one stops the capture, and its mixer
// leaves the AudioMixerState slot.
void release_capture(App& app);
// Subscribes to the transparent capture of receiver `output`.
Expected<AlphaLease> subscribe_alpha(App& app, int output);

// What the start of one output is handed: its leases on the captures, its
// share of the display-awake activity (taken once it is stored, by outputs
// that keep the display awake) and the flag it sets when it ends by itself.
struct CaptureOutputLaunch {
  CaptureLease lease;
  AlphaLease alpha;
  std::shared_ptr<ActivityHold> activity;
  std::shared_ptr<std::atomic<bool>> ended;

  void release_leases() const {
    alpha.release();
    lease.release();
  }
};

// Starts the encoder pipeline of a launch (the output keeps the lease). An
// exception while starting is answered as `launch_failure` and its text.
struct EncoderPipelineStart {
  media::EncoderConfig config;
  ChannelPtr<double> bitrate;  // streams only
  DropCounter drops;
  DropCounter audio_drop_ms;   // sound dropped, in milliseconds
  std::string launch_failure;  // "Failed to start recording pipeline: "
};
Expected<std::unique_ptr<RecordingPipeline>> start_encoder_pipeline(App& app, const CaptureOutputLaunch& launch,
                                                                    const EncoderPipelineStart& start);

// The encoder pipeline an output carries (overloaded by each output type).
inline RecordingPipeline& encoder_pipeline_of(RecordingPipeline& p) { return p; }

template <typename T>
struct CaptureOutputStart {
  WhileRunning while_running = WhileRunning::Refuse;
  bool keeps_display_awake = true;
  std::string running_text;   // the refusal while the output runs
  std::string conflict_text;  // the refusal when a concurrent start stored its output first (Refuse)
  // Stops an output that ended by itself (Replace: the running one too),
  // clearing the slot.
  std::function<void()> clear_ended;
  // Once the slot is claimed: the checks that come after it and the staging
  // of what is filmed; what the output is fed by, or the refusal.
  std::function<Expected<LeaseRequest>()> prepare;
  // Optional: undoes what `prepare` did when the leases cannot be taken.
  std::function<void()> abandon;
  // Starts the output on its leases.
  std::function<Expected<std::shared_ptr<T>>(const CaptureOutputLaunch&)> launch;
  // Optional: runs under the slot's lock right after the output is stored.
  std::function<void(const std::shared_ptr<T>&)> stored;
  // Optional: runs once the start has succeeded, outside the lock.
  std::function<void(const std::shared_ptr<T>&)> started;
};

// Takes the leases a request asks for; on failure none is held.
Expected<CaptureOutputLaunch> take_leases(App& app, const LeaseRequest& request);

// The lifecycle over a slot. `Slot` is a CaptureOutputSlot<T>, or a view
// of another state with the same members: mutex(), and under it
// finding_locked(), set_starting_locked(on), value_locked() and
// store_locked(output, ended) (which answers the output it replaced).
template <typename T, typename Slot>
CommandResult start_output(App& app, Slot& slot, const CaptureOutputStart<T>& start) {
  const bool claim = start.while_running == WhileRunning::Claim;
  const bool replace = start.while_running == WhileRunning::Replace;
  auto finding = [&] {
    std::lock_guard<std::mutex> lock(slot.mutex());
    const SlotFinding found = slot.finding_locked();
    if (found == SlotFinding::Free && claim) slot.set_starting_locked(true);
    return found;
  };
  SlotFinding found = finding();
  if (found == SlotFinding::Ended || (replace && found == SlotFinding::Running)) {
    start.clear_ended();
    // An output that replaces itself goes on whatever a concurrent start
    // stored meanwhile: it is replaced at the store.
    found = replace ? SlotFinding::Free : finding();
  }
  if (found != SlotFinding::Free) return CommandResult::Err(start.running_text);
  auto unclaim = [&] {
    if (!claim) return;
    std::lock_guard<std::mutex> lock(slot.mutex());
    slot.set_starting_locked(false);
  };

  Expected<LeaseRequest> request = start.prepare();
  if (!request) {
    unclaim();
    return CommandResult::Err(request.error());
  }
  Expected<CaptureOutputLaunch> launch = take_leases(app, *request);
  if (!launch) {
    if (start.abandon) start.abandon();
    unclaim();
    return CommandResult::Err(launch.error());
  }

  Expected<std::shared_ptr<T>> output = Unexpected{"not started"};
  try {
    output = start.launch(*launch);
  } catch (...) {
    launch->release_leases();
    unclaim();
    throw;
  }
  if (!output) {
    launch->release_leases();
    unclaim();
    return CommandResult::Err(output.error());
  }

  std::shared_ptr<T> overtaken;
  bool stored = false;
  {
    std::lock_guard<std::mutex> lock(slot.mutex());
    if (claim) slot.set_starting_locked(false);
    if (replace || !slot.value_locked()) {
      overtaken = slot.store_locked(*output, launch->ended);
      if (start.keeps_display_awake) launch->activity->take();
      if (start.stored) start.stored(*output);
      stored = true;
    }
  }
  if (!stored) {
    output->reset();  // ends as a dropped stop request (a recording still finishes its file)
    launch->release_leases();
    return CommandResult::Err(start.conflict_text);
  }
  overtaken.reset();  // a concurrent start's output, replaced: it stops as it goes
  if (start.started) start.started(*output);
  return CommandResult::Ok();
}

template <typename T>
CommandResult start_capture_output(App& app, CaptureOutputSlot<T>& slot, const CaptureOutputStart<T>& start) {
  return start_output<T>(app, slot, start);
}

struct CaptureOutputStop {
  bool was_running = false;
  bool finished = true;  // ended within the pipeline's bound (30 s)
  // Why it failed (it ended by itself, or its file could not be finished).
  std::optional<std::string> failure;
};

// Takes the output out of its slot and stops it, waiting at most the
// pipeline's bound; one that is still finishing then stays in the slot's
// finishing list. Its activity goes back and the capture is released.
// `stopped` runs after the stop, before the activity goes back.
template <typename T>
CaptureOutputStop stop_capture_output(App& app, CaptureOutputSlot<T>& slot, const std::function<void()>& stopped = {}) {
  std::shared_ptr<T> output = take_from(slot);
  CaptureOutputStop result;
  if (!output) return result;
  result.was_running = true;
  RecordingPipeline& pipeline = encoder_pipeline_of(*output);
  result.finished = pipeline.stop();
  if (result.finished) result.failure = pipeline.failure();
  if (stopped) stopped();
  if (auto hold = pipeline.activity()) hold->release();
  if (result.finished) {
    output.reset();
  } else {
    // Dropping the handle would wait for the output's end: the slot keeps it.
    slot.keep_finishing(std::move(output));
  }
  release_capture(app);
  return result;
}

}  // namespace zx
