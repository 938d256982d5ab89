#include "media/alpha_feed.hpp"

#include "core/app.hpp"
#include "media/states.hpp"

namespace zx {

namespace {

// The receiver's transparent capture as a feed source; holds the capture
// instance so a running output keeps it alive.
class CaptureFeed final : public AlphaFeedSource {
 public:
  explicit CaptureFeed(std::shared_ptr<AlphaCaptureInstance> capture) : capture_(std::move(capture)) {}
  Expected<AlphaFeed> subscribe() override { return alpha_capture::subscribe(*capture_); }
  void unsubscribe(std::uint64_t id) override { alpha_capture::unsubscribe(*capture_, id); }

 private:
  std::shared_ptr<AlphaCaptureInstance> capture_;
};

template <class State>
std::shared_ptr<AlphaFeedSource> source_of(App& app) {
  auto st = app.state<State>();
  {
    std::lock_guard<std::mutex> lock(st->feed_mu);
    if (st->feed) return st->feed;
  }
  return std::make_shared<CaptureFeed>(std::shared_ptr<AlphaCaptureInstance>(st, st.get()));
}

template <class State>
void set_source_of(App& app, std::shared_ptr<AlphaFeedSource> source) {
  auto st = app.state<State>();
  std::lock_guard<std::mutex> lock(st->feed_mu);
  st->feed = std::move(source);
}

}  // namespace

std::shared_ptr<AlphaFeedSource> alpha_feed_source(App& app, int output) {
  return output == 2 ? source_of<AlphaCaptureState2>(app) : source_of<AlphaCaptureState>(app);
}

void set_alpha_feed_source(App& app, int output, std::shared_ptr<AlphaFeedSource> source) {
  if (output == 2)
    set_source_of<AlphaCaptureState2>(app, std::move(source));
  else
    set_source_of<AlphaCaptureState>(app, std::move(source));
}

}  // namespace zx
