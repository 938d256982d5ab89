// URL text helpers of the local server: form-encoded query strings and
// request targets (percent decoding is in common/encoding.hpp).
#pragma once

#include "common/encoding.hpp"  // percent_decode

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zx {

// The name=value pairs of a form-encoded query string (without the "?"),
// both decoded by the form rules ("+" is a space). Empty pieces are skipped;
// a piece without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

// Splits a request target into its path and its query (without the "?").
std::pair<std::string_view, std::string_view> split_target(std::string_view target);

}  // namespace zx
