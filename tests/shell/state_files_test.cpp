/*
 * Drives the save_app_state and load_app_state commands by name through a TestApp and checks both
 * the reply and what lands on disk. A sport key maps to state_<key>.json in the app's data folder,
 * and the text is kept as it came, without being parsed as JSON. Every test builds its own TestApp
 * and so starts without saved state; those that need a damaged, over-permissive or blocked folder
 * prepare it directly through the filesystem before sending a command.
 */
#include "common/files.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

using namespace zx;

namespace {
std::filesystem::path data_dir(test::TestApp& t) { return t.app().paths().data_dir; }
}  // namespace

TEST(StateFiles, MissingKeyLoadsNullAndCreatesNoFolder) {
  test::TestApp t;
  auto r = t.call("load_app_state", {{"sport", "baseball"}});
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.value.is_null());
  EXPECT_FALSE(std::filesystem::exists(data_dir(t)));
}

TEST(StateFiles, TextRoundTripsByteForByte) {
  test::TestApp t;
  const std::string texts[] = {"", "{\"a\":1}", "not json at all {", "日本語\n\ttrailing\n"};
  for (const auto& text : texts) {
    ASSERT_TRUE(t.call("save_app_state", {{"sport", "io_settings"}, {"data", text}}).ok);
    EXPECT_EQ(read_file(data_dir(t) / "state_io_settings.json"), text);
    auto r = t.call("load_app_state", {{"sport", "io_settings"}});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value, text);  // the empty text loads as "", not null
  }
}

TEST(StateFiles, EveryStateFileAndTheFolderAreOwnerOnly) {
  test::TestApp t;
  // With 0022 a plainly created file would be 0644 and a folder 0755. An inherited mask such as
  // 0077 would hide a save that forgot to narrow them.
  const mode_t old_mask = ::umask(0022);
  // A folder and a settings file an older version left readable by others
  // are narrowed by the next save.
  std::filesystem::create_directories(data_dir(t));
  {
    std::ofstream(data_dir(t) / "state_io_settings.json") << "{}";
  }
  std::filesystem::permissions(data_dir(t) / "state_io_settings.json", std::filesystem::perms::all);
  ASSERT_TRUE(t.call("save_app_state", {{"sport", "io_settings"}, {"data", "{\"rtmpKey\":\"k\"}"}}).ok);
  // The media file does not exist yet, so creation is covered as well as the narrowing of an
  // existing file.
  ASSERT_TRUE(t.call("save_app_state", {{"sport", "media"}, {"data", "{}"}}).ok);
  ::umask(old_mask);
  using P = std::filesystem::perms;
  EXPECT_EQ(std::filesystem::status(data_dir(t)).permissions() & P::all, P::owner_all);
  for (const char* file : {"state_io_settings.json", "state_media.json"}) {
    EXPECT_EQ(std::filesystem::status(data_dir(t) / file).permissions() & P::all, P::owner_read | P::owner_write)
        << file;
  }
}

TEST(StateFiles, NullOrAbsentDataDeletes) {
  test::TestApp t;
  ASSERT_TRUE(t.call("save_app_state", {{"sport", "media"}, {"data", "x"}}).ok);
  ASSERT_TRUE(t.call("save_app_state", {{"sport", "media"}, {"data", nullptr}}).ok);
  EXPECT_TRUE(t.call("load_app_state", {{"sport", "media"}}).value.is_null());
  // Deleting again (no file) and deleting with the key absent are both fine.
  EXPECT_TRUE(t.call("save_app_state", {{"sport", "media"}}).ok);
  EXPECT_FALSE(std::filesystem::exists(data_dir(t) / "state_media.json"));
}

TEST(StateFiles, RefusesKeysThatAreNotPlainNames) {
  test::TestApp t;
  // The key becomes part of a file name, so separators, dots, spaces, control characters and the
  // empty key are refused.
  for (const char* key : {"../escape", "a/b", "", "x.json", "dot.", "sp ace", "..", "tab\there"}) {
    auto save = t.call("save_app_state", {{"sport", key}, {"data", "x"}});
    EXPECT_FALSE(save.ok) << key;
    EXPECT_NE(save.error.find("Invalid state key"), std::string::npos) << save.error;
    // A bad key is an error on load too, unlike a valid key without a file, which loads null.
    EXPECT_FALSE(t.call("load_app_state", {{"sport", key}}).ok) << key;
  }
  EXPECT_FALSE(std::filesystem::exists(t.root() / "data" / "escape.json"));
  for (const char* key : {"baseball_layout_o2", "football-2", "ABC123"}) {
    EXPECT_TRUE(t.call("save_app_state", {{"sport", key}, {"data", "x"}}).ok) << key;
  }
}

TEST(StateFiles, InvalidUtf8FailsToLoad) {
  test::TestApp t;
  std::filesystem::create_directories(data_dir(t));
  // The bytes 0xff and 0xfe never occur in valid UTF-8. Loading must fail rather than hand back
  // altered text.
  std::ofstream(data_dir(t) / "state_bad.json") << "ok \xff\xfe";
  auto r = t.call("load_app_state", {{"sport", "bad"}});
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.empty());
}

TEST(StateFiles, UncreatableFolderFailsAlsoForADeletion) {
  test::TestApp t;
  // A file where the data folder's parent should be.
  std::filesystem::remove_all(data_dir(t).parent_path());
  std::filesystem::create_directories(data_dir(t).parent_path().parent_path());
  // A regular file in the path stops folder creation even for root, which a permission bit would
  // not.
  std::ofstream(data_dir(t).parent_path()) << "file in the way";
  auto save = t.call("save_app_state", {{"sport", "io_settings"}, {"data", "x"}});
  EXPECT_FALSE(save.ok);
  EXPECT_NE(save.error.find("os error"), std::string::npos) << save.error;
  // Deleting a missing file succeeds elsewhere, but here the folder itself cannot be made, and
  // that must be reported.
  auto del = t.call("save_app_state", {{"sport", "io_settings"}});
  EXPECT_FALSE(del.ok);
}

TEST(StateFiles, SaveReplacesTheFileWhole) {
  test::TestApp t;
  ASSERT_TRUE(t.call("save_app_state", {{"sport", "football"}, {"data", std::string(10000, 'a')}}).ok);
  // Overwriting in place without truncating would leave 9995 old characters after "short".
  ASSERT_TRUE(t.call("save_app_state", {{"sport", "football"}, {"data", "short"}}).ok);
  EXPECT_EQ(t.call("load_app_state", {{"sport", "football"}}).value, "short");
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(data_dir(t))) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);  // no temporary file left behind
}
