/*
 * Decides where a receiver's transparent pictures come from: a source stored on that receiver's
 * state wins, otherwise a small adapter forwards subscribe and unsubscribe to the state's own
 * capture. The stored source is read and replaced under feed_mu.
 */
#include "media/alpha_feed.hpp"

#include "core/app.hpp"
#include "media/states.hpp"

namespace zx {

namespace {

// The receiver's transparent capture as a feed source; holds the capture
// instance so a running output keeps it alive.
class TransparentCaptureFeed final : public AlphaFeedSource {
 public:
  explicit TransparentCaptureFeed(std::shared_ptr<AlphaCaptureInstance> capture) : capture_(std::move(capture)) {}
  Expected<AlphaFeed> subscribe() override { return alpha_capture::subscribe(*capture_); }
  void unsubscribe(std::uint64_t id) override { alpha_capture::unsubscribe(*capture_, id); }

 private:
  std::shared_ptr<AlphaCaptureInstance> capture_;
};

}  // namespace

std::shared_ptr<AlphaFeedSource> alpha_feed_source(App& app, int output) {
  std::shared_ptr<AlphaFeedSource> feed;
  std::shared_ptr<AlphaCaptureInstance> capture;
  with_receiver_alpha_capture(app, output, [&](auto st) {
    std::lock_guard<std::mutex> lock(st->feed_mu);
    feed = st->feed;
    capture = st;
  });
  // A source swapped in later reaches only callers that ask again; one already handed out stays as
  // it was.
  if (feed) return feed;
  // Adapters made for one receiver share its capture.
  return std::make_shared<TransparentCaptureFeed>(std::move(capture));
}

void set_alpha_feed_source(App& app, int output, std::shared_ptr<AlphaFeedSource> source) {
  with_receiver_alpha_capture(app, output, [&source](auto st) {
    std::lock_guard<std::mutex> lock(st->feed_mu);
    st->feed = std::move(source);
  });
}

}  // namespace zx
