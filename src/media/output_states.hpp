// Shared states of recording, streaming and the overlay recorder.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace zx {

class RecordingPipeline;   // media/pipeline
class StreamingPipeline;   // media/pipeline
class AttachedStream;      // a stream attached to a running recording
class JoinedRecording;     // a recording joined to the streaming pipeline
class OverlayRecorder;     // media/overlay_recorder

// What a start finds in an output's slot.
enum class SlotFinding {
  Free,     // nothing there: the start goes on
  Ended,    // an output that ended by itself (its failure was reported): cleared away first
  Running,  // the start is refused (or, for an output that replaces itself, the running one is stopped first)
};
inline SlotFinding slot_finding(bool occupied, bool ended_by_itself) {
  if (!occupied) return SlotFinding::Free;
  return ended_by_itself ? SlotFinding::Ended : SlotFinding::Running;
}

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

// The slot of an output fed by the receiver's captures (media/capture_output.hpp):
// the running output, and whether it has ended by itself (a failure: the
// operator is told, nothing goes out). Idle when empty or ended by itself.
template <typename T>
struct CaptureOutputSlot : Slot<T> {
  // Set by the stored output when it ends by itself (under mu).
  std::shared_ptr<std::atomic<bool>> ended;
  // A start is under way that holds the slot until it stores its output
  // (under mu; only starts that claim the slot set it).
  bool starting = false;

  bool idle() const {
    std::lock_guard<std::mutex> lock(this->mu);
    return this->value == nullptr || (ended && ended->load());
  }

  // What the lifecycle reads and fills, under mu.
  std::mutex& mutex() const { return this->mu; }
  void set_starting_locked(bool on) { starting = on; }
  SlotFinding finding_locked() const {
    return slot_finding(this->value != nullptr || starting, this->value != nullptr && ended && ended->load());
  }
  const std::shared_ptr<T>& value_locked() const { return this->value; }
  std::shared_ptr<T> store_locked(std::shared_ptr<T> output, std::shared_ptr<std::atomic<bool>> ended_flag) {
    ended = std::move(ended_flag);
    return std::exchange(this->value, std::move(output));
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
struct OverlayRecorderState : CaptureOutputSlot<OverlayRecorder> {};

}  // namespace zx
