// Turns the capture's audio chunks into fixed-size encoder frames with
// positions on the pipeline's audio timeline: gaps become silence, a backlog
// beyond two seconds is cut to the newest second, mono is spread to stereo.
#pragma once

#include "media/encoder.hpp"
#include "media/frames.hpp"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace zx::media {

// Audio state the encoder worker owns.
struct AudioFraming {
  std::deque<float> fifo;                  // interleaved, encoder layout
  std::optional<std::int64_t> next_pts;    // position of fifo's front sample
  std::optional<std::uint64_t> base_frame; // sample-clock position of the first chunk
  std::uint64_t audio_rx_count = 0;
};

struct AudioPushError {
  std::int64_t position = 0;
  std::uint64_t audio_rx_count = 0;
  int code = 0;
  std::string text() const;
};

// Moves the first n samples of `fifo` into a new buffer.
std::vector<float> drain_fifo_frame(std::deque<float>& fifo, std::size_t n);

// Encodes the first whole frame in the fifo (none when it holds less);
// nullopt on success.
std::optional<AudioPushError> encode_one_frame(AudioFraming& st, EncoderSink& enc, std::size_t frame_len,
                                               std::int64_t frame_step);

// Encodes every whole frame in the fifo; nullopt on success.
std::optional<AudioPushError> encode_whole_frames(AudioFraming& st, EncoderSink& enc, std::size_t frame_len,
                                                  std::int64_t frame_step);

// Processes one chunk (see the header comment); nullopt on success.
std::optional<AudioPushError> process_one_audio_frame(const AudioChunk& chunk, AudioFraming& st, EncoderSink& enc,
                                                      std::uint32_t sample_rate, std::uint16_t channels,
                                                      std::int64_t frame_step, std::size_t frame_len);

}  // namespace zx::media
