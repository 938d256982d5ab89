// The notices (alert()) one page holds open. A page's script does not wait
// for a notice, so a loop of alert() calls would open a window each: a
// notice whose text is open already is merged into it, and a page holds at
// most kMaxOpen at once (further ones are dropped until one is closed).
// One per page; main thread.
#pragma once

#include <cstddef>
#include <set>
#include <string>

namespace zx {

class PageNotices {
 public:
  static constexpr std::size_t kMaxOpen = 5;

  // Whether a notice with `message` is to be shown now; when it is, closed()
  // must follow once it is.
  bool admit(const std::string& message);
  void closed(const std::string& message);
  std::size_t open() const { return open_.size(); }

 private:
  std::set<std::string> open_;
};

}  // namespace zx
