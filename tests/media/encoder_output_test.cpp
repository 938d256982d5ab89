// Output details: the constant-bit-rate filler, URL helpers, the queue limit
// and a failing writer.
#include "media/encoder_output.hpp"
#include "support/media_util.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace zx::media {
namespace {

TEST(CbrFiller, PadsToTheBitRateWithinThreeFrameDurations) {
  // 800 kbit/s = 100,000 bytes/s; at 30 fps a frame is worth 3,333 bytes.
  auto st = CbrFillerState::enabled(800000);
  const double d = 1.0 / 30;
  std::vector<std::uint8_t> annexb = {0, 0, 0, 1, 0x65, 1, 2, 3};
  double sent = 0;
  for (int i = 0; i < 90; ++i) {
    const std::int64_t pts = static_cast<std::int64_t>(i) * 3000;
    PacketData out = append_cbr_filler(st, annexb.data(), annexb.size(), pts, d);
    ASSERT_TRUE(out);
    ASSERT_GE(out->size(), annexb.size());
    // Never more than three frame durations' worth of filler in one packet.
    EXPECT_LE(out->size() - annexb.size(), static_cast<std::size_t>(3 * d * 100000) + 1);
    // Annex B: start code, filler NAL type 12, 0xFF bytes, trailing 0x80.
    EXPECT_EQ(std::vector<std::uint8_t>(out->begin() + 8, out->begin() + 13),
              (std::vector<std::uint8_t>{0, 0, 0, 1, 0x0C}));
    EXPECT_EQ(out->back(), 0x80);
    EXPECT_EQ((*out)[13], 0xFF);
    sent += static_cast<double>(out->size());
  }
  // Bytes sent follow 100,000 bytes per second of pts (3 s incl. the first frame's duration).
  EXPECT_NEAR(sent, 100000.0 * (89.0 / 30 + d), 100.0);
}

TEST(CbrFiller, SmallDeficitAddsNothingAndLengthPrefixedGetsABigEndianLength) {
  auto st = CbrFillerState::enabled(800000);
  const double d = 1.0 / 30;
  // A packet already as big as its share leaves a deficit < 64: unchanged.
  std::vector<std::uint8_t> big(3300, 0x11);
  EXPECT_FALSE(append_cbr_filler(st, big.data(), big.size(), 0, d));
  // Length-prefixed data (no start code): 4-byte length h - 4, then type 12.
  std::vector<std::uint8_t> avcc = {0, 0, 0, 4, 0x41, 9, 9, 9};
  PacketData out = append_cbr_filler(st, avcc.data(), avcc.size(), 3000, d);
  ASSERT_TRUE(out);
  const std::size_t h = out->size() - avcc.size();
  const std::uint32_t len = (static_cast<std::uint32_t>((*out)[8]) << 24) | ((*out)[9] << 16) | ((*out)[10] << 8) | (*out)[11];
  EXPECT_EQ(len, h - 4);
  EXPECT_EQ((*out)[12], 0x0C);
}

TEST(CbrFiller, DisabledForFiles) {
  auto st = CbrFillerState::disabled();
  std::vector<std::uint8_t> p = {0, 0, 1, 0x65};
  EXPECT_FALSE(append_cbr_filler(st, p.data(), p.size(), 90000, 1.0 / 30));
}

TEST(RtmpUrls, ResolveToIpv4AndMaskTheKey) {
  struct R {
    std::string in;
    std::optional<std::string> out;
  } resolve[] = {
      {"rtmp://localhost:1940/live/k", "rtmp://127.0.0.1:1940/live/k"},
      {"rtmp://localhost/live/k", "rtmp://127.0.0.1:1935/live/k"},
      {"rtmp://127.0.0.1:+99/app", "rtmp://127.0.0.1:99/app"},
      {"rtmp://localhost", "rtmp://127.0.0.1:1935"},
      // A port that is no number: the whole authority is the host name.
      {"rtmp://localhost:abc/live", std::nullopt},
      {"rtmps://localhost/live/k", std::nullopt},
      {"/tmp/file.mp4", std::nullopt},
      {"rtmp://no-such-host.invalid/live/k", std::nullopt},
  };
  for (const auto& r : resolve) EXPECT_EQ(resolve_rtmp_ipv4_url(r.in), r.out) << r.in;

  struct M {
    std::string in, out;
  } mask[] = {
      {"rtmp://host/live/secretkey", "rtmp://host/live/***"},
      {"rtmps://host:443/app/k", "rtmps://host:443/app/***"},
      {"rtmp://host/", "rtmp://host/"},
      {"rtmp:///x", "rtmp:///x"},
      {"/Users/me/rec.mp4", "/Users/me/rec.mp4"},
  };
  for (const auto& m : mask) EXPECT_EQ(mask_stream_key(m.in), m.out) << m.in;
  EXPECT_TRUE(is_stream_url("rtmp://a/b"));
  EXPECT_TRUE(is_stream_url("rtmps://a/b"));
  EXPECT_FALSE(is_stream_url("rtmpt://a/b"));
  EXPECT_FALSE(is_stream_url("file:/etc/passwd"));
}

// A muxer whose writes go to a callback the test controls.
struct Sink {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;  // writes block until open
  int fail = 0;       // non-zero: writes fail with this
  std::size_t written = 0;
};

int sink_write(void* opaque, std::uint8_t*, int size) {
  auto* s = static_cast<Sink*>(opaque);
  std::unique_lock<std::mutex> lock(s->mu);
  s->cv.wait(lock, [&] { return s->open || s->fail; });
  if (s->fail) return s->fail;
  s->written += static_cast<std::size_t>(size);
  return size;
}

ff::OutputFormatPtr raw_muxer(Sink& sink) {
  AVFormatContext* raw = nullptr;
  avformat_alloc_output_context2(&raw, nullptr, "rawvideo", nullptr);
  ff::OutputFormatPtr fmt(raw);
  AVStream* st = avformat_new_stream(raw, nullptr);
  st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  st->codecpar->codec_id = AV_CODEC_ID_RAWVIDEO;
  st->codecpar->width = 16;
  st->codecpar->height = 16;
  st->codecpar->format = AV_PIX_FMT_GRAY8;
  st->time_base = {1, 90000};
  const int bufsize = 4096;
  auto* buf = static_cast<std::uint8_t*>(av_malloc(bufsize));
  raw->pb = avio_alloc_context(buf, bufsize, 1, &sink, nullptr, sink_write, nullptr);
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  const int hr = avformat_write_header(raw, nullptr);
  EXPECT_GE(hr, 0) << ff::error_text(hr);
  return fmt;
}


EncodedPacket packet(std::size_t size, std::int64_t pts) {
  EncodedPacket p;
  p.data = std::make_shared<const std::vector<std::uint8_t>>(size, 7);
  p.pts = p.dts = pts;
  p.duration = 3000;
  return p;
}

TEST(EncoderOutput, QueueLimitMarksTheOutputFailedAndQueuedPacketsStillGetWritten) {
  Sink sink;
  auto fmt = raw_muxer(sink);
  AVIOContext* pb = fmt->pb;
  {
    EncoderOutput out(std::move(fmt), nullptr);
    // The writer blocks in its first write; the queue fills up.
    bool all = true;
    for (std::uint64_t i = 0; i < kMaxPendingPackets + 1 && all; ++i) all = out.send(packet(8192, i * 3000));
    // The writer takes one packet and blocks in its write; 9200 more wait.
    EXPECT_FALSE(all && out.send(packet(8192, 0)));
    EXPECT_TRUE(out.failed());
    {
      std::lock_guard<std::mutex> lock(sink.mu);
      sink.open = true;
    }
    sink.cv.notify_all();
    out.finish_and_join();
  }
  EXPECT_GE(sink.written, static_cast<std::size_t>(kMaxPendingPackets) * 8192);
  avio_context_free(&pb);
}

TEST(EncoderOutput, FailedWriteMarksTheOutputFailedAndDropsTheRest) {
  Sink sink;
  auto fmt = raw_muxer(sink);
  AVIOContext* pb = fmt->pb;
  {
    EncoderOutput out(std::move(fmt), nullptr);
    {
      std::lock_guard<std::mutex> lock(sink.mu);
      sink.fail = AVERROR(EPIPE);
    }
    sink.cv.notify_all();
    for (int i = 0; i < 4; ++i) out.send(packet(8192, i * 3000));
    EXPECT_TRUE(test::poll_until([&] { return out.failed(); }, 5000));
    EXPECT_TRUE(test::poll_until([&] { return out.pending() == 0; }, 5000));
    EXPECT_EQ(out.take_bytes_written(), 0u);
  }
  avio_context_free(&pb);
}

}  // namespace
}  // namespace zx::media
