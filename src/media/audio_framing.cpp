/*
 * Queues incoming audio in one fifo and hands it to the encoder sink in frames of fixed length.
 * process_one_audio_frame takes each chunk, compares its clock position with the end of the queue,
 * pads or cuts, appends the samples and lets encode_whole_frames drain what is complete. The steps
 * share AudioFraming, whose next_pts advances for encoded and for cut samples alike. Fifo sizes
 * and frame_len count single samples, while positions count sample frames.
 */
#include "media/audio_framing.hpp"

#include "media/ffmpeg_util.hpp"

#include <algorithm>
#include <limits>

namespace zx::media {

std::string AudioPushError::text() const {
  return "audio push failed at " + std::to_string(position) + " (chunk " + std::to_string(audio_rx_count) +
         "): " + ff::error_text(code);
}

std::vector<float> drain_fifo_frame(std::deque<float>& fifo, std::size_t n) {
  n = std::min(n, fifo.size());
  std::vector<float> out(fifo.begin(), fifo.begin() + static_cast<std::ptrdiff_t>(n));
  fifo.erase(fifo.begin(), fifo.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

std::optional<AudioPushError> encode_one_frame(AudioFraming& st, EncoderSink& enc, std::size_t frame_len,
                                               std::int64_t frame_step) {
  if (frame_len == 0 || st.fifo.size() < frame_len) return std::nullopt;
  const std::vector<float> frame = drain_fifo_frame(st.fifo, frame_len);
  const std::int64_t pos = st.next_pts.value_or(0);
  if (int r = enc.push_audio_frame(pos, frame.data(), frame.size()); r < 0) {
    return AudioPushError{pos, st.audio_rx_count, r};
  }
  st.next_pts = pos + frame_step;
  return std::nullopt;
}

std::optional<AudioPushError> encode_whole_frames(AudioFraming& st, EncoderSink& enc, std::size_t frame_len,
                                                  std::int64_t frame_step) {
  // A zero frame_len has to end the loop here: encode_one_frame reports success for it without
  // draining anything, so the loop would never finish.
  while (frame_len > 0 && st.fifo.size() >= frame_len) {
    if (auto err = encode_one_frame(st, enc, frame_len, frame_step)) return err;
  }
  return std::nullopt;
}

namespace {

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  // Subtracting a positive b can only overflow downwards and a negative one only upwards, so the
  // sign of b picks the limit.
  if (__builtin_sub_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<std::int64_t>::min()
                                                     : std::numeric_limits<std::int64_t>::max();
  return r;
}

}  // namespace

std::optional<AudioPushError> process_one_audio_frame(const AudioChunk& chunk, AudioFraming& st, EncoderSink& enc,
                                                      std::uint32_t sample_rate, std::uint16_t channels,
                                                      std::int64_t frame_step, std::size_t frame_len) {
  st.audio_rx_count += 1;
  const std::int64_t ch = channels;
  // The first chunk defines position 0: if it sits at clock frame 96000, a later chunk at 96480 is
  // expected at 480.
  if (!st.next_pts) {
    st.base_frame = chunk.frame;
    st.next_pts = 0;
  } else {
    const std::int64_t expected =
        static_cast<std::int64_t>(chunk.frame) - static_cast<std::int64_t>(st.base_frame.value_or(0));
    const std::int64_t end_of_queue = *st.next_pts + static_cast<std::int64_t>(st.fifo.size()) / ch;
    const std::int64_t gap = saturating_sub(expected, end_of_queue);
    // In stereo, next_pts 4800 with 960 samples queued ends at 5280; a chunk expected at 5760
    // leaves a gap of 480 and gets 960 zeros. A chunk that overlaps the queue is appended
    // uncorrected.
    if (gap > 0) {
      const std::int64_t limit = 10ll * sample_rate;
      const std::int64_t pad = std::min(gap, limit);
      st.fifo.insert(st.fifo.end(), static_cast<std::size_t>(pad * ch), 0.0f);
      // The silence is encoded before the backlog check below, which would otherwise cut a long
      // padding as if it were backlog.
      if (auto err = encode_whole_frames(st, enc, frame_len, frame_step)) return err;
      if (gap > limit) {
        // More than ten seconds missing: the rest is a jump, not silence.
        st.next_pts = expected - static_cast<std::int64_t>(st.fifo.size()) / ch;
      }
    }
  }
  // Backlog cut: keep the newest second when more than two are queued.
  const std::size_t two_s = 2ull * sample_rate * channels;
  // At 48000 Hz stereo, 200000 queued samples exceed 192000: 96000 stay, 104000 go and next_pts
  // moves on by 52000.
  if (st.fifo.size() > two_s) {
    const std::size_t keep = static_cast<std::size_t>(sample_rate) * channels;
    const std::size_t dropped = st.fifo.size() - keep;
    st.fifo.erase(st.fifo.begin(), st.fifo.begin() + static_cast<std::ptrdiff_t>(dropped));
    *st.next_pts += static_cast<std::int64_t>(dropped / channels);
  }
  if (chunk.channels == channels || chunk.channels == 0) {
    st.fifo.insert(st.fifo.end(), chunk.samples.begin(), chunk.samples.end());
  } else if (chunk.channels > channels) {
    // More channels than the encoder: keep the first `channels` of each frame.
    const std::size_t in_ch = chunk.channels;
    // An incomplete frame at the chunk's end is left out.
    for (std::size_t i = 0; i + in_ch <= chunk.samples.size(); i += in_ch) {
      st.fifo.insert(st.fifo.end(), chunk.samples.begin() + static_cast<std::ptrdiff_t>(i),
                     chunk.samples.begin() + static_cast<std::ptrdiff_t>(i + channels));
    }
  } else {
    // Fewer channels than the encoder (mono): each sample stands `channels`
    // times in a row.
    for (float s : chunk.samples) st.fifo.insert(st.fifo.end(), channels, s);
  }
  return encode_whole_frames(st, enc, frame_len, frame_step);
}

}  // namespace zx::media
