/*
 * Turns a pasted sheet address into an export download and passes the downloaded file on to
 * spreadsheet_json. fetch_google_sheet drives the steps; while curl_easy_perform runs, on_header
 * and on_body record what happens in one shared Transfer. on_body relies on the status that
 * on_header has already stored, since headers arrive before the body. After the transfer the
 * recorded fields, and not just curl's return code, decide which error text the user gets.
 */
#include "import/google_sheets.hpp"

#include "common/descriptors.hpp"
#include "common/files.hpp"
#include "import/workbook.hpp"
#include "core/registry.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace zx {

namespace {

constexpr std::string_view kIdMarker = "spreadsheets/d/";

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// What the transfer saw: the final response's status (after redirects),
// whether its headers are complete, and where the body went.
struct Transfer {
  // Borrowed from the TempFile, which stays responsible for closing it.
  int fd = -1;
  // Stays 0 until a status line arrives.
  long status = 0;
  // Belongs to the response being read; the next status line clears it.
  bool location = false;
  bool final_headers = false;
  // Non-zero when a failed write to the file, and not the network, ended the transfer.
  int write_errno = 0;
  std::uint64_t written = 0;
  std::uint64_t max_bytes = 0;  // the import's file limit: a larger download is stopped
  bool too_large = false;
};

// libcurl calls this once per header line, for the responses of a redirect chain too, so a status
// line marks the start of a new response. The data has no terminating null, hence the view with a
// length. Returning anything but the full size would abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    const auto sp = line.find(' ');
    // Takes the three characters after the first space: "HTTP/1.1 404 Not Found" gives 404, and so
    // does "HTTP/2 404". A line without a space gives 0.
    t->status = sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    t->location = false;
  } else if (line.size() >= 9 && strncasecmp(line.data(), "location:", 9) == 0) {
    t->location = true;
  } else if (line == "\r\n" || line == "\n") {
    // The blank line ends one response's headers. A 302 with a Location is followed, so it is not
    // the final response; a 304 without one is. A 100 is below 200 and is passed over.
    const bool followed = t->status >= 300 && t->status < 400 && t->location;
    if (t->status >= 200 && !followed) t->final_headers = true;
  }
  return size * count;
}

// Returning a count other than n makes curl_easy_perform fail with a general write error, so the
// reason is stored in the Transfer before returning 0.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Reporting the bytes as taken lets the transfer end normally, so that the caller can report the
  // HTTP status.
  if (t->status < 200 || t->status > 299) return n;  // an error page is not kept
  // written never passes max_bytes, so this subtraction cannot wrap, whereas written + n might.
  // With a limit of 100 and 90 written, a block of 10 fits and one of 11 stops the transfer.
  if (n > t->max_bytes - t->written) {
    t->too_large = true;
    return 0;  // ends the transfer
  }
  t->written += n;
  std::size_t done = 0;
  // write() may take fewer bytes than asked, so the rest is offered again; a call interrupted by a
  // signal is repeated.
  while (done < n) {
    const ssize_t w = ::write(t->fd, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      t->write_errno = errno;
      return 0;  // ends the transfer
    }
    done += static_cast<std::size_t>(w);
  }
  return n;
}

// Removes the temporary file however the import ends.
struct TempFile {
  std::string path;
  int fd = -1;
  // An fd of -1 and an empty path mean there is nothing to release. Code that closes the
  // descriptor itself must set fd to -1, or the same number, perhaps reused by another thread,
  // would be closed again here.
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

// A variable that is set but empty counts as unset and leaves the default in place.
GoogleSheetsSettings GoogleSheetsSettings::from_environment() {
  GoogleSheetsSettings s;
  if (const char* v = std::getenv("ZEMLOX_SHEETS_BASE_URL"); v && *v) s.base_url = v;
  if (const char* v = std::getenv("ZEMLOX_SHEETS_USER_AGENT"); v && *v) s.user_agent = v;
  return s;
}

GoogleSheetsSettings GoogleSheetsSettings::lookup(const StateRegistry& states) {
  if (auto s = states.find<GoogleSheetsSettings>()) return *s;
  return from_environment();
}

// Given ".../spreadsheets/d/AbC/edit" this returns "AbC". Without a further "/" the whole rest is
// taken, including a query, and an address that ends right after the marker gives an empty id, not
// nullopt.
std::optional<std::string> google_sheet_id(std::string_view url) {
  const auto at = url.find(kIdMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(at + kIdMarker.size());
  return std::string(rest.substr(0, rest.find('/')));
}

std::string google_sheet_export_url(const GoogleSheetsSettings& settings, std::string_view sheet_id) {
  // The id goes in as one path segment: nothing in it can change the path
  // ("." too is encoded, so ".." is no segment), add a query or reach
  // another host. Sheet ids are letters, digits, "-" and "_".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string id;
  for (const char ch : sheet_id) {
    // Unsigned, because a byte from 0x80 up could be negative as a char and c >> 4 would then
    // index outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '~') {
      id.push_back(static_cast<char>(c));
    } else {
      // One byte becomes three characters: "." is 0x2E, so the digits at 2 and 14 give "%2E".
      id.push_back('%');
      id.push_back(kHex[c >> 4]);
      id.push_back(kHex[c & 15]);
    }
  }
  return settings.base_url + "/spreadsheets/d/" + id + "/export?format=xlsx";
}

std::string http_status_text(long code) {
  const char* phrase = nullptr;
  switch (code) {
    case 100: phrase = "Continue"; break;
    case 101: phrase = "Switching Protocols"; break;
    case 102: phrase = "Processing"; break;
    case 200: phrase = "OK"; break;
    case 201: phrase = "Created"; break;
    case 202: phrase = "Accepted"; break;
    case 203: phrase = "Non Authoritative Information"; break;
    case 204: phrase = "No Content"; break;
    case 205: phrase = "Reset Content"; break;
    case 206: phrase = "Partial Content"; break;
    case 207: phrase = "Multi-Status"; break;
    case 208: phrase = "Already Reported"; break;
    case 226: phrase = "IM Used"; break;
    case 300: phrase = "Multiple Choices"; break;
    case 301: phrase = "Moved Permanently"; break;
    case 302: phrase = "Found"; break;
    case 303: phrase = "See Other"; break;
    case 304: phrase = "Not Modified"; break;
    case 305: phrase = "Use Proxy"; break;
    case 307: phrase = "Temporary Redirect"; break;
    case 308: phrase = "Permanent Redirect"; break;
    case 400: phrase = "Bad Request"; break;
    case 401: phrase = "Unauthorized"; break;
    case 402: phrase = "Payment Required"; break;
    case 403: phrase = "Forbidden"; break;
    case 404: phrase = "Not Found"; break;
    case 405: phrase = "Method Not Allowed"; break;
    case 406: phrase = "Not Acceptable"; break;
    case 407: phrase = "Proxy Authentication Required"; break;
    case 408: phrase = "Request Timeout"; break;
    case 409: phrase = "Conflict"; break;
    case 410: phrase = "Gone"; break;
    case 411: phrase = "Length Required"; break;
    case 412: phrase = "Precondition Failed"; break;
    case 413: phrase = "Payload Too Large"; break;
    case 414: phrase = "URI Too Long"; break;
    case 415: phrase = "Unsupported Media Type"; break;
    case 416: phrase = "Range Not Satisfiable"; break;
    case 417: phrase = "Expectation Failed"; break;
    case 418: phrase = "I'm a teapot"; break;
    case 421: phrase = "Misdirected Request"; break;
    case 422: phrase = "Unprocessable Entity"; break;
    case 423: phrase = "Locked"; break;
    case 424: phrase = "Failed Dependency"; break;
    case 426: phrase = "Upgrade Required"; break;
    case 428: phrase = "Precondition Required"; break;
    case 429: phrase = "Too Many Requests"; break;
    case 431: phrase = "Request Header Fields Too Large"; break;
    case 451: phrase = "Unavailable For Legal Reasons"; break;
    case 500: phrase = "Internal Server Error"; break;
    case 501: phrase = "Not Implemented"; break;
    case 502: phrase = "Bad Gateway"; break;
    case 503: phrase = "Service Unavailable"; break;
    case 504: phrase = "Gateway Timeout"; break;
    case 505: phrase = "HTTP Version Not Supported"; break;
    case 506: phrase = "Variant Also Negotiates"; break;
    case 507: phrase = "Insufficient Storage"; break;
    case 508: phrase = "Loop Detected"; break;
    case 510: phrase = "Not Extended"; break;
    case 511: phrase = "Network Authentication Required"; break;
    default: break;
  }
  // Codes are padded to three digits, so a status of 0 reads "000 <unknown status code>".
  char buf[64];
  std::snprintf(buf, sizeof buf, "%03ld ", code);
  return std::string(buf) + (phrase ? phrase : "<unknown status code>");
}

Expected<std::string> fetch_google_sheet(const GoogleSheetsSettings& settings, const std::string& url,
                                         const std::filesystem::path& temp_dir) {
  const auto id = google_sheet_id(url);
  if (!id) {
    return Unexpected{"Not a valid Google Sheets URL. Expected: " + settings.base_url + "/spreadsheets/d/..."};
  }
  const std::string address = google_sheet_export_url(settings, *id);

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Unexpected{"HTTP client error: cannot create an HTTP client"};

  // A file of our own: unique name, mode 0600, never a fixed name that
  // another user of the temporary folder could plant or read.
  TempFile tmp;
  {
    // mkostemps replaces the six X in place, so the buffer must be writable; the 5 is the length
    // of ".xlsx", which has to stay behind them. The path goes to tmp only after success, so a
    // failed creation leaves nothing to unlink.
    std::string name = (temp_dir / "zemlox_gsheet_XXXXXX.xlsx").string();
    tmp.fd = ::mkostemps(name.data(), 5, O_CLOEXEC);
    if (tmp.fd < 0) return Unexpected{"Temp file write error: " + os_error_text(errno)};
    tmp.path = std::move(name);
  }

  // Redirects stay on the base address's scheme (the export answers with a
  // redirect to the download host).
  const std::string scheme = settings.base_url.substr(0, settings.base_url.find(':'));
  Transfer t;
  t.fd = tmp.fd;
  const workbook::ImportLimits limits;
  t.max_bytes = limits.file_bytes;
  // Starts empty so that, after the transfer, an untouched buffer can be told from a detailed
  // message and replaced by the general text for the code.
  char error[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, address.c_str());
  // Its connections are close-on-exec like every descriptor of ours.
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION,
                   +[](void*, curlsocktype, curl_sockaddr* a) -> curl_socket_t {
                     // The plus sign before the lambda turns it into a plain function pointer,
                     // which the variadic curl_easy_setopt needs.
                     const int fd = cloexec_socket(a->family, a->socktype, a->protocol);
                     return fd < 0 ? CURL_SOCKET_BAD : fd;
                   });
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, scheme.c_str());
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, scheme.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, settings.user_agent.c_str());
  // curl_easy_setopt is variadic and reads these options as long, so the cast is required and not
  // just tidy.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout.count()));
  // Keeps libcurl from using signals for its timeouts, which would not suit a task thread in a
  // process with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  const CURLcode rc = curl_easy_perform(c);
  const std::string curl_text = error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));

  const bool success = t.status >= 200 && t.status <= 299;
  const std::string status_error =
      "HTTP " + http_status_text(t.status) + ": Make sure the spreadsheet is shared with 'Anyone with the link can view'";
  // Checked before rc, because a download stopped at the limit also shows up there as a write
  // error.
  if (t.too_large) return Unexpected{workbook::ImportBudget(limits).file_text()};
  if (rc != CURLE_OK) {
    // No final response was seen: the connection failed, say, or the redirects passed the limit of
    // 10. Once there is one, a bad status tells the user more than the transfer error and goes
    // first.
    if (!t.final_headers) return Unexpected{"Network error: " + curl_text};
    if (!success) return Unexpected{status_error};
    if (t.write_errno) return Unexpected{"Temp file write error: " + os_error_text(t.write_errno)};
    return Unexpected{"Download error: " + curl_text};
  }
  if (!success) return Unexpected{status_error};
  // Closed before the file is parsed because close() can still report a failed write. The fd is
  // set to -1 on both paths so that the destructor does not close it a second time.
  if (::close(tmp.fd) != 0) {
    tmp.fd = -1;
    return Unexpected{"Temp file write error: " + os_error_text(errno)};
  }
  tmp.fd = -1;

  // The file is read by its path, so tmp must live until this returns. A successful answer that is
  // not a workbook shows up here, hence the hint in the error text.
  return spreadsheet_json(tmp.path, url, "Spreadsheet parse error \u2014 the sheet may be private: ");
}

}  // namespace zx
