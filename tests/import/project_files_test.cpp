/*
 * Runs the save and load commands for projects and shortcuts through a TestApp whose file dialogs
 * are replaced by headless ones. A test sets the rig's path, calls a command, and the rig records
 * the dialog shown and answers it with that path or a cancel. The test then checks the command's
 * result, the file on disk and the recorded dialog. The path must be set before the call, because
 * it is read when the dialog is shown.
 */
#include "common/files.hpp"
#include "core/dialogs.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zx {
namespace {

using test::TestApp;
namespace fs = std::filesystem;

// Answers every file dialog with `path` (nullopt: cancel) and keeps what was shown.
struct DialogRig {
  // The observer records the dialog first and answers second, so last() already holds it when the
  // command returns. The answer comes from a thread of its own with a copy of the path, so the
  // observer does not wait for it. Choice 0 goes with a path, -1 with none, which is a cancel.
  explicit DialogRig(TestApp& t) : t(t), dialogs(t.app().main_thread_ptr()) {
    dialogs.board().set_observer([this](const std::string& e, const json& p) {
      {
        std::lock_guard<std::mutex> lock(mu);
        shown.push_back({{"event", e}, {"payload", p}});
      }
      std::thread([this, answer = path] {
        dialogs.board().answer(std::nullopt, answer ? 0 : -1, answer);
      }).detach();
    });
    t.app().set_dialogs(&dialogs);
  }
  // The app holds a plain pointer to a member of this rig, so it is taken back before the member
  // goes. The TestApp must therefore be declared before the rig.
  ~DialogRig() { t.app().set_dialogs(nullptr); }
  // Gives a JSON null when no dialog has been shown.
  json last() {
    std::lock_guard<std::mutex> lock(mu);
    return shown.empty() ? json() : shown.back();
  }

  TestApp& t;
  HeadlessDialogs dialogs;
  std::optional<std::string> path;
  std::mutex mu;
  std::vector<json> shown;
};

TEST(ProjectFiles, SaveWritesTheTextUnchangedThroughADialogWithTheKindsFilter) {
  struct Case {
    const char* command;
    const char* filter;
    const char* extension;
    std::string data;
  };
  struct Named {
    const char* typed;    // the name typed in the dialog
    const char* written;  // the file written
  };
  const std::vector<Case> cases = {
      {"save_zvx_dialog", "Zemlox Project", "zvx", R"({"sport":"baseball","teams":["Ä","\"B\""]})"},
      {"save_shortcuts_dialog", "Zemlox Shortcuts", "zvxshortcuts", "not json at all\n"},
      {"save_zvx_dialog", "Zemlox Project", "zvx", ""},  // an empty text is an empty file
  };
  for (const auto& c : cases) {
   // A typed name without the extension gets it (the load dialog's filter
   // would hide the file); one with it, in any case, is kept.
   const std::string plain = std::string("file.") + c.extension;
   const std::string upper = std::string("Game.") + (std::string(c.extension) == "zvx" ? "ZVX" : "ZvxShortcuts");
   // "file" must be written as "file.zvx", while "Game.ZVX" stays as typed, without a second
   // extension.
   for (const Named& n : {Named{"file", plain.c_str()}, Named{upper.c_str(), upper.c_str()}}) {
    SCOPED_TRACE(std::string(c.command) + " " + n.typed);
    TestApp t;
    DialogRig rig(t);
    const fs::path target = t.root() / "out" / n.written;
    fs::create_directories(target.parent_path());
    // The older, longer content makes a save that fails to truncate visible: its tail would remain
    // after the new text.
    write_file_atomic(target, "old content that is longer than the new");
    rig.path = (t.root() / "out" / n.typed).string();
    auto r = t.call(c.command, {{"data", c.data}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, true);
    EXPECT_EQ(read_file(target), c.data);
    const json shown = rig.last();
    EXPECT_EQ(shown["event"], "file-dialog");
    EXPECT_EQ(shown["payload"]["save"], true);
    EXPECT_EQ(shown["payload"]["title"], "Save File");
    EXPECT_EQ(shown["payload"]["filters"], json::parse(std::string(R"([{"name":")") + c.filter +
                                                       R"(","extensions":[")" + c.extension + R"("]}])"));
    EXPECT_EQ(fs::exists(t.root() / "out" / "file"), false);
   }
  }
}

// The two kinds of command report a cancel differently, and neither reports it as an error.
TEST(ProjectFiles, CancelledSaveIsFalseAndCancelledLoadIsNull) {
  TestApp t;
  DialogRig rig(t);
  rig.path = std::nullopt;
  EXPECT_EQ(t.call("save_zvx_dialog", {{"data", "x"}}).value, false);
  EXPECT_EQ(t.call("save_shortcuts_dialog", {{"data", "x"}}).value, false);
  EXPECT_TRUE(t.call("load_zvx_dialog").value.is_null());
  EXPECT_TRUE(t.call("load_shortcuts_dialog").value.is_null());
  EXPECT_EQ(rig.last()["payload"]["save"], false);
}

TEST(ProjectFiles, LoadAnswersTheFileTextUnchanged) {
  TestApp t;
  DialogRig rig(t);
  const fs::path file = t.root() / "show.zvxshortcuts";
  // The text after the closing brace makes this invalid JSON, so the test fails if loading parses
  // or reformats the file.
  const std::string text = "{\"shortcuts\": {\"baseball\": {}}}\n  trailing, not JSON";
  write_file_atomic(file, text);
  rig.path = file.string();
  auto r = t.call("load_shortcuts_dialog");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, text);
  EXPECT_EQ(rig.last()["payload"]["filters"][0]["extensions"], json({"zvxshortcuts"}));
}

TEST(ProjectFiles, FailuresCarryTheirPrefixAndTheSystemsReason) {
  TestApp t;
  DialogRig rig(t);
  // One path serves both failures: without the folder the save cannot create the file and the load
  // cannot open it.
  rig.path = (t.root() / "no-such-folder" / "a.zvx").string();
  auto save = t.call("save_zvx_dialog", {{"data", "x"}});
  EXPECT_FALSE(save.ok);
  EXPECT_TRUE(save.error.starts_with("Save failed: ")) << save.error;
  EXPECT_GT(save.error.size(), std::string("Save failed: ").size());

  auto load = t.call("load_zvx_dialog");
  EXPECT_FALSE(load.ok);
  EXPECT_TRUE(load.error.starts_with("Load failed: ")) << load.error;

  const fs::path binary = t.root() / "bad.zvx";
  // The byte 0xFF never occurs in UTF-8, so this file exists and can be opened, yet loading it as
  // text must fail.
  write_file_atomic(binary, std::string("\xff\xfe{}", 4));
  rig.path = binary.string();
  auto bad = t.call("load_zvx_dialog");
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.error.starts_with("Load failed: ")) << bad.error;
}

}  // namespace
}  // namespace zx
