// Photoshop documents as table templates: layers named like spreadsheet
// cells (B3) or image cells (img_C3) become cell layers with their box,
// opacity and text style; every other layer is composited into one
// transparent PNG background kept in "psd_templates" in the application
// data folder.
#pragma once

#include "common/expected.hpp"
#include "psd_import/psd_reader.hpp"
#include "psd_import/text_style.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zx {

inline constexpr const char* kPsdTemplateFolder = "psd_templates";

// Layer name rules (ASCII only).
// One or more letters followed by one or more digits, and nothing else.
bool is_cell_reference_name(std::string_view name);
// "img_" in any case, then a cell reference name.
bool is_image_cell_name(std::string_view name);
// The compositing filter: neither of the two.
bool is_background_layer(std::string_view name);

struct PsdCellLayer {
  std::string name;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float opacity = 1.0f;
  std::optional<psd::TextStyle> style;
};

struct PsdTemplate {
  std::string template_id;
  std::string source_name;
  std::string source_path;
  std::uint32_t canvas_width = 0;
  std::uint32_t canvas_height = 0;
  std::vector<PsdCellLayer> cell_layers;
  std::string background_path;
};

// A cell layer's box (x, y = left, top; width = right − 1 − left and
// height = bottom − 1 − top, 0 when negative), opacity byte / 255 and style.
PsdCellLayer make_cell_layer(const psd::Layer& layer);

// The JSON object the pages receive (keys in the documented order; a layer
// without a style has no "style" key).
nlohmann::ordered_json to_json(const PsdCellLayer& cell);
nlohmann::ordered_json to_json(const PsdTemplate& t);

struct PsdImportOptions {
  // The application data folder; empty when it cannot be determined.
  std::filesystem::path data_dir;
  // Milliseconds since the Unix epoch (tests fix it).
  std::function<std::int64_t()> now_ms;
  psd::Limits limits;
};

// Reads, composites and stores one document (the import and the reload).
// With `template_id` the template keeps that id, and the background the
// previous import of that id left is deleted once the new one is written.
// Errors are the user-facing texts.
Expected<PsdTemplate> parse_psd_file(const std::string& path, const std::optional<std::string>& template_id,
                                     const PsdImportOptions& options);

// Deletes a background file, but only one that lies inside the template
// folder once both paths are canonical (symbolic links and ".." resolved).
// nullopt on success, else the user-facing error text.
std::optional<std::string> delete_psd_template_background(const std::filesystem::path& data_dir,
                                                          const std::string& background_path);

}  // namespace zx
