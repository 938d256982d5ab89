// Fuzz target for the xlsb reader (BIFF12 records). First byte even: the
// rest is a whole file. Odd: the rest is cut at "\n@@\n" into workbook.bin,
// sheet1.bin, sharedStrings.bin and styles.bin, packed with fixed
// relationships as a stored zip.
#include "workbook_fuzz_util.hpp"

namespace {
constexpr const char* kRootRels =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.bin"/>)"
    R"(</Relationships>)";
constexpr const char* kWorkbookRels =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.bin"/>)"
    R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.bin"/>)"
    R"(<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.bin"/>)"
    R"(</Relationships>)";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string file;
  if (data[0] % 2 == 0) {
    file = std::string(in);
  } else {
    const auto parts = zx::fuzz::sections(in, 4);
    file = zx::fuzz::stored_zip({{"_rels/.rels", kRootRels},
                                 {"xl/workbook.bin", parts[0]},
                                 {"xl/_rels/workbook.bin.rels", kWorkbookRels},
                                 {"xl/worksheets/sheet1.bin", parts[1]},
                                 {"xl/sharedStrings.bin", parts[2]},
                                 {"xl/styles.bin", parts[3]}});
  }
  auto book = zx::workbook::open_workbook_bytes(std::move(file), zx::workbook::Format::Xlsb);
  if (book) zx::fuzz::read_everything(**book, std::vector<zx::SheetColumnWidths>((*book)->sheet_names().size()));
  return 0;
}
