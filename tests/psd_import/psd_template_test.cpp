/*
 * Checks how a Photoshop document becomes a template, from layer names and cell geometry up to the
 * commands. The import tests write a generated document to a temporary folder and import it; the
 * import splits the layers into cells, returned as data, and artwork, flattened into a PNG in the
 * psd_templates folder. On a fresh import the same stamp ends the template id and the PNG's name,
 * so the tests derive one from the other. Stamps only grow within a process, which is why the
 * tests with a pinned clock compare against the stamp they got rather than the time they set.
 */
#include "common/files.hpp"
#include "core/dialogs.hpp"
#include "psd_import/psd_template.hpp"
#include "psd_import/psd_writer.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace zx {
namespace {

namespace fs = std::filesystem;
namespace w = test::psdw;
using test::TempDir;

struct Png {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  // Rows follow each other without padding: at width 64, pixel (20, 8) starts at (8 * 64 + 20) * 4
  // = 2128. There is no range check, so x and y must lie inside the picture.
  std::array<int, 4> at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
    return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
  }
};

// Uses libpng's simplified API, which needs a zeroed struct with the version set before the first
// call. A file that can't be read throws, which fails the calling test.
Png read_png(const fs::path& p) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, p.c_str())) throw std::runtime_error("not a PNG: " + p.string());
  // Has to be set between the two read calls: the first fills in the size from the header, and
  // PNG_IMAGE_SIZE and the second depend on the chosen format.
  image.format = PNG_FORMAT_RGBA;
  Png out;
  out.width = image.width;
  out.height = image.height;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) throw std::runtime_error(image.message);
  return out;
}

void write_bytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // an import opens it.
  std::ofstream(p, std::ios::binary) << bytes;
}

// The error_code overload turns a missing folder into an empty list instead of an exception, which
// the failure test needs when no import got as far as creating it. Sorting makes the result
// comparable, since directory order is unspecified.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A 64 × 32 template: a grey backdrop, a title bar, a text cell A1 with a
// type-tool block, a hidden image cell, and artwork whose names only look
// like cells.
w::Document score_board() {
  w::Document doc;
  doc.width = 64;
  doc.height = 32;
  // The numbers after the name are top, left, bottom, right, then the colour and alpha. This cell
  // therefore comes back as x 10, y 4, width 40 - 10 - 1 = 29 and height 14 - 4 - 1 = 9.
  auto text = w::solid("A1", 4, 10, 14, 40, 255, 255, 255, 255, w::Rle);
  w::Engine e;
  e.font_size = "12.0";
  e.fill_values = "1.0 1.0 .5 0.0";
  e.font = "1";
  e.font_names = {"Arial", "Helvetica"};
  e.justification = "2";
  e.shape_type = "1";
  // The factor 2 in the transform scales the font size of 12 to the expected 24.0. The fill starts
  // with alpha, so 1.0, .5, 0.0 give #ff8000, and font index 1 counts from zero and picks
  // Helvetica. The last two numbers are the anchor.
  text.type_tool = w::type_tool(2, 0, 0, 2, 11.5, 13.25, w::engine_data(e));
  auto image = w::solid("IMG_b3", 16, 0, 32, 16, 0, 0, 255, 255, w::Zip);
  image.hidden = true;
  image.opacity = 128;
  // Bottom layer first. The compressions differ between layers, so one import has to decode
  // several forms.
  doc.layers = {w::solid("Backdrop", 0, 0, 32, 64, 50, 60, 70, 255, w::ZipPredicted),
                w::solid("Title", 0, 0, 4, 64, 200, 0, 0),
                text,
                image,
                w::solid("B3 copy", 20, 40, 30, 50, 0, 200, 0)};
  return doc;
}

PsdImportOptions fixed_clock(const fs::path& data, std::int64_t now) {
  PsdImportOptions o;
  o.data_dir = data;
  // The clock stands still for the whole import and for every later one that uses it, so unique
  // stamps have to come from the import itself. The lambda holds its own copy of the time and may
  // outlive this call.
  o.now_ms = [now] { return now; };
  return o;
}

TEST(PsdTemplate, LayerNamesDecideWhatIsACell) {
  struct Case {
    const char* name;
    bool cell;
  };
  // A cell name is an optional img_ prefix in any letter case, then ASCII letters, then digits,
  // and nothing before or after. A trailing space or newline is enough to make the layer artwork.
  const Case cases[] = {
      {"A1", true},     {"img_B2", true}, {"IMG_b3", true}, {"aa12", true},      {"Img_Zz99", true},
      {"Title", false}, {"C", false},     {"4", false},     {"B3 copy", false},  {"B3x", false},
      {"img_", false},  {"img_3", false}, {"imgC3", true} /* letters, then digits */, {"img__C3", false},  {"\xC3\x84" "1", false},
      {"", false},      {"1A", false},    {"A1 ", false},   {"img_A1\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!is_background_layer(c.name), c.cell);
  }
  // Only the prefixed form is an image cell; a bare reference such as C3 is a cell of the other
  // kind.
  EXPECT_TRUE(is_image_cell_name("IMG_c3"));
  EXPECT_FALSE(is_image_cell_name("C3"));
  EXPECT_TRUE(is_cell_reference_name("C3"));
}

TEST(PsdTemplate, CellGeometryAndOpacity) {
  struct Case {
    psd::Rect rect;  // top, left, bottom, right
    std::uint8_t opacity;
    std::int32_t x, y;
    std::uint32_t width, height;
    const char* opacity_json;
  };
  // The right and bottom edges are lowered by one before the subtraction, but not below an edge of
  // 0. So 100 to 300 gives 299 - 100 = 199, while -10 to 0 gives 0 + 10 = 10. The last case spans
  // the whole signed range and needs an unsigned 32-bit width.
  const Case cases[] = {
      {{50, 100, 90, 300}, 255, 100, 50, 199, 39, "1.0"},
      {{0, 0, 0, 0}, 0, 0, 0, 0, 0, "0.0"},
      {{10, 10, 11, 11}, 128, 10, 10, 0, 0, "0.5019608"},
      {{5, -10, 9, 0}, 255, -10, 5, 10, 3, "1.0"},  // a right edge of 0 stays 0
      {{40, 30, 20, 10}, 255, 30, 40, 0, 0, "1.0"},  // inverted: 0, never a huge width
      {{-2147483647 - 1, -2147483647 - 1, 2147483647, 2147483647}, 1, -2147483647 - 1, -2147483647 - 1, 4294967294u,
       4294967294u, "0.003921569"},
  };
  for (const auto& c : cases) {
    psd::Layer l;
    l.name = "A1";
    l.rect = c.rect;
    l.opacity = c.opacity;
    const auto cell = make_cell_layer(l);
    EXPECT_EQ(cell.x, c.x);
    EXPECT_EQ(cell.y, c.y);
    EXPECT_EQ(cell.width, c.width);
    EXPECT_EQ(cell.height, c.height);
    // Compared as text to pin the number format too: 128 / 255 must print as 0.5019608, and a full
    // opacity as 1.0 rather than 1.
    EXPECT_EQ(to_json(cell)["opacity"].dump(), c.opacity_json);
    EXPECT_FALSE(to_json(cell).contains("style"));
  }
}

TEST(PsdTemplate, ImportWritesTheBackgroundAndReturnsTheTemplate) {
  TempDir dir;
  const fs::path doc_path = dir.path() / "in" / "Score Board.psd";
  write_bytes(doc_path, w::write(score_board()));
  const fs::path data = dir.path() / "data";
  auto t = parse_psd_file(doc_path.string(), std::nullopt, fixed_clock(data, 5000000000123));
  ASSERT_TRUE(t) << t.error();
  // The clock's stamp, or a later one when another import in this process
  // already used it: stamps never go back within a process.
  ASSERT_TRUE(t->template_id.starts_with("psd_")) << t->template_id;
  // Drops the four characters of "psd_" and leaves the bare stamp.
  const std::string stamp = t->template_id.substr(4);
  EXPECT_GE(std::stoll(stamp), 5000000000123);

  const fs::path background = data / "psd_templates" / ("Score Board_" + stamp + ".png");
  // The whole text is compared, so key order and number format count as well. The paths are pasted
  // in unescaped, which works as long as they hold no character that JSON escapes.
  const std::string expected =
      R"({"template_id":"psd_)" + stamp + R"(","source_name":"Score Board","source_path":")" + doc_path.string() +
      R"(","canvas_width":64,"canvas_height":32,"cell_layers":[)"
      R"({"name":"A1","x":10,"y":4,"width":29,"height":9,"opacity":1.0,"style":{"size":24.0,"color":"#ff8000",)"
      R"("font":"Helvetica","align":"center","anchor_x":11.5,"anchor_y":13.25,"is_box":true}},)"
      R"({"name":"IMG_b3","x":0,"y":16,"width":15,"height":15,"opacity":0.5019608}],"background_path":")" +
      background.string() + R"("})";
  EXPECT_EQ(to_json(*t).dump(), expected);

  // Only the artwork is in the picture: the cells (even where a hidden one
  // lies) show what is under them.
  const Png png = read_png(background);
  ASSERT_EQ(png.width, 64u);
  ASSERT_EQ(png.height, 32u);
  EXPECT_EQ(png.at(0, 0), (std::array<int, 4>{200, 0, 0, 255}));    // title
  EXPECT_EQ(png.at(20, 8), (std::array<int, 4>{50, 60, 70, 255}));   // under the text cell
  EXPECT_EQ(png.at(5, 20), (std::array<int, 4>{50, 60, 70, 255}));   // under the image cell
  EXPECT_EQ(png.at(45, 25), (std::array<int, 4>{0, 200, 0, 255}));   // "B3 copy" is artwork
  // An exact listing, so a leftover temporary file would fail here too.
  EXPECT_EQ(files_in(data / "psd_templates"),
            (std::vector<std::string>{".template_backgrounds.json", "Score Board_" + stamp + ".png"}));
}

TEST(PsdTemplate, TwoImportsInTheSameMillisecondGetTheirOwnNamesAndIds) {
  TempDir dir;
  const fs::path doc_path = dir.path() / "Board.psd";
  write_bytes(doc_path, w::write(score_board()));
  const fs::path data = dir.path() / "data";
  const std::int64_t now = 6000000000000;
  // Someone else's file already has the name the second import would take.
  write_bytes(data / "psd_templates" / ("Board_" + std::to_string(now + 1) + ".png"), "not ours");

  std::vector<Expected<PsdTemplate>> results;
  std::vector<std::thread> threads;
  std::mutex mu;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      // The import runs outside the lock so that the four calls can overlap; the mutex guards only
      // the result list.
      auto t = parse_psd_file(doc_path.string(), std::nullopt, fixed_clock(data, now));
      std::lock_guard<std::mutex> lock(mu);
      results.push_back(std::move(t));
    });
  // After the joins no thread touches the results, so they are read without the lock.
  for (auto& t : threads) t.join();

  std::set<std::string> ids, paths;
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error();
    ids.insert(r->template_id);
    paths.insert(r->background_path);
    // Removing "psd_" (4 characters) from the id and "Board_" (6) from the file name must leave
    // the same stamp.
    EXPECT_EQ(r->template_id.substr(4), fs::path(r->background_path).stem().string().substr(6));
    EXPECT_EQ(read_png(r->background_path).width, 64u);
  }
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(paths.size(), 4u);
  // The name with now + 1 was taken before the imports began; they must step over it and leave its
  // content alone.
  EXPECT_EQ(read_file(data / "psd_templates" / ("Board_" + std::to_string(now + 1) + ".png")), "not ours");
  // No temporary file is left behind.
  for (const auto& name : files_in(data / "psd_templates")) EXPECT_FALSE(name.starts_with(".background-")) << name;
}

TEST(PsdTemplate, AReloadKeepsTheIdAndReplacesThatTemplatesBackground) {
  TempDir dir;
  const fs::path doc_path = dir.path() / "Board.psd";
  write_bytes(doc_path, w::write(score_board()));
  const fs::path data = dir.path() / "data";
  const auto opts = fixed_clock(data, 7000000000000);

  auto first = parse_psd_file(doc_path.string(), std::nullopt, opts);
  ASSERT_TRUE(first) << first.error();
  // Made from the same document at the same clock time, so it shows that a reload finds its old
  // picture by id and not by source file.
  auto other = parse_psd_file(doc_path.string(), std::nullopt, opts);  // another template of the same document
  ASSERT_TRUE(other) << other.error();

  auto reloaded = parse_psd_file(doc_path.string(), first->template_id, opts);
  ASSERT_TRUE(reloaded) << reloaded.error();
  EXPECT_EQ(reloaded->template_id, first->template_id);
  // A reload writes under a new name and removes the old file, so a path kept from before the
  // reload is no longer valid.
  EXPECT_NE(reloaded->background_path, first->background_path);
  EXPECT_FALSE(fs::exists(first->background_path));
  EXPECT_TRUE(fs::exists(reloaded->background_path));
  EXPECT_TRUE(fs::exists(other->background_path));

  // An id the folder has not seen yet (a template from a project file).
  auto t1 = parse_psd_file(doc_path.string(), std::string("t1"), opts);
  ASSERT_TRUE(t1) << t1.error();
  EXPECT_EQ(t1->template_id, "t1");
  // The first call with this id had nothing to replace. The second must find the picture stored
  // under "t1", even though the id has no stamp to match a file name.
  auto t1_again = parse_psd_file(doc_path.string(), std::string("t1"), opts);
  ASSERT_TRUE(t1_again);
  EXPECT_FALSE(fs::exists(t1->background_path));
  EXPECT_TRUE(fs::exists(t1_again->background_path));
  EXPECT_TRUE(fs::exists(reloaded->background_path));
}

TEST(PsdTemplate, FailuresNameTheStepAndLeaveNoBackground) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path text_file = dir.path() / "notes.psd";
  write_bytes(text_file, "just some text, not a document");
  auto lab = score_board();
  // This mode gets through parsing and is refused only when the background is composited, which
  // gives that step a failure of its own.
  lab.mode = 9;
  const fs::path lab_file = dir.path() / "lab.psd";
  write_bytes(lab_file, w::write(lab));
  const fs::path good = dir.path() / "good.psd";
  write_bytes(good, w::write(score_board()));
  const fs::path data_is_file = dir.path() / "plain-file";
  // A plain file where the data folder should be, so that creating the template folder below it
  // fails.
  write_bytes(data_is_file, "x");

  struct Case {
    fs::path doc;
    fs::path data;
    std::string error;
  };
  // Ordered by the step that fails: reading, parsing, compositing, finding the folder, creating
  // it. Only the start of each message is compared, so the last two leave the system's own detail
  // open.
  const std::vector<Case> cases = {
      {dir.path() / "missing.psd", data, "PSDファイルの読み込みに失敗しました: No such file or directory (os error 2)"},
      {dir.path(), data, "PSDファイルの読み込みに失敗しました: Is a directory (os error 21)"},
      {text_file, data, "PSDの解析に失敗しました: not a Photoshop document"},
      {lab_file, data, "背景の合成に失敗しました: unsupported colour mode 9"},
      {good, fs::path(), "保存先フォルダの取得に失敗しました: "},
      {good, data_is_file, "保存先フォルダの作成に失敗しました: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc.string());
    auto t = parse_psd_file(c.doc.string(), std::nullopt, fixed_clock(c.data, 8000000000000));
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().starts_with(c.error)) << t.error();
    for (const auto& name : files_in(data / "psd_templates")) EXPECT_FALSE(name.ends_with(".png")) << name;
  }
}

TEST(PsdTemplate, DeletionOnlyInsideTheTemplateFolder) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path folder = data / "psd_templates";
  write_bytes(folder / "bg_1.png", "png");
  write_bytes(folder / "sub" / "bg_2.png", "png");
  write_bytes(data / "psd_templates_other" / "bg_3.png", "png");  // shares the folder's name as a prefix
  write_bytes(data / "state_io_settings.json", "{}");
  // The link lies inside the folder but its target does not, so the decision has to rest on the
  // resolved path.
  fs::create_symlink(data / "state_io_settings.json", folder / "link.png");

  struct Case {
    std::string path;
    std::optional<std::string> error;
    // The file to look at afterwards. For a refused path it is the one that a wrong deletion would
    // have removed.
    fs::path gone_or_kept;
    bool gone;
  };
  const std::string refusal = "削除できるのはPSDテンプレートの保存フォルダ内のファイルのみです";
  // The order matters, because all cases share one folder. The path through the absent "x" can't
  // be resolved and must leave bg_2.png in place for the next case, which deletes it. The folder
  // itself is refused as well.
  const std::vector<Case> cases = {
      {(folder / "bg_1.png").string(), std::nullopt, folder / "bg_1.png", true},
      {(folder / "x" / ".." / "sub" / "bg_2.png").string(), "ファイルが見つかりません: No such file or directory (os error 2)",
       folder / "sub" / "bg_2.png", false},
      {(folder / "sub" / "." / "bg_2.png").string(), std::nullopt, folder / "sub" / "bg_2.png", true},
      {(folder / ".." / "state_io_settings.json").string(), refusal, data / "state_io_settings.json", false},
      {(folder / "link.png").string(), refusal, data / "state_io_settings.json", false},
      {(data / "psd_templates_other" / "bg_3.png").string(), refusal, data / "psd_templates_other" / "bg_3.png", false},
      {folder.string(), refusal, folder, false},
      {(folder / "missing.png").string(), "ファイルが見つかりません: No such file or directory (os error 2)", folder, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // No value means success; otherwise the result is the message for the user.
    EXPECT_EQ(delete_psd_template_background(data, c.path), c.error);
    EXPECT_EQ(!fs::exists(c.gone_or_kept), c.gone);
  }
  // Without the folder there is nothing to delete from.
  TempDir empty;
  write_bytes(empty.path() / "f.png", "x");
  // The file exists, so the error can only be about the absent template folder.
  const auto err = delete_psd_template_background(empty.path() / "data", (empty.path() / "f.png").string());
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "保存先フォルダが見つかりません: No such file or directory (os error 2)");
}

// The three commands as the pages call them.
TEST(PsdTemplate, CommandsImportThroughTheDialogReloadAndDelete) {
  test::TestApp t;
  HeadlessDialogs dialogs(t.app().main_thread_ptr());
  // What the simulated user picks in the next dialog; empty stands for cancelling.
  std::optional<std::string> answer;
  json shown;
  dialogs.board().set_observer([&](const std::string& e, const json& p) {
    shown = {{"event", e}, {"payload", p}};
    // Answers from a separate thread, not from within the observer call. The thread takes its own
    // copy of the answer, so a later assignment can't change a reply already under way; -1 without
    // a path cancels, 0 with a path accepts.
    std::thread([&dialogs, a = answer] { dialogs.board().answer(std::nullopt, a ? 0 : -1, a); }).detach();
  });
  t.app().set_dialogs(&dialogs);

  const fs::path doc_path = t.root() / "Team Sheet.psd";
  write_bytes(doc_path, w::write(score_board()));

  auto cancelled = t.call("import_psd_file");
  ASSERT_TRUE(cancelled.ok) << cancelled.error;
  // Cancelling is a success with a null value, not an error.
  EXPECT_EQ(cancelled.value, nullptr);
  EXPECT_EQ(shown["event"], "file-dialog");
  EXPECT_EQ(shown["payload"]["filters"], json::parse(R"([{"name":"Photoshop PSD","extensions":["psd"]}])"));

  answer = doc_path.string();
  auto imported = t.call("import_psd_file");
  ASSERT_TRUE(imported.ok) << imported.error;
  EXPECT_EQ(imported.value["source_name"], "Team Sheet");
  const std::string id = imported.value["template_id"];
  EXPECT_TRUE(id.starts_with("psd_"));
  const std::string bg = imported.value["background_path"];
  EXPECT_EQ(fs::path(bg).parent_path(), t.app().paths().data_dir / "psd_templates");
  EXPECT_EQ(fs::path(bg).filename().string(), "Team Sheet_" + id.substr(4) + ".png");

  // Arguments use camelCase keys, while the returned template uses snake_case.
  auto reloaded = t.call("reload_psd_file", {{"sourcePath", doc_path.string()}, {"templateId", id}});
  ASSERT_TRUE(reloaded.ok) << reloaded.error;
  EXPECT_EQ(reloaded.value["template_id"], id);
  const std::string bg2 = reloaded.value["background_path"];
  EXPECT_FALSE(fs::exists(bg));

  auto missing = t.call("reload_psd_file", {{"sourcePath", (t.root() / "gone.psd").string()}, {"templateId", id}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error, "PSDファイルの読み込みに失敗しました: No such file or directory (os error 2)");

  auto deleted = t.call("delete_psd_template_background", {{"backgroundPath", bg2}});
  ASSERT_TRUE(deleted.ok) << deleted.error;
  EXPECT_EQ(deleted.value, nullptr);
  EXPECT_FALSE(fs::exists(bg2));
  // The source document lies outside the template folder, so the command must refuse and keep the
  // user's file.
  auto outside = t.call("delete_psd_template_background", {{"backgroundPath", doc_path.string()}});
  EXPECT_FALSE(outside.ok);
  EXPECT_EQ(outside.error, "削除できるのはPSDテンプレートの保存フォルダ内のファイルのみです");
  EXPECT_TRUE(fs::exists(doc_path));
  // The app holds a plain pointer to the local dialogs object, which is destroyed before the app,
  // so it is cleared first.
  t.app().set_dialogs(nullptr);
}

}  // namespace
}  // namespace zx
