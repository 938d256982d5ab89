// Where an output that needs the receiver's transparency (NDI send, DeckLink
// fill and key) takes its pictures from: one feed source per receiver
// (output 1, output 2), each handing un-premultiplied BGRA pictures to its
// subscribers through a channel of its own.
//
//   auto feed = alpha_feed_source(app, 1);
//   auto sub = feed->subscribe();                 // error text when it cannot
//   while (auto f = sub->frames->recv_for(500ms)) ...   // closed: the capture ended
//   feed->unsubscribe(sub->id);                   // always, also after it ended
//
// The sources live beside each receiver's transparent capture
// (AlphaCaptureState, AlphaCaptureState2) and are installed at start-up.
// Until the transparent capture of the receiver windows is wired in, output 1
// is fed by the shared capture of the receiver (opaque pictures, alpha 255)
// and output 2 has no source.
#pragma once

#include "common/channel.hpp"
#include "common/expected.hpp"
#include "media/frames.hpp"

#include <cstdint>
#include <memory>
#include <mutex>

namespace zx {

class App;
class SharedCaptureState;
struct AudioMixerState;

using AlphaFramePtr = std::shared_ptr<const AlphaFrame>;
using AlphaChannel = BoundedChannel<AlphaFramePtr>;

struct AlphaFeed {
  std::uint64_t id = 0;
  std::shared_ptr<AlphaChannel> frames;  // closed once the source ends
};

class AlphaFeedSource {
 public:
  virtual ~AlphaFeedSource() = default;
  virtual Expected<AlphaFeed> subscribe() = 0;
  // Ends the subscription and closes its channel; unknown ids are ignored.
  virtual void unsubscribe(std::uint64_t id) = 0;
};

// The source of receiver `output` (2: the second receiver, else the
// first); one that answers every subscribe with an error when none is set.
std::shared_ptr<AlphaFeedSource> alpha_feed_source(App& app, int output);
void set_alpha_feed_source(App& app, int output, std::shared_ptr<AlphaFeedSource> source);

inline constexpr std::size_t kAlphaFeedCapacity = 4;

// Output 1 fed by the shared capture of the receiver window: every
// subscriber holds one capture subscription (window "Receiver", 30 fps) and
// gets its pictures as opaque BGRA, without a copy. The mixer of a capture
// this starts goes to the mixer slot.
std::shared_ptr<AlphaFeedSource> shared_capture_feed(std::shared_ptr<SharedCaptureState> capture,
                                                     std::shared_ptr<AudioMixerState> mixer);

}  // namespace zx
