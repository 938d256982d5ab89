// What the workbook readers share: the format openers, number-format
// classification, text decoding and the package relationships of the zip
// formats. Internal to src/import.
#pragma once

#include "common/expected.hpp"
#include "import/workbook.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pugi {
class xml_document;
}

namespace zx::workbook {
class ZipArchive;
}

namespace zx::workbook::detail {

// Each reader charges what it takes out of the file and the cells it
// delivers to `budget`.
Expected<std::unique_ptr<Workbook>> open_xlsx(std::shared_ptr<const std::string> bytes,
                                              std::shared_ptr<ImportBudget> budget);
Expected<std::unique_ptr<Workbook>> open_xlsb(std::shared_ptr<const std::string> bytes,
                                              std::shared_ptr<ImportBudget> budget);
Expected<std::unique_ptr<Workbook>> open_xls(const std::string& bytes, std::shared_ptr<ImportBudget> budget);
// The BIFF8 "Workbook" stream itself, already out of its OLE2 container.
Expected<std::unique_ptr<Workbook>> open_xls_stream(std::string stream, std::shared_ptr<ImportBudget> budget = nullptr);
Expected<std::unique_ptr<Workbook>> open_ods(std::shared_ptr<const std::string> bytes,
                                             std::shared_ptr<ImportBudget> budget);

// Parses XML text into `doc` (in place: the text must outlive the tree),
// within the budget: a text whose tree would take more than the XML tree
// limit is refused before it is parsed, and a tree nesting deeper than the
// depth limit after. Fails with the limit's text (kept in the budget) or
// with what is wrong with the XML.
Expected<void> load_xml(pugi::xml_document& doc, char* text, std::size_t size, unsigned options,
                        ImportBudget& budget);
// The same for a copy of `text` (a fragment cut out of a larger text).
Expected<void> load_xml_copy(pugi::xml_document& doc, std::string_view text, unsigned options, ImportBudget& budget);

// The shared strings of a workbook in one block of text: a table of
// millions of short strings costs its text and four bytes a string.
class StringTable {
 public:
  void add(std::string_view s);
  std::size_t size() const { return ends_.size(); }
  std::string_view operator[](std::size_t i) const {
    const std::uint32_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }

 private:
  std::string text_;
  std::vector<std::uint32_t> ends_;
};

// What a number format makes of a number: a plain number, a date or time of
// day, or an elapsed duration ([h]:mm:ss and the like).
enum class NumberKind : std::uint8_t { Plain, Date, Duration };
// The formats every workbook knows by id (the date and time ids, including
// the East Asian ones 27-36 and 50-58).
NumberKind builtin_format_kind(std::uint32_t id);
// A format code such as "yyyy-mm-dd", "[h]:mm:ss" or "#,##0.00".
NumberKind format_code_kind(std::string_view code);

// Unpaired surrogates become U+FFFD.
std::string utf16le_to_utf8(const std::uint8_t* p, std::size_t units);
std::string latin1_to_utf8(const std::uint8_t* p, std::size_t n);
// Decodes the _xHHHH_ escapes of the Office XML string type in place.
void decode_ooxml_escapes(std::string& s);

// The parts of the zip formats and how they point at each other.
struct Relationship {
  std::string id, type, target;
  bool external = false;
};
std::vector<Relationship> parse_relationships(std::string xml, ImportBudget& budget);
// The part a relationship target names: a target that begins with "/" is
// taken from the package root, any other from the folder of `source_part`;
// "." and ".." segments are resolved.
std::string resolve_target(std::string_view source_part, std::string_view target);
// The stored part a relationship of `source_part` points at: the resolved
// target, else (as some writers mean it) the target itself taken from the
// package root; nullopt when neither is in the archive.
std::optional<std::string> find_part(const ZipArchive& zip, std::string_view source_part,
                                     std::string_view target);
// "xl/workbook.xml" -> "xl/_rels/workbook.xml.rels".
std::string rels_part_for(std::string_view part);
// The main part the package's root relationships point at, or `fallback`.
std::string main_part(const ZipArchive& zip, std::string_view fallback);
// "x:sheet" -> "sheet".
std::string_view local_name(std::string_view qualified);

// A cell reference such as "BC12" to 0-based row and column; false when it
// is not one (columns up to XFD, rows up to 1048576).
bool parse_cell_ref(std::string_view ref, std::uint32_t& row, std::uint32_t& col);

// The RK number of BIFF8 and BIFF12: a 30-bit integer or the top of a
// double, either of them optionally divided by 100.
double rk_number(std::uint32_t rk);

// Little-endian reads; the caller checks the bounds.
inline std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
double le_double(const std::uint8_t* p);

}  // namespace zx::workbook::detail
