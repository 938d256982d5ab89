/*
 * Decides which notices a page may show, comparing them by their exact text.
 */
#include "shell/page_notices.hpp"

namespace zx {

bool PageNotices::admit(const std::string& message) {
  if (open_.size() >= kMaxOpen || open_.count(message)) return false;
  open_.insert(message);
  return true;
}

void PageNotices::closed(const std::string& message) { open_.erase(message); }

}  // namespace zx
