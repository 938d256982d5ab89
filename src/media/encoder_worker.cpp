#include "media/encoder_worker.hpp"

#include "common/text.hpp"
#include "core/process_shim.hpp"
#include "media/thread_failure.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zx::media {

EncoderFactory media_encoder_factory() {
  return [](const EncoderConfig& c) -> Expected<std::unique_ptr<EncoderSink>> {
    auto made = MediaEncoder::create(c);
    if (!made) return Unexpected{made.error()};
    return std::unique_ptr<EncoderSink>(std::move(*made));
  };
}

ChannelPtr<EncoderCommand> make_worker_channel() { return make_channel<EncoderCommand>(kWorkerQueueCapacity); }

namespace {

constexpr std::int64_t kFrameStep = 1024;

class Worker {
 public:
  explicit Worker(WorkerParams& p)
      : p_(p),
        clock_(*p.clock),
        sample_rate_(p.config.sample_rate),
        channels_(p.config.channels),
        fps_(p.config.fps),
        frame_len_(static_cast<std::size_t>(p.config.channels) * kFrameStep),
        t0_(clock_.now()),
        last_audio_at_(t0_) {}

  void run(std::unique_ptr<EncoderSink> enc) {
    enc_ = std::move(enc);
    try {
      loop();
    } catch (const std::exception& e) {
      log_thread_failure(e.what());
      fail(std::string("encoder thread failed: ") + e.what());
    } catch (...) {
      log_thread_failure("unknown exception");
      fail("encoder thread failed");
    }
    finalise();
  }

 private:
  // A tick's video step waits until the queue holds nothing more: a worker
  // behind takes in what is queued (audio in order, the newest picture)
  // and then encodes once, at the frame time of now, instead of once per
  // queued tick with pictures that newer ones already replaced.
  // Sound taken in is encoded one encoder frame at a time once the queue
  // is empty, after a due video step: a device that hands out seconds of
  // sound at once costs the encoder tens of milliseconds, and the pictures
  // coming meanwhile would replace each other in the slot. Sound that has
  // waited kAudioDeferLimit goes before pictures, so it never falls
  // further behind.
  void loop() {
    while (true) {
      note_audio_waiting();
      const bool work = video_due_ || audio_waiting();
      std::optional<EncoderCommand> msg = work ? p_.rx->try_recv() : p_.rx->recv();
      if (!msg) {
        if (!work) return;  // every sender gone
        if (video_due_ && !audio_overdue()) {
          if (!video_step()) return;
        } else if (!encode_audio_frame()) {
          return;
        }
        continue;
      }
      if (msg->audio && p_.audio_in_flight) p_.audio_in_flight->fetch_sub(audio_frames(*msg->audio));
      if (p_.stopping && p_.stopping->load()) {
        // Past the stop time only audio that was already captured counts;
        // ticks are dropped, byte requests go unanswered.
        if (msg->kind == EncoderCommand::Kind::Stop) {
          on_stop();
          return;
        }
        if (msg->kind == EncoderCommand::Kind::Audio) {
          on_audio(*msg->audio, msg->sent);
        } else if (msg->reply) {
          msg->reply->close();
        }
        continue;
      }
      switch (msg->kind) {
        case EncoderCommand::Kind::Audio:
          on_audio(*msg->audio, msg->sent);
          break;
        case EncoderCommand::Kind::Tick:
          if (!on_tick(msg->sent)) return;
          break;
        case EncoderCommand::Kind::TakeBytes:
          // Answered once everything before it is done.
          if (video_due_ && !video_step()) return;
          if (!encode_queued()) return;
          if (msg->reply) msg->reply->send(enc_->take_bytes_written());
          break;
        case EncoderCommand::Kind::Stop:
          on_stop();
          return;
      }
    }
  }

  void fail(const std::string& why) {
    if (p_.error) p_.error->set(why);
  }

  // The reason of a failed push: the output's own words when it failed.
  void push_failed(int code) {
    if (auto why = enc_->failure()) {
      fail(*why);
    } else {
      fail("encoder error: " + ff::error_text(code));
    }
  }

  std::int64_t wall_samples(Clock::time_point t) const {
    const double secs = std::chrono::duration<double>(t - t0_).count();
    return static_cast<std::int64_t>(std::floor(secs * sample_rate_));
  }

  // Position just past the last queued sample.
  std::int64_t audio_end() const {
    return audio_.next_pts.value_or(0) + static_cast<std::int64_t>(audio_.fifo.size() / channels_);
  }

  void emit_stall(bool stalled) {
    if (p_.emit) p_.emit("mic-stall", {{"kind", p_.streaming ? "rtmp" : "rec"}, {"stalled", stalled}});
  }

  bool encode_queued() {
    if (auto err = encode_whole_frames(audio_, *enc_, frame_len_, kFrameStep)) {
      push_failed(err->code);
      return false;
    }
    return true;
  }

  bool encode_audio_frame() {
    if (auto err = encode_one_frame(audio_, *enc_, frame_len_, kFrameStep)) {
      push_failed(err->code);
      return false;
    }
    return true;
  }

  // A whole encoder frame of sound waits to be encoded.
  bool audio_waiting() const { return audio_.fifo.size() >= frame_len_; }
  void note_audio_waiting() {
    if (!audio_waiting()) {
      audio_since_.reset();
    } else if (!audio_since_) {
      audio_since_ = clock_.now();
    }
  }
  bool audio_overdue() const { return audio_since_ && clock_.now() - *audio_since_ >= kAudioDeferLimit; }

  // Appends silence up to position `to`.
  void pad_to(std::int64_t to) {
    if (!audio_.next_pts) audio_.next_pts = 0;
    const std::int64_t end = audio_end();
    if (to <= end) return;
    audio_.fifo.insert(audio_.fifo.end(), static_cast<std::size_t>(to - end) * channels_, 0.0f);
  }

  // Takes a chunk into the audio queue (encoded by the loop).
  void on_audio(const AudioChunk& chunk, std::optional<Clock::time_point> sent) {
    const auto now = sent.value_or(clock_.now());
    last_audio_at_ = now;
    if (stalled_) emit_stall(false);
    stalled_ = false;
    audio_.audio_rx_count += 1;
    const std::uint16_t in_ch = chunk.channels ? chunk.channels : 1;
    const std::int64_t frames = static_cast<std::int64_t>(chunk.samples.size() / in_ch);
    if (frames == 0) return;
    if (!audio_.next_pts) audio_.next_pts = 0;

    // The chunk ends at most a little after now (a burst of old audio is
    // cut to its newest part) and at the latest at the stop time.
    std::int64_t limit = wall_samples(now);
    if (p_.stopping && p_.stopping->load()) limit = std::min(limit, stop_samples());
    const std::int64_t lead = static_cast<std::int64_t>(sample_rate_) * kAudioLeadLimit.count() / 1000;
    if (!anchor_) anchor_ = limit - frames - static_cast<std::int64_t>(chunk.frame);
    std::int64_t pos = static_cast<std::int64_t>(chunk.frame) + *anchor_;
    if (pos + frames > limit + lead) {
      *anchor_ -= pos + frames - limit;
      pos = static_cast<std::int64_t>(chunk.frame) + *anchor_;
    }
    if (!(p_.stopping && p_.stopping->load())) note_lateness(limit - (pos + frames), now);
    // A gap on the sample clock is silence; audio overlapping what is
    // queued already (silence filled while it was late) loses its overlap.
    std::int64_t skip = 0;
    const std::int64_t end = audio_end();
    if (pos > end) {
      pad_to(pos);
    } else {
      skip = std::min(frames, end - pos);
    }
    for (std::int64_t f = skip; f < frames; ++f) {
      for (std::uint16_t c = 0; c < channels_; ++c) {
        // Fewer channels are spread, more are narrowed to the first ones.
        const std::size_t src = static_cast<std::size_t>(f) * in_ch + std::min<std::uint16_t>(c, in_ch - 1);
        const float v = chunk.samples[src];
        // A sample that is no number never reaches the encoder.
        audio_.fifo.push_back(std::isfinite(v) ? v : 0.0f);
      }
    }
  }

  // How late the device delivers (in samples, behind the wall clock), the
  // largest of the last kAudioLatenessMemory.
  void note_lateness(std::int64_t late, Clock::time_point at) {
    if (late > late_max_ || at - late_at_ > kAudioLatenessMemory) {
      late_max_ = std::max<std::int64_t>(late, 0);
      late_at_ = at;
    }
  }

  std::int64_t lag_limit() const {
    const std::int64_t ms = sample_rate_ / 1000;
    return std::clamp(late_max_ + late_max_ / 4 + 100 * ms, kAudioLagLimit.count() * ms, kAudioLagCap.count() * ms);
  }

  std::int64_t stop_samples() const {
    const auto at = stop_time();
    return wall_samples(at);
  }
  Clock::time_point stop_time() const {
    if (p_.stop_at) {
      if (const auto v = p_.stop_at->load(); v != 0) return Clock::time_point(Clock::duration(v));
    }
    return clock_.now();
  }

  bool on_tick(std::optional<Clock::time_point> sent) {
    const auto now = clock_.now();
    // Whether audio was late is judged at the tick's hand-over: audio that
    // had arrived by then is ahead of it in the queue, however long this
    // thread was held up (silence filled over it would cut it away).
    const auto heard = sent.value_or(now);
    // Microphone watch: more than 4 s without audio is a stall.
    if (saw_audio() && !stalled_ && heard - last_audio_at_ > std::chrono::seconds(4)) {
      stalled_ = true;
      emit_stall(true);
    }
    // Silence keeps the audio up with the wall clock while none arrives.
    const std::int64_t target = wall_samples(heard) - lag_limit();
    if (audio_end() < target) pad_to(target);
    // The video step waits for the queue to empty; whether the worker keeps
    // up is judged by the first tick it has not served yet.
    if (!video_due_) {
      video_due_ = true;
      due_since_ = heard;
    }
    return true;
  }

  bool video_step() {
    video_due_ = false;
    const auto now = clock_.now();
    const bool keeping_up = now - due_since_ < frame_period();
    const std::int64_t k = frame_at(now);
    // A worker that keeps up may place a picture a little ahead of now; one
    // behind places the picture before the newest no later than the frame
    // time before now's, which the newest takes (a frame time that holds no
    // place for it loses it: the newest wins).
    const std::int64_t limit = keeping_up ? k + kMaxPictureLead : k;
    PictureSlot::Taken t;
    if (p_.pictures) t = p_.pictures->take();
    PictureSlot::Waiting older_left, newest_left;
    // The picture before the newest counts only when it is new itself (the
    // capture may have handed the picture on show out again before it). It
    // goes at the frame time it came in, or the first free one after.
    if (t.older.picture && !(shown_ && t.older.picture->pixels == shown_->pixels)) {
      const std::int64_t came = std::min(frame_at(t.older.at), k);
      if (!video_at(came, keeping_up ? limit : k - 1, keeping_up, t.older.picture, older_left.picture)) return false;
      older_left.at = t.older.at;
      if (older_left.picture && !keeping_up) {
        older_left = {};
        ++t.replaced;
      }
    }
    if (!keeping_up && t.replaced > 0 && p_.drop_counter) p_.drop_counter->fetch_add(t.replaced);
    if (older_left.picture) {
      newest_left = std::move(t.newest);  // no frame time for the older: none for the newer either
    } else {
      if (!video_at(k, limit, keeping_up, t.newest.picture, newest_left.picture)) return false;
      newest_left.at = t.newest.at;
    }
    if (p_.pictures) {
      p_.pictures->put_back(std::move(newest_left));
      p_.pictures->put_back(std::move(older_left));
    }
    return true;
  }

  bool saw_audio() const { return audio_.audio_rx_count > 0; }

  std::int64_t frame_time_us(std::int64_t index) const { return index * 1000000 / fps_; }
  Clock::duration frame_period() const {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(1000000000 / fps_));
  }
  // The frame time that holds `t`: frame n covers [n / fps, (n + 1) / fps).
  std::int64_t frame_at(Clock::time_point t) const {
    const double secs = std::max(0.0, std::chrono::duration<double>(t - t0_).count());
    return static_cast<std::int64_t>(std::floor(secs * static_cast<double>(fps_)));
  }

  bool push_frame(const CapturedFramePtr& f, std::int64_t index) {
    const int r = enc_->push_picture(frame_time_us(index), f->pixels, f->width, f->height);
    if (r < 0) {
      push_failed(r);
      return false;
    }
    if (p_.picture_counter && f != black_ && (!shown_ || f->pixels != shown_->pixels)) p_.picture_counter->fetch_add(1);
    last_index_ = index;
    shown_ = f;
    return true;
  }

  // Places a picture that came in frame time `from`. A fresh picture (one
  // the capture had not handed out before) is encoded there, or on the
  // first free frame time after it up to `limit`; one that no frame time
  // can take yet is left in `left` for a later tick. The picture on show
  // repeats over frame times that passed without a new one only while the
  // worker keeps up (its tick reached it within a frame time): a worker
  // behind leaves those frame times out instead of spending the encoder on
  // repeats it cannot afford, so its time stamps follow the wall clock and
  // the encoder's time goes to fresh pictures. A still picture is encoded
  // again at least every kMaxVideoGap all the same, so a stream keeps
  // moving.
  bool video_at(std::int64_t from, std::int64_t limit, bool keeping_up, CapturedFramePtr pic,
                CapturedFramePtr& left) {
    // Until the capture's first picture arrives (a slow machine may take
    // seconds to bring it up) the file shows black: its timeline starts at
    // the start, never at the first picture.
    if (!shown_) shown_ = black_picture();
    bool fresh = pic && pic->pixels != shown_->pixels;
    const std::int64_t k = std::max(from, last_index_ + 1);
    if (!fresh) {
      if (from <= last_index_) return true;  // this frame time has its picture
      pic = shown_;
    } else if (k > limit) {
      left = std::move(pic);
      return true;
    }
    if (last_index_ < 0) {
      // The file's first frame is at its start.
      if (!push_frame(pic, 0)) return false;
      if (k == 0) return true;
      fresh = false;
    }
    if (keeping_up && k - last_index_ - 1 <= kMaxRepeatFill) {
      const CapturedFramePtr before = shown_;
      for (std::int64_t i = last_index_ + 1; i < k; ++i) {
        if (!push_frame(before, i)) return false;
      }
    }
    if (fresh || keeping_up || k - last_index_ >= gap_frames() || keyframe_due(k)) return push_frame(pic, k);
    return true;
  }

  // The encoder's next keyframe is due by frame time `k`: a worker behind
  // encodes the picture on show there rather than leave the frame time
  // out, so keyframes stay kKeyframeInterval apart however few fresh
  // pictures come.
  bool keyframe_due(std::int64_t k) const {
    const auto due = enc_->keyframe_due_us();
    return due && frame_time_us(k) >= *due;
  }

  std::int64_t gap_frames() const {
    return std::max<std::int64_t>(1, fps_ * kMaxVideoGap.count() / 1000);
  }

  CapturedFramePtr black_picture() {
    if (!black_) {
      auto f = std::make_shared<CapturedFrame>();
      f->width = p_.config.width;
      f->height = p_.config.height;
      auto px = std::make_shared<PixelBuffer>(static_cast<std::size_t>(f->width) * f->height * 4, 0);
      for (std::size_t i = 3; i < px->size(); i += 4) px->data()[i] = 0xff;  // opaque
      f->pixels = std::move(px);
      black_ = std::move(f);
    }
    return black_;
  }

  void on_stop() {
    const auto end = stop_time();
    // Audio runs up to the stop time, in whole encoder frames (never past
    // it), or to the end of a picture already placed a frame past the stop
    // (two pictures that fell in one frame time), so both streams end
    // together.
    std::int64_t stop_pos = wall_samples(end);
    if (last_index_ >= 0) stop_pos = std::max(stop_pos, (last_index_ + 1) * sample_rate_ / fps_);
    if (saw_audio() || audio_.next_pts) {
      const std::int64_t whole = (stop_pos / kFrameStep) * kFrameStep;
      const std::int64_t end_pos = audio_end();
      if (end_pos > whole) {
        const std::int64_t extra = end_pos - whole;
        const std::size_t drop = std::min<std::size_t>(audio_.fifo.size(), static_cast<std::size_t>(extra) * channels_);
        audio_.fifo.resize(audio_.fifo.size() - drop);
      }
      pad_to(whole);
      if (!encode_queued()) return;
      audio_.fifo.clear();
    } else {
      // No audio at all: silence for the whole file.
      audio_.next_pts = 0;
      pad_to((stop_pos / kFrameStep) * kFrameStep);
      if (!encode_queued()) return;
      audio_.fifo.clear();
    }
    // Video: the file's last frame is the one that covers the stop time
    // (one frame, however far behind the worker is), showing the picture on
    // show: pictures that came after the stop never show.
    const double frames = std::max(0.0, std::chrono::duration<double>(end - t0_).count()) * static_cast<double>(fps_);
    const std::int64_t last = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::ceil(frames)) - 1);
    const CapturedFramePtr pic = shown_ ? shown_ : black_picture();
    if (last_index_ < 0 && !push_frame(pic, 0)) return;  // the file's first frame is at its start
    if (last > last_index_) (void)push_frame(pic, last);
  }

  void finalise() {
    std::unique_ptr<EncoderSink> slot = std::move(enc_);
    try {
      if (slot) {
        slot->finalize();
        // A file that could not be finished (taken away, a full disk) makes
        // even a requested stop a failure.
        if (auto why = slot->failure()) fail(*why);
      }
    } catch (const std::exception& e) {
      log_line("[safe_ffi]", std::string("native exception caught and suppressed: ") + e.what());
    } catch (...) {
      log_line("[safe_ffi]", "native exception caught and suppressed");
    }
    slot.reset();
    p_.done.send(true);
    shown_.reset();
    black_.reset();
    audio_.fifo.clear();
    // Later sends fail (the supervisor sees the worker gone); requests still
    // queued are answered by closing them; a waiting picture is let go.
    p_.rx->close();
    while (auto m = p_.rx->try_recv()) {
      if (m->reply) m->reply->close();
    }
    if (p_.pictures) (void)p_.pictures->take();
  }

  WorkerParams& p_;
  Clock& clock_;
  const std::uint32_t sample_rate_;
  const std::uint16_t channels_;
  const std::int64_t fps_;
  const std::size_t frame_len_;
  const Clock::time_point t0_;  // the file's time 0
  std::unique_ptr<EncoderSink> enc_;
  AudioFraming audio_;
  // File position minus sample-clock position of the capture's audio.
  std::optional<std::int64_t> anchor_;
  std::int64_t late_max_ = 0;  // see note_lateness
  Clock::time_point late_at_{};
  CapturedFramePtr shown_;         // the picture of the last frame encoded
  CapturedFramePtr black_;         // the picture before the first capture
  Clock::time_point last_audio_at_;
  bool stalled_ = false;
  // Since when a whole encoder frame of sound has waited (see loop).
  std::optional<Clock::time_point> audio_since_;
  std::int64_t last_index_ = -1;  // the last frame time encoded
  bool video_due_ = false;        // a tick's video step waits for the queue to empty
  Clock::time_point due_since_{};  // when that tick was handed over
};

}  // namespace

void encoder_worker_main(WorkerParams p) {
  set_thread_priority_user_interactive();
  if (!p.clock) p.clock = system_clock_ptr();
  if (p.config.fps == 0 || p.config.sample_rate == 0 || p.config.channels == 0) {
    p.init.send(std::string("Encoder initialization failed: frame rate, sample rate and channels must be at least 1"));
    p.rx->close();
    return;
  }
  Expected<std::unique_ptr<EncoderSink>> made = Unexpected{"not built"};
  try {
    made = p.factory ? p.factory(p.config) : media_encoder_factory()(p.config);
  } catch (const std::exception& e) {
    log_thread_failure(e.what());
    made = Unexpected{e.what()};
  }
  if (!made) {
    p.init.send(std::string("Encoder initialization failed: ") + made.error());
    p.done.reset();
    p.rx->close();
    return;
  }
  Worker w(p);
  p.init.send(std::nullopt);
  w.run(std::move(*made));
}

}  // namespace zx::media
