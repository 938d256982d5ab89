// The media encoder: BGRA pictures and interleaved float audio in, H.264 or
// HEVC with AAC out, to one output (a file, or an RTMP/RTMPS stream).
#pragma once

#include "common/expected.hpp"
#include "common/pixel_buffer.hpp"
#include "media/encoder_output.hpp"
#include "media/ffmpeg_util.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zx::media {

struct EncoderConfig {
  std::string output_url;  // file path, or rtmp:// / rtmps:// URL
  std::uint64_t video_bitrate = 0;
  std::uint64_t audio_bitrate = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t sample_rate = 48000;
  std::uint16_t channels = 2;
  bool use_hevc = false;  // honoured for files only
  // Where the output's writer adds the bytes it has written (the bit rate
  // is read from it by whoever holds it, never through the encoder's
  // thread); the encoder makes its own when null.
  ByteCounter written;
};

// What the encoder worker drives. MediaEncoder is the real one; tests may
// put a recorder of calls in its place.
class EncoderSink {
 public:
  virtual ~EncoderSink() = default;
  // 0 or a negative FFmpeg error.
  virtual int push_video_frame(std::int64_t ts_us, const std::uint8_t* data, std::size_t len,
                               std::uint32_t width, std::uint32_t height) = 0;
  virtual int push_audio_frame(std::int64_t position, const float* samples, std::size_t count) = 0;
  // The same for a shared captured picture: an encoder may then reuse the
  // conversion another encoder (or an earlier repeat) made of it.
  virtual int push_picture(std::int64_t ts_us, const Pixels& pixels,
                           std::uint32_t width, std::uint32_t height) {
    return push_video_frame(ts_us, pixels ? pixels->data() : nullptr, pixels ? pixels->size() : 0, width, height);
  }
  // From which time stamp on the next picture will be a keyframe (the
  // worker then encodes one there even when it would leave a repeat out);
  // nullopt when the sink keeps no such schedule or before its first picture.
  virtual std::optional<std::int64_t> keyframe_due_us() const { return std::nullopt; }
  // Bytes written to the output since the last call.
  virtual std::uint64_t take_bytes_written() = 0;
  // Flushes the codecs and finishes the output; always completes.
  virtual void finalize() = 0;
  // Why the output can take no more, in the operator's words; nullopt while
  // it works.
  virtual std::optional<std::string> failure() const { return std::nullopt; }
};

// Software encoder threads for a file: the processors this process may run
// on minus two, within 4..8.
unsigned file_encoder_threads();

// The bit rates the encoders take, in bit/s, for recordings and streams
// alike. Video: the H.264 and HEVC encoders count in kbit/s and take 0 for
// "choose your own" (a stream asked for 0 ran at 33 kbit/s); below 100 kbit/s
// no picture size the application records holds its rate; above 100 Mbit/s
// the packets a stalled disk leaves waiting grow past a gigabyte. Audio:
// AAC spends at most 6144 bits per channel on a frame of 1024 samples
// (576 kbit/s for 48 kHz stereo; beyond, the encoder clamps), and 32 kbit/s
// is the lowest stereo rate it is meant for.
inline constexpr std::int64_t kMinVideoBitrate = 100'000;
inline constexpr std::int64_t kMaxVideoBitrate = 100'000'000;
inline constexpr std::int64_t kMinAudioBitrate = 32'000;
inline constexpr std::int64_t kMaxAudioBitrate = 576'000;

// The memory a recording's encoder road takes for pictures of width ×
// height with `threads` encoder threads, in bytes: the encoder's own
// pictures (look-ahead, one in work per thread, references) and the
// conversions of the captured pictures, measured at 1280x720 to 4096x4096
// as about 100 MiB plus (42 + 8 × threads) bytes a pixel, for H.264 (HEVC
// takes less) and whatever the frame rate. The captured pictures on their way
// (at most nine of the receiver window's size) and the packets waiting for
// the disk come on top.
std::uint64_t encoder_memory_estimate(std::uint32_t width, std::uint32_t height, unsigned threads);
// A recording whose encoder road would take more is refused.
inline constexpr std::uint64_t kEncoderMemoryBound = std::uint64_t{2} << 30;

// True when the output URL is a stream (starts with "rtmp").
bool is_stream_output(const std::string& url);

// The environment variable naming an extra certificate-authority file for
// RTMPS (tests use their own authority).
inline constexpr const char* kRtmpsCaFileEnv = "ZEMLOX_RTMPS_CA_FILE";

// How long a blocking network call of an output may take.
inline constexpr std::chrono::milliseconds kNetworkTimeout{5000};

// Keyframes by presentation time: an output keeps one at least every
// kKeyframeInterval of time stamps, however many frame times its worker
// leaves out (the encoders count their GOP in pictures, and a worker behind
// encodes fewer of them). A picture within half a frame of the interval
// counts as on time, so frame times rounded to microseconds never push the
// keyframe one picture later. Where pictures came far apart lately (a
// machine that holds the worker up), the next picture may come as late:
// the keyframe is then due that much earlier, so that it still comes within
// the interval.
inline constexpr std::chrono::seconds kKeyframeInterval{2};
// How long a wide gap between pictures makes keyframes come early.
inline constexpr std::chrono::seconds kKeyframeGapMemory{4};

class KeyframeSchedule {
 public:
  KeyframeSchedule() = default;
  explicit KeyframeSchedule(std::uint32_t fps)
      : period_us_(fps ? 1'000'000 / static_cast<std::int64_t>(fps) : 0), slack_us_(period_us_ / 2) {}
  // A picture goes out at `ts_us` (before due() is asked about it).
  void saw(std::int64_t ts_us) {
    if (prev_ && ts_us > *prev_ && ts_us - *prev_ > period_us_ + slack_us_) gaps_.push_back({ts_us, ts_us - *prev_});
    prev_ = ts_us;
    const std::int64_t memory = std::chrono::duration_cast<std::chrono::microseconds>(kKeyframeGapMemory).count();
    while (!gaps_.empty() && gaps_.front().at < ts_us - memory) gaps_.pop_front();
  }
  // Whether the picture at `ts_us` must be a keyframe: the first one is,
  // and so is one at or past the time the next is due.
  bool due(std::int64_t ts_us) const { return !last_ || ts_us >= *next_due_us(); }
  // A keyframe went out at `ts_us`.
  void keyed(std::int64_t ts_us) {
    if (!last_ || ts_us > *last_) last_ = ts_us;
  }
  // From which time stamp on the next picture is a keyframe; nullopt
  // before the first.
  std::optional<std::int64_t> next_due_us() const {
    if (!last_) return std::nullopt;
    const std::int64_t interval = std::chrono::duration_cast<std::chrono::microseconds>(kKeyframeInterval).count();
    std::int64_t widest = 0;
    for (const auto& g : gaps_) widest = std::max(widest, g.length);
    // A gap of one frame is none; at most half the interval early.
    const std::int64_t early = std::clamp<std::int64_t>(widest - period_us_, 0, interval / 2);
    return *last_ + interval - slack_us_ - early;
  }

 private:
  struct Gap {
    std::int64_t at;      // the picture after it
    std::int64_t length;  // since the picture before
  };
  std::int64_t period_us_ = 0;
  std::int64_t slack_us_ = 0;
  std::optional<std::int64_t> last_;
  std::optional<std::int64_t> prev_;
  std::deque<Gap> gaps_;  // wider than a frame and a half, of the last kKeyframeGapMemory
};

class MediaEncoder final : public EncoderSink {
 public:
  // Builds the encoders and the output and starts its writer; or the error.
  static Expected<std::unique_ptr<MediaEncoder>> create(EncoderConfig config);
  ~MediaEncoder() override;

  int push_video_frame(std::int64_t ts_us, const std::uint8_t* data, std::size_t len, std::uint32_t width,
                       std::uint32_t height) override;
  int push_audio_frame(std::int64_t position, const float* samples, std::size_t count) override;
  int push_picture(std::int64_t ts_us, const Pixels& pixels,
                   std::uint32_t width, std::uint32_t height) override;
  std::optional<std::int64_t> keyframe_due_us() const override { return keys_.next_due_us(); }
  std::uint64_t take_bytes_written() override { return config_.written ? config_.written->exchange(0) : 0; }
  void finalize() override;
  // After finalize: why the output failed, if it did (kept past the output).
  std::optional<std::string> failure() const override { return output_ ? output_->failure() : finish_failure_; }

  const std::string& video_codec_name() const { return video_codec_name_; }
  int audio_frame_size() const { return audio_frame_size_; }
  std::uint64_t video_frames_sent() const { return video_frames_; }
  // Pictures the schedule made keyframes of.
  std::uint64_t keyframes_forced() const { return keyframes_forced_; }
  std::uint64_t audio_frames_sent() const { return audio_frames_; }
  std::int64_t last_audio_pts() const { return last_audio_pts_; }
  std::size_t audio_buffered() const { return audio_buffer_.size(); }
  // How often the converter was chosen anew: at the first picture and at
  // each change of the input size.
  int sws_rebuilds() const { return sws_builds_; }

 private:
  MediaEncoder() = default;
  int fill_audio_frame(const float* block, std::size_t len, std::int64_t position);
  // Converts a BGRA picture to a new YUV frame of the encoder's size.
  int convert(const std::uint8_t* data, std::size_t len, std::uint32_t width, std::uint32_t height,
              ff::FramePtr& out);
  // An empty YUV picture of the encoder's size from the pool.
  int new_picture(ff::FramePtr& out);
  int encode_converted(std::int64_t ts_us, AVFrame* yuv);
  int drain_video_packets();
  int drain_audio_packets();

  EncoderConfig config_;
  // The memory of converted pictures, reused from one picture to the next
  // (a picture's worth of fresh memory each time costs page faults).
  std::shared_ptr<AVBufferPool> picture_pool_;
  int picture_linesize_[2] = {0, 0};  // luma, chroma
  ff::SwsPtr sws_;
  std::uint32_t sws_w_ = 0, sws_h_ = 0;
  int sws_builds_ = 0;
  std::unique_ptr<EncoderOutput> output_;
  CbrFillerState cbr_;
  std::vector<float> audio_buffer_;
  ff::CodecContextPtr video_;
  ff::CodecContextPtr audio_;
  int video_index_ = 0;
  int audio_index_ = 1;
  int audio_frame_size_ = 1024;
  std::int64_t last_video_pts_ = -1;
  KeyframeSchedule keys_;
  std::uint64_t keyframes_forced_ = 0;
  std::int64_t last_audio_pts_ = -1;
  std::uint64_t video_frames_ = 0;
  std::uint64_t audio_frames_ = 0;
  bool finalized_ = false;
  bool fragmented_ = false;  // a fragmented MP4 file, rewritten at the finish
  std::optional<std::string> finish_failure_;
  std::string video_codec_name_;
};

// Rewrites the fragmented MP4 at `path` as a normal MP4 with its index in
// front (temporary file, then rename); the fragmented file stays on failure.
Expected<void> finish_file_as_mp4(const std::string& path);

// How many conversions the process made and how many it reused (the
// benchmark prints them).
struct ConversionCounts {
  std::uint64_t made = 0;
  std::uint64_t reused = 0;
};
ConversionCounts conversion_counts();

// A scaler from BGRA at the source size to `dst_fmt` at the destination size.
std::variant<ff::SwsPtr, int> create_sws_context(int src_w, int src_h, int dst_w, int dst_h, AVPixelFormat dst_fmt);

// Opens `ctx` as an encoder of `codec` with `options`; 0 or an FFmpeg error.
int open_encoder_with_options(AVCodecContext* ctx, const AVCodec* codec, AVDictionary** options);

}  // namespace zx::media
