// Fuzz target for the xls reader. First byte even: the rest is the BIFF8
// "Workbook" stream itself (records: globals, shared strings with their
// CONTINUE records, sheets and cells). Odd: the rest is a whole file, read
// through the OLE2 container.
#include "workbook_fuzz_util.hpp"

#include "import/workbook_parts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  auto book = data[0] % 2 == 0 ? zx::workbook::detail::open_xls_stream(std::move(in))
                               : zx::workbook::open_workbook_bytes(std::move(in), zx::workbook::Format::Xls);
  if (book) zx::fuzz::read_everything(**book, std::vector<zx::SheetColumnWidths>((*book)->sheet_names().size()));
  return 0;
}
