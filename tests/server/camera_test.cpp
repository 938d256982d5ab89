// Camera and master-preview pictures: /camera/ws and /master/ws push the
// newest picture only, /camera/stream frames each picture as one multipart
// part; all end after the silence time-out.
#include "server/clients.hpp"

#include <gtest/gtest.h>

using namespace zx;
using namespace zx::test;

namespace {

JpegFrame frame(std::size_t size, char fill) {
  return std::make_shared<const std::vector<std::uint8_t>>(size, static_cast<std::uint8_t>(fill));
}

std::string text_of(const JpegFrame& f) { return std::string(f->begin(), f->end()); }

}  // namespace

class PictureSocket : public ::testing::TestWithParam<const char*> {
 protected:
  HubPtr<JpegFrame> hub(ServerFixture& f) {
    return std::string(GetParam()) == "/camera/ws" ? f.h().camera_frames : f.h().master_frames;
  }
};

TEST_P(PictureSocket, PushesEachPictureAsOneBinaryMessage) {
  ServerFixture f;
  WsClient c;
  ASSERT_EQ(c.open(f.port(), GetParam()), 101);
  const auto a = frame(1000, 'a');
  hub(f)->send(a);
  bool binary = false;
  auto m = c.read(&binary);
  ASSERT_TRUE(m);
  EXPECT_TRUE(binary);
  EXPECT_EQ(*m, text_of(a));
}

TEST_P(PictureSocket, AfterAStallOnlyTheNewestPictureFollows) {
  // Reading the large picture may take the busy client longer than the
  // server's usual silence before the last picture comes.
  ServerOptions opt;
  opt.frame_silence = std::chrono::seconds(120);
  ServerFixture f(opt);
  WsClient c;
  ASSERT_EQ(c.open(f.port(), GetParam()), 101);
  // A picture too large for the socket buffers keeps the server writing
  // while the client does not read; meanwhile nine more arrive.
  const auto big = frame(32 * 1024 * 1024, 'B');
  hub(f)->send(big);
  std::vector<JpegFrame> small;
  for (int i = 0; i < 9; ++i) {
    small.push_back(frame(10, static_cast<char>('0' + i)));
    hub(f)->send(small.back());
  }
  // The client gets at most the big one and then the newest, never a backlog.
  auto first = c.read();
  ASSERT_TRUE(first);
  if (first->size() == big->size()) first = c.read();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, text_of(small.back()));
  const auto next = frame(5, 'n');
  hub(f)->send(next);
  EXPECT_EQ(c.read(), text_of(next));
}

TEST_P(PictureSocket, EndsAfterTheSilenceTimeOut) {
  ServerOptions opt;
  opt.frame_silence = std::chrono::milliseconds(200);
  ServerFixture f(opt);
  WsClient c;
  ASSERT_EQ(c.open(f.port(), GetParam()), 101);
  hub(f)->send(frame(3, 'x'));
  EXPECT_TRUE(c.read());
  EXPECT_FALSE(c.read());  // the server ended it, before the client's 10 s read limit
  EXPECT_NE(c.last_error(), boost::asio::error::would_block);
}

INSTANTIATE_TEST_SUITE_P(Routes, PictureSocket, ::testing::Values("/camera/ws", "/master/ws"));

TEST(CameraMultipartStream, MultipartPartsAndHeaders) {
  ServerOptions opt;
  opt.frame_silence = std::chrono::milliseconds(300);
  ServerFixture f(opt);
  net::io_context io;
  auto s = connect_tcp(io, f.port());
  http::request<http::empty_body> req{http::verb::get, "/camera/stream", 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(f.port()));
  req.set(http::field::origin, "zemlox://app");
  http::write(s, req);

  beast::flat_buffer buf;
  http::response_parser<http::buffer_body> parser;
  http::read_header(s, buf, parser);
  const auto& res = parser.get();
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res[http::field::content_type], "multipart/x-mixed-replace;boundary=zemloxframe");
  EXPECT_EQ(res[http::field::cache_control], "no-cache, no-store, must-revalidate");
  EXPECT_EQ(res[http::field::pragma], "no-cache");
  EXPECT_EQ(res[http::field::access_control_allow_origin], "zemlox://app");

  // Subscribed before the headers were sent, so nothing sent now is missed.
  const auto one = frame(1234, 'j');
  const auto two = frame(7, 'k');
  f.h().camera_frames->send(one);
  f.h().camera_frames->send(two);
  const std::string want = "--zemloxframe\r\nContent-Type: image/jpeg\r\nContent-Length: 1234\r\n\r\n" +
                           text_of(one) + "\r\n";
  const std::string want2 = "--zemloxframe\r\nContent-Type: image/jpeg\r\nContent-Length: 7\r\n\r\n" +
                            text_of(two) + "\r\n";
  // Read the body until the server ends it (silence time-out).
  std::string body;
  char chunk[4096];
  beast::error_code ec;
  while (!parser.is_done()) {
    parser.get().body().data = chunk;
    parser.get().body().size = sizeof chunk;
    http::read(s, buf, parser, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) break;
    body.append(chunk, sizeof chunk - parser.get().body().size);
  }
  EXPECT_FALSE(ec) << ec.message();
  // Both pictures, or only the newest when the writer was still busy.
  EXPECT_TRUE(body == want + want2 || body == want2) << body.size();
}

TEST(CameraMultipartStream, NoCrossOriginHeaderForOtherOrigins) {
  ServerOptions opt;
  opt.frame_silence = std::chrono::milliseconds(100);
  ServerFixture f(opt);
  const auto r = http_request(f.port(), "HEAD", "/camera/stream", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.has("access-control-allow-origin"));
}
