/*
 * Checks the compiled-in asset table and the page lookup built on it. The table tests take what
 * all_assets() lists and compare it with find_asset(), with mime_for_path() and with the files in
 * the source tree, so they need node_modules and frontend-dist in place when they run. The font
 * test cross-checks the style sheet with the font entries in both directions. The page tests run
 * lookup_page() first on a small hand-made table, to pin which key each request form ends at, then
 * on the real table.
 */
#include "common/files.hpp"
#include "server/assets.hpp"
#include "server/pages.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>

using namespace zx;

namespace {

const std::filesystem::path kSource = ZEMLOX_SOURCE_DIR;

std::string_view text_of(const Asset& a) {
  return {reinterpret_cast<const char*>(a.data.data()), a.data.size()};
}

// Uses EXPECT because ASSERT macros cannot be used in a function that returns a value. An
// unreadable file is reported here and then compared as an empty string, so the caller's loop goes
// on to the next file.
std::string read_or_fail(const std::filesystem::path& p) {
  auto s = read_file(p);
  EXPECT_TRUE(s) << p << ": " << s.error();
  return s.value_or("");
}

}  // namespace

TEST(Assets, TableIsSortedUniqueAndKeysHaveNoLeadingSlash) {
  const auto all = all_assets();
  ASSERT_GT(all.size(), 1000u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    ASSERT_FALSE(all[i].path.empty());
    EXPECT_NE(all[i].path.front(), '/') << all[i].path;
    if (i) {
      // Strictly less covers both order and uniqueness: two equal neighbours fail as well. The
      // first entry has no predecessor and is skipped.
      EXPECT_LT(all[i - 1].path, all[i].path);
    }
    // Compares addresses, not contents, so find_asset() has to return the table's own entry and
    // all_assets() has to refer to that same storage.
    EXPECT_EQ(find_asset(all[i].path), &all[i]);
    EXPECT_EQ(all[i].mime, mime_for_path(all[i].path));
  }
}

TEST(Assets, EmbeddedBytesEqualTheirSources) {
  // These three are listed by hand because their keys differ from their place in the source tree.
  // Files under frontend-dist are keyed by their path relative to that directory, with forward
  // slashes on every platform.
  std::map<std::string, std::filesystem::path> sources = {
      {"gsap.min.js", kSource / "node_modules/gsap/dist/gsap.min.js"},
      {"vendor/xlsx-0.18.5/xlsx.full.min.js", kSource / "node_modules/xlsx/dist/xlsx.full.min.js"},
      {"vendor/xlsx-0.18.5/LICENSE", kSource / "node_modules/xlsx/LICENSE"},
  };
  for (const auto& e : std::filesystem::recursive_directory_iterator(kSource / "frontend-dist")) {
    if (e.is_regular_file())
      sources[std::filesystem::relative(e.path(), kSource / "frontend-dist").generic_string()] = e.path();
  }
  for (const auto& [key, file] : sources) {
    const Asset* a = find_asset(key);
    ASSERT_NE(a, nullptr) << key;
    // Compared inside EXPECT_TRUE so that a mismatch prints the key and not two whole files.
    EXPECT_TRUE(text_of(*a) == read_or_fail(file)) << key;
  }
  EXPECT_TRUE(text_of(*find_asset("gsap.min.js")).find("GSAP 3.15.0") != std::string_view::npos);
}

TEST(Assets, FontStyleSheetNamesEveryFontFileOnceAndAllResolve) {
  const Asset* css = find_asset("/fonts/fonts.css");
  ASSERT_NE(css, nullptr);
  EXPECT_EQ(css->mime, "text/css; charset=utf-8");
  const std::string text(text_of(*css));

  std::set<std::string> named;
  // Group 1 is the file name up to the closing parenthesis: url(files/audiowide-400-000.woff2)
  // gives the key fonts/files/audiowide-400-000.woff2.
  const std::regex url_re(R"(url\(files/([^)]+)\))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), url_re); it != std::sregex_iterator(); ++it) {
    const std::string key = "fonts/files/" + (*it)[1].str();
    EXPECT_TRUE(named.insert(key).second) << "named twice: " << key;
    const Asset* f = find_asset(key);
    ASSERT_NE(f, nullptr) << key;
    EXPECT_GT(f->data.size(), 100u) << key;
  }
  std::size_t files = 0;
  for (const auto& a : all_assets())
    if (a.path.starts_with("fonts/files/")) ++files;
  // Every name in the set is distinct and was found in the table under this prefix, so equal
  // counts mean that no embedded font file is left out of the style sheet.
  EXPECT_EQ(files, named.size());
  EXPECT_GT(files, 1400u);

  // One rule per file, each swapping in and limited to its subset.
  std::size_t rules = 0;
  // Stepping p one past the start of each match keeps find() from returning the same position for
  // ever; npos ends the loop.
  for (std::size_t p = 0; (p = text.find("@font-face", p)) != std::string::npos; ++p) ++rules;
  EXPECT_EQ(rules, named.size());
  std::size_t swaps = 0, ranges = 0;
  for (std::size_t p = 0; (p = text.find("font-display: swap;", p)) != std::string::npos; ++p) ++swaps;
  for (std::size_t p = 0; (p = text.find("unicode-range:", p)) != std::string::npos; ++p) ++ranges;
  EXPECT_EQ(swaps, rules);
  EXPECT_EQ(ranges, rules);

  // Every family of the on-air set is there, in the formats chosen for it.
  for (const char* fam : {"Noto Sans JP", "Noto Sans KR", "Noto Sans TC", "Noto Serif JP", "M PLUS 1p",
                          "Kaisei Tokumin", "Montserrat", "Roboto", "Roboto Mono", "Roboto Condensed", "Arimo", "Oswald", "Anton", "Orbitron",
                          "Audiowide", "Bangers", "Black Ops One", "Limelight", "Permanent Marker",
                          "Pirata One", "Russo One", "Shojumaru", "VT323"}) {
    // The closing quote and semicolon are part of the search, so "Roboto Mono" cannot pass for
    // "Roboto".
    EXPECT_NE(text.find(std::string("font-family: '") + fam + "';"), std::string::npos) << fam;
  }
  EXPECT_NE(find_asset("fonts/files/notosansjp-900-000.woff"), nullptr);
  EXPECT_NE(find_asset("fonts/files/audiowide-400-000.woff2"), nullptr);
  EXPECT_NE(find_asset("fonts/LICENSES/noto-sans-jp.txt"), nullptr);
}

TEST(Assets, FindIsExactAndTakesEitherSlashForm) {
  EXPECT_EQ(find_asset("/gsap.min.js"), find_asset("gsap.min.js"));
  // Rules out that the two lookups above were equal only because both returned null.
  EXPECT_NE(find_asset("gsap.min.js"), nullptr);
  EXPECT_EQ(find_asset("GSAP.min.js"), nullptr);
  EXPECT_EQ(find_asset("gsap.min"), nullptr);
  EXPECT_EQ(find_asset(""), nullptr);
  EXPECT_EQ(find_asset("/"), nullptr);
  const Asset* index = find_asset("index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->mime, "text/html; charset=utf-8");
}

TEST(Assets, MimeByExtension) {
  // The extension is matched without regard to case. A dot counts only within the last path
  // component and with a name before it, so "dir.d/noext" and ".hidden" get the fallback type, as
  // does a name that ends in a dot.
  const std::pair<const char*, const char*> cases[] = {
      {"a/b.html", "text/html; charset=utf-8"},
      {"x.HTM", "text/html; charset=utf-8"},
      {"m.js", "text/javascript; charset=utf-8"},
      {"m.mjs", "text/javascript; charset=utf-8"},
      {"s.css", "text/css; charset=utf-8"},
      {"f.woff", "font/woff"},
      {"f.woff2", "font/woff2"},
      {"clip.MP4", "video/mp4"},
      {"p.JpG", "image/jpeg"},
      {"v.mov", "video/quicktime"},
      {"d.json", "application/json"},
      {"LICENSE", "application/octet-stream"},
      {".hidden", "application/octet-stream"},
      {"dir.d/noext", "application/octet-stream"},
      {"archive.unknownext", "application/octet-stream"},
      {"trailingdot.", "application/octet-stream"},
  };
  for (const auto& [path, mime] : cases) EXPECT_EQ(mime_for_path(path), mime) << path;
}

TEST(PageLookup, OrderOfAttempts) {
  // A small table stands in for the embedded one.
  static const std::set<std::string> keys = {"index.html", "launcher.html", "baseball/receiver.html",
                                             "table-telop/index.html", "a b.js", "caf\xC3\xA9.html",
                                             "x/y.html.html"};
  std::map<std::string, Asset> table;
  for (const auto& k : keys) table[k] = Asset{k, mime_for_path(k), {}};
  // Returns null on a miss, which is what lets lookup_page() go on to its next candidate key.
  auto find = [&](std::string_view k) -> const Asset* {
    auto it = table.find(std::string(k));
    return it == table.end() ? nullptr : &it->second;
  };
  // "/x/y.html" has no exact key, so ".html" is appended and x/y.html.html is found.
  // "/table-telop" is found through its index.html, while "/baseball" has neither baseball.html
  // nor baseball/index.html and ends at the root index page. Queries are dropped, percent escapes
  // decoded, and letter case is kept.
  const std::pair<const char*, const char*> cases[] = {
      {"/", "index.html"},
      {"", "index.html"},
      {"/launcher", "launcher.html"},
      {"/launcher.html", "launcher.html"},
      {"/launcher/", "launcher.html"},
      {"/baseball/receiver.html?output=2", "baseball/receiver.html"},
      {"/baseball/receiver", "baseball/receiver.html"},
      {"/baseball/", "index.html"},
      {"/baseball", "index.html"},
      {"/table-telop", "table-telop/index.html"},
      {"/table-telop/", "table-telop/index.html"},
      {"/LAUNCHER.html", "index.html"},
      {"/a%20b.js", "a b.js"},
      {"/caf%C3%A9", "caf\xC3\xA9.html"},
      {"/nothing-here.js", "index.html"},
      {"//launcher", "launcher.html"},
      {"/x/y.html", "x/y.html.html"},
  };
  for (const auto& [req, want] : cases) {
    const Asset* a = lookup_page(req, find);
    ASSERT_NE(a, nullptr) << req;
    EXPECT_EQ(a->path, want) << req;
  }
  // Bytes that are not UTF-8 become U+FFFD before the lookup.
  EXPECT_EQ(page_lookup_key("/a%FFb"), "a\xEF\xBF\xBD" "b");
}

TEST(PageLookup, RealTableFallsBackToTheIndexPage) {
  // Without a finder argument the lookup runs on the embedded table. The results are dereferenced
  // unchecked, which relies on index.html being there as the last resort.
  EXPECT_EQ(lookup_page("/no/such/page")->path, "index.html");
  EXPECT_EQ(lookup_page("/gsap.min.js?v=3")->path, "gsap.min.js");
  EXPECT_EQ(lookup_page("/fonts/fonts.css/")->path, "fonts/fonts.css");
}
