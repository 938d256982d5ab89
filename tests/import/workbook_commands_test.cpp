// The import commands as the pages call them: the dialogs they show, the
// files they read, their answers and error texts; and their rows in the
// application's command table.
#include "import/google_sheets.hpp"
#include "import/workbook_commands.hpp"

#include "common/files.hpp"
#include "core/dialogs.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

namespace zx {
namespace {

using test::TestApp;
namespace fs = std::filesystem;
const std::string kFixtures = ZEMLOX_SOURCE_DIR "/tests/import/fixtures/";

// Answers every file dialog with `path` (nullopt: cancel) and keeps what was shown.
struct DialogRig {
  explicit DialogRig(TestApp& t) : t(t), dialogs(t.app().main_thread_ptr()) {
    // Each dialog is recorded under mu before its answer is started, so shown already holds the
    // dialog when the waiting command goes on.
    dialogs.board().set_observer([this](const std::string& e, const json& p) {
      {
        std::lock_guard<std::mutex> lock(mu);
        shown.push_back({{"event", e}, {"payload", p}});
      }
      // The answer is given from a thread of its own, so the observer returns without calling back
      // into the board that is calling it. The capture copies path as it stands now: a path
      // answers button 0 with that file, nullopt answers -1 with none.
      std::thread([this, answer = path] { dialogs.board().answer(std::nullopt, answer ? 0 : -1, answer); }).detach();
    });
    t.app().set_dialogs(&dialogs);
  }
  // Each test declares its rig after its TestApp, so the rig is destroyed first. The app holds a
  // plain pointer to dialogs and has to let go of it here.
  ~DialogRig() { t.app().set_dialogs(nullptr); }
  // The filters of the latest dialog, or a null value if none was shown. The list is not cleared
  // between calls, so read this right after the command under test.
  json last_filters() {
    std::lock_guard<std::mutex> lock(mu);
    return shown.empty() ? json() : shown.back()["payload"]["filters"];
  }

  TestApp& t;
  HeadlessDialogs dialogs;
  // Starts as nullopt, so a rig whose path was not set cancels its dialogs.
  std::optional<std::string> path;
  std::mutex mu;
  std::vector<json> shown;
};

const json kExcel = json::parse(R"([{"name":"Excel","extensions":["xlsx","xls"]}])");
const json kCsv = json::parse(R"([{"name":"CSV / TSV","extensions":["csv","tsv","txt"]}])");

TEST(ImportCommands, ReadSpreadsheetOffersTheFilterOfTheFileTypeAndBuildsThePick) {
  TestApp t;
  DialogRig rig(t);
  fs::create_directories(t.root() / "in");
  write_file_atomic(t.root() / "in" / "list.csv", "a,b\n1,2\n");
  struct Case {
    const char* type;
    json filters;
    std::optional<std::string> pick;
    std::string error;  // "" for success
  };
  // Only the exact lower-case "csv" brings the CSV filter; "CSV" and the empty type bring the
  // Excel one. The filter does not bind the pick: workbook.ods is read although the Excel filter
  // lists only xlsx and xls. The last case has no pick, which stands for a cancelled dialog.
  const std::vector<Case> cases = {
      {"csv", kCsv, (t.root() / "in" / "list.csv").string(), "Failed to open file: Cannot detect file format"},
      {"CSV", kExcel, kFixtures + "workbook.xls", ""},
      {"excel", kExcel, kFixtures + "workbook.ods", ""},
      {"", kExcel, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    rig.path = c.pick;
    const auto r = t.call("read_spreadsheet", {{"fileType", c.type}});
    EXPECT_EQ(rig.last_filters(), c.filters);
    if (!c.error.empty()) {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error, c.error);
    } else if (!c.pick) {
      // A cancelled dialog is a success with a null value, not an error.
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_TRUE(r.value.is_null());
    } else {
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.value["file_path"], *c.pick);
      EXPECT_EQ(r.value["sheets"].size(), 3u);
      EXPECT_EQ(r.value["sheets"][0]["sheet_name"], "Scores");
    }
  }
}

TEST(ImportCommands, ReloadAndReadPathTakeThePathTheyAreGiven) {
  TestApp t;
  // No DialogRig is set up in this test: both commands work from the path in their arguments
  // alone.
  const auto reload = t.call("reload_spreadsheet", {{"filePath", kFixtures + "workbook.xlsb"}});
  ASSERT_TRUE(reload.ok) << reload.error;
  EXPECT_EQ(reload.value["sheets"][2]["total_data_rows"], 47);
  // The same missing file gives two texts: reload_spreadsheet puts "Failed to open file: " before
  // the system's error, while read_excel_path below answers the bare error.
  const auto missing = t.call("reload_spreadsheet", {{"filePath", (t.root() / "gone.xlsx").string()}});
  EXPECT_EQ(missing.error, "Failed to open file: No such file or directory (os error 2)");

  // The explicit length 3 is needed because the first byte is a null, at which a plain C string
  // would end. The bytes 0x00, 0x7f and 0xff must come back as 0, 127 and 255, so they are read as
  // unsigned.
  write_file_atomic(t.root() / "tiny.xlsx", std::string("\x00\x7f\xff", 3));
  const auto bytes = t.call("read_excel_path", {{"path", (t.root() / "tiny.xlsx").string()}});
  ASSERT_TRUE(bytes.ok) << bytes.error;
  EXPECT_EQ(bytes.value, json::parse("[0,127,255]"));
  // The answer also carries its JSON as ready text, which is compared to the byte, without spaces.
  ASSERT_TRUE(bytes.value_text);
  EXPECT_EQ(*bytes.value_text, "[0,127,255]");
  const auto no_file = t.call("read_excel_path", {{"path", (t.root() / "gone.xlsx").string()}});
  EXPECT_FALSE(no_file.ok);
  EXPECT_EQ(no_file.error, "No such file or directory (os error 2)");
}

TEST(ImportCommands, FilesOverTheByteLimitAreRefusedBeforeTheyAreRead) {
  TestApp t;
  DialogRig rig(t);
  const auto big = t.root() / "big.xls";
  std::ofstream(big).close();
  // 32 << 20 is 33554432 bytes, so this size is one byte over the limit. With one decimal the
  // error text still shows it as 32.0 MiB.
  fs::resize_file(big, (std::uint64_t{32} << 20) + 1);  // sparse: nothing to read
  const std::string text = "File too large: 32.0 MiB (files of at most 32 MiB are read)";
  EXPECT_EQ(t.call("read_excel_path", {{"path", big.string()}}).error, text);
  rig.path = big.string();
  EXPECT_EQ(t.call("load_excel_file").error, "Failed to read file: " + text);
}

// A named pipe, a device or a socket is refused at once by every command
// that reads a file of the user's: none waits for a writer or reads a
// device's endless bytes.
TEST(ImportCommands, FilesThatAreNotRegularAreRefusedAtOnceByEveryReader) {
  TestApp t;
  DialogRig rig(t);
  const auto fifo = t.root() / "sheet.xlsx";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  rig.path = fifo.string();
  const auto link = t.root() / "link.xlsx";
  // The link must be judged by what it points to: its case below expects the named pipe's text.
  fs::create_symlink(fifo, link);
  const auto socket = t.root() / "sheet.sock";
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
  // The bind creates the socket's file, and that file stays when the descriptor is closed, so the
  // path still names a socket when the command runs.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);
  const std::string pipe = "Not a regular file: a named pipe";
  // Every command puts its own prefix before the same reason. load_excel_file, read_spreadsheet
  // and load_zvx_dialog get the pipe through the dialog, from rig.path; the others get their path
  // in the arguments.
  const struct {
    const char* command;
    json args;
    std::string error;
  } cases[] = {
      {"read_excel_path", {{"path", fifo.string()}}, pipe},
      {"read_excel_path", {{"path", "/dev/zero"}}, "Not a regular file: a character device"},
      {"read_excel_path", {{"path", link.string()}}, pipe},
      {"read_excel_path", {{"path", socket.string()}}, "Not a regular file: a socket"},
      {"load_excel_file", json::object(), "Failed to read file: " + pipe},
      {"reload_spreadsheet", {{"filePath", fifo.string()}}, "Failed to open file: " + pipe},
      {"read_spreadsheet", {{"fileType", "excel"}}, "Failed to open file: " + pipe},
      {"load_zvx_dialog", json::object(), "Load failed: " + pipe},
      {"reload_psd_file", {{"sourcePath", fifo.string()}, {"templateId", "psd_1"}},
       "PSDファイルの読み込みに失敗しました: " + pipe},
  };
  for (const auto& c : cases) EXPECT_EQ(t.call(c.command, c.args).error, c.error) << c.command;
}

TEST(ImportCommands, LoadExcelFileAnswersThePickedPathAndItsBytes) {
  TestApp t;
  DialogRig rig(t);
  // "xyz" is no workbook, yet the command succeeds: it hands over the bytes without parsing them,
  // here 120, 121 and 122.
  write_file_atomic(t.root() / "b.xls", "xyz");
  rig.path = (t.root() / "b.xls").string();
  const auto r = t.call("load_excel_file");
  ASSERT_TRUE(r.ok) << r.error;
  // Comparing the dumped text also fixes the key order, path before data. The path is pasted in
  // unescaped, so it must hold no character that JSON would escape.
  EXPECT_EQ(r.value.dump(), R"({"path":")" + *rig.path + R"(","data":[120,121,122]})");
  EXPECT_EQ(rig.last_filters(), kExcel);

  rig.path = t.root().string();  // a folder cannot be read as a file
  const auto folder = t.call("load_excel_file");
  EXPECT_EQ(folder.error, "Failed to read file: Is a directory (os error 21)");
  rig.path = std::nullopt;
  EXPECT_TRUE(t.call("load_excel_file").value.is_null());
}

TEST(ImportCommands, FetchGoogleSheetUsesTheRegisteredSettings) {
  TestApp t;
  auto settings = std::make_shared<GoogleSheetsSettings>();
  settings->base_url = "http://127.0.0.1:9";
  // The expected error repeats the base_url set above, so it can match only if the command looks
  // up the settings added here.
  t.app().states().add(settings);
  const auto r = t.call("fetch_google_sheet", {{"url", "https://example.com/not-a-sheet"}});
  EXPECT_EQ(r.error, "Not a valid Google Sheets URL. Expected: http://127.0.0.1:9/spreadsheets/d/...");
}

TEST(ImportCommands, TheCommandTableHoldsTheRowsThePagesCall) {
  TestApp t;
  const std::vector<std::pair<std::string, std::vector<std::string>>> rows = {
      {"read_spreadsheet", {"fileType"}}, {"reload_spreadsheet", {"filePath"}}, {"fetch_google_sheet", {"url"}},
      {"read_excel_path", {"path"}},      {"load_excel_file", {}},
  };
  for (const auto& [name, keys] : rows) {
    SCOPED_TRACE(name);
    const CommandEntry* e = t.dispatcher().find(name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->runs, Runs::Background);
    // Asserted rather than expected, because the loop below indexes args by the number of keys.
    ASSERT_EQ(e->args.size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      EXPECT_EQ(e->args[i].key, keys[i]);
      EXPECT_EQ(e->args[i].kind, ArgKind::Text);
      EXPECT_FALSE(e->args[i].optional);
    }
  }
}

}  // namespace
}  // namespace zx
