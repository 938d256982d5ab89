// The media encoder and its outputs on synthetic pictures and sound, probed
// with ffprobe: MP4 (H.264 and HEVC), FLV to the local RTMP and RTMPS ingest.
#include "media/encoder.hpp"
#include "support/media_util.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

namespace zx::media {
namespace {

using test::ffprobe;
using test::probe_stream;
using test::synthetic_audio;
using test::synthetic_frame;

EncoderConfig small_config(const std::string& url, bool hevc = false) {
  EncoderConfig c;
  c.output_url = url;
  c.video_bitrate = 1000000;
  c.audio_bitrate = 128000;
  c.width = 320;
  c.height = 180;
  c.fps = 30;
  c.sample_rate = 48000;
  c.channels = 2;
  c.use_hevc = hevc;
  return c;
}

std::unique_ptr<MediaEncoder> make(const EncoderConfig& c) {
  auto made = MediaEncoder::create(c);
  if (!made) {
    ADD_FAILURE() << "encoder: " << made.error();
    return nullptr;
  }
  return std::move(*made);
}

// Feeds `frames` pictures at 30 fps and the matching audio in 1024-frame blocks.
void feed(MediaEncoder& enc, int frames, std::uint32_t w = 320, std::uint32_t h = 180) {
  const std::int64_t audio_total = static_cast<std::int64_t>(frames) * 48000 / 30;
  std::int64_t audio_pos = 0;
  for (int i = 0; i < frames; ++i) {
    auto f = synthetic_frame(w, h, i);
    ASSERT_EQ(enc.push_video_frame(static_cast<std::int64_t>(i) * 1000000 / 30, f->pixels->data(), f->pixels->size(), w, h), 0);
    const std::int64_t until = static_cast<std::int64_t>(i + 1) * 48000 / 30;
    while (audio_pos + 1024 <= until && audio_pos + 1024 <= audio_total) {
      auto a = synthetic_audio(static_cast<std::uint64_t>(audio_pos), 1024);
      ASSERT_EQ(enc.push_audio_frame(audio_pos, a->samples.data(), a->samples.size()), 0);
      audio_pos += 1024;
    }
  }
}

double num(const nlohmann::json& j, const char* key) { return std::stod(j.at(key).get<std::string>()); }

TEST(MediaEncoder, Mp4H264HasCodecSizeRateStereoAacAndTheFedDuration) {
  test::TempDir dir;
  const auto path = dir.path() / "out.mp4";
  auto enc = make(small_config(path.string()));
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->video_codec_name(), "libx264");
  feed(*enc, 90);  // 3 s
  enc->finalize();
  auto probe = ffprobe(path);
  ASSERT_TRUE(probe) << "ffprobe failed";
  auto v = probe_stream(*probe, "video");
  auto a = probe_stream(*probe, "audio");
  ASSERT_FALSE(v.is_null());
  ASSERT_FALSE(a.is_null());
  EXPECT_EQ(v["codec_name"], "h264");
  EXPECT_EQ(v["profile"], "High");
  EXPECT_EQ(v["width"], 320);
  EXPECT_EQ(v["height"], 180);
  EXPECT_EQ(v["r_frame_rate"], "30/1");
  EXPECT_EQ(v["pix_fmt"], "yuv420p");
  EXPECT_EQ(v["nb_read_frames"], "90");
  EXPECT_EQ(a["codec_name"], "aac");
  EXPECT_EQ(a["sample_rate"], "48000");
  EXPECT_EQ(a["channels"], 2);
  EXPECT_NEAR(num(v, "duration"), 3.0, 1.0 / 30 + 1e-6);
  EXPECT_NEAR(num((*probe)["format"], "duration"), 3.0, 1.0 / 30 + 0.03);
  // Fast start: the index comes before the media data.
  auto head = test::run_capture("head -c 64 '" + path.string() + "' | od -c | head -3");
  ASSERT_TRUE(head);
  const auto moov = head->find("m   o   o   v");
  EXPECT_NE(moov, std::string::npos) << *head;
}

TEST(MediaEncoder, HevcFileIsHevcMainWithoutBFrames) {
  test::TempDir dir;
  const auto path = dir.path() / "out.mp4";
  auto enc = make(small_config(path.string(), true));
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->video_codec_name(), "libx265");
  feed(*enc, 30);
  enc->finalize();
  auto probe = ffprobe(path);
  ASSERT_TRUE(probe);
  auto v = probe_stream(*probe, "video");
  EXPECT_EQ(v["codec_name"], "hevc");
  EXPECT_EQ(v["profile"], "Main");
  EXPECT_EQ(v["has_b_frames"], 0);
  EXPECT_EQ(v["nb_read_frames"], "30");
  EXPECT_EQ(probe_stream(*probe, "audio")["codec_name"], "aac");
}

// Pictures on the 30 fps grid with frame times left out, the way a worker
// that falls behind encodes (gaps of one frame up to half a second), and
// the audio under them.
std::vector<std::int64_t> sparse_frame_times() {
  const int gaps[] = {1, 4, 15, 2, 9, 13, 1, 1, 7, 14, 3, 11, 15, 6, 1, 12};
  std::vector<std::int64_t> out;
  std::int64_t index = 0;
  for (int round = 0; out.size() < 90; ++round) {
    for (int g : gaps) {
      out.push_back(index);
      index += g;
    }
  }
  return out;
}

void feed_frames(MediaEncoder& enc, const std::vector<std::int64_t>& indices) {
  std::int64_t audio_pos = 0;
  for (std::size_t i = 0; i < indices.size(); ++i) {
    auto f = synthetic_frame(320, 180, static_cast<int>(i));
    ASSERT_EQ(enc.push_picture(indices[i] * 1000000 / 30, f->pixels, 320, 180), 0);
    const std::int64_t until = (indices[i] + 1) * 48000 / 30;
    for (; audio_pos + 1024 <= until; audio_pos += 1024) {
      auto a = synthetic_audio(static_cast<std::uint64_t>(audio_pos), 1024);
      ASSERT_EQ(enc.push_audio_frame(audio_pos, a->samples.data(), a->samples.size()), 0);
    }
  }
}

// The video packets of a file: time stamp (s) and whether each is a keyframe.
std::vector<std::pair<double, bool>> video_packets(const std::filesystem::path& file) {
  auto out = test::run_capture("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,flags -of csv=p=0 '" +
                               file.string() + "'");
  std::vector<std::pair<double, bool>> packets;
  if (!out) return packets;
  std::istringstream lines(*out);
  for (std::string line; std::getline(lines, line);) {
    const auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    packets.emplace_back(std::stod(line.substr(0, comma)), line.find('K', comma) != std::string::npos);
  }
  return packets;
}

// The schedule at 30 fps: a keyframe every 60 frame times while every one
// gets its picture; after a wide gap (a worker held up) it comes as much
// earlier, for as long as the gap is remembered, so that a picture as late
// again still finds it due within 2 s.
TEST(KeyframeSchedule, EveryTwoSecondsAndEarlierAfterWideGaps) {
  auto frames = [](std::int64_t from, std::int64_t to, std::int64_t step = 1) {
    std::vector<std::int64_t> v;
    for (std::int64_t i = from; i < to; i += step) v.push_back(i);
    return v;
  };
  auto concat = [](std::vector<std::int64_t> a, const std::vector<std::int64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::vector<std::int64_t> pairs;  // two pictures every 1.5 s
  for (std::int64_t i = 0; i < 400; i += 45) pairs.insert(pairs.end(), {i, i + 1});
  const struct {
    const char* name;
    std::vector<std::int64_t> indices;
    std::vector<std::int64_t> keys;
  } cases[] = {
      {"every frame time", frames(0, 250), {0, 60, 120, 180, 240}},
      {"a gap of 20 frame times, remembered 4 s", concat(frames(0, 11), frames(30, 250)), {0, 41, 82, 123, 183, 243}},
      {"gaps of 1.5 s: early by at most 1 s", pairs, {0, 45, 90, 135, 180, 225, 270, 315, 360}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyframeSchedule s(30);
    std::vector<std::int64_t> keys;
    for (std::int64_t i : c.indices) {
      const std::int64_t ts = i * 1000000 / 30;
      s.saw(ts);
      if (s.due(ts)) {
        s.keyed(ts);
        keys.push_back(i);
      }
    }
    EXPECT_EQ(keys, c.keys);
  }
}

// Keyframes follow the time stamps, not the count of pictures: with frame
// times left out, 60 pictures span far more than 2 s, and still the first
// picture and every picture reaching 2 s after the last keyframe is one.
TEST(MediaEncoder, KeyframesComeByTimeHoweverManyFrameTimesAreLeftOut) {
  struct Case {
    const char* name;
    bool hevc;
    bool stream;
  };
  const Case cases[] = {{"h264 file", false, false}, {"hevc file", true, false}, {"stream", false, true}};
  const auto indices = sparse_frame_times();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    std::unique_ptr<test::RtmpIngest> ingest;
    std::filesystem::path out = dir.path() / "out.mp4";
    std::string url = out.string();
    if (c.stream) {
      ingest = test::RtmpIngest::start(dir.path() / "nginx");
      if (!ingest) {
        ADD_FAILURE() << "nginx RTMP ingest unavailable";
        continue;
      }
      url = ingest->rtmp_url() + "/keys";
      out = ingest->recording("keys");
    }
    auto enc = make(small_config(url, c.hevc));
    ASSERT_TRUE(enc);
    feed_frames(*enc, indices);
    enc->finalize();
    std::vector<std::pair<double, bool>> packets;
    ASSERT_TRUE(test::poll_until([&] { return (packets = video_packets(out)).size() == indices.size(); }, 20000))
        << packets.size() << " of " << indices.size() << " pictures";
    ASSERT_TRUE(packets.front().second) << "the first picture is no keyframe";
    double last_key = packets.front().first;
    int keys = 0;
    for (const auto& [t, key] : packets) {
      // Within half a frame of 2 s counts as 2 s.
      if (t - last_key >= 2.0 - 0.5 / 30) {
        EXPECT_TRUE(key) << "picture at " << t << " s, keyframe at " << last_key << " s";
      }
      if (key) {
        last_key = t;
        ++keys;
      }
    }
    // 96 pictures over 22.6 s: eleven keyframes, where counting 60
    // pictures would give two.
    EXPECT_GE(keys, 11);
  }
}

// A file follows the chosen bit rate whichever encoder writes it. Noise
// that changes every picture would take far more than either rate at any
// fixed quality, so a file that ignored the rate lands far above it.
TEST(MediaEncoder, FileFollowsTheChosenVideoBitRate) {
  struct Case {
    bool hevc;
    std::uint64_t bitrate;
  };
  for (const Case& k : {Case{false, 300000}, Case{false, 1200000}, Case{true, 300000}, Case{true, 1200000}}) {
    SCOPED_TRACE(std::string(k.hevc ? "hevc " : "h264 ") + std::to_string(k.bitrate));
    test::TempDir dir;
    const auto path = dir.path() / "out.mp4";
    auto cfg = small_config(path.string(), k.hevc);
    cfg.video_bitrate = k.bitrate;
    auto enc = make(cfg);
    ASSERT_TRUE(enc);
    constexpr int kFrames = 150;  // 5 s
    std::vector<std::uint8_t> px(320 * 180 * 4);
    std::uint32_t seed = 1;
    for (int i = 0; i < kFrames; ++i) {
      for (auto& b : px) b = static_cast<std::uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
      ASSERT_EQ(enc->push_video_frame(static_cast<std::int64_t>(i) * 1000000 / 30, px.data(), px.size(), 320, 180), 0);
    }
    enc->finalize();
    auto probe = ffprobe(path);
    ASSERT_TRUE(probe);
    const auto v = probe_stream(*probe, "video");
    ASSERT_FALSE(v.is_null());
    const double rate = num(v, "bit_rate");
    EXPECT_GT(rate, 0.75 * static_cast<double>(k.bitrate));
    EXPECT_LT(rate, 1.25 * static_cast<double>(k.bitrate));
  }
}

TEST(MediaEncoder, ShortPictureIsRefusedAndTheNextEncodes) {
  test::TempDir dir;
  const auto path = dir.path() / "out.mp4";
  auto enc = make(small_config(path.string()));
  ASSERT_TRUE(enc);
  auto f = synthetic_frame(320, 180, 0);
  EXPECT_EQ(enc->push_video_frame(0, f->pixels->data(), f->pixels->size() - 1, 320, 180), AVERROR_INVALIDDATA);
  EXPECT_EQ(enc->video_frames_sent(), 0u);
  EXPECT_EQ(enc->push_video_frame(0, f->pixels->data(), f->pixels->size(), 320, 180), 0);
  // Same time stamp again: accepted with the next pts.
  EXPECT_EQ(enc->push_video_frame(0, f->pixels->data(), f->pixels->size(), 320, 180), 0);
  // Another input size: scaled to the configured size, converter rebuilt once.
  auto big = synthetic_frame(640, 360, 1);
  EXPECT_EQ(enc->push_video_frame(66666, big->pixels->data(), big->pixels->size(), 640, 360), 0);
  EXPECT_EQ(enc->push_video_frame(99999, big->pixels->data(), big->pixels->size(), 640, 360), 0);
  EXPECT_EQ(enc->sws_rebuilds(), 2);
  enc->finalize();
  auto probe = ffprobe(path);
  ASSERT_TRUE(probe);
  auto v = probe_stream(*probe, "video");
  EXPECT_EQ(v["nb_read_frames"], "4");
  EXPECT_EQ(v["width"], 320);
}

TEST(MediaEncoder, TwoEncodersAtOnceConvertEachSharedPictureOnce) {
  // A recording and a stream of one capture meet each picture at the same
  // moment: one converts it, the other waits for that conversion. A picture
  // that cannot be converted fails for both and holds neither up.
  test::TempDir dir;
  auto a = make(small_config((dir.path() / "a.mp4").string()));
  auto b = make(small_config((dir.path() / "b.mp4").string()));
  ASSERT_TRUE(a && b);
  constexpr int kPictures = 40;
  std::vector<CapturedFramePtr> pics;
  for (int i = 0; i < kPictures; ++i) pics.push_back(synthetic_frame(320, 180, i));
  const Pixels short_pixels = std::make_shared<PixelBuffer>(100);
  const ConversionCounts before = conversion_counts();
  std::barrier step(2);
  auto run = [&](MediaEncoder& enc, std::vector<int>& results) {
    for (int i = 0; i < kPictures; ++i) {
      step.arrive_and_wait();
      results.push_back(enc.push_picture(i * 33333, pics[i]->pixels, 320, 180));
    }
    step.arrive_and_wait();
    results.push_back(enc.push_picture(kPictures * 33333, short_pixels, 320, 180));
  };
  std::vector<int> ra, rb;
  std::thread other([&] { run(*b, rb); });
  run(*a, ra);
  other.join();
  const ConversionCounts after = conversion_counts();
  EXPECT_EQ(after.made - before.made, static_cast<std::uint64_t>(kPictures));
  EXPECT_EQ(after.reused - before.reused, static_cast<std::uint64_t>(kPictures));
  for (const auto* r : {&ra, &rb}) {
    ASSERT_EQ(r->size(), static_cast<std::size_t>(kPictures + 1));
    for (int i = 0; i < kPictures; ++i) EXPECT_EQ((*r)[i], 0) << i;
    EXPECT_EQ(r->back(), AVERROR_INVALIDDATA);
  }
  a->finalize();
  b->finalize();
  EXPECT_EQ(a->video_frames_sent(), static_cast<std::uint64_t>(kPictures));
  EXPECT_EQ(b->video_frames_sent(), static_cast<std::uint64_t>(kPictures));
}

TEST(MediaEncoder, AudioIsBufferedIntoWholeFramesAndTheRestPaddedAtFinish) {
  test::TempDir dir;
  auto enc = make(small_config((dir.path() / "a.mp4").string()));
  ASSERT_TRUE(enc);
  ASSERT_EQ(enc->audio_frame_size(), 1024);
  auto a = synthetic_audio(0, 1000);
  EXPECT_EQ(enc->push_audio_frame(5000, a->samples.data(), a->samples.size()), 0);
  EXPECT_EQ(enc->audio_frames_sent(), 0u);
  auto b = synthetic_audio(1000, 100);
  EXPECT_EQ(enc->push_audio_frame(6000, b->samples.data(), b->samples.size()), 0);
  EXPECT_EQ(enc->audio_frames_sent(), 1u);
  EXPECT_EQ(enc->last_audio_pts(), 5000);  // the position given with the first push
  EXPECT_EQ(enc->audio_buffered(), 76u * 2);
  auto c = synthetic_audio(1100, 400);
  EXPECT_EQ(enc->push_audio_frame(6100, c->samples.data(), c->samples.size()), 0);
  EXPECT_EQ(enc->audio_frames_sent(), 1u);  // 1500 groups in all
  enc->finalize();
  EXPECT_EQ(enc->audio_frames_sent(), 2u);
  EXPECT_EQ(enc->last_audio_pts(), 5000 + 1024);
}

TEST(MediaEncoder, RefusesBadSettingsAndUrls) {
  test::TempDir dir;
  struct Case {
    std::string url;
    std::uint32_t fps, w, h;
    std::string error_part;
  } cases[] = {
      {(dir.path() / "a.mp4").string(), 0, 320, 180, "Frame rate"},
      {(dir.path() / "a.mp4").string(), 30, 0, 180, "Picture size"},
      {"rtmpt://127.0.0.1/live/x", 30, 320, 180, "Only rtmp:// and rtmps://"},
      {(dir.path() / "missing" / "a.mp4").string(), 30, 320, 180, "format::output failed (path="},
      {std::string("rtmp://127.0.0.1/li\0ve", 22), 30, 320, 180, "RTMP URL contains null byte"},
  };
  for (const auto& c : cases) {
    auto cfg = small_config(c.url);
    cfg.fps = c.fps;
    cfg.width = c.w;
    cfg.height = c.h;
    auto made = MediaEncoder::create(cfg);
    ASSERT_FALSE(made.ok()) << c.url;
    EXPECT_NE(made.error().find(c.error_part), std::string::npos) << made.error();
  }
}

TEST(MediaEncoder, RtmpWithNothingListeningFailsToOpen) {
  // A port nothing listens on (bound then closed at once).
  auto made = MediaEncoder::create(small_config("rtmp://127.0.0.1:1/live/k"));
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().rfind("avio_open2 failed: code=", 0), 0u) << made.error();
}

class IngestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ingest_ = test::RtmpIngest::start(dir_.path() / "nginx");
    if (!ingest_) GTEST_SKIP() << "nginx RTMP ingest unavailable";
  }
  test::TempDir dir_;
  std::unique_ptr<test::RtmpIngest> ingest_;
};

TEST_F(IngestTest, FlvStreamArrivesAtTheIngestWithFillerForConstantRate) {
  auto cfg = small_config(ingest_->rtmp_url() + "/key1");
  cfg.video_bitrate = 800000;
  auto enc = make(cfg);
  ASSERT_TRUE(enc);
  feed(*enc, 60);
  enc->finalize();
  ASSERT_TRUE(test::poll_until([&] { return ffprobe(ingest_->recording("key1")).has_value(); }, 10000));
  auto probe = ffprobe(ingest_->recording("key1"));
  auto v = probe_stream(*probe, "video");
  EXPECT_EQ(v["codec_name"], "h264");
  EXPECT_EQ(v["r_frame_rate"], "30/1");
  EXPECT_EQ(v["nb_read_frames"], "60");
  EXPECT_EQ(probe_stream(*probe, "audio")["codec_name"], "aac");
  EXPECT_EQ(probe_stream(*probe, "audio")["sample_rate"], "48000");
  // Synthetic bars compress far below 800 kbit/s; the filler brings the
  // stream up to about the configured rate (2 s at 100 kB/s).
  const auto size = std::filesystem::file_size(ingest_->recording("key1"));
  EXPECT_GT(size, 150000u);
  EXPECT_LT(size, 260000u);
}

TEST_F(IngestTest, RtmpsVerifiesTheIngestCertificate) {
  // Without the test authority the certificate is unknown: refused.
  unsetenv(kRtmpsCaFileEnv);
  auto refused = MediaEncoder::create(small_config(ingest_->rtmps_url() + "/tls0"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("avio_open2 failed", 0), 0u) << refused.error();

  setenv(kRtmpsCaFileEnv, ingest_->ca_file().c_str(), 1);
  auto enc = make(small_config(ingest_->rtmps_url() + "/tls1"));
  unsetenv(kRtmpsCaFileEnv);
  ASSERT_TRUE(enc);
  feed(*enc, 30);
  enc->finalize();
  ASSERT_TRUE(test::poll_until([&] { return ffprobe(ingest_->recording("tls1")).has_value(); }, 10000));
  EXPECT_EQ(probe_stream(*ffprobe(ingest_->recording("tls1")), "video")["nb_read_frames"], "30");
}

TEST_F(IngestTest, LostIngestFailsTheNextPush) {
  auto enc = make(small_config(ingest_->rtmp_url() + "/lost"));
  ASSERT_TRUE(enc);
  feed(*enc, 10);
  ingest_->kill();
  // Keep pushing: the writer's failure surfaces as a failed push.
  int r = 0;
  for (int i = 10; i < 3000 && r == 0; ++i) {
    auto f = synthetic_frame(320, 180, i);
    r = enc->push_video_frame(static_cast<std::int64_t>(i) * 33333, f->pixels->data(), f->pixels->size(), 320, 180);
    if (r == 0 && i % 30 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LT(r, 0);
  enc->finalize();
}

}  // namespace
}  // namespace zx::media
