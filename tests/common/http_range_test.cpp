// The one Range parser of /media and the page scheme, on the edges both
// depend on (the answers on the wire are in tests/server/media_test.cpp).
#include "common/http_range.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zx {
namespace {

TEST(ByteRange, OneRangeInsideTheBodyOrUnsatisfiable) {
  struct Case {
    std::string value;
    std::uint64_t size;
    bool unsatisfiable;
    std::uint64_t first, last;
  };
  const Case cases[] = {
      {"bytes=0-0", 1, false, 0, 0},
      {" bytes= 2 - 4 ", 10, false, 2, 4},          // blanks around the parts
      {"bytes=-3", 2, false, 0, 1},                 // a suffix longer than the body: all of it
      {"bytes=5-", 6, false, 5, 5},
      {"bytes=0-18446744073709551615", 7, false, 0, 6},
      {"bytes=0-", 0, true, 0, 0},                  // an empty body has no first byte
      {"bytes=-1", 0, true, 0, 0},
      {"bytes=18446744073709551616-", 10, true, 0, 0},  // past the numbers
      {"bytes=a-b", 10, true, 0, 0},
      {"bytes=1", 10, true, 0, 0},
      {"items=0-1", 10, true, 0, 0},
      {"", 10, true, 0, 0},
  };
  for (const auto& c : cases) {
    const RangeAnswer a = parse_byte_range(c.value, c.size);
    EXPECT_EQ(a.unsatisfiable, c.unsatisfiable) << c.value;
    if (!c.unsatisfiable) {
      EXPECT_EQ(a.range.first, c.first) << c.value;
      EXPECT_EQ(a.range.last, c.last) << c.value;
    }
  }
}

}  // namespace
}  // namespace zx
