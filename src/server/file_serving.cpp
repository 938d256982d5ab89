// The local server's answers from files: the embedded pages, the clock and
// the media allow-list's files.
#include "server/connection.hpp"

#include "common/http_range.hpp"
#include "common/text.hpp"
#include "server/assets.hpp"
#include "server/assets_table.hpp"
#include "server/gate.hpp"
#include "server/media_access.hpp"
#include "server/pages.hpp"
#include "server/url.hpp"

#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>

namespace zx::http_server {

namespace {

std::string http_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<std::time_t> parse_http_date(std::string_view text) {
  std::tm tm{};
  const std::string s(text);
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end) return std::nullopt;
  return timegm(&tm);
}

struct OpenedFile {
  int fd = -1;
  std::uint64_t size = 0;
  std::time_t mtime = 0;
  ~OpenedFile() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// The embedded pages, for every path no route takes.
net::awaitable<bool> serve_page(beast::tcp_stream& stream, const Request& req) {
  const std::string_view path = split_target(std::string_view(req.target().data(), req.target().size())).first;
  const Asset* asset = lookup_page(path.empty() ? "/" : path);
  if (!asset) co_return co_await send_status(stream, req, http::status::not_found);

  std::string_view mime = asset->mime;
  if (mime.starts_with("text/html")) {
    // A page found for a path with another extension (a missing script or
    // picture) is a 404, not the start page.
    const auto slash = path.rfind('/');
    const std::string_view segment = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = segment.rfind('.');
    if (dot != std::string_view::npos) {
      std::string ext(segment.substr(dot + 1));
      for (char& c : ext) c = detail::ascii_lower(c);
      if (ext != "htm" && ext != "html") co_return co_await send_status(stream, req, http::status::not_found);
    }
  }
  for (const char c : mime) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 32 && c != '\t') || b == 127) {
      mime = kOctetStream;
      break;
    }
  }
  http::response<http::span_body<const char>> res{http::status::ok, req.version()};
  res.set(http::field::content_type, mime);
  res.body() = {reinterpret_cast<const char*>(asset->data.data()), asset->data.size()};
  co_return co_await send(stream, res, req.method() == http::verb::head, req.keep_alive());
}

net::awaitable<bool> serve_time(beast::tcp_stream& stream, const Request& req) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const long long ms = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  http::response<http::string_body> res{http::status::ok, req.version()};
  res.set(http::field::content_type, "text/plain");
  res.set(http::field::access_control_allow_origin, "*");
  res.body() = std::to_string(ms);
  co_return co_await send(stream, res, req.method() == http::verb::head, req.keep_alive());
}

net::awaitable<bool> serve_media(Shared& s, beast::tcp_stream& stream, const Request& req) {
  const bool head = req.method() == http::verb::head;
  const std::string_view query = split_target(std::string_view(req.target().data(), req.target().size())).second;
  auto q = media_query_path(query);
  if (!q) co_return co_await send_status(stream, req, http::status::bad_request, q.error());
  const std::string wanted = media_second_decode(*q);

  namespace fs = std::filesystem;
  auto resolve = on_blocking(*s.app, [wanted]() -> std::optional<fs::path> {
    std::error_code ec;
    fs::path p = fs::canonical(fs::path(wanted), ec);
    if (ec) return std::nullopt;
    return p;
  });
  const std::optional<fs::path> canonical = co_await std::move(resolve);
  if (!canonical) co_return co_await send_status(stream, req, http::status::not_found, "File not found");
  if (!is_media_path_allowed(*s.h.media, *canonical))
    co_return co_await send_status(stream, req, http::status::forbidden, "Access denied");

  auto open_file = on_blocking(*s.app, [p = *canonical]() -> std::shared_ptr<OpenedFile> {
    auto f = std::make_shared<OpenedFile>();
    // The path checked above, and no other: a link swapped in meanwhile fails.
    f->fd = open_canonical_no_links(p);
    if (f->fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(f->fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    f->size = static_cast<std::uint64_t>(st.st_size);
    f->mtime = st.st_mtime;
    return f;
  });
  const std::shared_ptr<OpenedFile> file = co_await std::move(open_file);
  if (!file) co_return co_await send_status(stream, req, http::status::not_found, "File not found");

  std::string_view mime = kOctetStream;
  if (const std::string name = canonical->filename().native(); is_valid_utf8(name)) mime = mime_for_path(name);

  http::response<http::empty_body> res{http::status::ok, req.version()};
  auto finish_headers = [&] {
    if (auto origin = cors_origin(header(req, http::field::origin), host_of(req), s.port)) {
      res.set(http::field::access_control_allow_origin, *origin);
      res.set(http::field::vary, "Origin");
    }
    res.set(http::field::access_control_expose_headers, "Content-Length, Content-Range, Accept-Ranges");
    res.set(http::field::access_control_allow_headers, "Range, Content-Type");
    res.keep_alive(req.keep_alive());
  };
  res.set(http::field::accept_ranges, "bytes");
  res.set(http::field::last_modified, http_date(file->mtime));

  // Conditional requests (second precision, as Last-Modified carries).
  if (auto ims = header(req, http::field::if_modified_since)) {
    if (auto t = parse_http_date(*ims); t && file->mtime <= *t) {
      res.result(http::status::not_modified);
      finish_headers();
      error_code ec;
      std::tie(ec, std::ignore) = co_await http::async_write(stream, res, use_tuple);
      co_return !ec && req.keep_alive();
    }
  }
  if (auto ius = header(req, http::field::if_unmodified_since)) {
    if (auto t = parse_http_date(*ius); t && file->mtime > *t) {
      res.result(http::status::precondition_failed);
      res.content_length(0);
      finish_headers();
      error_code ec;
      std::tie(ec, std::ignore) = co_await http::async_write(stream, res, use_tuple);
      co_return !ec && req.keep_alive();
    }
  }

  std::uint64_t first = 0, count = file->size;
  if (auto range = header(req, http::field::range)) {
    const RangeAnswer r = parse_byte_range(*range, file->size);
    if (r.unsatisfiable) {
      res.result(http::status::range_not_satisfiable);
      res.set(http::field::content_range, "bytes */" + std::to_string(file->size));
      res.content_length(0);
      finish_headers();
      error_code ec;
      std::tie(ec, std::ignore) = co_await http::async_write(stream, res, use_tuple);
      co_return !ec && req.keep_alive();
    }
    first = r.range.first;
    count = r.range.last - r.range.first + 1;
    res.result(http::status::partial_content);
    res.set(http::field::content_range, "bytes " + std::to_string(r.range.first) + "-" +
                                            std::to_string(r.range.last) + "/" + std::to_string(file->size));
  }
  res.set(http::field::content_type, mime);
  res.content_length(count);
  finish_headers();
  {
    http::response_serializer<http::empty_body> sr(res);
    auto [ec, n] = co_await http::async_write_header(stream, sr, use_tuple);
    if (ec) co_return false;
  }
  if (head) co_return req.keep_alive();

  // Stream the file in pieces, reading on a blocking worker.
  constexpr std::size_t kPiece = 256 * 1024;
  auto buf = std::make_shared<std::vector<char>>(kPiece);
  std::uint64_t offset = first, left = count;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece));
    auto read_piece = on_blocking(*s.app, [file, buf, want, offset]() {
      ssize_t n;
      do {
        n = ::pread(file->fd, buf->data(), want, static_cast<off_t>(offset));
      } while (n < 0 && errno == EINTR);
      return n;
    });
    const ssize_t got = co_await std::move(read_piece);
    if (got <= 0) co_return false;  // the file shrank or failed: the length cannot be kept
    auto [ec, n] = co_await net::async_write(stream, net::buffer(buf->data(), static_cast<std::size_t>(got)), use_tuple);
    if (ec) co_return false;
    offset += static_cast<std::uint64_t>(got);
    left -= static_cast<std::uint64_t>(got);
  }
  co_return req.keep_alive();
}

}  // namespace zx::http_server
