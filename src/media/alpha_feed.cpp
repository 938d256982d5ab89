#include "media/alpha_feed.hpp"

#include "common/named_thread.hpp"
#include "core/app.hpp"
#include "media/capture.hpp"
#include "media/mixer.hpp"
#include "media/states.hpp"

#include <atomic>
#include <map>

namespace zx {

namespace {

class NoFeed final : public AlphaFeedSource {
 public:
  explicit NoFeed(int output) : output_(output) {}
  Expected<AlphaFeed> subscribe() override {
    return Expected<AlphaFeed>::failure("Transparent capture of output " + std::to_string(output_) +
                                        " is not available");
  }
  void unsubscribe(std::uint64_t) override {}

 private:
  int output_;
};

class SharedCaptureFeed final : public AlphaFeedSource {
 public:
  SharedCaptureFeed(std::shared_ptr<SharedCaptureState> capture, std::shared_ptr<AudioMixerState> mixer)
      : capture_(std::move(capture)), mixer_(std::move(mixer)) {}
  ~SharedCaptureFeed() override {
    std::map<std::uint64_t, std::shared_ptr<Sub>> subs;
    {
      std::lock_guard<std::mutex> lock(mu_);
      subs.swap(subs_);
    }
    for (auto& [id, s] : subs) end(*s);
  }

  Expected<AlphaFeed> subscribe() override {
    CaptureRequest req;
    req.fps = 30;
    req.window_title = "Receiver";
    req.mic_enabled = mixer_ ? mixer_->mic_enabled : nullptr;
    auto sub = capture_->subscribe(req);
    if (!sub) return Expected<AlphaFeed>::failure(sub.error());
    if (sub->mixer && mixer_) mixer_->set_mixer(sub->mixer);
    auto s = std::make_shared<Sub>();
    s->video = std::move(sub->video);
    s->out = make_channel<AlphaFramePtr>(kAlphaFeedCapacity);
    const std::uint64_t id = next_id_++;
    try {
      s->thread = NamedThread("alpha-feed", [s] { forward(*s); });
    } catch (const std::system_error& e) {
      s->video = {};
      capture_->unsubscribe();
      return Expected<AlphaFeed>::failure(e.what());
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      subs_[id] = s;
    }
    return AlphaFeed{id, s->out};
  }

  void unsubscribe(std::uint64_t id) override {
    std::shared_ptr<Sub> s;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = subs_.find(id);
      if (it == subs_.end()) return;
      s = std::move(it->second);
      subs_.erase(it);
    }
    end(*s);
  }

 private:
  struct Sub {
    CaptureReceiver<CapturedFramePtr> video;
    std::shared_ptr<AlphaChannel> out;
    std::atomic<bool> stop{false};
    NamedThread thread;
  };

  // Thread "alpha-feed": the capture's pictures as BGRA pictures sharing
  // their bytes; never waits on the subscriber (a full channel misses one).
  static void forward(Sub& s) {
    while (!s.stop.load()) {
      auto f = s.video.recv_for(std::chrono::milliseconds(100));
      if (!f) {
        if (s.video.closed()) break;
        continue;
      }
      auto a = std::make_shared<AlphaFrame>();
      a->pixels = (*f)->pixels;
      a->pts_us = (*f)->pts_us;
      a->width = (*f)->width;
      a->height = (*f)->height;
      s.out->try_send(std::move(a));
    }
    s.out->close();
  }

  void end(Sub& s) {
    s.stop.store(true);
    s.thread.join();
    s.video = {};
    s.out->close();
    capture_->unsubscribe();
  }

  std::shared_ptr<SharedCaptureState> capture_;
  std::shared_ptr<AudioMixerState> mixer_;
  std::mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<Sub>> subs_;
  std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace

std::shared_ptr<AlphaFeedSource> alpha_feed_source(App& app, int output) {
  std::shared_ptr<AlphaFeedSource> s;
  if (output == 2) {
    auto st = app.state<AlphaCaptureState2>();
    std::lock_guard<std::mutex> lock(st->mu);
    s = st->feed;
  } else {
    auto st = app.state<AlphaCaptureState>();
    std::lock_guard<std::mutex> lock(st->mu);
    s = st->feed;
  }
  if (!s) return std::make_shared<NoFeed>(output == 2 ? 2 : 1);
  return s;
}

void set_alpha_feed_source(App& app, int output, std::shared_ptr<AlphaFeedSource> source) {
  if (output == 2) {
    auto st = app.state<AlphaCaptureState2>();
    std::lock_guard<std::mutex> lock(st->mu);
    st->feed = std::move(source);
  } else {
    auto st = app.state<AlphaCaptureState>();
    std::lock_guard<std::mutex> lock(st->mu);
    st->feed = std::move(source);
  }
}

std::shared_ptr<AlphaFeedSource> shared_capture_feed(std::shared_ptr<SharedCaptureState> capture,
                                                     std::shared_ptr<AudioMixerState> mixer) {
  return std::make_shared<SharedCaptureFeed>(std::move(capture), std::move(mixer));
}

}  // namespace zx
