#include "media/capture.hpp"

#include "common/named_thread.hpp"
#include "common/text.hpp"
#include "core/process_shim.hpp"
#include "media/audio.hpp"
#include "media/thread_failure.hpp"
#include "media/video.hpp"

#include <algorithm>
#include <functional>
#include <thread>

namespace zx {

namespace {

std::atomic<int> g_live_threads{0};

// Starts a thread named `name` that is counted while it runs; its owner
// joins it.
NamedThread spawn_counted(const char* name, std::function<void()> body) {
  g_live_threads.fetch_add(1);
  try {
    return NamedThread(name, [body = std::move(body)] {
      struct Done {
        ~Done() { g_live_threads.fetch_sub(1); }
      } done;
      // A failure ends this thread alone: its channels close as it unwinds,
      // so the outputs that depend on it end with "pipeline_error" while
      // the application runs on.
      try {
        body();
      } catch (const std::exception& e) {
        log_thread_failure(e.what());
      } catch (...) {
        log_thread_failure("unknown");
      }
    });
  } catch (...) {
    g_live_threads.fetch_sub(1);
    throw;
  }
}

std::mutex g_platform_mu;
MediaPlatform& platform_slot() {
  static MediaPlatform* p = new MediaPlatform();
  return *p;
}

// Distributes the items of one source channel to the subscribers of one kind.
// A producer with a thread of its own (the silence tick, the video thread)
// hands its items over with deliver() instead: no thread hop per item.
template <typename S>
class FanOut {
 public:
  using Out = std::shared_ptr<const S>;
  using Sub = FanoutSubscriber<Out>;

  explicit FanOut(std::size_t source_capacity) : source_(make_channel<S>(source_capacity)) {}

  const ChannelPtr<S>& source() const { return source_; }

  // False once the fan-out has ended.
  bool add(Sub s) {
    std::lock_guard<std::mutex> lock(mu_);
    if (ended_) return false;
    if (s.repeats && !repeats_) set_repeats(true);
    pending_.push_back(std::move(s));
    return true;
  }

  // Told whether any subscriber wants repeated pictures, whenever that
  // changes (at first: yes). Set before the first item.
  void on_repeats(std::function<void(bool)> fn) { repeats_changed_ = std::move(fn); }

  void stop() {
    stop_.store(true);
    source_->close();
  }

  // Offers `item` to every subscriber on the caller's thread; nothing once
  // the fan-out has ended.
  void deliver(S&& item) {
    std::lock_guard<std::mutex> deliver_lock(deliver_mu_);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (ended_) return;
      for (auto& p : pending_) list_.push_back(std::move(p));
      pending_.clear();
    }
    Out shared = std::make_shared<const S>(std::move(item));
    fanout_to_subscribers(list_, shared);
    if (repeats_changed_) {
      // Gone subscribers have just been dropped: whether those left want
      // repeats.
      std::lock_guard<std::mutex> lock(mu_);
      const auto wants = [](const Sub& x) { return x.repeats; };
      const bool any = std::any_of(list_.begin(), list_.end(), wants) ||
                       std::any_of(pending_.begin(), pending_.end(), wants);
      if (any != repeats_) set_repeats(any);
    }
  }

  void run() {
    while (!stop_.load()) {
      std::optional<S> item = source_->recv();
      if (!item || stop_.load()) break;
      deliver(std::move(*item));
    }
    std::lock_guard<std::mutex> deliver_lock(deliver_mu_);
    {
      std::lock_guard<std::mutex> lock(mu_);
      ended_ = true;
      for (auto& p : pending_) p.channel->close();
      pending_.clear();
    }
    for (auto& s : list_) s.channel->close();
    list_.clear();
    source_->close();
  }

 private:
  ChannelPtr<S> source_;
  std::atomic<bool> stop_{false};
  std::mutex deliver_mu_;  // one delivery at a time; taken before mu_
  std::vector<Sub> list_;  // under deliver_mu_
  std::mutex mu_;
  std::vector<Sub> pending_;
  bool ended_ = false;
  bool repeats_ = true;                         // under mu_
  std::function<void(bool)> repeats_changed_;  // called under mu_

  void set_repeats(bool on) {
    repeats_ = on;
    if (repeats_changed_) repeats_changed_(on);
  }
};

// The silence tick's work: every 10 ms a chunk of frames_per_tick frames on
// the clock, with media audio mixed in. Any thread may produce the chunks
// that are due; the video thread does so before it stamps each picture
// (pump), so that while pictures flow the tick's own thread need not wake a
// hundred times a second: a wake costs far more than the chunks. Chunks
// then arrive in short bursts, each still of 10 ms on the clock, and the
// clock is up to date whenever a picture is stamped.
class TickCore {
 public:
  TickCore(std::shared_ptr<SampleClock> clock, std::shared_ptr<FanOut<AudioChunk>> fanout,
           std::shared_ptr<MediaAudioMixer> mixer, std::uint32_t rate)
      : clock_(std::move(clock)), fanout_(std::move(fanout)), mixer_(std::move(mixer)), rate_(rate) {}

  // While pictures pump the tick at least this often, its own thread sleeps
  // this long; when they stop, it goes back to its 10 ms and makes up the
  // chunks missed meanwhile at once.
  static constexpr std::chrono::milliseconds kPumpedWait{250};

  // Produces every chunk due by now (missed ones made up at once, so the
  // long-run rate stays 100 a second); nothing once stopped. `pumped`:
  // called by the pictures' thread.
  void run_due(bool pumped) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    const auto now = std::chrono::steady_clock::now();
    if (pumped) last_pump_ = now;
    if (!started_) {
      started_ = true;
      next_ = now;  // first tick at once
    }
    const std::uint32_t frames_per_tick = rate_ / 100;
    constexpr std::uint16_t channels = 2;
    while (next_ <= now) {
      next_ += kPeriod;
      const std::uint64_t pts = clock_->advance(frames_per_tick);
      std::vector<float> buf(static_cast<std::size_t>(frames_per_tick) * channels, 0.0f);
      if (mixer_) mixer_->mix_into(buf, channels);
      AudioChunk chunk;
      chunk.samples = std::move(buf);
      chunk.frame = pts;
      chunk.sample_rate = rate_;
      chunk.channels = channels;
      // Straight to the subscribers: no hop through the fan-out's thread.
      fanout_->deliver(std::move(chunk));
    }
  }

  // When the tick's own thread next has work: the next chunk, or, while
  // pictures pump the tick, a while after the last pump. Relaxed, the
  // chunks due are made a few at a time.
  std::chrono::steady_clock::time_point wake_time() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_) return std::chrono::steady_clock::now();
    const auto covered = last_pump_ + kPumpedWait;
    const auto next = relaxed_ ? next_ + kRelaxedWait : next_;
    return covered > std::chrono::steady_clock::now() ? std::max(next, covered) : next;
  }

  // Relaxed: no subscriber wants pictures every period (the master preview
  // alone, which drains its audio once a second), so while a still
  // receiver brings no pictures to pump the tick, its own thread wakes only
  // every kRelaxedWait instead of a hundred times a second.
  void set_relaxed(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    relaxed_ = on;
  }

  // No chunk is produced once this returns (one under way is finished first).
  void stop() {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }

 private:
  static constexpr std::chrono::milliseconds kPeriod{10};
  static constexpr std::chrono::milliseconds kRelaxedWait{240};
  std::shared_ptr<SampleClock> clock_;
  std::shared_ptr<FanOut<AudioChunk>> fanout_;
  std::shared_ptr<MediaAudioMixer> mixer_;
  std::uint32_t rate_;
  std::mutex mu_;
  bool stopped_ = false;
  bool started_ = false;
  std::chrono::steady_clock::time_point next_{};
  std::chrono::steady_clock::time_point last_pump_{};
  bool relaxed_ = false;
};

// Where the running capture's pictures find the tick, whichever one runs
// (none in device mode).
class TickPump {
 public:
  void set(std::shared_ptr<TickCore> core) {
    std::lock_guard<std::mutex> lock(mu_);
    if (core) core->set_relaxed(relaxed_);
    core_ = std::move(core);
  }
  // See TickCore::set_relaxed; kept for a tick set later.
  void set_relaxed(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    relaxed_ = on;
    if (core_) core_->set_relaxed(on);
  }
  // Produces the chunks due by now; `pumped`: from the pictures' thread.
  void run_due(bool pumped) {
    std::shared_ptr<TickCore> core;
    {
      std::lock_guard<std::mutex> lock(mu_);
      core = core_;
    }
    if (core) core->run_due(pumped);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<TickCore> core_;
  bool relaxed_ = false;
};

// The silence tick's own thread: produces the chunks due whenever pictures
// have not done so.
class MixerTick {
 public:
  MixerTick(std::shared_ptr<SampleClock> clock, std::shared_ptr<FanOut<AudioChunk>> fanout,
            std::shared_ptr<MediaAudioMixer> mixer, std::uint32_t rate, std::shared_ptr<TickPump> pump)
      : core_(std::make_shared<TickCore>(std::move(clock), std::move(fanout), std::move(mixer), rate)),
        pump_(std::move(pump)) {}

  void start() {
    stop_ = std::make_shared<StopSignal>();
    auto stop = stop_;
    auto core = core_;
    pump_->set(core);
    thread_ = spawn_counted("capture-tick", [stop, core] {
      while (!stop->stopped()) {
        const auto now = std::chrono::steady_clock::now();
        const auto wake = core->wake_time();
        if (wake > now && stop->wait_for(wake - now)) break;
        if (stop->stopped()) break;
        core->run_due(false);
      }
    });
  }

  // Stops the tick: no chunk after this returns; with `wait`, its thread
  // has ended too. Without, the thread is joined when the tick is dropped.
  void stop(bool wait) {
    pump_->set(nullptr);
    core_->stop();
    if (stop_) stop_->stop();
    if (wait) thread_.join();
  }
  ~MixerTick() {
    pump_->set(nullptr);
    core_->stop();
    if (stop_) stop_->stop();
  }

 private:
  std::shared_ptr<TickCore> core_;
  std::shared_ptr<TickPump> pump_;
  StopSignalPtr stop_;
  NamedThread thread_;  // last: joined first when the tick is dropped
};

}  // namespace

void set_default_media_platform(MediaPlatform platform) {
  std::lock_guard<std::mutex> lock(g_platform_mu);
  platform_slot() = std::move(platform);
}

MediaPlatform default_media_platform() {
  std::lock_guard<std::mutex> lock(g_platform_mu);
  return platform_slot();
}

int live_capture_threads() { return g_live_threads.load(); }

std::uint64_t next_video_offset(std::uint64_t offset, std::int64_t fill_us) {
  if (fill_us < 3000) return offset;
  const std::int64_t target = std::clamp<std::int64_t>(fill_us, 10000, 300000);
  const auto cur = static_cast<std::int64_t>(offset);
  if (target > cur) return static_cast<std::uint64_t>(std::min(target, cur + 3000));
  return static_cast<std::uint64_t>(std::max(target, cur - 3000));
}

// ---- The running capture ----

class RunningCapture {
 public:
  std::shared_ptr<SampleClock> clock;
  std::shared_ptr<MediaAudioMixer> mixer;
  std::shared_ptr<std::atomic<std::uint64_t>> video_pts_offset;
  std::shared_ptr<FanOut<AudioChunk>> audio_fanout;
  std::shared_ptr<FanOut<CapturedFrame>> video_fanout;
  std::unique_ptr<AudioInputStream> input_stream;  // device mode
  std::unique_ptr<MixerTick> tick;                  // tick mode
  std::shared_ptr<TickPump> tick_pump = std::make_shared<TickPump>();
  std::shared_ptr<VideoStop> video_stop = std::make_shared<VideoStop>();
  std::size_t subscribers = 0;
  // The two fan-outs and the video capture.
  std::vector<NamedThread> threads;

  // Releasing stops everything, then waits for the threads to end.
  ~RunningCapture() {
    input_stream.reset();
    if (tick) tick->stop(false);
    video_stop->stop();
    if (audio_fanout) audio_fanout->stop();
    if (video_fanout) video_fanout->stop();
    threads.clear();
    tick.reset();
  }
};

namespace {

// The video offset follows the media audio waiting in the mixer, a step
// every 200 ms. It matters only to the pictures' stamps, so the pictures'
// thread takes the step before it stamps one (no thread of its own to wake
// five times a second); until the first picture it stays at 20 ms.
class DelayTracker {
 public:
  static constexpr std::uint64_t kInitialUs = 20000;

  DelayTracker(std::shared_ptr<std::atomic<std::uint64_t>> offset, std::shared_ptr<MediaAudioMixer> mixer)
      : offset_(std::move(offset)), mixer_(std::move(mixer)) {}

  // On the pictures' thread only, after the tick has taken the media audio
  // due by now.
  void step_if_due() {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < kPeriod) return;
    last_ = now;
    const double per_second = static_cast<double>(mixer_->sample_rate()) * mixer_->channels();
    const auto fill_us =
        per_second > 0 ? static_cast<std::int64_t>(static_cast<double>(mixer_->buffer_fill()) / per_second * 1e6) : 0;
    const std::uint64_t cur = offset_->load(std::memory_order_relaxed);
    const std::uint64_t next = next_video_offset(cur, fill_us);
    if (next != cur) offset_->store(next, std::memory_order_relaxed);
  }

 private:
  static constexpr std::chrono::milliseconds kPeriod{200};
  std::shared_ptr<std::atomic<std::uint64_t>> offset_;
  std::shared_ptr<MediaAudioMixer> mixer_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace

SharedCaptureState::SharedCaptureState() : platform_(default_media_platform()) {}
SharedCaptureState::SharedCaptureState(MediaPlatform platform) : platform_(std::move(platform)) {}
SharedCaptureState::~SharedCaptureState() = default;

void SharedCaptureState::set_platform(MediaPlatform platform) {
  std::lock_guard<std::mutex> lock(mu_);
  platform_ = std::move(platform);
}

MediaPlatform SharedCaptureState::platform() const {
  std::lock_guard<std::mutex> lock(mu_);
  return platform_;
}

bool SharedCaptureState::running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return capture_ != nullptr;
}

std::size_t SharedCaptureState::subscriber_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return capture_ ? capture_->subscribers : 0;
}

std::optional<std::uint64_t> SharedCaptureState::video_pts_offset() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!capture_) return std::nullopt;
  return capture_->video_pts_offset->load();
}

bool SharedCaptureState::device_audio() const {
  std::lock_guard<std::mutex> lock(mu_);
  return capture_ && capture_->input_stream != nullptr;
}

Expected<CaptureSubscription> SharedCaptureState::subscribe(const CaptureRequest& req) {
  if (auto feed = platform().feed) return feed->subscribe(req);
  std::lock_guard<std::mutex> lock(mu_);
  bool started = false;

  if (!capture_) {
    auto cap = std::make_shared<RunningCapture>();
    const std::uint32_t rate = req.sample_rate ? req.sample_rate : 48000;
    cap->clock = std::make_shared<SampleClock>();
    cap->clock->rate.store(rate);
    cap->mixer = MediaAudioMixer::create(rate, 2, req.mic_enabled);
    cap->video_pts_offset = std::make_shared<std::atomic<std::uint64_t>>(DelayTracker::kInitialUs);
    cap->audio_fanout = std::make_shared<FanOut<AudioChunk>>(kCaptureAudioCapacity);
    const ChannelPtr<AudioChunk> audio_source = cap->audio_fanout->source();

    if (!req.use_audio_input) {
      cap->tick = std::make_unique<MixerTick>(cap->clock, cap->audio_fanout, cap->mixer, rate, cap->tick_pump);
    } else {
      auto stream = start_audio_capture(platform_.audio.get(), cap->clock, audio_source, req.audio_device, cap->mixer);
      if (!stream) return Unexpected{"Audio capture failed: " + stream.error()};
      cap->input_stream = std::move(*stream);
    }

    cap->video_fanout = std::make_shared<FanOut<CapturedFrame>>(kCaptureVideoCapacity);
    cap->video_fanout->on_repeats([stop = cap->video_stop, pump = cap->tick_pump](bool on) {
      stop->set_repeats(on);
      pump->set_relaxed(!on);
    });
    try {
      auto af = cap->audio_fanout;
      cap->threads.push_back(spawn_counted("capture-afan", [af] { af->run(); }));
      auto vf = cap->video_fanout;
      cap->threads.push_back(spawn_counted("capture-vfan", [vf] { vf->run(); }));
    } catch (const std::exception& e) {
      // Whatever did start is stopped when `cap` is released.
      return Unexpected{std::string("Capture threads could not be started: ") + e.what()};
    }
    capture_ = std::move(cap);
    started = true;
  }
  RunningCapture& cap = *capture_;

  // A subscriber that wants the input device moves a tick-mode capture to it.
  if (req.use_audio_input && !cap.input_stream && cap.tick) {
    cap.tick->stop(true);
    auto stream = start_audio_capture(platform_.audio.get(), cap.clock, cap.audio_fanout->source(),
                                      req.audio_device, cap.mixer);
    if (!stream) {
      // The silence tick goes on from where the clock stands: audio never
      // stops for the subscribers already there.
      cap.tick = std::make_unique<MixerTick>(cap.clock, cap.audio_fanout, cap.mixer, cap.clock->rate.load(),
                                             cap.tick_pump);
      cap.tick->start();
      return Unexpected{"Audio capture failed: " + stream.error()};
    }
    cap.tick.reset();
    cap.input_stream = std::move(*stream);
  }

  auto audio_ch = make_channel<AudioChunkPtr>(kCaptureAudioCapacity);
  auto video_ch = make_channel<CapturedFramePtr>(kCaptureVideoCapacity);
  if (!cap.audio_fanout->add({audio_ch, nullptr})) {
    if (started) capture_.reset();
    return Unexpected{"Audio fanout task has stopped"};
  }
  if (!cap.video_fanout->add({video_ch, req.drop_counter, req.repeats})) {
    audio_ch->close();
    if (started) capture_.reset();
    return Unexpected{"Video fanout task has stopped"};
  }
  if (started) {
    // The producers start once the first subscriber is registered, so it
    // receives everything from the clock's first frame on.
    try {
      if (cap.tick) cap.tick->start();
      safe_install_terminate_handler();
      VideoThreadInputs in;
      in.engine = platform_.engine;
      in.clock = cap.clock;
      in.video_sender = cap.video_fanout->source();
      // Pictures go to the subscribers from the video thread itself: no hop
      // through the fan-out's thread for each one.
      in.deliver = [vf = cap.video_fanout](CapturedFrame&& f) { vf->deliver(std::move(f)); };
      in.before_stamp = [pump = cap.tick_pump,
                         tracker = std::make_shared<DelayTracker>(cap.video_pts_offset, cap.mixer)] {
        pump->run_due(true);
        tracker->step_if_due();
      };
      in.fps = req.fps ? req.fps : 30;
      in.video_pts_offset = cap.video_pts_offset;
      in.use_display = req.use_display;
      in.display_id = req.display_id;
      in.window_title = req.window_title;
      in.crop = req.crop;
      in.opaque_alpha = req.opaque_alpha;
      in.stop = cap.video_stop;
      cap.threads.push_back(spawn_counted("capture-video", [in] { video_capture_thread_main(in); }));
    } catch (const std::exception& e) {
      audio_ch->close();
      video_ch->close();
      capture_.reset();
      return Unexpected{std::string("Capture threads could not be started: ") + e.what()};
    }
  }
  ++cap.subscribers;

  CaptureSubscription sub;
  sub.clock = cap.clock;
  sub.audio = CaptureReceiver<AudioChunkPtr>(audio_ch);
  sub.video = CaptureReceiver<CapturedFramePtr>(video_ch);
  if (started) sub.mixer = cap.mixer;
  return sub;
}

bool SharedCaptureState::unsubscribe() {
  if (auto feed = platform().feed) return feed->unsubscribe();
  std::shared_ptr<RunningCapture> released;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!capture_) return false;
    if (capture_->subscribers <= 1) {
      released = std::move(capture_);
    } else {
      --capture_->subscribers;
      return false;
    }
  }
  released.reset();
  return true;
}

}  // namespace zx
