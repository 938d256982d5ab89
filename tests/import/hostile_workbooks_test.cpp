// Workbooks made to hurt, written here (a few kilobytes each; the inflated
// parts are never held by the test): each import ends with the text of the
// limit it passed, never with a partial model, and its peak memory stays
// under the bound the README states. An import at the limit hands its
// memory back when it ends, and a sheet that cannot be read is named in
// the answer.
#include "import/sheet_model.hpp"

#include "common/files.hpp"
#include "fuzz/workbook_fuzz_util.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace zx {
namespace {

using fuzz::ZipEntry;
using json = nlohmann::ordered_json;

constexpr double kPeakBoundMiB = 256;  // stated in the README

std::string deflate_piece(z_stream& z, const std::string& text, int flush) {
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  char buf[1 << 16];
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    deflate(&z, flush);
    out.append(buf, sizeof buf - z.avail_out);
  } while (z.avail_out == 0);
  return out;
}

// A deflated entry whose text is each piece repeated its count of times.
// Each piece is compressed once, after a full flush (which starts the
// window afresh), so its copies are the same bytes: a part of hundreds of
// megabytes is made from kilobytes. `claimed` overrides the inflated size
// the headers give.
ZipEntry deflated(std::string name, const std::vector<std::pair<std::string, std::uint64_t>>& pieces,
                  std::optional<std::uint32_t> claimed = std::nullopt) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  ZipEntry e{std::move(name), {}, 8, static_cast<std::uint32_t>(crc32(0, nullptr, 0)), 0};
  std::uint64_t total = 0;
  for (const auto& [text, times] : pieces) {
    const std::string once = deflate_piece(z, text, Z_FULL_FLUSH);
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
    for (std::uint64_t i = 0; i < times; ++i) {
      e.data += once;
      e.crc = static_cast<std::uint32_t>(crc32_combine(e.crc, crc, static_cast<z_off_t>(text.size())));
    }
    total += text.size() * times;
  }
  e.data += deflate_piece(z, "", Z_FINISH);
  deflateEnd(&z);
  e.size = claimed.value_or(static_cast<std::uint32_t>(total));
  return e;
}

ZipEntry stored(std::string name, std::string text) {
  const auto crc = crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
  const auto size = static_cast<std::uint32_t>(text.size());
  return ZipEntry{std::move(name), std::move(text), 0, static_cast<std::uint32_t>(crc), size};
}

const std::string kRels = R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
const std::string kRelBase = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// An xlsx whose sheets are the given parts (named "S1", "S2", ...), with the
// shared strings and styles when given.
std::string xlsx(std::vector<ZipEntry> sheets, std::optional<ZipEntry> strings = std::nullopt,
                 std::optional<ZipEntry> styles = std::nullopt) {
  std::string list, rels = kRels;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    list += R"(<sheet name="S)" + n + R"(" sheetId=")" + n + R"(" r:id="rId)" + n + R"("/>)";
    rels += R"(<Relationship Id="rId)" + n + R"(" Type=")" + kRelBase + R"(worksheet" Target="../)" + sheets[i].name +
            R"("/>)";
  }
  if (strings) rels += R"(<Relationship Id="rS" Type=")" + kRelBase + R"(sharedStrings" Target="../)" + strings->name + R"("/>)";
  if (styles) rels += R"(<Relationship Id="rT" Type=")" + kRelBase + R"(styles" Target="../)" + styles->name + R"("/>)";
  std::vector<ZipEntry> parts = {
      stored("xl/workbook.xml",
             R"(<workbook xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)" + list +
                 "</sheets></workbook>"),
      stored("xl/_rels/workbook.xml.rels", rels + "</Relationships>"),
  };
  for (auto& s : sheets) parts.push_back(std::move(s));
  if (strings) parts.push_back(std::move(*strings));
  if (styles) parts.push_back(std::move(*styles));
  return fuzz::zip_of(parts);
}

// A sheet of `rows` rows of `row` (cells without references follow each other).
ZipEntry sheet_of(std::string name, const std::string& row, std::uint64_t rows) {
  return deflated(std::move(name), {{"<worksheet><sheetData>", 1}, {"<row>" + row + "</row>", rows}, {"</sheetData></worksheet>", 1}});
}

std::string cells(const std::string& cell, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += cell;
  return s;
}

std::uint64_t status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return std::stoull(line.substr(key.size()));
  return 0;
}

// How far this process's resident memory rose above where it stood while
// `work` ran (the kernel's peak mark is reset first); nullopt where the
// mark cannot be reset.
std::optional<double> peak_growth_mib(const std::function<void()>& work) {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5" << std::flush;
  const bool reset = static_cast<bool>(clear);
  const std::uint64_t before = status_kib("VmRSS:");
  work();
  if (!reset) return std::nullopt;
  // The kernel's resident counts are gathered per thread and may lag, so
  // the peak can read a little below the start: that is no growth at all.
  const std::uint64_t peak = status_kib("VmHWM:");
  return peak > before ? static_cast<double>(peak - before) / 1024.0 : 0.0;
}

const std::string kInflated = "Workbook too large: its parts inflate to more than 100 MiB (the import limit)";
const std::string kCells = "Workbook too large: its sheets span more than 1,000,000 cells (the import limit)";

TEST(HostileWorkbooks, EachEndsWithTheLimitItPassesWithinTheMemoryBound) {
  test::TempDir dir;
  const std::string si = "<si><t>aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa</t></si>";  // 74 bytes
  const std::string number_row = cells("<c><v>1</v></c>", 20);
  const std::string one_cell = R"(<c t="s"><v>0</v></c>)";
  const std::string small_sheet = "<worksheet><sheetData><row>" + number_row + "</row></sheetData></worksheet>";
  struct Case {
    const char* what;
    std::string file;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"inflation bomb: 300 MB of shared strings",
       xlsx({sheet_of("xl/s1.xml", one_cell, 1)},
            deflated("xl/strings.xml", {{"<sst>", 1}, {cells(si, 1000), 4200}, {"</sst>", 1}})),
       kInflated},
      {"a million cells and one more row", xlsx({sheet_of("xl/s1.xml", number_row, 50'001)}), kCells},
      {"two cells a sheet apart", xlsx({deflated("xl/s1.xml", {{R"(<worksheet><sheetData><row r="1"><c r="A1"><v>1</v></c></row>)"
                                                                R"(<row r="1048576"><c r="XFD1048576"><v>2</v></c></row></sheetData></worksheet>)", 1}})}),
       kCells},
      {"deep XML in a cell",
       xlsx({deflated("xl/s1.xml", {{R"(<worksheet><sheetData><row><c t="inlineStr"><is>)", 1}, {"<r>", 200}, {"</r>", 200},
                                    {"</is></c></row></sheetData></worksheet>", 1}})}),
       "Workbook refused: its XML nests deeper than 100 levels (the import limit)"},
      {"deep XML in the styles part",
       xlsx({sheet_of("xl/s1.xml", number_row, 1)}, std::nullopt,
            deflated("xl/styles.xml", {{"<styleSheet>", 1}, {"<x>", 5000}, {"</x>", 5000}, {"</styleSheet>", 1}})),
       "Workbook refused: its XML nests deeper than 100 levels (the import limit)"},
      {"lying sizes: a part that claims 100 bytes and inflates to 200 MB",
       xlsx({deflated("xl/s1.xml", {{"<worksheet><sheetData>", 1}, {cells("<!-- padding -->", 4096), 3200}, {"</sheetData></worksheet>", 1}},
                      100)}),
       kInflated},
      {"lying sizes: a part that claims 4 GB",
       xlsx({deflated("xl/s1.xml", {{small_sheet, 1}}, 0xFFFFFFF0u)}),
       "skipped: xl/s1.xml: ZIP uncompressed data is wrong size (read " + std::to_string(small_sheet.size()) +
           ", expected 4294967280)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string& file = c.file;
    ASSERT_LT(file.size(), 4u << 20) << "the hostile file itself is small";
    const auto path = dir.path() / "hostile.xlsx";
    ASSERT_TRUE(write_file_atomic(path, file).ok());
    Expected<std::string> answer = Unexpected{"not run"};
    const auto peak = peak_growth_mib([&] { answer = spreadsheet_json(path, path.string()); });
    if (c.error.starts_with("skipped: ")) {
      // A part whose headers lie about what it holds is a sheet that cannot
      // be read: left out, and named with the archive's complaint.
      ASSERT_TRUE(answer) << answer.error();
      const json r = json::parse(*answer);
      EXPECT_EQ(r["sheets"], json::array());
      EXPECT_EQ(r["skipped_sheets"][0]["sheet_name"], "S1");
      EXPECT_EQ(r["skipped_sheets"][0]["reason"], c.error.substr(9));
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), c.error);
    }
    if (peak) {
      EXPECT_LT(*peak, kPeakBoundMiB);
      std::printf("[ hostile ] %-70s peak +%.0f MiB\n", c.what, *peak);
    }
  }
}

TEST(HostileWorkbooks, OtherLimitsNameThemselves) {
  test::TempDir dir;
  struct Case {
    const char* what;
    std::string file;
    workbook::ImportLimits limits;
    std::string error;
  };
  workbook::ImportLimits small_answer, small_tree, small_text;
  small_answer.answer_bytes = 1 << 20;
  small_tree.xml_tree_bytes = 1 << 20;
  small_text.text_bytes = 1 << 20;
  std::vector<ZipEntry> many;
  for (int i = 1; i <= 1001; ++i) many.push_back(stored("xl/s" + std::to_string(i) + ".xml", "<worksheet/>"));
  const std::vector<Case> cases = {
      {"more than 1,000 sheets", xlsx(std::move(many)), {}, "Workbook too large: it lists more than 1,000 sheets (the import limit)"},
      {"an answer past its limit", xlsx({sheet_of("xl/s1.xml", cells("<c><v>1</v></c>", 20), 10'000)}), small_answer,
       "Workbook too large: its sheet model takes more than 1 MiB (the import limit)"},
      {"a part whose tree would outgrow its limit",
       xlsx({sheet_of("xl/s1.xml", "<c><v>1</v></c>", 1)}, std::nullopt,
            deflated("xl/styles.xml", {{"<styleSheet>", 1}, {cells("<a/>", 1024), 16}, {"</styleSheet>", 1}})),
       small_tree, "Workbook too large: an XML part needs more than 1 MiB to read (the import limit)"},
      {"one long string in every cell",
       xlsx({sheet_of("xl/s1.xml", R"(<c t="s"><v>0</v></c>)", 20)},
            deflated("xl/strings.xml", {{"<sst><si><t>", 1}, {"abcdefgh", 8'192}, {"</t></si></sst>", 1}})),
       small_text, "Workbook too large: its cells hold more than 1 MiB of text (the import limit)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir.path() / "book.xlsx";
    ASSERT_TRUE(write_file_atomic(path, c.file).ok());
    auto answer = spreadsheet_json(path, "x", "Failed to open file: ", c.limits);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
  }
  // A file larger than the limit is refused before it is read.
  const auto big = dir.path() / "big.xlsx";
  std::ofstream(big).close();
  std::filesystem::resize_file(big, (std::uint64_t{100} << 20) + 1);
  auto answer = spreadsheet_json(big, "x");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Workbook too large: the file is larger than 100 MiB (the import limit)");
}

TEST(HostileWorkbooks, AnImportAtTheLimitHandsItsMemoryBack) {
  test::TempDir dir;
  const auto path = dir.path() / "million.xlsx";
  // 50,000 rows of 20 cells: exactly the limit, in a file of a few kilobytes.
  ASSERT_TRUE(write_file_atomic(path, xlsx({sheet_of("xl/s1.xml", cells("<c><v>1.5</v></c>", 20), 50'000)})).ok());
  const std::uint64_t before = status_kib("VmRSS:");
  std::size_t size = 0;
  // On a thread of its own, as the command runs on one of the task pool's.
  const auto peak = peak_growth_mib([&] {
    std::thread([&] {
      auto answer = spreadsheet_json(path, "x");
      EXPECT_TRUE(answer) << answer.error();
      if (answer) size = answer->size();
    }).join();
  });
  EXPECT_GT(size, 50u << 20);  // every cell written twice
  if (peak) { EXPECT_LT(*peak, kPeakBoundMiB); }
  const double kept = (static_cast<double>(status_kib("VmRSS:")) - static_cast<double>(before)) / 1024.0;
  std::printf("[ million ] peak +%.0f MiB, kept +%.1f MiB\n", peak.value_or(-1), kept);
  EXPECT_LT(kept, 32.0) << "the import's memory stays with the process";
}

TEST(HostileWorkbooks, ASheetThatCannotBeReadIsNamedWithItsReason) {
  test::TempDir dir;
  const auto path = dir.path() / "book.xlsx";
  ASSERT_TRUE(write_file_atomic(path, xlsx({sheet_of("xl/s1.xml", "<c><v>1</v></c>", 2),
                                            stored("xl/s2.xml", "<worksheet><sheetData><row><c><v>1</v></row>")}))
                  .ok());
  auto answer = spreadsheet_json(path, "x");
  ASSERT_TRUE(answer) << answer.error();
  const json r = json::parse(*answer);
  ASSERT_EQ(r["sheets"].size(), 1u);
  EXPECT_EQ(r["sheets"][0]["sheet_name"], "S1");
  ASSERT_EQ(r["skipped_sheets"].size(), 1u);
  EXPECT_EQ(r["skipped_sheets"][0]["sheet_name"], "S2");
  EXPECT_EQ(r["skipped_sheets"][0]["reason"], "xl/s2.xml: Start-end tags mismatch");
}

}  // namespace
}  // namespace zx
