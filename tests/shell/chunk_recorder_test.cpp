/*
 * Drives the recording commands by name through a test application and reads the resulting files
 * back from its temporary folder. A start opens the target, each chunk is appended to whichever
 * file is open, and a stop closes it, so files are compared only after the stop.
 */
#include "common/files.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace zx;

namespace {
// Takes int and not a byte type so that a test can pass 256. Going through a vector makes an empty
// list the JSON array [] and not null.
json bytes(std::initializer_list<int> b) { return json{{"data", json(std::vector<int>(b))}}; }
}  // namespace

TEST(ChunkRecorder, WritingWhileIdleDropsTheChunkAndCreatesNothing) {
  test::TestApp t;
  auto r = t.call("write_video_chunk", bytes({1, 2, 3}));
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.value.is_null());
  EXPECT_TRUE(t.call("stop_recording").ok);
  EXPECT_TRUE(t.call("stop_recording").ok);
}

TEST(ChunkRecorder, AppendsChunksInOrderAndTruncatesAnExistingFile) {
  test::TestApp t;
  const auto path = t.root() / "out.webm";
  // The temporary stream closes at the end of this statement, so the old text is on disk before
  // the recording starts.
  std::ofstream(path) << "old content that must go";
  ASSERT_TRUE(t.call("start_recording", {{"path", path.string()}}).ok);
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  ASSERT_TRUE(t.call("write_video_chunk", bytes({0, 1})).ok);
  ASSERT_TRUE(t.call("write_video_chunk", bytes({})).ok);
  ASSERT_TRUE(t.call("write_video_chunk", bytes({254, 255})).ok);
  ASSERT_TRUE(t.call("stop_recording").ok);
  // The length is given because the first byte is zero and would otherwise end the literal.
  EXPECT_EQ(read_file(path), std::string("\x00\x01\xfe\xff", 4));
}

TEST(ChunkRecorder, SecondStartClosesTheFirstFile) {
  test::TestApp t;
  const auto a = t.root() / "a.bin", b = t.root() / "b.bin";
  ASSERT_TRUE(t.call("start_recording", {{"path", a.string()}}).ok);
  ASSERT_TRUE(t.call("write_video_chunk", bytes({65})).ok);
  ASSERT_TRUE(t.call("start_recording", {{"path", b.string()}}).ok);
  ASSERT_TRUE(t.call("write_video_chunk", bytes({66})).ok);
  ASSERT_TRUE(t.call("stop_recording").ok);
  EXPECT_EQ(read_file(a), "A");
  EXPECT_EQ(read_file(b), "B");
}

TEST(ChunkRecorder, FailedStartKeepsTheOpenFile) {
  test::TestApp t;
  const auto a = t.root() / "a.bin";
  const std::string bad = (t.root() / "no-such-folder" / "x.bin").string();
  ASSERT_TRUE(t.call("start_recording", {{"path", a.string()}}).ok);
  auto r = t.call("start_recording", {{"path", bad}});
  ASSERT_FALSE(r.ok);
  // rfind with position 0 tests for a prefix; the system's own error text follows it.
  EXPECT_EQ(r.error.rfind("Cannot open file (" + bad + "): ", 0), 0u) << r.error;
  EXPECT_NE(r.error.find("No such file or directory"), std::string::npos);
  ASSERT_TRUE(t.call("write_video_chunk", bytes({67})).ok);
  ASSERT_TRUE(t.call("stop_recording").ok);
  EXPECT_EQ(read_file(a), "C");
}

TEST(ChunkRecorder, BytesOutOfRangeAreAnArgumentError) {
  test::TestApp t;
  // No recording is open, so arguments are checked even where a valid chunk would be dropped.
  EXPECT_FALSE(t.call("write_video_chunk", bytes({256})).ok);
  EXPECT_FALSE(t.call("write_video_chunk", json{{"data", "AAE="}}).ok);
}
