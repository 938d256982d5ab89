// The transparent capture of a receiver window: one capture thread per
// receiver ("alpha-capture" for output 1, "alpha-capture-2" for output 2),
// started by the first subscriber and told to stop by the last, handing
// un-premultiplied BGRA pictures to every subscriber. No audio, no sample
// clock: time stamps count from the start of the capture thread.
//
// How to use it (NDI send, DeckLink fill and key, overlay recorder, snapshot):
//
//   auto st = app.state<AlphaCaptureState>();          // output 2: AlphaCaptureState2
//   auto sub = alpha_capture::subscribe(*st);
//   if (!sub) return sub.error();
//   while (auto f = sub->frames->recv_for(100ms)) ...  // nullopt + closed(): the capture ended
//   alpha_capture::unsubscribe(*st, sub->id);           // always, even after it ended
//
// Each subscriber has its own channel of 4 pictures; the capture never waits
// for a subscriber: a full channel misses the picture. A subscriber whose
// channel reports closed still unsubscribes with its id.
#pragma once

#include "common/channel.hpp"
#include "common/expected.hpp"
#include "common/named_thread.hpp"
#include "common/stop_signal.hpp"
#include "media/capture_engine.hpp"
#include "media/frames.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace zx {

using AlphaFramePtr = std::shared_ptr<const AlphaFrame>;
using AlphaChannel = BoundedChannel<AlphaFramePtr>;

// What the window layer does for a transparent capture of the output-1
// receiver. The shell implements it; every call may block on the main thread.
class ReceiverBackdrop {
 public:
  virtual ~ReceiverBackdrop() = default;
  // The receiver's background: transparent while it is filmed with its
  // alpha, dark (#0d0d0d) again afterwards. Returns once the receiver has
  // been drawn with it, so the capture's first picture shows the asked
  // background.
  virtual void set_transparent(bool on) = 0;
  // The rows to skip at the top of the receiver window and its size, points
  // (0 when there is no receiver window).
  virtual double top_inset(double* width, double* height) = 0;
};

// Counts the captures that want the receiver transparent: the first makes
// it transparent, the last one to end makes it dark again, so a capture
// winding down never darkens the receiver under a newer one.
class BackdropUsers {
 public:
  void acquire(ReceiverBackdrop* backdrop);
  void release(ReceiverBackdrop* backdrop);
  int users() const;

 private:
  mutable std::mutex mu_;
  int users_ = 0;
};

class AlphaCapture;  // a running capture (thread, stop flag, subscriber list)

struct AlphaSubscription {
  std::uint64_t id = 0;
  std::shared_ptr<AlphaChannel> frames;  // capacity 4; closed once the capture ends
  // Raised once the capture films (the receiver shows what it is filmed
  // with) or has ended. A wait for the first picture counts from then. Null:
  // filming from the start.
  std::shared_ptr<StopSignal> filming;
};

// Waits until a subscription's capture films (its `filming`; null: at once),
// at most until `until`; `stopped` (checked every 50 ms) ends the wait
// early. True once it films.
bool wait_until_filming(const std::shared_ptr<StopSignal>& filming, std::chrono::steady_clock::time_point until,
                        const std::function<bool()>& stopped = {});

// One instance per receiver (AlphaCaptureState: output 1, AlphaCaptureState2:
// output 2; media/states.hpp). Destroying it stops its capture and joins its threads.
class AlphaCaptureInstance {
 public:
  static constexpr std::size_t kChannelCapacity = 4;

  explicit AlphaCaptureInstance(int output);
  ~AlphaCaptureInstance();
  AlphaCaptureInstance(const AlphaCaptureInstance&) = delete;
  AlphaCaptureInstance& operator=(const AlphaCaptureInstance&) = delete;

  int output() const { return output_; }

  // The engine (null: the default media platform's at the next start) and
  // the receiver's window side (null: nothing to change on the window).
  void set_engine(std::shared_ptr<CaptureEngine> engine);
  void set_backdrop(std::shared_ptr<ReceiverBackdrop> backdrop);
  // How the thread looks for the receiver window: `lookups` tries, `pause`
  // between them (25 and 300 ms in the application).
  void set_window_search(int lookups, std::chrono::milliseconds pause);

  // True while a capture thread runs (not yet ended by itself or stopped).
  bool running() const;
  // Threads of stopped captures that have not finished yet.
  std::size_t winding_down() const;
  // The subscribers of the running capture (0 when none runs).
  std::size_t subscriber_count() const;
  const BackdropUsers& backdrop_users() const { return *users_; }

  // See alpha_capture::subscribe and unsubscribe.
  Expected<AlphaSubscription> subscribe();
  void unsubscribe(std::uint64_t id);

 private:
  const int output_;
  mutable std::mutex mu_;
  std::shared_ptr<AlphaCapture> running_;              // under mu_
  std::vector<std::shared_ptr<AlphaCapture>> stopped_;  // under mu_: joined once finished
  std::atomic<std::uint64_t> next_id_{1};
  std::shared_ptr<CaptureEngine> engine_;       // under mu_
  std::shared_ptr<ReceiverBackdrop> backdrop_;  // under mu_
  std::shared_ptr<BackdropUsers> users_ = std::make_shared<BackdropUsers>();
  int lookups_ = 25;                            // under mu_
  std::chrono::milliseconds pause_{300};        // under mu_
};

namespace alpha_capture {

// Starts the capture thread when none runs. The error is the system's text
// when it refuses a thread.
Expected<AlphaSubscription> subscribe(AlphaCaptureInstance& instance);
// Removes the subscriber; the last one stops the capture without waiting
// for it (its thread is joined later, by the next call or the instance).
void unsubscribe(AlphaCaptureInstance& instance, std::uint64_t id);

// The un-premultiply table: entry alpha * 256 + colour is
// min(255, (colour * 255 + alpha / 2) / alpha); alpha 0 gives 0.
const std::uint8_t* unpremultiply_table();
// Un-premultiplies `pixels` BGRA pixels from `src` into `dst`.
void unpremultiply(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels);

// The window to film: for output 2 the first window titled exactly
// "Zemlox-QTV Output 2", for output 1 the first whose title contains
// "Receiver"; only windows of process `own_pid`.
std::optional<CaptureSource> find_receiver_window(const std::vector<CaptureSource>& sources, int output,
                                                  std::int64_t own_pid);

}  // namespace alpha_capture

}  // namespace zx
