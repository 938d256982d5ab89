// Fuzz target for the Photoshop document reader: header, sections, layer
// records and their blocks, channel decoding (raw, RLE, ZIP), compositing
// with and without a filter, and the text-style scan of every type-tool
// block. Limits are small so that a hostile size costs nothing.
#include "psd_import/psd_reader.hpp"
#include "psd_import/psd_template.hpp"
#include "psd_import/text_style.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const zx::psd::Limits limits{1 << 16};
  auto doc = zx::psd::parse(std::string(reinterpret_cast<const char*>(data), size));
  if (!doc) {
    if (doc.error().empty()) std::abort();
    return 0;
  }
  for (const auto& l : doc->layers) {
    (void)zx::make_cell_layer(l);
    (void)zx::to_json(zx::make_cell_layer(l)).dump();  // throws on invalid UTF-8
    if (l.type_tool) {
      const auto st = zx::psd::text_style(*l.type_tool);
      if (st && !(st->size > 0 && std::isfinite(st->size))) std::abort();
      if (st && st->color.size() != 7) std::abort();
    }
  }
  const std::uint64_t pixels = std::uint64_t{doc->width} * doc->height;
  for (bool all : {true, false}) {
    auto px = zx::psd::composite(
        *doc, [all](const zx::psd::Layer& l) { return all || zx::is_background_layer(l.name); }, limits);
    if (px && px->size() != pixels * 4) std::abort();
  }
  return 0;
}
