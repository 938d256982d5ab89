#include "media/pipeline.hpp"

#include "common/named_thread.hpp"
#include "common/text.hpp"
#include "core/app.hpp"
#include "core/process_shim.hpp"
#include "media/thread_failure.hpp"

#include <limits>
#include <random>
#include <system_error>
#include <thread>

namespace zx {

using namespace media;

std::int64_t video_tick_period_ns(std::uint32_t fps) { return fps ? 1000000000ll / fps : 0; }

namespace {

// A recording whose stop gave up waiting (a stalled disk) still tells the
// pages how its file ended: "recording-finished" once it is complete, or
// "pipeline_error" when it could not be finished, or was still being
// written when the supervisor gave up on it (60 s after the stop).
class LateFinish {
 public:
  LateFinish(App* app, std::string path, std::shared_ptr<WorkerError> error)
      : app_(app), path_(std::move(path)), error_(std::move(error)) {}

  void stop_gave_up() {
    const int before = bits_.fetch_or(kStopGaveUp);
    if (before & kWorkerEnded) {
      file_ended();
    } else if (before & kSupervisorGaveUp) {
      not_finished();
    }
  }
  void worker_ended() {
    if (bits_.fetch_or(kWorkerEnded) & kStopGaveUp) file_ended();
  }
  void supervisor_gave_up() {
    const int before = bits_.fetch_or(kSupervisorGaveUp);
    if ((before & kStopGaveUp) && !(before & kWorkerEnded)) not_finished();
  }

 private:
  static constexpr int kStopGaveUp = 1, kWorkerEnded = 2, kSupervisorGaveUp = 4;

  void file_ended() {
    if (auto why = error_->get()) {
      report("pipeline_error", {{"kind", "rec"}, {"message", "Recording could not be finished: " + *why}});
    } else {
      log_line("[Pipeline]", "the recording whose stop timed out is finished");
      if (app_) app_->emit("recording-finished", {{"kind", "rec"}, {"path", path_}});
    }
  }
  void not_finished() {
    report("pipeline_error", {{"kind", "rec"},
                              {"message", "Recording could not be finished: the file was still being written 60 s "
                                          "after the stop"}});
  }
  void report(const std::string& event, const json& payload) {
    log_line("[Pipeline]", payload["message"].get<std::string>());
    if (app_) app_->emit(event, payload);
  }

  App* app_;
  std::string path_;
  std::shared_ptr<WorkerError> error_;
  std::atomic<int> bits_{0};
};

}  // namespace

struct RecordingPipeline::Shared {
  Options opts;
  std::shared_ptr<Clock> clock;
  // 0: running, 1: stop sent, 2: handle dropped without stop.
  std::atomic<int> stop_state{0};
  // Rung by the capture's two receivers and by a stop request.
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  std::shared_ptr<OneShotState<InitResult>> init = std::make_shared<OneShotState<InitResult>>();
  std::mutex init_slot_mu;
  OneShotSender<InitResult> init_slot;
  std::shared_ptr<OneShotState<bool>> done = std::make_shared<OneShotState<bool>>();
  OneShotSender<bool> done_tx{done};
  // Fires once the encoder worker has ended (its file is finished).
  std::shared_ptr<OneShotState<bool>> worker_ended = std::make_shared<OneShotState<bool>>();
  NamedThread thread;  // the pipeline thread; joined by the handle
  // Why the worker ended by itself or could not finish its file.
  std::shared_ptr<WorkerError> worker_error = std::make_shared<WorkerError>();
  std::shared_ptr<LateFinish> late;  // recordings only
  // How the pipeline ended, when it failed: set before the done signal.
  std::mutex failure_mu;
  std::optional<std::string> failure;

  void set_failure(std::string text) {
    std::lock_guard<std::mutex> lock(failure_mu);
    failure = std::move(text);
  }

  void emit(const std::string& event, const json& payload) {
    if (opts.app) opts.app->emit(event, payload);
  }
  void request_stop(int how) {
    int expected = 0;
    stop_state.compare_exchange_strong(expected, how);
    waker->ring();
  }
};

namespace {

using Shared = RecordingPipeline::Shared;

std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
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
  auto in_flight = std::make_shared<std::atomic<int>>(0);
  auto worker_error = s->worker_error;
  auto stop_at = std::make_shared<std::atomic<Clock::duration::rep>>(0);

  std::optional<std::string> error;
  NamedThread worker;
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
    wp.pictures_in_flight = in_flight;
    wp.error = worker_error;
    wp.stop_at = stop_at;
    auto ended = s->worker_ended;
    auto late = s->late;
    worker = NamedThread(streaming ? "zx-stream-enc" : "zx-rec-enc", [wp = std::move(wp), ended, late]() mutable {
      encoder_worker_main(std::move(wp));
      ended->send(true);
      if (late) late->worker_ended();
    });  // throws when refused: the guard reports it
  }

  auto init = worker_init->wait();
  if (init.status == OneShotState<InitResult>::Status::Closed) {
    error = "Encoder worker thread died before initialization";
  } else if (init.value && *init.value) {
    error = **init.value;
  }
  // The capture's receivers; closing them tells the capture this subscriber
  // is gone, so nothing piles up for it while the file is finished.
  auto close_source = [&] {
    if (o.source.audio) o.source.audio->close();
    if (o.source.video) o.source.video->close();
  };
  // A start that fails is told once, as the start's answer: no event.
  const bool started = !error;
  if (error) {
    init_reply.send(*error);
    close_source();
  } else {
    init_reply.send(std::nullopt);
    if (o.source.audio) o.source.audio->set_waker(s->waker);
    if (o.source.video) o.source.video->set_waker(s->waker);

    using steady = std::chrono::steady_clock;
    const auto vperiod = std::chrono::nanoseconds(video_tick_period_ns(o.config.fps));
    const auto speriod = std::chrono::seconds(1);
    auto next_v = steady::now() + vperiod;
    auto next_s = steady::now() + speriod;
    std::string exit_reason = "unknown";
    std::minstd_rand rng(std::random_device{}());

    // A picture the worker cannot take now is dropped here and counted; the
    // capture's bounded queues stay the only buffer in front of the encoder.
    auto drop_picture = [&] {
      if (o.drop_counter) o.drop_counter->fetch_add(1, std::memory_order_relaxed);
    };
    auto worker_gone = [&] { exit_reason = "encoder_worker_died"; };

    enum Source { kStop, kAudio, kVideo, kVideoTick, kSecondTick };
    bool leave = false;
    while (!leave) {
      const std::uint64_t seen = s->waker->seen();
      const auto now = steady::now();
      Source ready[5];
      int n = 0;
      // Audio goes to the worker before anything else that is ready, so a
      // tick never overtakes audio that had arrived before it; while the
      // worker's queue is full, audio waits in the capture's queue (seconds
      // of room) instead of being lost.
      const bool audio_ready = o.source.audio && (o.source.audio->closed() ||
                                                  (o.source.audio->size() > 0 && worker_tx->size() < worker_tx->capacity()));
      if (s->stop_state.load() != 0) ready[n++] = kStop;
      if (o.source.video && (o.source.video->size() > 0 || o.source.video->closed())) ready[n++] = kVideo;
      if (now >= next_v) ready[n++] = kVideoTick;
      if (now >= next_s) ready[n++] = kSecondTick;
      if (worker_tx->closed()) {
        worker_gone();
        break;
      }
      if (n == 0 && !audio_ready) {
        s->waker->wait_until(seen, std::min(next_v, next_s));
        continue;
      }
      // Other than audio, no source has priority: one of the ready ones at random.
      switch (audio_ready ? kAudio : ready[std::uniform_int_distribution<int>(0, n - 1)(rng)]) {
        case kStop:
          exit_reason = s->stop_state.load() == 1 ? "stop_tx sent" : "stop_tx dropped";
          leave = true;
          break;
        case kAudio: {
          auto chunk = o.source.audio->try_recv();
          if (!chunk) {
            if (o.source.audio->closed()) {
              exit_reason = "audio_rx closed";
              leave = true;
            }
            break;
          }
          if (worker_tx->try_send(EncoderCommand::make_audio(std::move(*chunk), s->clock->now())) ==
              SendResult::Closed) {
            worker_gone();
            leave = true;
          }
          break;
        }
        case kVideo: {
          auto pic = o.source.video->try_recv();
          if (!pic) {
            if (o.source.video->closed()) {
              exit_reason = "video_rx closed";
              leave = true;
            }
            break;
          }
          if (in_flight->load() >= kMaxPicturesInFlight) {
            drop_picture();
            break;
          }
          in_flight->fetch_add(1);
          const SendResult r = worker_tx->try_send(EncoderCommand::make_video(std::move(*pic)));
          if (r != SendResult::Ok) {
            in_flight->fetch_sub(1);
            drop_picture();
            if (r == SendResult::Closed) {
              worker_gone();
              leave = true;
            }
          }
          break;
        }
        case kVideoTick:
          // Missed ticks are delayed, never fired in a burst; the worker
          // places pictures by the tick's time, not by the count of ticks.
          next_v = (now - next_v > std::chrono::milliseconds(5)) ? now + vperiod : next_v + vperiod;
          if (worker_tx->try_send(EncoderCommand::tick(s->clock->now())) == SendResult::Closed) {
            worker_gone();
            leave = true;
          }
          break;
        case kSecondTick: {
          next_s += speriod;  // missed seconds fire one after another
          if (next_s < now) next_s = now + speriod;
          auto reply = std::make_shared<OneShotState<std::uint64_t>>();
          if (worker_tx->try_send(EncoderCommand::take_bytes(reply)) != SendResult::Ok) break;
          // A worker busy inside the encoder answers late: the media keep
          // waiting in the capture's queues meanwhile, at most this long.
          auto got = reply->wait(*s->clock, std::chrono::milliseconds(500));
          if (got.value && o.bitrate) {
            o.bitrate->try_send(static_cast<double>(*got.value) * 8.0 / 1000.0);
          }
          break;
        }
      }
    }

    // The end of the recording is now: what is queued after it is dropped.
    stop_at->store(s->clock->now().time_since_epoch().count());
    stopping->store(true);
    close_source();
    // The stopping worker drops queued media at once, so room comes quickly
    // unless it is stuck inside the encoder.
    const auto give_up = s->clock->now() + std::chrono::seconds(60);
    while (worker_tx->try_send(EncoderCommand::stop()) == SendResult::Full && !worker_done->ready() &&
           s->clock->now() < give_up) {
      s->clock->sleep_for(std::chrono::milliseconds(5));
    }
    const auto left = give_up - s->clock->now();
    worker_done->wait(*s->clock, left > Clock::duration::zero() ? left : Clock::duration::zero());
    const bool worker_finished = worker_done->ready();
    if (exit_reason != "stop_tx sent" && exit_reason != "stop_tx dropped") {
      std::string reason = exit_reason;
      if (auto why = worker_error->get()) reason = *why;
      error = std::string(streaming ? "Streaming" : "Recording") + " stopped unexpectedly: " + reason;
    } else if (!worker_finished) {
      if (s->late) s->late->supervisor_gave_up();
    } else if (auto why = worker_error->get(); why && !streaming) {
      // Stopped as asked, but the file could not be finished: the stop's
      // answer says so.
      s->set_failure("Recording could not be finished: " + *why);
    }
  }

  // End: report, then signal done. The worker thread is joined when this
  // function returns (it has ended, or ends by itself within its own limits).
  if (error) {
    s->set_failure(*error);
    if (o.ended_by_itself) o.ended_by_itself->store(true);
    if (o.activity) o.activity->release();
    log_line("[Pipeline]", "ended with error (" + kind + "): " + *error);
    if (started) s->emit("pipeline_error", {{"kind", kind}, {"message", *error}});
  }
  if (o.bitrate) o.bitrate->close();
  s->done_tx.send(true);
}

void pipeline_thread_main(std::shared_ptr<Shared> s) {
  set_thread_priority_user_initiated();
  try {
    pipeline_supervisor(s);
  } catch (...) {
    const std::string what = exception_text(std::current_exception());
    log_thread_failure(what);
    bool during_startup = false;
    {
      std::lock_guard<std::mutex> lock(s->init_slot_mu);
      if (s->init_slot) {
        s->init_slot.send(std::string("[Pipeline] Panic during startup"));
        during_startup = true;
      }
    }
    if (s->opts.source.audio) s->opts.source.audio->close();
    if (s->opts.source.video) s->opts.source.video->close();
    if (!during_startup) {
      if (s->opts.ended_by_itself) s->opts.ended_by_itself->store(true);
      const std::string kind = s->opts.bitrate ? "rtmp" : "rec";
      if (s->opts.activity) s->opts.activity->release();
      const std::string message = std::string(s->opts.bitrate ? "Streaming" : "Recording") +
                                  " stopped unexpectedly: pipeline thread failed: " + what;
      s->set_failure(message);
      s->emit("pipeline_error", {{"kind", kind}, {"message", message}});
    }
    if (s->opts.bitrate) s->opts.bitrate->close();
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
  if (!s->opts.bitrate) s->late = std::make_shared<LateFinish>(s->opts.app, s->opts.config.output_url, s->worker_error);
  s->init_slot = OneShotSender<InitResult>(s->init);
  auto init = s->init;
  try {
    s->thread = NamedThread(s->opts.bitrate ? "zx-stream" : "zx-rec", [s] { pipeline_thread_main(s); });
  } catch (const std::system_error& e) {
    return Unexpected{std::string("Failed to start recording pipeline: ") + e.what()};
  }
  auto got = init->wait(*s->clock, std::chrono::seconds(15));
  if (got.status == OneShotState<InitResult>::Status::Value && got.value) {
    if (*got.value) {
      s->thread.join();
      return Unexpected{**got.value};
    }
    return std::unique_ptr<RecordingPipeline>(new RecordingPipeline(std::move(s)));
  }
  // Nobody will hold this pipeline: should it still come up, it ends at once
  // (as a dropped handle) instead of recording on unseen. Its thread is left
  // to end by itself.
  s->request_stop(2);
  return Unexpected{std::string(kPipelineStartTimeout)};
}

bool RecordingPipeline::stop() {
  if (!stop_sent_) {
    stop_sent_ = true;
    s_->request_stop(1);
  }
  if (waited_) return s_->done->ready();
  waited_ = true;
  auto got = s_->done->wait(*s_->clock, std::chrono::seconds(30));
  if (got.status != OneShotState<bool>::Status::Timeout) return true;
  if (s_->late) s_->late->stop_gave_up();
  return false;
}

std::optional<std::string> RecordingPipeline::failure() const {
  std::lock_guard<std::mutex> lock(s_->failure_mu);
  return s_->failure;
}

void RecordingPipeline::wait_file_finished() {
  if (!stop_sent_) {
    stop_sent_ = true;
    s_->request_stop(1);
  }
  s_->worker_ended->wait();
}

std::shared_ptr<ActivityHold> RecordingPipeline::activity() const { return s_->opts.activity; }

bool RecordingPipeline::finished() const { return s_->done->ready(); }

RecordingPipeline::~RecordingPipeline() {
  if (!stop_sent_) s_->request_stop(2);
  s_->thread.join();
}

}  // namespace zx
