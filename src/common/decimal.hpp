// Decimal numbers in text written by other programs (ffprobe output, text
// engine data): read the same way whatever the process's locale.
#pragma once

#include <optional>
#include <string_view>

namespace zx {

// A decimal floating-point number: an optional sign, digits with an optional
// point and exponent ("12", "-0.5", ".5", "5.", "1e3"), or one of the words
// "inf", "infinity" and "nan" in any case. The whole text must be the
// number: no blanks, no trailing bytes.
std::optional<double> parse_decimal(std::string_view text);

// `text` without leading and trailing ASCII white space.
std::string_view trim_ascii(std::string_view text);

}  // namespace zx
