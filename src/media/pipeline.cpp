#include "media/pipeline.hpp"

#include "common/named_thread.hpp"
#include "common/text.hpp"
#include "core/app.hpp"
#include "core/process_shim.hpp"

#include <limits>
#include <random>
#include <system_error>
#include <thread>

namespace zx {

using namespace media;

std::int64_t video_tick_period_ns(std::uint32_t fps) { return fps ? 1000000000ll / fps : 0; }

namespace {

struct SupEvent {
  enum class Kind { Audio, Video, AudioClosed, VideoClosed, Wake } kind = Kind::Wake;
  AudioChunkPtr audio;
  CapturedFramePtr video;
};

}  // namespace

struct RecordingPipeline::Shared {
  Options opts;
  std::shared_ptr<Clock> clock;
  // 0: running, 1: stop sent, 2: handle dropped without stop.
  std::atomic<int> stop_state{0};
  ChannelPtr<SupEvent> inbox = make_channel<SupEvent>(std::numeric_limits<std::size_t>::max());
  std::shared_ptr<OneShotState<InitResult>> init = std::make_shared<OneShotState<InitResult>>();
  std::mutex init_slot_mu;
  OneShotSender<InitResult> init_slot;
  std::shared_ptr<OneShotState<bool>> done = std::make_shared<OneShotState<bool>>();
  OneShotSender<bool> done_tx{done};

  // The pipeline's threads: the supervisor, and the encoder worker and the
  // two forwarders it starts. The handle joins them when it is dropped; a
  // pipeline nobody holds (its start was given up) ends by itself, its
  // record released on the supervisor's thread as its last act.
  std::mutex threads_mu;
  NamedThread supervisor;
  std::vector<NamedThread> helpers;

  void adopt(NamedThread t) {
    std::lock_guard<std::mutex> lock(threads_mu);
    helpers.push_back(std::move(t));
  }
  void join_all() {
    NamedThread sup;
    std::vector<NamedThread> rest;
    {
      std::lock_guard<std::mutex> lock(threads_mu);
      sup = std::move(supervisor);
      rest = std::move(helpers);
    }
    sup.join();
    for (auto& t : rest) t.join();
  }

  void emit(const std::string& event, const json& payload) {
    if (opts.app) opts.app->emit(event, payload);
  }
};

namespace {

using Shared = RecordingPipeline::Shared;

// Moves one receiver's items into the supervisor's inbox until it closes.
template <typename T>
void forward_source(ChannelPtr<T> rx, ChannelPtr<SupEvent> inbox, SupEvent::Kind item_kind,
                    SupEvent::Kind closed_kind) {
  while (true) {
    std::optional<T> item = rx->recv();
    if (!item) {
      inbox->try_send(SupEvent{closed_kind, nullptr, nullptr});
      return;
    }
    SupEvent e;
    e.kind = item_kind;
    if constexpr (std::is_same_v<T, AudioChunkPtr>) {
      e.audio = std::move(*item);
    } else {
      e.video = std::move(*item);
    }
    if (inbox->try_send(std::move(e)) == SendResult::Closed) return;
  }
}

void pipeline_supervisor(const std::shared_ptr<Shared>& s) {
  OneShotSender<InitResult> init_reply;
  {
    std::lock_guard<std::mutex> lock(s->init_slot_mu);
    init_reply = std::move(s->init_slot);
  }
  if (!init_reply) return;
  RecordingPipeline::Options& o = s->opts;
  const bool streaming = o.bitrate != nullptr;
  const std::string kind = streaming ? "rtmp" : "rec";

  auto worker_tx = make_worker_channel();
  auto [worker_init_tx, worker_init] = make_oneshot<InitResult>();
  auto [worker_done_tx, worker_done] = make_oneshot<bool>();
  auto stopping = std::make_shared<std::atomic<bool>>(false);

  std::optional<std::string> error;
  {
    WorkerParams wp;
    wp.rx = worker_tx;
    wp.config = o.config;
    wp.factory = o.factory;
    if (o.app) {
      App* app = o.app;
      wp.emit = [app](const std::string& e, const json& p) { app->emit(e, p); };
    }
    wp.init = std::move(worker_init_tx);
    wp.done = std::move(worker_done_tx);
    wp.stopping = stopping;
    wp.streaming = streaming;
    wp.clock = s->clock;
    s->adopt(NamedThread("zx-encoder", [wp = std::move(wp)]() mutable { encoder_worker_main(std::move(wp)); }));
  }

  auto init = worker_init->wait();
  if (init.status == OneShotState<InitResult>::Status::Closed) {
    error = "Encoder worker thread died before initialization";
  } else if (init.value && *init.value) {
    error = **init.value;
  }
  if (error) {
    init_reply.send(*error);
  } else {
    init_reply.send(std::nullopt);

    // Receivers of the subscription feed one inbox.
    s->adopt(NamedThread("zx-pipe-audio", [rx = o.source.audio, inbox = s->inbox] {
      forward_source<AudioChunkPtr>(rx, inbox, SupEvent::Kind::Audio, SupEvent::Kind::AudioClosed);
    }));
    s->adopt(NamedThread("zx-pipe-video", [rx = o.source.video, inbox = s->inbox] {
      forward_source<CapturedFramePtr>(rx, inbox, SupEvent::Kind::Video, SupEvent::Kind::VideoClosed);
    }));

    using steady = std::chrono::steady_clock;
    const auto vperiod = std::chrono::nanoseconds(video_tick_period_ns(o.config.fps));
    const auto speriod = std::chrono::seconds(1);
    auto next_v = steady::now() + vperiod;
    auto next_s = steady::now() + speriod;
    std::string exit_reason = "unknown";
    std::minstd_rand rng(std::random_device{}());
    std::optional<SupEvent> stash;

    enum Source { kStop, kInbox, kVideoTick, kSecondTick };
    while (true) {
      auto now = steady::now();
      Source ready[4];
      int n = 0;
      if (s->stop_state.load() != 0) ready[n++] = kStop;
      if (!stash) stash = s->inbox->try_recv();
      if (stash) ready[n++] = kInbox;
      if (now >= next_v) ready[n++] = kVideoTick;
      if (now >= next_s) ready[n++] = kSecondTick;
      if (n == 0) {
        const auto wake = std::min(next_v, next_s);
        stash = s->inbox->recv_for(wake - now);
        continue;
      }
      // No source has priority: pick one of the ready ones at random.
      const Source pick = ready[std::uniform_int_distribution<int>(0, n - 1)(rng)];
      bool leave = false;
      switch (pick) {
        case kStop:
          exit_reason = s->stop_state.load() == 1 ? "stop_tx sent" : "stop_tx dropped";
          stopping->store(true);
          leave = true;
          break;
        case kInbox: {
          SupEvent e = std::move(*stash);
          stash.reset();
          if (e.kind == SupEvent::Kind::Audio) {
            if (worker_tx->try_send(EncoderCommand::make_audio(std::move(e.audio))) != SendResult::Ok) {
              exit_reason = "encoder_worker_died";
              leave = true;
            }
          } else if (e.kind == SupEvent::Kind::Video) {
            if (worker_tx->try_send(EncoderCommand::make_video(std::move(e.video))) != SendResult::Ok) {
              exit_reason = "encoder_worker_died";
              leave = true;
            }
          } else if (e.kind == SupEvent::Kind::AudioClosed) {
            exit_reason = "audio_rx closed";
            leave = true;
          } else if (e.kind == SupEvent::Kind::VideoClosed) {
            exit_reason = "video_rx closed";
            leave = true;
          }
          break;
        }
        case kVideoTick:
          // Missed ticks are delayed, never fired in a burst.
          next_v = (now - next_v > std::chrono::milliseconds(5)) ? now + vperiod : next_v + vperiod;
          if (worker_tx->try_send(EncoderCommand::tick()) != SendResult::Ok) {
            exit_reason = "encoder_worker_died";
            leave = true;
          }
          break;
        case kSecondTick: {
          next_s += speriod;  // missed seconds fire one after another
          auto reply = std::make_shared<OneShotState<std::uint64_t>>();
          if (worker_tx->try_send(EncoderCommand::take_bytes(reply)) != SendResult::Ok) break;
          auto got = reply->wait();
          if (got.value && o.bitrate) {
            o.bitrate->try_send(static_cast<double>(*got.value) * 8.0 / 1000.0);
          }
          break;
        }
      }
      if (leave) break;
    }

    worker_tx->try_send(EncoderCommand::stop());
    worker_done->wait(*s->clock, std::chrono::seconds(60));
    if (exit_reason != "stop_tx sent" && exit_reason != "stop_tx dropped") {
      error = "Recording stopped unexpectedly: " + exit_reason;
    }
  }

  // End: let the capture know this subscriber is gone, report, signal done.
  s->inbox->close();
  if (o.source.audio) o.source.audio->close();
  if (o.source.video) o.source.video->close();
  if (error) {
    if (o.activity) o.activity->release();
    log_line("[Pipeline]", "ended with error (" + kind + "): " + *error);
    s->emit("pipeline_error", {{"kind", kind}, {"message", *error}});
  }
  if (o.bitrate) o.bitrate->close();
}

void pipeline_thread_main(std::shared_ptr<Shared> s) {
  set_thread_priority_user_initiated();
  try {
    pipeline_supervisor(s);
  } catch (...) {
    std::lock_guard<std::mutex> lock(s->init_slot_mu);
    if (s->init_slot) s->init_slot.send(std::string("[Pipeline] Panic during startup"));
  }
  // Whatever happened, the done signal fires (stop() waits on it).
  s->done_tx.send(true);
}

}  // namespace

Expected<std::unique_ptr<RecordingPipeline>> RecordingPipeline::start(Options opts) {
  auto s = std::make_shared<Shared>();
  s->clock = opts.clock;
  if (!s->clock) s->clock = system_clock_ptr();
  s->opts = std::move(opts);
  s->init_slot = OneShotSender<InitResult>(s->init);
  auto init = s->init;
  try {
    NamedThread sup(s->opts.bitrate ? "zx-pipe-rtmp" : "zx-pipe-rec", [s] { pipeline_thread_main(s); });
    std::lock_guard<std::mutex> lock(s->threads_mu);
    s->supervisor = std::move(sup);
  } catch (const std::system_error& e) {
    return Unexpected{std::string("Failed to start recording pipeline: ") + e.what()};
  }
  auto got = init->wait(*s->clock, std::chrono::seconds(15));
  if (got.status == OneShotState<InitResult>::Status::Value && got.value) {
    if (*got.value) return Unexpected{**got.value};
    return std::unique_ptr<RecordingPipeline>(new RecordingPipeline(std::move(s)));
  }
  // Nobody will hold this pipeline: should it still come up, it ends at once
  // (as a dropped handle) instead of recording on unseen.
  int expected = 0;
  s->stop_state.compare_exchange_strong(expected, 2);
  s->inbox->try_send(SupEvent{});
  return Unexpected{kPipelineStartTimeout};
}

bool RecordingPipeline::stop() {
  if (!stop_sent_) {
    stop_sent_ = true;
    int expected = 0;
    s_->stop_state.compare_exchange_strong(expected, 1);
    s_->inbox->try_send(SupEvent{});
  }
  if (waited_) return s_->done->ready();
  waited_ = true;
  auto got = s_->done->wait(*s_->clock, std::chrono::seconds(30));
  return got.status != OneShotState<bool>::Status::Timeout;
}

std::shared_ptr<ActivityHold> RecordingPipeline::activity() const { return s_->opts.activity; }

bool RecordingPipeline::finished() const { return s_->done->ready(); }

RecordingPipeline::~RecordingPipeline() {
  if (!stop_sent_) {
    int expected = 0;
    s_->stop_state.compare_exchange_strong(expected, 2);
    s_->inbox->try_send(SupEvent{});
  }
  // The file is finished (or the encoder has given up) when this returns.
  s_->join_all();
}

}  // namespace zx
