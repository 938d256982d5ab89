// Fuzz target for the ods reader. First byte even: the rest is a whole
// file. Odd: the rest is content.xml, packed as a stored zip (tables,
// repeated rows and cells, value types, paragraph text).
#include "workbook_fuzz_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string file = data[0] % 2 == 0
                         ? std::string(in)
                         : zx::fuzz::stored_zip({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
                                                 {"content.xml", std::string(in)}});
  auto book = zx::workbook::open_workbook_bytes(std::move(file), zx::workbook::Format::Ods);
  if (book) zx::fuzz::read_everything(**book, std::vector<zx::SheetColumnWidths>((*book)->sheet_names().size()));
  return 0;
}
