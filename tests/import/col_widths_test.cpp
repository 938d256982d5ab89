// Column widths of xlsx packages made here part by part, so each shows one
// way a file can be written: names with ">", ids spelled "r:Id", sheets
// without an id, absolute targets, malformed entries, other formats.
#include "import/col_widths.hpp"
#include "import/sheet_model.hpp"

#include "common/files.hpp"
#include "fuzz/workbook_fuzz_util.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zx {
namespace {

// Only the last test reads files from here. The others build their packages in memory: the helpers
// below write the XML of single parts, widths_of packs those into a stored zip and reads the
// widths back, and spans gives the expected value.
const std::string kFixtures = ZEMLOX_SOURCE_DIR "/tests/import/fixtures/";
const char* kRelType = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet";

// The text in `sheets` goes in unescaped, so each test controls the exact spelling of its tags.
// The root declares the prefix r, which the r:id attributes need.
std::string workbook_xml(const std::string& sheets) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>)"
         R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
         R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)" +
         sheets + "</sheets></workbook>";
}

// Takes a vector of pairs, not a map, so that the order is kept and one id can be written twice.
std::string rels_xml(const std::vector<std::pair<std::string, std::string>>& id_targets) {
  std::string s = R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  for (const auto& [id, target] : id_targets)
    s += R"(<Relationship Id=")" + id + R"(" Type=")" + kRelType + R"(" Target=")" + target + R"("/>)";
  return s + "</Relationships>";
}

// A worksheet with `cols` entries and one text cell in each of `cells`.
std::string sheet_xml(const std::string& cols, const std::vector<std::string>& cells = {"A1"}) {
  std::string s = R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)";
  // With no entries the cols element is left out altogether, not written empty.
  if (!cols.empty()) s += "<cols>" + cols + "</cols>";
  s += "<sheetData>";
  // The row number is whatever follows the first character, "A1" giving "1", so only columns of
  // one letter work. Each cell gets a row element of its own.
  for (const auto& ref : cells)
    s += R"(<row r=")" + ref.substr(1) + R"("><c r=")" + ref + R"(" t="inlineStr"><is><t>)" + ref + "</t></is></c></row>";
  return s + "</sheetData></worksheet>";
}

// The values are strings so that tests can write ones that are not numbers, such as "abc" or an
// empty width. Columns count from 1 and max is included.
std::string col(const std::string& min, const std::string& max, const std::string& width) {
  return R"(<col min=")" + min + R"(" max=")" + max + R"(" width=")" + width + R"(" customWidth="1"/>)";
}

using Parts = std::vector<std::pair<std::string, std::string>>;

// `n` stands for the number of sheets the workbook reader counted. It sets the length of the
// result, whatever the package lists.
std::vector<SheetColumnWidths> widths_of(const Parts& parts, std::size_t n) {
  return read_xlsx_col_widths_bytes(fuzz::stored_zip(parts), n);
}

// Gives a braced list a type, since EXPECT_EQ cannot take a bare one as an argument.
SheetColumnWidths spans(std::initializer_list<ColumnSpan> s) { return s; }

TEST(ColumnWidths, EntriesAreReadPerSheetInWorkbookOrder) {
  const Parts parts = {
      {"xl/workbook.xml",
       workbook_xml(R"(<sheet name="One" sheetId="1" r:id="rId1"/><sheet name="Two" sheetId="2" r:Id="rId2"/>)")},
      {"xl/_rels/workbook.xml.rels", rels_xml({{"rId1", "worksheets/sheet1.xml"}, {"rId2", "worksheets/sheet2.xml"}})},
      {"xl/worksheets/sheet1.xml", sheet_xml(col("1", "3", "20") + col("5", "5", "9.5"))},
      {"xl/worksheets/sheet2.xml", sheet_xml("")},
  };
  const auto w = widths_of(parts, 2);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0], spans({{1, 3, 20}, {5, 5, 9.5}}));
  // Columns 1 to 3 come from the first entry and column 5 from the second. Column 4 lies in no
  // entry and gets the default of 8.43.
  EXPECT_EQ(col_widths_from_map(w[0], 1, 1), (std::vector<double>{20, 20, 20, 8.43, 9.5}));
  EXPECT_TRUE(w[1].empty());  // "r:Id" found, but the sheet has no entries
}

TEST(ColumnWidths, SheetsKeepTheirPlaceWhateverTheirTagsHold) {
  struct Case {
    const char* what;
    std::string sheets;
    std::vector<std::pair<std::string, std::string>> rels;
  };
  // Sheet k's part has one entry of width k+1 (k from 0), if it is found.
  const std::vector<Case> cases = {
      {"a name with \">\" (legal in an attribute)",
       R"(<sheet name="A>B" sheetId="1" r:id="rId1"/><sheet name="C" sheetId="2" r:id="rId2"/><sheet name="D" sheetId="3" r:id="rId3"/>)",
       {{"rId1", "worksheets/sheet1.xml"}, {"rId2", "worksheets/sheet2.xml"}, {"rId3", "worksheets/sheet3.xml"}}},
      {"a sheet without an id",
       R"(<sheet name="A" sheetId="1" r:id="rId1"/><sheet name="B" sheetId="2"/><sheet name="D" sheetId="3" r:id="rId3"/>)",
       {{"rId1", "worksheets/sheet1.xml"}, {"rId3", "worksheets/sheet3.xml"}}},
      {"absolute targets",
       R"(<sheet name="A" sheetId="1" r:id="rId1"/><sheet name="B" sheetId="2" r:id="rId2"/><sheet name="D" sheetId="3" r:id="rId3"/>)",
       {{"rId1", "/xl/worksheets/sheet1.xml"}, {"rId2", "/xl/worksheets/sheet2.xml"}, {"rId3", "/xl/worksheets/sheet3.xml"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All three sheet parts are present in every case, so an empty list comes from the sheet's
    // missing id and not from a missing part.
    const Parts parts = {
        {"xl/workbook.xml", workbook_xml(c.sheets)},
        {"xl/_rels/workbook.xml.rels", rels_xml(c.rels)},
        {"xl/worksheets/sheet1.xml", sheet_xml(col("1", "1", "1"))},
        {"xl/worksheets/sheet2.xml", sheet_xml(col("1", "1", "2"))},
        {"xl/worksheets/sheet3.xml", sheet_xml(col("1", "1", "3"))},
    };
    const auto w = widths_of(parts, 3);
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0], spans({{1, 1, 1}}));
    // The case with two relationships has no id on its middle sheet. That sheet must keep an empty
    // place, or the third sheet's width 3 would move up to index 1.
    if (c.rels.size() == 3) EXPECT_EQ(w[1], spans({{1, 1, 2}}));
    else EXPECT_TRUE(w[1].empty());
    EXPECT_EQ(w[2], spans({{1, 1, 3}}));

    // The reader lists the same sheets in the same places, so each sheet
    // built gets its own widths.
    auto book = workbook::open_workbook_bytes(fuzz::stored_zip(parts), workbook::Format::Xlsx);
    ASSERT_TRUE(book) << book.error();
    workbook::ImportBudget budget;
    const auto text = sheets_json(**book, w, "f", budget);
    ASSERT_TRUE(text) << text.error();
    const auto result = nlohmann::json::parse(*text);
    // The sheet without an id is not among the sheets built, so that case gives two and the others
    // three.
    ASSERT_EQ(result["sheets"].size(), c.rels.size());
    // The last sheet built is D in every case, at index 1 or 2, and its one cell makes it one
    // column wide. Any other width here would mean that the lists and sheets had slipped against
    // each other.
    EXPECT_EQ(result["sheets"].back()["col_widths"], nlohmann::json::array({3.0}));
  }
}

TEST(ColumnWidths, MalformedEntriesAreSkippedOneByOne) {
  // Dropped are the width "abc", the negative min, the range 4 to 3, the entry without max and the
  // empty width. Kept are "+2", read as 2, and "1e1", read as 10. The result follows the order of
  // the file, not of the columns.
  const std::string cols = col("1", "1", "abc") + col("-1", "2", "5") + col("+2", "+2", "7.5") + col("4", "3", "9") +
                           R"(<col min="3" width="4"/>)" + col("3", "3", "1e1") + col("1", "1", "") +
                           R"(<col min='1' max='1' width='6'/>)";
  const Parts parts = {
      {"xl/workbook.xml", workbook_xml(R"(<sheet name="A" sheetId="1" r:id="rId1"/>)")},
      {"xl/_rels/workbook.xml.rels", rels_xml({{"rId1", "worksheets/sheet1.xml"}})},
      {"xl/worksheets/sheet1.xml", sheet_xml(cols)},
  };
  // Single quotes are XML too: that entry is read.
  EXPECT_EQ(widths_of(parts, 1)[0], spans({{2, 2, 7.5}, {3, 3, 10}, {1, 1, 6}}));
}

TEST(ColumnWidths, ALaterRelationshipWithTheSameIdWins) {
  const Parts parts = {
      {"xl/workbook.xml", workbook_xml(R"(<sheet name="A" sheetId="1" r:id="rId1"/>)")},
      {"xl/_rels/workbook.xml.rels", rels_xml({{"rId1", "worksheets/sheet1.xml"}, {"rId1", "worksheets/sheet2.xml"}})},
      {"xl/worksheets/sheet1.xml", sheet_xml(col("1", "1", "1"))},
      {"xl/worksheets/sheet2.xml", sheet_xml(col("1", "1", "2"))},
  };
  // Both parts exist and differ in width, so the 2 shows that the second target was used.
  EXPECT_EQ(widths_of(parts, 1)[0], spans({{1, 1, 2}}));
}

TEST(ColumnWidths, TheListHasOneEntryPerSheetTheReaderCounted) {
  const Parts parts = {
      {"xl/workbook.xml",
       workbook_xml(R"(<sheet name="A" sheetId="1" r:id="rId1"/><sheet name="B" sheetId="2" r:id="rId1"/>)")},
      {"xl/_rels/workbook.xml.rels", rels_xml({{"rId1", "worksheets/sheet1.xml"}})},
      {"xl/worksheets/sheet1.xml", sheet_xml(col("1", "1", "1"))},
  };
  // The workbook lists two sheets: a smaller count cuts the list, a larger one pads it with empty
  // entries.
  EXPECT_EQ(widths_of(parts, 1).size(), 1u);
  const auto more = widths_of(parts, 4);
  ASSERT_EQ(more.size(), 4u);
  // Both sheets name rId1, so the second has the widths of the same part.
  EXPECT_FALSE(more[1].empty());
  EXPECT_TRUE(more[2].empty());
  // Missing relationships part, missing sheet part.
  EXPECT_EQ(widths_of({parts[0], parts[2]}, 2), std::vector<SheetColumnWidths>(2));
  EXPECT_EQ(widths_of({parts[0], parts[1]}, 2), std::vector<SheetColumnWidths>(2));
}

TEST(ColumnWidths, OtherFilesGiveEmptyListsWithoutError) {
  test::TempDir dir;
  write_file_atomic(dir.path() / "not-a-zip.xlsx", "plain text");
  for (const std::string& path : {kFixtures + "workbook.xls", kFixtures + "workbook.ods", kFixtures + "workbook.xlsb",
                                 (dir.path() / "missing.xlsx").string(), (dir.path() / "not-a-zip.xlsx").string()}) {
    SCOPED_TRACE(path);
    // Comparing with three empty lists checks the length as well as the lack of entries.
    EXPECT_EQ(read_xlsx_col_widths_ordered(path, 3), std::vector<SheetColumnWidths>(3));
  }
  // A macro workbook is read like an xlsx. Its five entries also show that reading by path can
  // find widths, so the empty lists above mean something.
  const auto fixture = read_xlsx_col_widths_ordered(kFixtures + "workbook.xlsm", 4);
  EXPECT_EQ(fixture[0].size(), 5u);
}

}  // namespace
}  // namespace zx
