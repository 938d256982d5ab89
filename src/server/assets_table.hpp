// Internals of the embedded asset table: the MIME table (usable at compile
// time, so the generated table is constant data) and the generated table.
#pragma once

#include "server/assets.hpp"

#include <array>
#include <span>
#include <string_view>
#include <utility>

namespace zx {

namespace detail {

// Extension (lower case) -> MIME type. Text types carry their character set.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 47> kMimeTypes{{
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"cjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"txt", "text/plain; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"xml", "application/xml"},
    {"wasm", "application/wasm"},
    {"pdf", "application/pdf"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"apng", "image/apng"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"ico", "image/x-icon"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},
    {"mov", "video/quicktime"},
    {"webm", "video/webm"},
    {"mkv", "video/x-matroska"},
    {"mts", "video/mp2t"},
    {"m2ts", "video/mp2t"},
    {"ts", "video/mp2t"},
    {"avi", "video/x-msvideo"},
    {"ogv", "video/ogg"},
    {"mp3", "audio/mpeg"},
    {"m4a", "audio/mp4"},
    {"aac", "audio/aac"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"opus", "audio/opus"},
    {"flac", "audio/flac"},
}};

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// The generated table, sorted by path (bytewise).
std::span<const Asset> asset_table();

}  // namespace detail

inline constexpr std::string_view kOctetStream = "application/octet-stream";

// The extension of a file name: the text after the last "." of its last
// segment; a name whose only "." is its first character has none.
constexpr std::string_view file_extension(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

constexpr std::string_view mime_for_path_constexpr(std::string_view path) {
  const std::string_view ext = file_extension(path);
  if (ext.empty()) return kOctetStream;
  for (const auto& [e, mime] : detail::kMimeTypes)
    if (detail::iequals(e, ext)) return mime;
  return kOctetStream;
}

}  // namespace zx
