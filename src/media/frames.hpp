// What the shared capture hands to its subscribers.
#pragma once

#include "common/pixel_buffer.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace zx {

// Interleaved 32-bit float samples; `frame` is the sample-clock count of the
// first frame.
struct AudioChunk {
  std::vector<float> samples;
  std::uint64_t frame = 0;
  std::uint32_t sample_rate = 48000;
  std::uint16_t channels = 2;
};

// The sample frames a chunk holds (one sample per channel each).
inline std::int64_t audio_frames(const AudioChunk& chunk) {
  return static_cast<std::int64_t>(chunk.samples.size() / (chunk.channels ? chunk.channels : 1));
}

// Packed pixels in the order blue, green, red, alpha, rows top first, each
// row exactly width * 4 bytes. The shared capture is opaque, so the alpha
// byte carries no information: it is 255 only when the request that started
// the capture asked for opaque_alpha, otherwise as the window holds it.
// `pts_us` is on the sample clock plus the video offset (microseconds).
// The pixels may be the capture's own shared memory: holders only read them,
// and let go of them soon (the capture reuses the memory afterwards).
struct CapturedFrame {
  Pixels pixels;
  std::int64_t pts_us = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Un-premultiplied BGRA pixels of a transparent capture.
struct AlphaFrame {
  Pixels pixels;
  std::int64_t pts_us = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Shared count of captured audio frames and the sample rate. Video time
// stamps are frames * 1,000,000 / rate plus the video offset.
struct SampleClock {
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint32_t> rate{48000};

  // Advances by `n` frames with one atomic step; returns the count before.
  std::uint64_t advance(std::uint64_t n) { return frames.fetch_add(n); }
  // frames * 1,000,000 / rate with a 128-bit product, truncated.
  std::int64_t now_us() const { return frames_to_us(frames.load(), rate.load()); }

  static std::int64_t frames_to_us(std::uint64_t frames, std::uint32_t rate) {
    if (rate == 0) return 0;
    const unsigned __int128 us = static_cast<unsigned __int128>(frames) * 1000000u / rate;
    return static_cast<std::int64_t>(us);
  }
};

// What the shared capture hands to each subscriber: one holder per item,
// shared by every subscriber.
using AudioChunkPtr = std::shared_ptr<const AudioChunk>;
using CapturedFramePtr = std::shared_ptr<const CapturedFrame>;

}  // namespace zx
