// Shared states of recording, streaming and the overlay recorder.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace zx {

class RecordingPipeline;   // media/pipeline
class StreamingPipeline;   // media/pipeline
class AttachedStream;      // a stream attached to a running recording
class JoinedRecording;     // a recording joined to the streaming pipeline
class OverlayRecorder;     // media/overlay_recorder

template <typename T>
struct Slot {
  mutable std::mutex mu;
  std::shared_ptr<T> value;
  // Outputs whose stop gave up waiting for them: they finish in the
  // background, and their threads are joined with the state at the latest.
  std::vector<std::shared_ptr<T>> finishing;  // under mu

  bool empty() const {
    std::lock_guard<std::mutex> lock(mu);
    return value == nullptr;
  }
  void keep_finishing(std::shared_ptr<T> output) {
    std::lock_guard<std::mutex> lock(mu);
    finishing.push_back(std::move(output));
  }
};

// The slot of an output fed by the shared capture: the running output, and
// whether it has ended by itself (a failure: the operator is told, nothing
// goes out). Idle when empty or ended by itself.
template <typename T>
struct CaptureOutputSlot : Slot<T> {
  // Set by the stored output when it ends by itself (under mu).
  std::shared_ptr<std::atomic<bool>> ended;

  bool idle() const {
    std::lock_guard<std::mutex> lock(this->mu);
    return this->value == nullptr || (ended && ended->load());
  }
};

// The running recording pipeline.
struct PipelineState : CaptureOutputSlot<RecordingPipeline> {};
// The running streaming pipeline.
struct StreamingState : CaptureOutputSlot<StreamingPipeline> {
  // Set when a streaming start raised the receiver window for capture;
  // the stop hands it to retreat_receiver_window, which clears it.
  std::atomic<bool> receiver_raised{false};
};
struct StreamingAttachState : Slot<AttachedStream> {};
struct JoinedRecState : Slot<JoinedRecording> {};
struct OverlayRecorderState : Slot<OverlayRecorder> {};

}  // namespace zx
