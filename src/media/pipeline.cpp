#include "media/pipeline.hpp"

#include "common/named_thread.hpp"
#include "common/text.hpp"
#include "core/app.hpp"
#include "core/process_shim.hpp"
#include "media/thread_failure.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <random>
#include <system_error>
#include <thread>

namespace zx {

using namespace media;

std::int64_t video_tick_period_ns(std::uint32_t fps) { return fps ? 1000000000ll / fps : 0; }

namespace {

// An output whose stop gave up waiting still tells the pages how it ended.
// A recording (a stalled disk): "recording-finished" once its file is
// complete, or "pipeline_error" when it could not be finished, or was still
// being written when the supervisor gave up on it (60 s after the stop). A
// stream (an ingest that takes nothing more): "stream-ended" once its
// connection is closed, or "pipeline_error" when it was still closing when
// the supervisor gave up on it.
class LateFinish {
 public:
  LateFinish(App* app, bool streaming, std::string path, std::shared_ptr<WorkerError> error)
      : app_(app), streaming_(streaming), path_(std::move(path)), error_(std::move(error)) {}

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
    if (streaming_) {
      // The stream was stopped as asked: how its last bytes went is no
      // failure of the stream, only a note.
      json payload = {{"kind", "rtmp"}};
      if (auto why = error_->get()) payload["message"] = *why;
      log_line("[Pipeline]", "the stream whose stop timed out has ended");
      if (app_) app_->emit("stream-ended", payload);
    } else if (auto why = error_->get()) {
      report("pipeline_error", {{"kind", "rec"}, {"message", "Recording could not be finished: " + *why}});
    } else {
      log_line("[Pipeline]", "the recording whose stop timed out is finished");
      if (app_) app_->emit("recording-finished", {{"kind", "rec"}, {"path", path_}});
    }
  }
  void not_finished() {
    if (streaming_) {
      report("pipeline_error", {{"kind", "rtmp"},
                                {"message", "Streaming could not be ended: the connection was still closing 60 s "
                                            "after the stop"}});
      return;
    }
    report("pipeline_error", {{"kind", "rec"},
                              {"message", "Recording could not be finished: the file was still being written 60 s "
                                          "after the stop"}});
  }
  void report(const std::string& event, const json& payload) {
    log_line("[Pipeline]", payload["message"].get<std::string>());
    if (app_) app_->emit(event, payload);
  }

  App* app_;
  bool streaming_;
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
  std::shared_ptr<LateFinish> late;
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

// The encoder worker of one pipeline, with the lines the supervisor holds to
// it. The worker thread is joined when the link is dropped (it has ended, or
// ends by itself within its own limits).
struct WorkerLink {
  ChannelPtr<EncoderCommand> tx = make_worker_channel();
  std::shared_ptr<OneShotState<InitResult>> init;
  std::shared_ptr<OneShotState<bool>> done;
  std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<PictureSlot> pictures = std::make_shared<PictureSlot>();
  std::shared_ptr<std::atomic<std::int64_t>> audio_in_flight = std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<std::atomic<Clock::duration::rep>> stop_at = std::make_shared<std::atomic<Clock::duration::rep>>(0);
  NamedThread thread;
};

// Starts the encoder worker thread (throws when the thread is refused: the
// thread's guard reports it).
void start_worker(Shared& s, WorkerLink& link) {
  const RecordingPipeline::Options& o = s.opts;
  const bool streaming = o.bitrate != nullptr;
  auto [init_tx, init] = make_oneshot<InitResult>();
  auto [done_tx, done] = make_oneshot<bool>();
  link.init = init;
  link.done = done;
  WorkerParams wp;
  wp.rx = link.tx;
  wp.config = o.config;
  wp.factory = o.factory;
  if (o.app) {
    App* app = o.app;
    wp.emit = [app](const std::string& e, const json& p) { app->emit(e, p); };
  }
  wp.init = std::move(init_tx);
  wp.done = std::move(done_tx);
  wp.stopping = link.stopping;
  wp.streaming = streaming;
  wp.clock = s.clock;
  wp.pictures = link.pictures;
  wp.audio_in_flight = link.audio_in_flight;
  wp.drop_counter = o.drop_counter;
  wp.picture_counter = o.picture_counter;
  wp.error = s.worker_error;
  wp.stop_at = link.stop_at;
  auto ended = s.worker_ended;
  auto late = s.late;
  link.thread = NamedThread(streaming ? "zx-stream-enc" : "zx-rec-enc", [wp = std::move(wp), ended, late]() mutable {
    encoder_worker_main(std::move(wp));
    ended->send(true);
    if (late) late->worker_ended();
  });
}

// Waits for the worker's encoder: nullopt once it is ready, else why not.
std::optional<std::string> await_worker_ready(WorkerLink& link) {
  auto init = link.init->wait();
  if (init.status == OneShotState<InitResult>::Status::Closed) {
    return "Encoder worker thread died before initialization";
  }
  if (init.value && *init.value) return **init.value;
  return std::nullopt;
}

// The capture's receivers; closing them tells the capture this subscriber is
// gone, so nothing piles up for it while the file is finished.
void close_source(const PipelineSource& source) {
  if (source.audio) source.audio->close();
  if (source.video) source.video->close();
}

// Carries the capture's media to the worker and drives its clocks until the
// pipeline is asked to stop or a side ends. Answers why it ended: "stop_tx
// sent", "stop_tx dropped", "audio_rx closed", "video_rx closed" or
// "encoder_worker_died".
class MediaForwarder {
 public:
  MediaForwarder(Shared& s, WorkerLink& link) : s_(s), o_(s.opts), link_(link) {}

  std::string run() {
    if (o_.source.audio) o_.source.audio->set_waker(s_.waker);
    if (o_.source.video) o_.source.video->set_waker(s_.waker);
    next_video_ = steady::now() + video_period_;
    next_second_ = steady::now() + kSecond;
    while (!reason_) {
      const std::uint64_t seen = s_.waker->seen();
      const auto now = steady::now();
      if (link_.tx->closed()) return "encoder_worker_died";
      const auto step = next_step(now);
      if (!step) {
        s_.waker->wait_until(seen, std::min(next_video_, next_second_));
        continue;
      }
      take(*step, now);
    }
    return *reason_;
  }

 private:
  using steady = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kSecond{1};
  enum Step { kStop, kAudio, kVideo, kVideoTick, kSecondTick };

  // The capture's audio is taken in at once and goes to the worker before
  // anything else that is ready, so a tick never overtakes audio that had
  // arrived before it. While the worker's queue is full, audio waits here,
  // at most kAudioWaitLimit in all with what the worker has not taken yet;
  // older audio beyond that is dropped and counted. Among the others no
  // source has priority: one of the ready ones at random.
  std::optional<Step> next_step(steady::time_point now) {
    const auto& audio = o_.source.audio;
    const auto& video = o_.source.video;
    if (audio && audio->size() > 0) take_in_audio();
    if (!waiting_.empty() && link_.tx->size() < link_.tx->capacity()) return kAudio;
    if (audio && waiting_.empty() && audio->closed() && audio->size() == 0) return kAudio;
    Step ready[4];
    int n = 0;
    if (s_.stop_state.load() != 0) ready[n++] = kStop;
    if (video && (video->size() > 0 || video->closed())) ready[n++] = kVideo;
    if (now >= next_video_) ready[n++] = kVideoTick;
    if (now >= next_second_) ready[n++] = kSecondTick;
    if (n == 0) return std::nullopt;
    return ready[std::uniform_int_distribution<int>(0, n - 1)(rng_)];
  }

  void take(Step step, steady::time_point now) {
    switch (step) {
      case kStop: reason_ = s_.stop_state.load() == 1 ? "stop_tx sent" : "stop_tx dropped"; break;
      case kAudio: forward_audio(); break;
      case kVideo: forward_picture(); break;
      case kVideoTick: video_tick(now); break;
      case kSecondTick: second_tick(now); break;
    }
  }

  void send(EncoderCommand command) {
    if (link_.tx->try_send(std::move(command)) == SendResult::Closed) reason_ = "encoder_worker_died";
  }

  // Takes every chunk the capture has queued, stamped with the moment it
  // arrived (the worker judges its lateness by that), and drops the oldest
  // beyond the limit.
  void take_in_audio() {
    const auto at = s_.clock->now();
    while (auto chunk = o_.source.audio->try_recv()) {
      if (!*chunk) continue;
      waiting_frames_ += audio_frames(**chunk);
      waiting_.push_back({std::move(*chunk), at});
    }
    const std::int64_t limit =
        static_cast<std::int64_t>(o_.config.sample_rate) * kAudioWaitLimit.count() / 1000;
    std::int64_t dropped = 0;
    while (!waiting_.empty() && waiting_frames_ + link_.audio_in_flight->load() > limit) {
      const std::int64_t n = audio_frames(*waiting_.front().chunk);
      waiting_frames_ -= n;
      dropped += n;
      waiting_.pop_front();
    }
    if (dropped > 0 && o_.audio_drop_ms) {
      dropped_frames_ += dropped;
      const std::int64_t ms = dropped_frames_ * 1000 / std::max<std::uint32_t>(o_.config.sample_rate, 1);
      o_.audio_drop_ms->fetch_add(static_cast<std::uint64_t>(ms - dropped_ms_));
      dropped_ms_ = ms;
    }
  }

  void forward_audio() {
    if (waiting_.empty()) {
      reason_ = "audio_rx closed";  // and every chunk it brought is with the worker
      return;
    }
    WaitingAudio& next = waiting_.front();
    const std::int64_t n = audio_frames(*next.chunk);
    link_.audio_in_flight->fetch_add(n);
    if (link_.tx->try_send(EncoderCommand::make_audio(next.chunk, next.at)) == SendResult::Closed) {
      reason_ = "encoder_worker_died";
      return;
    }
    waiting_frames_ -= n;
    waiting_.pop_front();
  }

  // The picture waits in the worker's slot, stamped with the moment it came
  // (the worker places it at that frame time); one it replaces there unseen
  // is counted by the worker when it was behind.
  void forward_picture() {
    auto pic = o_.source.video->try_recv();
    if (!pic) {
      if (o_.source.video->closed()) reason_ = "video_rx closed";
      return;
    }
    link_.pictures->put(std::move(*pic), s_.clock->now());
  }

  // Missed ticks are delayed, never fired in a burst; the worker places
  // pictures by the tick's time, not by the count of ticks.
  void video_tick(steady::time_point now) {
    const bool late = now - next_video_ > std::chrono::milliseconds(5);
    next_video_ = late ? now + video_period_ : next_video_ + video_period_;
    send(EncoderCommand::tick(s_.clock->now()));
  }

  // Once a second the bytes the output's writer has written, as kilobits
  // on the bit-rate channel: read from the writer's own counter, so the
  // report comes on time however far behind the encoder is.
  void second_tick(steady::time_point now) {
    next_second_ += kSecond;  // missed seconds fire one after another
    if (next_second_ < now) next_second_ = now + kSecond;
    const std::uint64_t bytes = o_.config.written->exchange(0);
    if (o_.bitrate) o_.bitrate->try_send(static_cast<double>(bytes) * 8.0 / 1000.0);
  }

  Shared& s_;
  const RecordingPipeline::Options& o_;
  WorkerLink& link_;
  const std::chrono::nanoseconds video_period_{video_tick_period_ns(o_.config.fps)};
  steady::time_point next_video_;
  steady::time_point next_second_;
  struct WaitingAudio {
    AudioChunkPtr chunk;
    Clock::time_point at;  // when it came from the capture
  };
  std::deque<WaitingAudio> waiting_;
  std::int64_t waiting_frames_ = 0;
  std::int64_t dropped_frames_ = 0;  // in all, counted in whole milliseconds:
  std::int64_t dropped_ms_ = 0;      // the part already added to the counter
  std::minstd_rand rng_{std::random_device{}()};
  std::optional<std::string> reason_;
};

// The end of the recording is now: what is queued after it is dropped. Sends
// the worker its stop and waits (at most 60 s in all) until it has finished
// its file; true when it has.
bool stop_worker(Shared& s, WorkerLink& link) {
  link.stop_at->store(s.clock->now().time_since_epoch().count());
  link.stopping->store(true);
  close_source(s.opts.source);
  // The stopping worker drops queued media at once, so room comes quickly
  // unless it is stuck inside the encoder.
  const auto give_up = s.clock->now() + std::chrono::seconds(60);
  while (link.tx->try_send(EncoderCommand::stop()) == SendResult::Full && !link.done->ready() &&
         s.clock->now() < give_up) {
    s.clock->sleep_for(std::chrono::milliseconds(5));
  }
  const auto left = give_up - s.clock->now();
  link.done->wait(*s.clock, left > Clock::duration::zero() ? left : Clock::duration::zero());
  return link.done->ready();
}

// How a started pipeline ended: the error when it ended by itself. A stop as
// asked whose file could not be finished is the stop's failure instead; one
// whose worker outlived the wait tells the late finish.
std::optional<std::string> judge_end(Shared& s, const std::string& exit_reason, bool worker_finished) {
  const bool streaming = s.opts.bitrate != nullptr;
  if (exit_reason != "stop_tx sent" && exit_reason != "stop_tx dropped") {
    std::string reason = exit_reason;
    if (auto why = s.worker_error->get()) reason = *why;
    return std::string(streaming ? "Streaming" : "Recording") + " stopped unexpectedly: " + reason;
  }
  if (!worker_finished) {
    if (s.late) s.late->supervisor_gave_up();
  } else if (auto why = s.worker_error->get(); why && !streaming) {
    s.set_failure("Recording could not be finished: " + *why);
  }
  return std::nullopt;
}

// A pipeline that failed: its failure is kept, it counts as ended by itself
// and gives its activity back; a started one tells the pages (a start that
// fails is told once, as the start's answer).
void report_failure(Shared& s, const std::string& error, bool started) {
  const RecordingPipeline::Options& o = s.opts;
  const std::string kind = o.bitrate ? "rtmp" : "rec";
  s.set_failure(error);
  if (o.ended_by_itself) o.ended_by_itself->store(true);
  if (o.activity) o.activity->release();
  log_line("[Pipeline]", "ended with error (" + kind + "): " + error);
  if (started) s.emit("pipeline_error", {{"kind", kind}, {"message", error}});
}

void pipeline_supervisor(const std::shared_ptr<Shared>& s) {
  OneShotSender<InitResult> init_reply;
  {
    std::lock_guard<std::mutex> lock(s->init_slot_mu);
    init_reply = std::move(s->init_slot);
  }
  if (!init_reply) return;

  WorkerLink worker;
  start_worker(*s, worker);
  std::optional<std::string> error = await_worker_ready(worker);
  init_reply.send(error);
  const bool started = !error;
  if (started) {
    const std::string exit_reason = MediaForwarder(*s, worker).run();
    const bool worker_finished = stop_worker(*s, worker);
    error = judge_end(*s, exit_reason, worker_finished);
  } else {
    close_source(s->opts.source);
  }

  // End: report, then signal done. The worker thread is joined when this
  // function returns.
  if (error) report_failure(*s, *error, started);
  if (s->opts.bitrate) s->opts.bitrate->close();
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
  if (!s->opts.config.written) s->opts.config.written = std::make_shared<std::atomic<std::uint64_t>>(0);
  s->late = std::make_shared<LateFinish>(s->opts.app, s->opts.bitrate != nullptr,
                                         s->opts.bitrate ? std::string() : s->opts.config.output_url, s->worker_error);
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

void RecordingPipeline::request_stop() {
  if (!stop_sent_.exchange(true)) s_->request_stop(1);
}

void RecordingPipeline::gave_up() {
  if (!gave_up_.exchange(true) && s_->late) s_->late->stop_gave_up();
}

bool RecordingPipeline::stop() {
  request_stop();
  if (waited_.exchange(true)) return s_->done->ready();
  auto got = s_->done->wait(*s_->clock, std::chrono::seconds(30));
  if (got.status != OneShotState<bool>::Status::Timeout) return true;
  gave_up();
  return false;
}

bool RecordingPipeline::wait_ended(Clock& clock, Clock::duration bound) {
  const auto deadline = clock.now() + bound;
  auto left = [&] { return std::max(Clock::duration::zero(), deadline - clock.now()); };
  // The worker ends before the pipeline tells it is done, unless the
  // pipeline gave up on a worker still writing (60 s): then the file is
  // not finished yet either.
  const bool ended = s_->done->wait(clock, left()).status != OneShotState<bool>::Status::Timeout &&
                     s_->worker_ended->wait(clock, left()).status != OneShotState<bool>::Status::Timeout;
  if (!ended && bound > Clock::duration::zero()) gave_up();
  return ended;
}

std::optional<std::string> RecordingPipeline::failure() const {
  std::lock_guard<std::mutex> lock(s_->failure_mu);
  return s_->failure;
}

void RecordingPipeline::wait_file_finished() {
  request_stop();
  s_->worker_ended->wait();
}

std::shared_ptr<ActivityHold> RecordingPipeline::activity() const { return s_->opts.activity; }

bool RecordingPipeline::finished() const { return s_->done->ready(); }

RecordingPipeline::~RecordingPipeline() {
  if (!stop_sent_.load()) s_->request_stop(2);
  s_->thread.join();
}

}  // namespace zx
