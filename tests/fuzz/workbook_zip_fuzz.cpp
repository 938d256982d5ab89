// Fuzz target for the zip container and the xlsx XML parts (workbook,
// relationships, shared strings, styles, worksheet with its column widths).
// First byte even: the rest is a whole file. Odd: the rest is cut at
// "\n@@\n" into workbook.xml, workbook.xml.rels, sheet1.xml,
// sharedStrings.xml and styles.xml, packed as a stored zip.
#include "workbook_fuzz_util.hpp"

#include "import/workbook_parts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string file;
  if (data[0] % 2 == 0) {
    file = std::string(in);
  } else {
    const auto parts = zx::fuzz::sections(in, 5);
    file = zx::fuzz::stored_zip({{"xl/workbook.xml", parts[0]},
                                 {"xl/_rels/workbook.xml.rels", parts[1]},
                                 {"xl/worksheets/sheet1.xml", parts[2]},
                                 {"xl/sharedStrings.xml", parts[3]},
                                 {"xl/styles.xml", parts[4]}});
  }
  auto book = zx::workbook::open_workbook_bytes(file, zx::workbook::Format::Xlsx);
  const auto widths = zx::read_xlsx_col_widths_bytes(file, book ? (*book)->sheet_names().size() : 3);
  if (widths.size() != (book ? (*book)->sheet_names().size() : 3)) std::abort();
  if (book) zx::fuzz::read_everything(**book, widths);
  return 0;
}
