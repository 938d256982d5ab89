#include "camera/jpeg_cutter.hpp"

#include <algorithm>
#include <string>

namespace zx {

namespace {

// Position of the first FF `second` at or after `from`; npos when none.
std::size_t find_marker(const std::vector<std::uint8_t>& b, std::size_t from, std::uint8_t second) {
  for (std::size_t i = from; i + 1 < b.size(); ++i) {
    if (b[i] == 0xFF && b[i + 1] == second) return i;
  }
  return std::string::npos;
}

}  // namespace

void JpegCutter::feed(const std::uint8_t* data, std::size_t n, const Sink& sink) {
  buf_.insert(buf_.end(), data, data + n);
  for (;;) {
    const std::size_t s = find_marker(buf_, scan_, 0xD8);
    if (s == std::string::npos) {
      // Keep a last FF: it may begin a start marker completed by the next bytes.
      scan_ = buf_.empty() ? 0 : (buf_.back() == 0xFF ? buf_.size() - 1 : buf_.size());
      break;
    }
    // The end search resumes where the previous one for this image stopped.
    const std::size_t from = (s == scan_ && end_from_ > s + 2) ? end_from_ : s + 2;
    const std::size_t e = find_marker(buf_, from, 0xD9);
    if (e == std::string::npos) {
      scan_ = s;
      end_from_ = std::max(s + 2, buf_.size() - 1);
      if (buf_.size() - s > max_pending_) {
        // An image that never ends: drop it and resynchronise on the next
        // start marker after its own.
        ++overflows_;
        const std::size_t next = find_marker(buf_, s + 2, 0xD8);
        scan_ = next == std::string::npos ? buf_.size() - 1 : next;
        end_from_ = 0;
        continue;
      }
      break;
    }
    sink(std::vector<std::uint8_t>(buf_.begin() + static_cast<std::ptrdiff_t>(s),
                                   buf_.begin() + static_cast<std::ptrdiff_t>(e + 2)));
    scan_ = e + 2;
    end_from_ = 0;
  }
  if (scan_ > kCompactAfter || scan_ == buf_.size()) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(scan_));
    end_from_ = end_from_ > scan_ ? end_from_ - scan_ : 0;
    scan_ = 0;
  }
}

}  // namespace zx
