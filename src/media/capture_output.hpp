// The one lifecycle of an output fed by the shared capture (the recording
// and the stream): claim the output's slot, subscribe to the capture with one
// CaptureRequest, start the output, let it hold the lease on the capture,
// store it in its slot; and the bounded stop. Every failure after the
// subscription gives the capture back. The command files keep their argument
// checks and their encoder settings; the live-output entries
// (media/live_outputs.hpp) read and stop the same slots.
#pragma once

#include "common/channel.hpp"
#include "common/expected.hpp"
#include "core/command.hpp"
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

// What a start finds in an output's slot.
enum class SlotFinding {
  Free,     // nothing there: the start goes on
  Ended,    // an output that ended by itself (its failure was reported): cleared away first
  Running,  // the start is refused
};
SlotFinding slot_finding(bool occupied, bool ended_by_itself);

template <typename T>
SlotFinding find_in(const CaptureOutputSlot<T>& slot) {
  std::lock_guard<std::mutex> lock(slot.mu);
  return slot_finding(slot.value != nullptr, slot.ended && slot.ended->load());
}

// One subscription of the shared capture as an output holds it: the
// receivers it reads, alive as long as `keep` is.
struct CaptureLease {
  PipelineSource source;
  std::shared_ptr<void> keep;
};

// Subscribes to the application's shared capture. When this call started
// the capture, its mixer goes to the AudioMixerState slot.
Expected<CaptureLease> subscribe_capture(App& app, const CaptureRequest& request);
// Gives one subscription back; the last one stops the capture, and its mixer
// leaves the AudioMixerState slot.
void release_capture(App& app);

// What the start of one output is handed: its lease on the capture, its
// share of the display-awake activity (taken once it is stored) and the
// flag it sets when it ends by itself.
struct CaptureOutputLaunch {
  CaptureLease lease;
  std::shared_ptr<ActivityHold> activity;
  std::shared_ptr<std::atomic<bool>> ended;
};

// Starts the encoder pipeline of a launch (the output keeps the lease). An
// exception while starting is answered as `launch_failure` and its text.
struct EncoderPipelineStart {
  media::EncoderConfig config;
  ChannelPtr<double> bitrate;  // streams only
  DropCounter drops;
  std::string launch_failure;  // "Failed to start recording pipeline: "
};
Expected<std::unique_ptr<RecordingPipeline>> start_encoder_pipeline(App& app, const CaptureOutputLaunch& launch,
                                                                    const EncoderPipelineStart& start);

// The encoder pipeline an output carries (overloaded by each output type).
inline RecordingPipeline& encoder_pipeline_of(RecordingPipeline& p) { return p; }

template <typename T>
struct CaptureOutputStart {
  std::string running_text;   // the refusal while the output runs
  std::string conflict_text;  // the refusal when a concurrent start stored its output first
  // Stops an output that ended by itself, clearing the slot.
  std::function<void()> clear_ended;
  // Once the slot is claimed: the checks that come after it and the staging
  // of what is filmed; the request for the capture, or the refusal.
  std::function<Expected<CaptureRequest>()> prepare;
  // Starts the output on the capture.
  std::function<Expected<std::shared_ptr<T>>(const CaptureOutputLaunch&)> launch;
  // Optional: runs under the slot's lock right after the output is stored.
  std::function<void(const std::shared_ptr<T>&)> stored;
};

template <typename T>
CommandResult start_capture_output(App& app, CaptureOutputSlot<T>& slot, const CaptureOutputStart<T>& start) {
  if (find_in(slot) == SlotFinding::Ended) start.clear_ended();
  if (find_in(slot) != SlotFinding::Free) return CommandResult::Err(start.running_text);

  Expected<CaptureRequest> request = start.prepare();
  if (!request) return CommandResult::Err(request.error());
  Expected<CaptureLease> lease = subscribe_capture(app, *request);
  if (!lease) return CommandResult::Err(lease.error());

  const CaptureOutputLaunch launch{std::move(*lease), std::make_shared<ActivityHold>(),
                                   std::make_shared<std::atomic<bool>>(false)};
  Expected<std::shared_ptr<T>> output = Unexpected{"not started"};
  try {
    output = start.launch(launch);
  } catch (...) {
    release_capture(app);
    throw;
  }
  if (!output) {
    release_capture(app);
    return CommandResult::Err(output.error());
  }

  bool stored = false;
  {
    std::lock_guard<std::mutex> lock(slot.mu);
    if (!slot.value) {
      slot.value = *output;
      slot.ended = launch.ended;
      launch.activity->take();
      if (start.stored) start.stored(*output);
      stored = true;
    }
  }
  if (!stored) {
    output->reset();  // ends as a dropped stop request (a recording still finishes its file)
    release_capture(app);
    return CommandResult::Err(start.conflict_text);
  }
  return CommandResult::Ok();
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
  std::shared_ptr<T> output;
  {
    std::lock_guard<std::mutex> lock(slot.mu);
    output = std::move(slot.value);
    slot.value.reset();
    slot.ended.reset();
  }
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
