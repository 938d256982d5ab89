// Shared states of recording, streaming and the overlay recorder, and what
// every output fed by the receiver's captures is to the lifecycle that
// starts and stops it (media/capture_output.hpp).
#pragma once

#include "common/clock.hpp"
#include "common/stop_signal.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zx {

class RecordingPipeline;   // media/pipeline
class StreamingPipeline;   // media/pipeline
class AttachedStream;      // a stream attached to a running recording
class JoinedRecording;     // a recording joined to the streaming pipeline
class OverlayRecorder;     // media/overlay_recorder

// What the lifecycle asks of an output it stops: every output fed by the
// receiver's captures (recording, stream, overlay recorder, NDI sender,
// DeckLink fill and key) is one.
class CaptureOutput {
 public:
  virtual ~CaptureOutput() = default;
  // Tells the output to end. Never waits; later calls add nothing.
  virtual void request_stop() = 0;
  // Waits at most `bound` on `clock` until nothing of the output runs any
  // more (its file finished, its threads at their end); true once so. A
  // bound of zero only asks.
  virtual bool wait_ended(Clock& clock, Clock::duration bound) = 0;
  // Once ended: why it failed (it ended by itself, or its file could not be
  // finished); nullopt when it ended as asked.
  virtual std::optional<std::string> failure() const { return std::nullopt; }
};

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

// A start under way, as a stop meets it: raised once the start has stored
// its output or given up. A stop waits for the starts it finds before it
// takes what is stored.
using StartUnderWay = std::shared_ptr<StopSignal>;

// An output the lifecycle has taken out of its slot to stop it, with what it
// gives back once stopped (its leases on the captures, its share of the
// display-awake activity).
template <typename T>
struct TakenOutput {
  std::shared_ptr<T> output;
  std::function<void()> give_back;
  // It had ended by itself before it was taken (its failure was told then).
  bool ended_by_itself = false;
};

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
  // Gives the stored output's leases and activity back (under mu).
  std::function<void()> give_back;
  // A start is under way that holds the slot until it stores its output
  // (under mu; only starts that claim the slot set it).
  bool starting = false;
  // Every start under way (under mu).
  std::vector<StartUnderWay> starts;

  bool idle() const {
    std::lock_guard<std::mutex> lock(this->mu);
    return this->value == nullptr || (ended && ended->load());
  }
  // On air, or about to be: quitting stops it.
  bool live() const {
    std::lock_guard<std::mutex> lock(this->mu);
    return (this->value != nullptr && !(ended && ended->load())) || !starts.empty();
  }

  // What the lifecycle reads and fills, under mu.
  std::mutex& mutex() const { return this->mu; }
  void set_starting_locked(bool on) { starting = on; }
  SlotFinding finding_locked() const {
    return slot_finding(this->value != nullptr || starting, this->value != nullptr && ended && ended->load());
  }
  void add_start_locked(StartUnderWay s) { starts.push_back(std::move(s)); }
  void remove_start_locked(const StartUnderWay& s) { std::erase(starts, s); }
  std::vector<StartUnderWay> starts_locked() const { return starts; }
  const std::shared_ptr<T>& value_locked() const { return this->value; }
  std::shared_ptr<T> store_locked(std::shared_ptr<T> output, std::shared_ptr<std::atomic<bool>> ended_flag,
                                  std::function<void()> give) {
    ended = std::move(ended_flag);
    give_back = std::move(give);
    return std::exchange(this->value, std::move(output));
  }
  // Takes the stored output out; `only_ended`: only one that ended by itself.
  void take_locked(bool only_ended, std::vector<TakenOutput<T>>& into) {
    if (!this->value) return;
    const bool by_itself = ended && ended->load();
    if (only_ended && !by_itself) return;
    into.push_back({std::exchange(this->value, nullptr), std::exchange(give_back, nullptr), by_itself});
    ended.reset();
  }
  void keep_finishing_locked(std::shared_ptr<T> output) { this->finishing.push_back(std::move(output)); }
  std::vector<std::shared_ptr<T>>& finishing_locked() { return this->finishing; }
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
