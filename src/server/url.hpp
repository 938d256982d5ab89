// URL text helpers of the local server: percent decoding and form-encoded
// query strings.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zx {

// Decodes "%XX" (two hexadecimal digits) into the byte; a "%" without two
// hexadecimal digits stays as it is. With `plus_as_space`, "+" becomes " ".
std::string percent_decode(std::string_view text, bool plus_as_space = false);

// The name=value pairs of a form-encoded query string (without the "?"),
// both decoded by the form rules ("+" is a space). Empty pieces are skipped;
// a piece without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

// Splits a request target into its path and its query (without the "?").
std::pair<std::string_view, std::string_view> split_target(std::string_view target);

}  // namespace zx
