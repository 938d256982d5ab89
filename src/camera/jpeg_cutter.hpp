// Cuts complete JPEG images (start marker FF D8 through end marker FF D9)
// out of a byte stream such as the ffmpeg program's image2pipe output.
//
// Bytes before a start marker are skipped; an image whose end has not come
// yet waits for more bytes. The bytes held for an unfinished image are capped
// (kMaxPending): past the cap the unfinished image is dropped and cutting
// starts again at the next start marker after it, so a stream that never
// ends an image cannot grow the buffer without bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace zx {

class JpegCutter {
 public:
  static constexpr std::size_t kMaxPending = 8 * 1024 * 1024;
  // Consumed bytes kept before the buffer is compacted.
  static constexpr std::size_t kCompactAfter = 512 * 1024;

  using Sink = std::function<void(std::vector<std::uint8_t> image)>;

  explicit JpegCutter(std::size_t max_pending = kMaxPending) : max_pending_(max_pending) {}

  // Appends `n` bytes and hands every image completed by them to `sink`, in order.
  void feed(const std::uint8_t* data, std::size_t n, const Sink& sink);

  // Bytes held (the unfinished image, or the tail that may start one).
  std::size_t pending() const { return buf_.size() - scan_; }
  // Unfinished images dropped for exceeding the cap.
  std::size_t overflows() const { return overflows_; }

 private:
  std::size_t max_pending_;
  std::vector<std::uint8_t> buf_;
  std::size_t scan_ = 0;
  std::size_t end_from_ = 0;  // where the end search of the image at scan_ resumes
  std::size_t overflows_ = 0;
};

}  // namespace zx
