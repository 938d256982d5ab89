/*
 * Cuts request targets and form-encoded queries at their separators; query pairs come back as
 * decoded copies.
 */
#include "server/url.hpp"

#include "common/text.hpp"

namespace zx {

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      const std::string_view name = piece.substr(0, eq);
      const std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
      // Decoding comes after the cuts, so a=b%26c stays one pair, a and b&c.
      out.emplace_back(utf8_lossy(percent_decode(name, true)), utf8_lossy(percent_decode(value, true)));
    }
    // After the last piece this is size() + 1, which ends the loop.
    start = end + 1;
  }
  return out;
}

// Both parts are views into the caller's text, valid only while it lives.
std::pair<std::string_view, std::string_view> split_target(std::string_view target) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

}  // namespace zx
