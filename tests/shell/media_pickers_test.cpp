// The media pickers through the dialog board the control socket answers: the
// dialog each shows, the path it answers, and the file or folder it lets the
// media route and the pages' file address serve.
#include "core/dialogs.hpp"
#include "server/states.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

namespace zx {
namespace {

namespace fs = std::filesystem;

struct DialogRig {
  explicit DialogRig(test::TestApp& t) : t(t), dialogs(t.app().main_thread_ptr()) {
    dialogs.board().set_observer([this](const std::string& e, const json& p) {
      {
        std::lock_guard<std::mutex> lock(mu);
        shown = p;
        shown["event"] = e;
      }
      std::thread([this, answer = path] { dialogs.board().answer(std::nullopt, answer ? 0 : -1, answer); }).detach();
    });
    t.app().set_dialogs(&dialogs);
  }
  ~DialogRig() { t.app().set_dialogs(nullptr); }
  json last() {
    std::lock_guard<std::mutex> lock(mu);
    return shown;
  }
  test::TestApp& t;
  HeadlessDialogs dialogs;
  std::optional<std::string> path;
  std::mutex mu;
  json shown;
};

// The file entries and the folder entries.
std::pair<std::set<fs::path>, std::set<fs::path>> allowed(test::TestApp& t) {
  auto st = t.app().state<MediaAccessState>();
  std::lock_guard<std::mutex> lock(st->mu);
  return {st->files, st->folders};
}

TEST(MediaPickers, EachShowsItsDialogAnswersThePathAndAllowsWhatWasPicked) {
  struct Case {
    const char* command;
    const char* filter;  // empty: a folder dialog
    json extensions;
    const char* pick;    // below the test folder
  };
  const std::vector<Case> cases = {
      {"select_image_file", "Image", {"png", "jpg", "jpeg", "gif", "webp", "svg", "bmp"}, "images/logo.png"},
      {"select_media_file", "Media Files", {"jpg", "jpeg", "png", "gif", "mp4", "webm", "mov"}, "media/clip.mov"},
      {"select_video_file", "Video", {"mp4", "webm", "mov", "mts", "m2ts"}, "videos/game.mts"},
      {"select_save_path", "", json(), "recordings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    test::TestApp t;
    DialogRig rig(t);
    const fs::path picked = t.root() / c.pick;
    const bool folder = std::string(c.filter).empty();
    fs::create_directories(folder ? picked : picked.parent_path());
    if (!folder) std::ofstream(picked) << "picture";
    rig.path = picked.string();
    auto r = t.call(c.command);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, picked.string());
    const json shown = rig.last();
    EXPECT_EQ(shown["event"], "file-dialog");
    EXPECT_EQ(shown["save"], false);
    EXPECT_EQ(shown.value("folder", false), folder);
    EXPECT_EQ(shown["title"], folder ? "Select Folder" : "Open File");
    if (folder) {
      EXPECT_EQ(shown["filters"], json::array());
    } else {
      EXPECT_EQ(shown["filters"], (json::array({{{"name", c.filter}, {"extensions", c.extensions}}})));
    }
    // A chosen file is admitted by its exact path alone, never its folder;
    // a folder dialog admits the chosen folder.
    const std::set<fs::path> one{fs::canonical(picked)};
    EXPECT_EQ(allowed(t), folder ? std::make_pair(std::set<fs::path>{}, one) : std::make_pair(one, std::set<fs::path>{}));
  }
}

TEST(MediaPickers, ACancelledPickerAnswersNullAndAllowsNothing) {
  for (const char* command : {"select_image_file", "select_save_path"}) {
    SCOPED_TRACE(command);
    test::TestApp t;
    DialogRig rig(t);
    auto r = t.call(command);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.value.is_null());
    EXPECT_TRUE(allowed(t).first.empty());
    EXPECT_TRUE(allowed(t).second.empty());
  }
}

}  // namespace
}  // namespace zx
