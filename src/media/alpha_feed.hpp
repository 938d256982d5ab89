// Where an output that needs the receiver's transparency (the overlay
// recorder, NDI send, DeckLink fill and key; their leases in
// media/capture_output.hpp) takes its pictures from: one feed source per receiver
// (output 1, output 2), each handing un-premultiplied BGRA pictures to its
// subscribers through a channel of its own.
//
//   auto feed = alpha_feed_source(app, 1);
//   auto sub = feed->subscribe();                 // error text when it cannot
//   while (auto f = sub->frames->recv_for(500ms)) ...   // closed: the capture ended
//   feed->unsubscribe(sub->id);                   // always, also after it ended
//
// By default the source is the receiver's transparent capture
// (AlphaCaptureState, AlphaCaptureState2; media/alpha_capture.hpp): the
// first subscriber starts it, the last one stops it. Tests put a source of
// their own in its place with set_alpha_feed_source.
#pragma once

#include "common/channel.hpp"
#include "common/expected.hpp"
#include "media/alpha_capture.hpp"
#include "media/frames.hpp"

#include <cstdint>
#include <memory>
#include <mutex>

namespace zx {

class App;

// A subscription: `frames` is closed once the source ends.
using AlphaFeed = AlphaSubscription;

class AlphaFeedSource {
 public:
  virtual ~AlphaFeedSource() = default;
  virtual Expected<AlphaFeed> subscribe() = 0;
  // Ends the subscription and closes its channel; unknown ids are ignored.
  virtual void unsubscribe(std::uint64_t id) = 0;
};

// The source of receiver `output` (2: the second receiver, else the first):
// the one set with set_alpha_feed_source, else the receiver's transparent
// capture.
std::shared_ptr<AlphaFeedSource> alpha_feed_source(App& app, int output);
// Null puts the receiver's transparent capture back.
void set_alpha_feed_source(App& app, int output, std::shared_ptr<AlphaFeedSource> source);

inline constexpr std::size_t kAlphaFeedCapacity = AlphaCaptureInstance::kChannelCapacity;

}  // namespace zx
