// The Range header of an HTTP request for one body of known size: the
// local server's /media and the page scheme's user files answer ranges the
// same way.
#pragma once

#include <cstdint>
#include <string_view>

namespace zx {

struct ByteRange {
  std::uint64_t first = 0, last = 0;  // inclusive
};

struct RangeAnswer {
  // 416 with "Content-Range: bytes */<size>": the header names no range of
  // this body it can serve (another unit, several ranges, a malformed
  // range, a first byte past the end, an empty suffix).
  bool unsatisfiable = false;
  ByteRange range;  // else 206 with this range, its last byte inside the body
};

// The value of a Range header: one range of `bytes=first-last`,
// `bytes=first-` or `bytes=-suffix` (blanks around the parts allowed).
// Without the header the whole body is served.
RangeAnswer parse_byte_range(std::string_view value, std::uint64_t size);

}  // namespace zx
