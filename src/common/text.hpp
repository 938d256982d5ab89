// Text helpers: JSON string literals, log lines, secret masking.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zx {

// `text` as a JSON string literal (quoted; quotes, backslashes and control
// characters escaped; U+2028/U+2029 escaped too so the literal is also safe
// inside script text). Invalid UTF-8 bytes become U+FFFD.
std::string json_string_literal(std::string_view text);

// One diagnostics line on standard error: "<prefix> <message>\n", where the
// prefix is bracketed ("[Pipeline]"). Lines from several threads never mix.
void log_line(std::string_view prefix, std::string_view message);

// Outside text made safe for one log line: backslashes doubled, line breaks
// written as \n and \r, other control characters as \xHH, so that no text
// can end its line early or forge a line of its own.
std::string escape_log_text(std::string_view text);

// Hides a secret for logs: keeps at most the first 4 characters of a long
// secret and replaces the rest with "****"; short secrets become "****".
std::string mask_secret(std::string_view secret);

// An RTMP address with its stream key (the last path segment) masked, and any
// user:password@ part and query hidden.
std::string mask_url(std::string_view url);

// The first control character of `text` (C0, DEL, or C1 written in UTF-8),
// named for the operator: "line break, U+000A", "tab, U+0009", "U+0085";
// nullopt when there is none.
std::optional<std::string> first_control_character(std::string_view text);

// True when `s` is valid UTF-8.
bool is_valid_utf8(std::string_view s);

// `bytes` with every sequence that is not valid UTF-8 replaced by U+FFFD
// (one replacement per maximal invalid prefix).
std::string utf8_lossy(std::string_view bytes);

// JSON text with every `\uXXXX` escape of half a surrogate pair (a high one
// not followed by a low one, or a low one alone) replaced by `\ufffd`. Page
// scripts can make such strings (JSON.stringify escapes them); the JSON
// reader refuses them, and a whole answer would be lost for one character.
std::string without_lone_surrogates(std::string_view json_text);

}  // namespace zx
