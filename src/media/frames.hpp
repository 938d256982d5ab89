// What the shared capture hands to its subscribers.
#pragma once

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

// Packed BGRx pixels, rows of width * 4 bytes; time stamp in microseconds.
struct CapturedFrame {
  std::shared_ptr<const std::vector<std::uint8_t>> pixels;
  std::int64_t pts_us = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Un-premultiplied BGRA pixels of a transparent capture.
struct AlphaFrame {
  std::shared_ptr<const std::vector<std::uint8_t>> pixels;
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
  std::int64_t now_us() const {
    const std::uint64_t r = rate.load();
    return r ? static_cast<std::int64_t>(frames.load() * 1000000ull / r) : 0;
  }
};

}  // namespace zx
