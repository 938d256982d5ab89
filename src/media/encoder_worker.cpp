#include "media/encoder_worker.hpp"

#include "common/text.hpp"
#include "core/process_shim.hpp"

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

ChannelPtr<EncoderCommand> make_worker_channel() {
  return make_channel<EncoderCommand>(std::numeric_limits<std::size_t>::max());
}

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
        five_seconds_(5ull * p.config.sample_rate * p.config.channels),
        last_audio_at_(clock_.now()) {}

  void run(std::unique_ptr<EncoderSink> enc) {
    enc_ = std::move(enc);
    bool finish = false;
    while (!finish) {
      std::optional<EncoderCommand> msg = p_.rx->recv();
      if (!msg) break;  // every sender gone
      if (p_.stopping && p_.stopping->load() && msg->kind != EncoderCommand::Kind::Stop) {
        if (msg->reply) msg->reply->close();  // dropped unanswered
        continue;
      }
      switch (msg->kind) {
        case EncoderCommand::Kind::Audio:
          finish = !on_audio(*msg->audio);
          break;
        case EncoderCommand::Kind::Video:
          latest_frame_ = std::move(msg->video);
          break;
        case EncoderCommand::Kind::Tick:
          finish = !on_tick();
          break;
        case EncoderCommand::Kind::TakeBytes:
          if (msg->reply) msg->reply->send(enc_->take_bytes_written());
          break;
        case EncoderCommand::Kind::Stop:
          on_stop();
          finish = true;
          break;
      }
    }
    finalise();
  }

 private:
  double seconds_since(Clock::time_point t) const {
    return std::chrono::duration<double>(clock_.now() - t).count();
  }

  void emit_stall(bool stalled) {
    if (p_.emit) p_.emit("mic-stall", {{"kind", p_.streaming ? "rtmp" : "rec"}, {"stalled", stalled}});
  }

  bool on_audio(const AudioChunk& chunk) {
    last_audio_at_ = clock_.now();
    if (stalled_) emit_stall(false);
    if (!audio_start_ && !audio_.next_pts) audio_start_ = clock_.now();
    stalled_ = false;
    if (auto err = process_one_audio_frame(chunk, audio_, *enc_, sample_rate_, channels_, kFrameStep, frame_len_)) {
      return false;
    }
    return true;
  }

  bool on_tick() {
    if (audio_start_) {
      // Microphone watch: more than 4 s without audio is a stall.
      if (!stalled_ && clock_.now() - last_audio_at_ > std::chrono::seconds(4)) {
        stalled_ = true;
        emit_stall(true);
      }
      // Silence fill: audio time keeps pace with the wall clock.
      const double secs = seconds_since(*audio_start_);
      const std::int64_t expected = static_cast<std::int64_t>(secs * sample_rate_);
      const std::int64_t have =
          static_cast<std::int64_t>(audio_.fifo.size() / channels_) + audio_.next_pts.value_or(0);
      const std::int64_t deficit = expected > have ? expected - have : 0;
      if (deficit > kFrameStep) {
        const std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(deficit) * channels_, five_seconds_);
        audio_.fifo.insert(audio_.fifo.end(), n, 0.0f);
        if (encode_whole_frames(audio_, *enc_, frame_len_, kFrameStep)) return false;
      }
    }
    return video_step();
  }

  bool push_frame(const CapturedFrame& f, std::int64_t ts_us) {
    const std::size_t len = f.pixels ? f.pixels->size() : 0;
    return enc_->push_video_frame(ts_us, f.pixels ? f.pixels->data() : nullptr, len, f.width, f.height) >= 0;
  }

  std::int64_t frame_time_us(std::int64_t index) const { return index * 1000000 / fps_; }

  bool video_step() {
    CapturedFramePtr pic = std::move(latest_frame_);
    latest_frame_.reset();
    if (!pic) pic = last_frame_;
    if (!pic) return true;
    if (audio_start_ && !video_started_) {
      const std::int64_t v = static_cast<std::int64_t>(std::llround(seconds_since(*audio_start_) * fps_));
      if (v > 0) frame_index_ = v;
    }
    const std::int64_t audio_us = audio_.next_pts ? *audio_.next_pts * 1000000 / sample_rate_ : 0;
    std::int64_t drift = frame_time_us(frame_index_ + 1) - audio_us;
    bool push = true;
    if (drift < -100000) {
      behind_ticks_ += 1;
      if (behind_ticks_ >= 60) {
        // Video has trailed for about two seconds: jump to the audio position.
        frame_index_ = audio_us * fps_ / 1000000;
        drift = frame_time_us(frame_index_ + 1) - audio_us;
        behind_ticks_ = 0;
      }
    } else {
      behind_ticks_ = 0;
      if (drift > 150000) push = false;  // video leads: wait for audio
    }
    if (push) {
      frame_index_ += 1;
      if (!push_frame(*pic, frame_time_us(frame_index_))) return false;
      last_frame_ = pic;
      if (drift >= -1000000 && drift <= -150001) {
        // Catch-up: the same picture once more.
        frame_index_ += 1;
        if (!push_frame(*pic, frame_time_us(frame_index_))) return false;
      }
    }
    video_started_ = true;
    return true;
  }

  void on_stop() {
    if (!audio_.next_pts || !last_frame_) return;
    const std::int64_t audio_end_us = *audio_.next_pts * 1000000 / sample_rate_;
    const std::int64_t limit = 3ll * fps_;
    for (std::int64_t k = 1; k <= limit; ++k) {
      const std::int64_t ts = frame_time_us(frame_index_ + k);
      if (ts >= audio_end_us) break;
      if (!push_frame(*last_frame_, ts)) break;
    }
  }

  void finalise() {
    std::unique_ptr<EncoderSink> slot = std::move(enc_);
    try {
      if (slot) slot->finalize();
    } catch (const std::exception& e) {
      log_line("[safe_ffi]", std::string("native exception caught and suppressed: ") + e.what());
    } catch (...) {
      log_line("[safe_ffi]", "native exception caught and suppressed");
    }
    slot.reset();
    p_.done.send(true);
    latest_frame_.reset();
    last_frame_.reset();
    audio_.fifo.clear();
    // Later sends fail (the supervisor sees the worker gone); requests still
    // queued are answered by closing them.
    p_.rx->close();
    while (auto m = p_.rx->try_recv()) {
      if (m->reply) m->reply->close();
    }
  }

  WorkerParams& p_;
  Clock& clock_;
  const std::uint32_t sample_rate_;
  const std::uint16_t channels_;
  const std::int64_t fps_;
  const std::size_t frame_len_;
  const std::uint64_t five_seconds_;
  std::unique_ptr<EncoderSink> enc_;
  AudioFraming audio_;
  CapturedFramePtr latest_frame_;
  CapturedFramePtr last_frame_;
  std::optional<Clock::time_point> audio_start_;
  Clock::time_point last_audio_at_;
  bool stalled_ = false;
  std::int64_t frame_index_ = 0;
  std::uint32_t behind_ticks_ = 0;
  bool video_started_ = false;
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
  auto made = p.factory ? p.factory(p.config) : media_encoder_factory()(p.config);
  if (!made) {
    p.init.send(std::string("Encoder initialization failed: ") + made.error());
    p.done.reset();
    p.rx->close();
    return;
  }
  p.init.send(std::nullopt);
  Worker w(p);
  w.run(std::move(*made));
}

}  // namespace zx::media
