// The one lifecycle of an output fed by the captures of the receiver: the
// recording and the stream (the shared capture), the overlay recorder and
// DeckLink fill and key (a receiver's transparent capture), NDI send (the
// audio of the one, the pictures of the other).
//
// A start claims the output's slot by the slot rule, takes its leases on the
// captures with one request, starts the output, which holds the leases, and
// stores it in its slot; every failure after a lease was taken gives it back.
// A stop waits for the starts under way to settle, takes the output out of
// its slot, asks it to end and waits for its end at most kOutputStopBound;
// only then do its leases and its share of the display-awake activity go
// back. One that is still finishing stays in the slot's finishing list and
// tells its end itself. Quit stops every kind through the same stop
// (capture_live_output). The command files keep their argument checks,
// their output's own settings and the texts of their answers.
#pragma once

#include "common/channel.hpp"
#include "common/expected.hpp"
#include "core/command.hpp"
#include "core/outputs.hpp"
#include "media/alpha_feed.hpp"
#include "media/background_activity.hpp"
#include "media/capture.hpp"
#include "media/output_states.hpp"
#include "media/pipeline.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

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
  // What the stored output gives back once it has been stopped.
  std::function<void()> give_back() const {
    return [activity = activity, alpha = alpha.release, lease = lease.release] {
      if (activity) activity->release();
      alpha();
      lease();
    };
  }
};

// Starts the encoder pipeline of a launch (the output keeps the lease). An
// exception while starting is answered as `launch_failure` and its text.
struct EncoderPipelineStart {
  media::EncoderConfig config;
  ChannelPtr<double> bitrate;  // streams only
  DropCounter drops;
  DropCounter audio_drop_ms;   // sound dropped, in milliseconds
  DropCounter pictures;        // distinct pictures encoded
  std::string launch_failure;  // "Failed to start recording pipeline: "
};
Expected<std::unique_ptr<RecordingPipeline>> start_encoder_pipeline(App& app, const CaptureOutputLaunch& launch,
                                                                    const EncoderPipelineStart& start);

template <typename T>
struct CaptureOutputStart {
  WhileRunning while_running = WhileRunning::Refuse;
  bool keeps_display_awake = true;
  std::string running_text;   // the refusal while the output runs
  std::string conflict_text;  // the refusal when a concurrent start stored its output first (Refuse)
  // Stops an output that ended by itself (Replace: the running one too),
  // clearing the slot: stop_output with StopWhat::Ended (Stored).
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
// finding_locked(), set_starting_locked(on), add_start_locked(s),
// remove_start_locked(s), value_locked() and store_locked(output, ended,
// give_back) (which answers the output it replaced).
template <typename T, typename Slot>
CommandResult start_output(App& app, Slot& slot, const CaptureOutputStart<T>& start) {
  const bool claim = start.while_running == WhileRunning::Claim;
  const bool replace = start.while_running == WhileRunning::Replace;
  // From the moment this start goes on until it has stored its output or
  // given up, a stop of the slot waits for it (and then stops what it
  // stored): a stop never answers while an output it should end is still
  // coming up.
  const StartUnderWay under_way = std::make_shared<StopSignal>();
  struct Settle {
    Slot& slot;
    const StartUnderWay& under_way;
    bool claimed = false;
    bool entered = false;
    void locked() {
      if (!entered) return;
      slot.remove_start_locked(under_way);
      if (claimed) slot.set_starting_locked(false);
      entered = claimed = false;
    }
    ~Settle() {
      if (entered) {
        std::lock_guard<std::mutex> lock(slot.mutex());
        locked();
      }
      under_way->stop();
    }
  } settle{slot, under_way};
  auto finding = [&](bool regardless) {
    std::lock_guard<std::mutex> lock(slot.mutex());
    const SlotFinding found = slot.finding_locked();
    if (found == SlotFinding::Free || regardless) {
      if (found == SlotFinding::Free && claim) {
        slot.set_starting_locked(true);
        settle.claimed = true;
      }
      slot.add_start_locked(under_way);
      settle.entered = true;
    }
    return found;
  };
  SlotFinding found = finding(false);
  if (found == SlotFinding::Ended || (replace && found == SlotFinding::Running)) {
    start.clear_ended();
    // An output that replaces itself goes on whatever a concurrent start
    // stored meanwhile: it is replaced at the store.
    found = finding(replace);
    if (replace) found = SlotFinding::Free;
  }
  if (found != SlotFinding::Free) return CommandResult::Err(start.running_text);

  Expected<LeaseRequest> request = start.prepare();
  if (!request) return CommandResult::Err(request.error());
  Expected<CaptureOutputLaunch> launch = take_leases(app, *request);
  if (!launch) {
    if (start.abandon) start.abandon();
    return CommandResult::Err(launch.error());
  }

  Expected<std::shared_ptr<T>> output = Unexpected{"not started"};
  try {
    output = start.launch(*launch);
  } catch (...) {
    launch->release_leases();
    throw;
  }
  if (!output) {
    launch->release_leases();
    return CommandResult::Err(output.error());
  }

  std::shared_ptr<T> overtaken;
  bool stored = false;
  {
    std::lock_guard<std::mutex> lock(slot.mutex());
    settle.locked();
    if (replace || !slot.value_locked()) {
      overtaken = slot.store_locked(*output, launch->ended, launch->give_back());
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

// A stop answers within this, or answers that the output is still ending
// (a recording's file still being written, a card still closing).
inline constexpr std::chrono::seconds kOutputStopBound{10};
// The part of the bound kept for what a stop does after the output has
// ended (its leases go back, its threads are joined) and for the answer's
// way to the page, on a machine too busy to do it at once: the wait for the
// end itself ends this much earlier.
inline constexpr std::chrono::milliseconds kStopAnswerReserve{2000};

struct CaptureOutputStop {
  bool was_running = false;
  // Every output taken had ended by itself before the stop (it was not
  // running any more; its failure was told when it ended).
  bool had_ended = false;
  bool ended = true;  // ended within kOutputStopBound
  // Why it failed (it ended by itself, or its file could not be finished).
  std::optional<std::string> failure;
};

// What a stop takes out of the slot.
enum class StopWhat {
  // What is stored once every start under way has settled (the stop
  // commands, quit).
  All,
  // What is stored now (a start that replaces it).
  Stored,
  // Only an output that ended by itself (a start clearing the way).
  Ended,
};

// The clock stops wait on (the application's).
Clock& stop_clock(App& app);

// Drops the finishing outputs of a slot that have ended since (their
// threads are joined outside the slot's lock).
template <typename Slot>
void prune_finishing(App& app, Slot& slot) {
  using List = std::remove_reference_t<decltype(slot.finishing_locked())>;
  List ended;
  {
    std::lock_guard<std::mutex> lock(slot.mutex());
    auto& list = slot.finishing_locked();
    for (auto it = list.begin(); it != list.end();) {
      CaptureOutput& o = **it;
      if (o.wait_ended(stop_clock(app), Clock::duration::zero())) {
        ended.push_back(std::move(*it));
        it = list.erase(it);
      } else {
        ++it;
      }
    }
  }
}

// Stops what `what` names in the slot (see the file's header). `stopped`
// runs, when something was taken, once it has ended or the bound has
// passed, before its leases and activity go back. `Slot` has mutex(), and under it
// starts_locked(), take_locked(only_ended, into), keep_finishing_locked(o)
// and finishing_locked().
template <typename T, typename Slot>
CaptureOutputStop stop_output(App& app, Slot& slot, StopWhat what = StopWhat::All,
                              const std::function<void()>& stopped = {}) {
  Clock& clock = stop_clock(app);
  // The bound counts from the request, the starts it waits for included.
  const auto deadline = clock.now() + kOutputStopBound - kStopAnswerReserve;
  if (what == StopWhat::All) {
    std::vector<StartUnderWay> starts;
    {
      std::lock_guard<std::mutex> lock(slot.mutex());
      starts = slot.starts_locked();
    }
    // Each start is bounded by its own limits (the encoder's 15 s, the
    // card's 5 s); what it stored is stopped below.
    for (const auto& s : starts) s->wait();
  }
  std::vector<TakenOutput<T>> taken;
  {
    std::lock_guard<std::mutex> lock(slot.mutex());
    slot.take_locked(what == StopWhat::Ended, taken);
  }
  CaptureOutputStop result;
  result.was_running = !taken.empty();
  result.had_ended = result.was_running && std::all_of(taken.begin(), taken.end(), [](const TakenOutput<T>& t) {
    return t.ended_by_itself;
  });
  for (auto& t : taken) static_cast<CaptureOutput&>(*t.output).request_stop();
  std::vector<std::shared_ptr<T>> still;
  for (auto& t : taken) {
    CaptureOutput& o = *t.output;
    const auto now = clock.now();
    // A bound above zero even when the time is up: an output tells its own
    // end later only when a wait of the stop gave up on it.
    if (!o.wait_ended(clock, deadline > now ? deadline - now : Clock::duration(1))) {
      result.ended = false;
      still.push_back(t.output);
    } else if (!result.failure) {
      result.failure = o.failure();
    }
  }
  if (stopped && result.was_running) stopped();
  for (auto& t : taken) {
    if (t.give_back) t.give_back();
  }
  if (!still.empty()) {
    // Dropping one would wait for its end: the slot keeps it meanwhile.
    std::lock_guard<std::mutex> lock(slot.mutex());
    for (auto& o : still) slot.keep_finishing_locked(std::move(o));
  }
  taken.clear();  // the ended ones: their threads are joined here
  prune_finishing(app, slot);
  return result;
}

template <typename T>
CaptureOutputStop stop_capture_output(App& app, CaptureOutputSlot<T>& slot, StopWhat what = StopWhat::All,
                                      const std::function<void()>& stopped = {}) {
  return stop_output<T>(app, slot, what, stopped);
}

// Waits, at most `bound` in all, for the outputs of the slot that are still
// finishing after their stop; `waiting` runs before each wait. True when
// none is left.
template <typename Slot>
bool wait_finishing(App& app, Slot& slot, Clock::duration bound, const std::function<void()>& waiting = {}) {
  using List = std::remove_reference_t<decltype(slot.finishing_locked())>;
  List list;
  {
    std::lock_guard<std::mutex> lock(slot.mutex());
    list = slot.finishing_locked();
  }
  Clock& clock = stop_clock(app);
  const auto deadline = clock.now() + bound;
  bool all = true;
  for (auto& o : list) {
    CaptureOutput& out = *o;
    if (out.wait_ended(clock, Clock::duration::zero())) continue;
    if (waiting) waiting();
    const auto now = clock.now();
    all = out.wait_ended(clock, deadline > now ? deadline - now : Clock::duration::zero()) && all;
  }
  list.clear();
  prune_finishing(app, slot);
  return all;
}

// How long quit waits for a recording's file: as long as it takes.
inline constexpr std::chrono::hours kFinishAsLongAsItTakes{24};

// The entry of an output kind in the application's live outputs: live while
// one runs or starts; quit stops it with `stop` (the stop command's own
// body) and then waits for each output of the kind that is still finishing,
// at most `finish_bound`; `waiting` runs before each such wait.
template <typename Slot>
LiveOutput capture_live_output(App& app, std::string name, std::shared_ptr<Slot> slot, std::function<void()> stop,
                               Clock::duration finish_bound, std::function<void()> waiting = {}) {
  LiveOutput out;
  out.name = std::move(name);
  out.live = [slot] { return slot->live(); };
  App* a = &app;  // the application outlives its outputs list
  out.stop = [a, slot, stop = std::move(stop), finish_bound, waiting = std::move(waiting)] {
    stop();
    (void)wait_finishing(*a, *slot, finish_bound, waiting);
  };
  return out;
}

}  // namespace zx
