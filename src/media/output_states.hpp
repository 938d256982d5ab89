// Shared states of recording, streaming and the overlay recorder.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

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

  bool empty() const {
    std::lock_guard<std::mutex> lock(mu);
    return value == nullptr;
  }
};

// The running recording pipeline; idle when empty.
struct PipelineState : Slot<RecordingPipeline> {
  bool idle() const { return empty(); }
};
// The running streaming pipeline; idle when empty.
struct StreamingState : Slot<StreamingPipeline> {
  bool idle() const { return empty(); }
  // Set when a streaming start raised the receiver window for capture;
  // the stop hands it to retreat_receiver_window, which clears it.
  std::atomic<bool> receiver_raised{false};
};
struct StreamingAttachState : Slot<AttachedStream> {};
struct JoinedRecState : Slot<JoinedRecording> {};
struct OverlayRecorderState : Slot<OverlayRecorder> {};

}  // namespace zx
