// Reader cases the fixture files do not show: BIFF8 records written here
// byte by byte (strings split across CONTINUE records, RK forms, formula
// results, formats, encryption), xlsb short cells, ods repeats and text,
// xlsx without cell references, format detection, the range limit.
#include "import/sheet_model.hpp"
#include "import/workbook.hpp"
#include "import/workbook_parts.hpp"

#include "common/files.hpp"
#include "fuzz/workbook_fuzz_util.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace zx {
namespace {

using workbook::Cell;
using workbook::CellKind;
using workbook::CellRange;
using workbook::Format;
using fuzz::put16;
using fuzz::put32;

// The macro and the path join as adjacent string literals, so the macro has to expand to a quoted
// string. Only the format detection test at the end reads files from here; the other tests build
// their input in memory.
const std::string kFixtures = ZEMLOX_SOURCE_DIR "/tests/import/fixtures/";

CellValue T(std::string s) { return CellValue::make_text(std::move(s)); }
CellValue N(double x) { return CellValue::make_number(x); }
CellValue E() { return CellValue::empty(); }

// The check is EXPECT and not ASSERT because a function that returns a value cannot use ASSERT.
// After a failure it goes on with an empty vector, so the caller's comparison fails as well
// instead of reading a missing range.
std::vector<CellRow> rows_of(workbook::Workbook& book, const std::string& sheet) {
  auto range = book.worksheet_range(sheet);
  EXPECT_TRUE(range) << range.error();
  return range ? range_to_cell_rows(*range) : std::vector<CellRow>{};
}

// ---------------------------------------------------------------- BIFF8

std::string rec(std::uint16_t type, const std::string& data) {
  // A record is a 16-bit type, a 16-bit payload size and the payload, all little-endian. The size
  // field caps one record at 65535 bytes of data, so longer content has to be split by the caller
  // into CONTINUE records.
  std::string r;
  put16(r, type);
  put16(r, static_cast<std::uint32_t>(data.size()));
  return r + data;
}
std::string le16s(std::uint32_t v) { std::string s; put16(s, v); return s; }
std::string le32s(std::uint32_t v) { std::string s; put32(s, v); return s; }
// The bytes are copied as they lie in memory, which matches the file's little-endian order on a
// little-endian host.
std::string f64(double x) {
  std::string s(8, '\0');
  std::memcpy(s.data(), &x, 8);
  return s;
}
// These six bytes open the single-cell records below: zero-based row, zero-based column, and the
// index of an XF record. That index counts the records written by xfs() from 0, in list order.
std::string cell_head(std::uint16_t row, std::uint16_t col, std::uint16_t xf) { return le16s(row) + le16s(col) + le16s(xf); }
// Type 0x0005 opens the workbook globals and 0x0010 a worksheet. The version is a parameter so
// that a test can write 0x0500, the BIFF5 mark the reader has to refuse.
std::string bof(std::uint16_t type, std::uint16_t version = 0x0600) {
  return rec(0x0809, le16s(version) + le16s(type) + std::string(12, '\0'));
}
// Only the code units are written, with no length and no option byte. Callers put those in front,
// because their size differs between BIFF8 and xlsb strings.
std::string utf16(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) put16(out, c);
  return out;
}

// Globals (with `globals_extra` before the sheet list) and one sheet "S"
// holding `cells`.
std::string biff8(const std::string& globals_extra, const std::string& cells) {
  std::string g = bof(0x0005) + globals_extra;
  // Remembered before the sheet record is appended, because the record holds the stream position
  // of a sheet that is not written yet.
  const std::size_t bound_at = g.size();
  // The first four bytes are a placeholder for the sheet's position. The name follows as a
  // one-byte length of 1, option byte 0 for one byte per character, and "S"; the explicit length 3
  // keeps the zero inside the literal.
  g += rec(0x0085, le32s(0) + std::string(2, '\0') + std::string("\x01\x00S", 3));
  g += rec(0x000A, "");
  // Taken after the globals' EOF record, so it is exactly where the sheet's BOF will start.
  // Anything added to the globals after this line would make the stored position wrong.
  const std::string offset = le32s(static_cast<std::uint32_t>(g.size()));
  // The + 4 steps over the record's own type and size fields. Four bytes replace four, so the
  // position just computed stays valid.
  g.replace(bound_at + 4, 4, offset);
  return g + bof(0x0010) + cells + rec(0x000A, "");
}

// Each record is a font index of 0, the number format and 16 bytes of filler. The position in the
// list is what cells refer to: in xfs({0, 164, 46, 14}) a cell with xf 2 gets format 46.
std::string xfs(std::initializer_list<std::uint16_t> formats) {
  std::string s;
  for (auto f : formats) s += rec(0x00E0, le16s(0) + le16s(f) + std::string(16, '\0'));
  return s;
}

TEST(XlsReader, SharedStringsSplitAcrossContinueRecords) {
  // String 0: "abc" then, in the CONTINUE record, option byte 1 and "日本"
  // in UTF-16. String 1 has a rich-text run whose bytes cross into a second
  // CONTINUE record (no option byte there). String 2 starts that record.
  std::string sst = le32s(3) + le32s(3);
  // The string claims 5 characters but only 3 follow in this record. The reader has to carry the
  // remaining 2 over, and switch from one byte to two bytes per character when the next record's
  // option byte says so.
  sst += le16s(5) + std::string("\x00", 1) + "abc";
  std::string cont1 = std::string("\x01", 1) + utf16(u"日本");
  // Option byte 0x08 announces formatting runs, and the 16-bit count after it is 1. One run takes
  // four bytes, which come after the characters "xy" and are not part of the text.
  cont1 += le16s(2) + std::string("\x08", 1) + le16s(1) + "xy" + std::string("\x01\x00", 2);  // two of the run's four bytes
  std::string cont2 = std::string("\x00\x00", 2);                             // the rest of the run
  // This string only reads correctly if exactly two leftover run bytes were skipped before it.
  // Skipping four, or taking the first zero as an option byte, would misread its length of 3.
  cont2 += le16s(3) + std::string("\x01", 1) + utf16(u"äöü");
  const std::string globals = rec(0x00FC, sst) + rec(0x003C, cont1) + rec(0x003C, cont2);
  // Each LABELSST cell holds a 32-bit index into the shared strings. The table has indexes 0 to 2,
  // so the fourth cell's 9 matches nothing, and the expected row stays three columns wide.
  const std::string cells = rec(0x00FD, cell_head(0, 0, 0) + le32s(0)) + rec(0x00FD, cell_head(0, 1, 0) + le32s(1)) +
                            rec(0x00FD, cell_head(0, 2, 0) + le32s(2)) + rec(0x00FD, cell_head(0, 3, 0) + le32s(9));
  auto book = workbook::detail::open_xls_stream(biff8(globals, cells));
  ASSERT_TRUE(book) << book.error();
  // The index past the table stores no cell.
  EXPECT_EQ(rows_of(**book, "S"), (std::vector<CellRow>{{T("abc日本"), T("xy"), T("äöü")}}));
}

TEST(XlsReader, NumbersFormulasAndFormats) {
  // The FORMAT record defines number 164 as an 8-character time format. The XF list then gives xf
  // 0 the general format, xf 1 that custom time, xf 2 the built-in elapsed time 46 and xf 3 the
  // built-in date 14.
  const std::string globals = rec(0x0022, le16s(1)) +  // 1904 dates
                              rec(0x041E, le16s(164) + le16s(8) + std::string("\x00", 1) + "hh:mm:ss") +
                              xfs({0, 164, 46, 14});
  std::string cells;
  cells += rec(0x0203, cell_head(0, 0, 0) + f64(1.25));
  // In an RK value bit 1 marks an integer, bit 0 a division by 100, and the upper 30 bits hold the
  // signed number. Here -12 becomes 0xFFFFFFD2, and only a sign-extending shift right by 2 brings
  // back -12.
  cells += rec(0x027E, cell_head(0, 1, 0) + le32s((static_cast<std::uint32_t>(-12) << 2) | 2));  // integer RK
  // Both flag bits are set, so the stored 1234 is divided by 100 and gives 12.34.
  cells += rec(0x027E, cell_head(0, 2, 0) + le32s((1234u << 2) | 3));                          // integer / 100
  // MULRK holds several cells of one row. The head is cut to row and first column because each
  // entry brings its own xf, and the last column ends the record. The values 0, 3 and 5 use xf 1,
  // 0 and 2, giving "0:00:00", the number 3 and, as 5 days of elapsed time, "120:00:00".
  cells += rec(0x00BD, cell_head(1, 0, 1).substr(0, 4) + le16s(1) + le32s((0u << 2) | 2) + le16s(0) +
                           le32s((3u << 2) | 2) + le16s(2) + le32s((5u << 2) | 2) + le16s(2));
  cells += rec(0x0203, cell_head(1, 3, 1) + f64(0.75));  // a time of day
  // The last two result bytes 0xFFFF say the formula result is not a number, and first byte 0 says
  // it is text. The text is not in this record but in the STRING record that has to follow
  // directly.
  cells += rec(0x0006, cell_head(2, 0, 0) + std::string("\x00\x00\x00\x00\x00\x00\xFF\xFF", 8) + std::string(6, '\0'));
  cells += rec(0x0207, le16s(2) + std::string("\x00", 1) + "ok");
  // First byte 1 marks a boolean result and the third byte carries its value, here 1 for TRUE.
  cells += rec(0x0006, cell_head(2, 1, 0) + std::string("\x01\x00\x01\x00\x00\x00\xFF\xFF", 8) + std::string(6, '\0'));
  // First byte 2 marks an error result, with the error code in the third byte. It is expected to
  // come out as an empty cell.
  cells += rec(0x0006, cell_head(2, 2, 0) + std::string("\x02\x00\x07\x00\x00\x00\xFF\xFF", 8) + std::string(6, '\0'));
  // A result without the 0xFFFF mark is an ordinary double. With xf 2 the 1.5 days are elapsed
  // time, so 1.5 × 24 gives "36:00:00" and the hours do not wrap at 24.
  cells += rec(0x0006, cell_head(2, 3, 2) + f64(1.5) + std::string(6, '\0'));  // [h]:mm:ss result
  // A BOOLERR record ends in a value byte and a kind byte. Kind 0 makes the value a boolean and
  // kind 1 an error code, so the same record type gives text here and an empty cell below.
  cells += rec(0x0205, cell_head(3, 0, 0) + std::string("\x00\x00", 2));         // FALSE
  cells += rec(0x0205, cell_head(3, 1, 0) + std::string("\x07\x01", 2));         // #DIV/0!
  // A LABEL record carries its text itself, without the shared string table. Option byte 1 selects
  // two bytes per character.
  cells += rec(0x0204, cell_head(3, 2, 0) + le16s(2) + std::string("\x01", 1) + utf16(u"ÄÖ"));
  cells += rec(0x0203, cell_head(3, 3, 3) + f64(45356));  // a date stays its serial
  auto book = workbook::detail::open_xls_stream(biff8(globals, cells));
  ASSERT_TRUE(book) << book.error();
  const auto range = (*book)->worksheet_range("S");
  ASSERT_TRUE(range);
  // ref() counts cells row by row and this range is four columns wide, so index 4 is the first
  // cell of the second row. It shows that the 1904 setting from the globals reaches the cells; the
  // time texts expected below do not shift because of it.
  EXPECT_TRUE(range->ref(4).date1904);
  EXPECT_EQ(range_to_cell_rows(*range), (std::vector<CellRow>{
                                            {N(1.25), N(-12), N(12.34), E()},
                                            {T("0:00:00"), N(3), T("120:00:00"), T("18:00:00")},
                                            {T("ok"), T("TRUE"), E(), T("36:00:00")},
                                            {T("FALSE"), E(), T("ÄÖ"), N(45356)},
                                        }));
}

TEST(XlsReader, RefusesWhatItCannotRead) {
  struct Case {
    const char* what;
    std::string stream;
    const char* error;
  };
  // The error texts are compared in full, so rewording one in the reader means changing it here.
  // The BIFF5 case consists of globals only, since the version in the first BOF is enough to
  // refuse it.
  const std::vector<Case> cases = {
      {"encrypted", biff8(rec(0x002F, std::string(6, '\0')), ""), "the workbook is encrypted"},
      {"BIFF5", bof(0x0005, 0x0500) + rec(0x000A, ""), "only BIFF8 xls workbooks (Excel 97 and later) are supported"},
      {"not records", "hello", "not an xls workbook: no BOF record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto book = workbook::detail::open_xls_stream(c.stream);
    // ASSERT leaves the whole test at the first stream that opens, because error() below is only
    // meaningful for a failed result.
    ASSERT_FALSE(book);
    EXPECT_EQ(book.error(), c.error);
  }
  // Not an OLE2 file at all.
  EXPECT_FALSE(workbook::open_workbook_bytes("PK\x03\x04 zip, not OLE", Format::Xls));
}

TEST(XlsReader, ASheetSpanningMoreThanTheLimitFailsTheWorkbook) {
  // Two cells at opposite corners of a BIFF8 sheet: 65536 x 256 cells.
  const std::string cells = rec(0x0203, cell_head(0, 0, 0) + f64(1)) + rec(0x0203, cell_head(65535, 255, 0) + f64(2));
  // The budget is shared: the reader gets the pointer and sheets_json() below the same object, so
  // both work against one limit.
  auto budget = std::make_shared<workbook::ImportBudget>();
  auto book = workbook::detail::open_xls_stream(biff8("", cells), budget);
  // Opening succeeds because the size only shows once the sheet's cells are read. The span counts
  // and not the stored cells: two cells here span 65536 × 256 = 16,777,216.
  ASSERT_TRUE(book);
  auto range = (*book)->worksheet_range("S");
  ASSERT_FALSE(range);
  const std::string limit = "Workbook too large: its sheets span more than 1,000,000 cells (the import limit)";
  EXPECT_EQ(range.error(), limit);
  // Going over the limit has to fail the whole answer with the same text. It must not be treated
  // like a damaged sheet, which is listed as skipped while the others are still returned.
  auto text = sheets_json(**book, std::vector<SheetColumnWidths>(1), "f", *budget);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), limit);
}

// ---------------------------------------------------------------- xlsb

std::string brt(std::uint32_t type, const std::string& data) {
  // Type and size are both written seven bits at a time, lowest first, with the high bit set while
  // more bytes follow. Type 153 becomes 0x99 0x01. The loops test at the end so that a size of 0
  // still writes one byte.
  std::string r;
  do {
    std::uint8_t b = type & 0x7F;
    type >>= 7;
    if (type) b |= 0x80;
    r.push_back(static_cast<char>(b));
  } while (type);
  std::uint32_t size = static_cast<std::uint32_t>(data.size());
  do {
    std::uint8_t b = size & 0x7F;
    size >>= 7;
    if (size) b |= 0x80;
    r.push_back(static_cast<char>(b));
  } while (size);
  return r + data;
}
// Strings in xlsb have a 32-bit count in front, and it counts UTF-16 units, not bytes: "日本" is
// written with a count of 2 and four bytes of text.
std::string wide(const std::u16string& s) { return le32s(static_cast<std::uint32_t>(s.size())) + utf16(s); }

std::string xlsb_package(const std::string& sheet_bin) {
  const std::string rels_ns = R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  const std::string base = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  // The sheet record names "rId1", and the relationship part below maps that id to the sheet's
  // path. The two have to agree, or the sheet cannot be found.
  const std::string workbook = brt(153, le32s(0)) + brt(156, le32s(0) + le32s(1) + wide(u"rId1") + wide(u"Blätter"));
  return fuzz::stored_zip({
      {"_rels/.rels", rels_ns + R"(<Relationship Id="r" Type=")" + base + R"(officeDocument" Target="xl/workbook.bin"/></Relationships>)"},
      {"xl/workbook.bin", workbook},
      {"xl/_rels/workbook.bin.rels", rels_ns + R"(<Relationship Id="rId1" Type=")" + base +
                                         R"(worksheet" Target="worksheets/sheet1.bin"/></Relationships>)"},
      {"xl/worksheets/sheet1.bin", sheet_bin},
  });
}

TEST(XlsbReader, ShortCellsFollowThePreviousColumn) {
  std::string sheet;
  // The row record carries a zero-based row number, so 1 is row 2, followed by filler. The cell
  // records after it have no row of their own and belong to this row until the next row record.
  sheet += brt(0, le32s(1) + std::string(13, '\0'));                          // row 2
  sheet += brt(5, le32s(1) + le32s(0) + f64(2.5));                            // B2 real
  // A short cell starts with its style only. Its column is the one after the previous cell, so
  // this one follows B2 into C2.
  sheet += brt(16, le32s(0) + f64(3.5));                                      // C2 short real
  // A blank short cell has no value but still uses up a column. If it were skipped without
  // counting, the string after it would land in D2 instead of E2.
  sheet += brt(12, le32s(0));                                                 // D2 short blank
  sheet += brt(17, le32s(0) + wide(u"日本"));                                 // E2 short string
  // A new row also restarts the column count, so the short cell that follows belongs in column A
  // and not after E.
  sheet += brt(0, le32s(2) + std::string(13, '\0'));                          // row 3
  sheet += brt(13, le32s(0) + le32s((7u << 2) | 2));                          // A3 short RK
  sheet += brt(14, le32s(0) + std::string("\x07", 1));                        // B3 short error
  sheet += brt(15, le32s(0) + std::string("\x01", 1));                        // C3 short bool
  // A full cell names its column again, here 4 for E, which leaves D3 empty. The zero flag byte
  // between style and text says that no formatting runs follow the string.
  sheet += brt(62, le32s(4) + le32s(0) + std::string("\x00", 1) + wide(u"r"));  // E3 rich string
  auto book = workbook::open_workbook_bytes(xlsb_package(sheet), Format::Xlsb);
  ASSERT_TRUE(book) << book.error();
  EXPECT_EQ((*book)->sheet_names(), std::vector<std::string>{"Blätter"});
  EXPECT_EQ(rows_of(**book, "Blätter"), (std::vector<CellRow>{
                                             {E(), N(2.5), N(3.5), E(), T("日本")},
                                             {N(7), E(), T("TRUE"), E(), T("r")},
                                         }));
}

// ---------------------------------------------------------------- ods

std::string ods_package(const std::string& tables) {
  // The namespaces are declared once on the root, so callers only pass the table elements and can
  // use the office, table, text and calcext prefixes.
  const std::string content =
      R"(<?xml version="1.0" encoding="UTF-8"?><office:document-content )"
      R"(xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
      R"(xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" )"
      R"(xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" )"
      R"(xmlns:calcext="urn:org:documentfoundation:names:experimental:calc:xmlns:calcext:1.0">)"
      R"(<office:body><office:spreadsheet>)" +
      tables + "</office:spreadsheet></office:body></office:document-content>";
  return fuzz::stored_zip({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", content}});
}

TEST(OdsReader, RepeatsTextAndValueTypes) {
  // In the first cell two plain spaces collapse into one and text:s adds two more, giving three. A
  // tab element becomes a tab, and the second paragraph starts on a new line. The error cell
  // counts as empty although it shows text, a covered cell keeps its column, and an
  // office:string-value attribute wins over the shown paragraph.
  const std::string table =
      R"(<table:table table:name="T"><table:table-header-rows><table:table-row>)"
      R"(<table:table-cell office:value-type="string"><text:p>a  <text:s text:c="2"/>b<text:tab/>c</text:p><text:p>second <text:span>line</text:span></text:p></table:table-cell>)"
      R"(<table:table-cell table:number-columns-repeated="2" office:value-type="float" office:value="7"/>)"
      R"(<table:table-cell table:number-columns-repeated="16000"/></table:table-row></table:table-header-rows>)"
      R"(<table:table-row-group><table:table-row table:number-rows-repeated="2">)"
      R"(<table:table-cell office:value-type="percentage" office:value="0.5"/>)"
      R"(<table:covered-table-cell/>)"
      R"(<table:table-cell office:value-type="string" calcext:value-type="error" office:string-value=""><text:p>#DIV/0!</text:p></table:table-cell>)"
      R"(</table:table-row></table:table-row-group>)"
      R"(<table:table-row table:number-rows-repeated="100000"><table:table-cell table:number-columns-repeated="1024"/></table:table-row>)"
      R"(<table:table-row><table:table-cell office:value-type="boolean" office:boolean-value="false"/>)"
      R"(<table:table-cell office:value-type="string" office:string-value="attr"><text:p>shown</text:p></table:table-cell></table:table-row>)"
      R"(</table:table><table:table table:name="Second"/>)";
  auto book = workbook::open_workbook_bytes(ods_package(table), Format::Ods);
  ASSERT_TRUE(book) << book.error();
  EXPECT_EQ((*book)->sheet_names(), (std::vector<std::string>{"T", "Second"}));
  const auto range = (*book)->worksheet_range("T");
  ASSERT_TRUE(range);
  // The row after the 100000 empty ones is the sheet's row 100004.
  EXPECT_EQ(range->last_row, 100003u);
  // The widest filled row is one text and two repeated numbers. The 16000 blank repeats after
  // them, and the 1024 in the empty rows, must not widen the range.
  EXPECT_EQ(range->width(), 3u);
  const auto rows = range_to_cell_rows(*range);
  EXPECT_EQ(rows[0], (CellRow{T("a   b\tc\nsecond line"), N(7), N(7)}));
  EXPECT_EQ(rows[1], (CellRow{N(0.5), E(), E()}));
  // number-rows-repeated="2" has to yield two equal rows, not one.
  EXPECT_EQ(rows[2], rows[1]);
  EXPECT_EQ(rows.back(), (CellRow{T("FALSE"), T("attr"), E()}));
  // A table without rows is a readable sheet with an empty range, not an error.
  EXPECT_TRUE((*book)->worksheet_range("Second")->empty());
}

// A few hundred bytes of XML describe 1,000,000 × 100 = 100 million filled cells. Unlike blank
// repeats at the end of a row, these hold values and cannot be dropped, so the sheet has to fail.
TEST(OdsReader, RepeatedValuesBeyondTheLimitFailTheSheet) {
  const std::string table =
      R"(<table:table table:name="T"><table:table-row table:number-rows-repeated="1000000">)"
      R"(<table:table-cell table:number-columns-repeated="100" office:value-type="float" office:value="1"/>)"
      R"(</table:table-row></table:table>)";
  auto book = workbook::open_workbook_bytes(ods_package(table), Format::Ods);
  ASSERT_TRUE(book);
  EXPECT_FALSE((*book)->worksheet_range("T"));
}

// ---------------------------------------------------------------- xlsx

TEST(XlsxReader, CellsWithoutReferencesFollowEachOtherAndEscapesAreDecoded) {
  const std::string base = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  const std::string rels_ns = R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  // The elements carry the prefix x, so they have to be matched by local name. The first row has
  // no references and fills A to C. In the second, C2 sets the position and the next cells follow
  // in D, E and F. The last one points past the shared strings and stores nothing, so the range
  // ends at E.
  const std::string sheet =
      R"(<x:worksheet xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><x:sheetData>)"
      R"(<x:row><x:c t="inlineStr"><x:is><x:t>a_x000D_b</x:t></x:is></x:c><x:c t="s"><x:v>0</x:v></x:c><x:c t="d"><x:v>2024-01-02T03:04:05</x:v></x:c></x:row>)"
      R"(<x:row><x:c r="C2" t="e"><x:v>#N/A</x:v></x:c><x:c t="b"><x:v>1</x:v></x:c><x:c s="1"><x:v>0.25</x:v></x:c><x:c t="s"><x:v>7</x:v></x:c></x:row>)"
      R"(</x:sheetData></x:worksheet>)";
  // The two runs join to " rich run", where xml:space keeps the leading blank. The phonetic text
  // in rPh is a reading aid and must not become part of the value.
  const std::string strings =
      R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><r><t xml:space="preserve"> rich </t></r>)"
      R"(<r><t>run</t></r><rPh><t>ルビ</t></rPh></si></sst>)";
  // A cell's s attribute is a position in cellXfs, not a format number. s="1" selects the second
  // xf and through it format 170, an elapsed time, so 0.25 days becomes "6:00:00".
  const std::string styles =
      R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><numFmts>)"
      R"(<numFmt numFmtId="170" formatCode="[mm]:ss"/></numFmts><cellXfs><xf numFmtId="0"/><xf numFmtId="170"/></cellXfs></styleSheet>)";
  // The targets cover three ways to write a path: absolute from the package root, relative to the
  // part's own folder, and with a step up through "..". The workbook part also has an unusual
  // name, so it can only be found through the relationships.
  const std::string file = fuzz::stored_zip({
      {"_rels/.rels", rels_ns + R"(<Relationship Id="r" Type=")" + base + R"(officeDocument" Target="/xl/book.xml"/></Relationships>)"},
      {"xl/book.xml",
       R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
       R"(<sheets><sheet name="Q&amp;A" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
      {"xl/_rels/book.xml.rels", rels_ns + R"(<Relationship Id="rId1" Type=")" + base + R"(worksheet" Target="sheets/one.xml"/>)" +
                                     R"(<Relationship Id="rId2" Type=")" + base + R"(sharedStrings" Target="strings.xml"/>)" +
                                     R"(<Relationship Id="rId3" Type=")" + base + R"(styles" Target="../xl/styles.xml"/></Relationships>)"},
      {"xl/sheets/one.xml", sheet},
      {"xl/strings.xml", strings},
      {"xl/styles.xml", styles},
  });
  auto book = workbook::open_workbook_bytes(file, Format::Xlsx);
  ASSERT_TRUE(book) << book.error();
  EXPECT_EQ((*book)->sheet_names(), std::vector<std::string>{"Q&A"});
  EXPECT_EQ(rows_of(**book, "Q&A"), (std::vector<CellRow>{
                                         {T("a\rb"), T(" rich run"), T("2024-01-02 03:04:05"), E(), E()},
                                         {E(), E(), E(), T("TRUE"), T("6:00:00")},
                                     }));
}

TEST(XlsxReader, RowsReadTheSameWhetherTheyCanBeCutApartOrNot) {
  const std::string base = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  const std::string rels_ns = R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  // This package has no _rels/.rels part, so the workbook has to be found at its usual path
  // xl/workbook.xml.
  const auto book_with = [&](const std::string& rows) {
    return fuzz::stored_zip({
        {"xl/workbook.xml",
         R"(<workbook xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
         R"(<sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
        {"xl/_rels/workbook.xml.rels",
         rels_ns + R"(<Relationship Id="rId1" Type=")" + base + R"(worksheet" Target="s.xml"/></Relationships>)"},
        {"xl/s.xml", "<worksheet><sheetData>" + rows + "</sheetData></worksheet>"},
    });
  };
  std::string many;  // more rows than one chunk holds, one of them empty and self-closing
  for (int r = 1; r <= 2500; ++r) {
    if (r == 1200) {
      many += R"(<row r="1200"/>)";
      continue;
    }
    many += "<row r=\"" + std::to_string(r) + "\"><c r=\"B" + std::to_string(r) + "\"><v>" + std::to_string(r) +
            "</v></c></row>";
  }
  // A row end tag inside CDATA: cutting there would break the XML.
  const std::string cdata = R"(<row r="1"><c r="A1" t="inlineStr"><is><t><![CDATA[a</row>b]]></t></is></c></row>)"
                            R"(<row r="2"><c r="A2"><v>2</v></c></row>)";
  auto big = workbook::open_workbook_bytes(book_with(many), Format::Xlsx);
  ASSERT_TRUE(big) << big.error();
  const auto range = (*big)->worksheet_range("S");
  ASSERT_TRUE(range);
  EXPECT_EQ(range->height(), 2500u);
  // All values are in column B, so the range is one column wide and the index is the row number
  // minus 1. The empty row has to keep its place: if it were lost where the chunks join, every
  // later value would move up by one.
  EXPECT_EQ(range->ref(1199).kind, CellKind::Empty);  // row 1200
  EXPECT_EQ(range->ref(1200).number, 1201);
  EXPECT_EQ(range->ref(2499).number, 2500);
  auto odd = workbook::open_workbook_bytes(book_with(cdata), Format::Xlsx);
  ASSERT_TRUE(odd);
  EXPECT_EQ(rows_of(**odd, "S"), (std::vector<CellRow>{{T("a</row>b")}, {N(2)}}));
  // A damaged part still fails with what is wrong with it.
  auto bad = workbook::open_workbook_bytes(book_with("<row><c><v>1</v></row>"), Format::Xlsx);
  // Opening still works; the unclosed c element only shows once the sheet itself is read.
  ASSERT_TRUE(bad);
  EXPECT_FALSE((*bad)->worksheet_range("S"));
}

TEST(WorkbookFormat, TheExtensionPicksTheReaderAndOthersAreTriedInTurn) {
  test::TempDir dir;
  // Puts a fixture's bytes under another name, so that content and extension can disagree. The
  // result of read_file() is used unchecked, so the fixture has to exist.
  const auto copy = [&](const std::string& fixture, const std::string& name) {
    write_file_atomic(dir.path() / name, *read_file(kFixtures + fixture));
    return dir.path() / name;
  };
  // Unknown or upper-case extensions: every reader is tried.
  for (const auto& [fixture, name] : std::vector<std::pair<std::string, std::string>>{
           {"workbook.xlsx", "book.XLSX"}, {"workbook.xls", "book.dat"}, {"workbook.xlsb", "book"},
           {"workbook.ods", "book.zip"}}) {
    SCOPED_TRACE(name);
    auto book = workbook::open_workbook(copy(fixture, name));
    ASSERT_TRUE(book) << book.error();
    // The four fixtures have the same number of sheets, which makes one check enough for all
    // formats.
    EXPECT_EQ((*book)->sheet_names().size(), 4u);
  }
  // A known extension commits to its reader.
  EXPECT_FALSE(workbook::open_workbook(copy("workbook.xlsx", "book.xls")));
  // No reader accepts plain text, so after trying them in turn the answer is the general message
  // and not the error of one particular reader.
  write_file_atomic(dir.path() / "list.csv", "a,b\n1,2\n");
  auto csv = spreadsheet_json(dir.path() / "list.csv", "x");
  ASSERT_FALSE(csv);
  EXPECT_EQ(csv.error(), "Failed to open file: Cannot detect file format");
  // A file that does not exist has to be reported as missing, not as a format that could not be
  // detected, although both messages start the same way.
  auto missing = spreadsheet_json(dir.path() / "missing.xlsx", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to open file: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zx
