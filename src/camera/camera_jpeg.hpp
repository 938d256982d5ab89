// Camera pictures as JPEG: a YUYV (4:2:2) picture encoded, and an MJPEG
// picture made a complete JPEG (USB cameras leave out the standard Huffman
// tables, which browsers then refuse).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace zx {

// Encodes a YUYV picture (`stride` bytes per row, at least width * 2) at
// quality 75. Nothing for a wrong size or an encoder failure.
std::optional<std::vector<std::uint8_t>> yuyv_to_jpeg(const std::uint8_t* data, std::size_t bytes,
                                                      std::uint32_t width, std::uint32_t height,
                                                      std::uint32_t stride);

// The picture itself when it has Huffman tables, else with the standard
// tables inserted before its start-of-scan. Nothing when it is no JPEG.
std::optional<std::vector<std::uint8_t>> complete_mjpeg(const std::uint8_t* data, std::size_t bytes);

}  // namespace zx
