// /media and the allow-list: registration, the list file, and the route
// over real HTTP requests.
#include "common/files.hpp"
#include "common/text.hpp"
#include "server/clients.hpp"
#include "server/media_access.hpp"
#include "server/url.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

using namespace zx;
using namespace zx::test;
namespace fs = std::filesystem;

namespace {

// Creates the parent folders first, so a test can name a deep path in one step. The stream is a
// temporary that closes at the end of its statement, so the bytes are in the file before the
// function returns and a request made next can read them.
void write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Letters that step by 7 and drift by one more every 13 bytes: index 0 gives 'a', index 1 'h',
// index 13 (91 + 1) % 26 = 14, 'o'. The text repeats after 169 bytes, not after a power of two, so
// a piece served from an offset wrong by 4096 (40 past a multiple of 169) differs from the
// expected one.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return s;
}

// The path as the pages put it into a query: encodeURIComponent.
std::string encode_component(std::string_view s) {
  std::string out;
  // The bytes are taken as unsigned: std::isalnum must not be given a negative value, and a
  // sign-extended byte above 0x7F would print as more than two hex digits. "a b+c" becomes
  // "a%20b%2Bc", and a slash becomes %2F.
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      // Room for the percent sign, two hex digits and the terminating zero.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Uses the path's native bytes, since streaming a fs::path would put quotes around it.
std::string media_url(const fs::path& p) { return "/media?path=" + encode_component(p.native()); }

// Copies the folder entries under the state's mutex, so the copy is not torn by a registration on
// another thread. The caller must not hold m.mu already, because std::mutex is not recursive. The
// set makes comparisons independent of the order in which entries were added.
std::set<std::string> folders(const MediaAccessState& m) {
  std::lock_guard<std::mutex> lock(m.mu);
  std::set<std::string> out;
  for (const auto& f : m.folders) out.insert(f.native());
  return out;
}

// The same locked copy for the entries that admit a single file by its exact path.
std::set<std::string> files(const MediaAccessState& m) {
  std::lock_guard<std::mutex> lock(m.mu);
  std::set<std::string> out;
  for (const auto& f : m.files) out.insert(f.native());
  return out;
}

}  // namespace

TEST(Url, PercentDecodingAndQueries) {
  EXPECT_EQ(percent_decode("a%20b%2fc%2F"), "a b/c/");
  EXPECT_EQ(percent_decode("100%"), "100%");
  // A percent sign without two hex digits after it stays as it is, and decoding goes on behind it.
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
  EXPECT_EQ(percent_decode("a+b", true), "a b");
  EXPECT_EQ(utf8_lossy("ok\xC3\xA9"), "ok\xC3\xA9");
  // The literal is split because a hex escape takes as many hex digits as follow it: "\xFFb" would
  // be read as one escape.
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");  // one truncated sequence, one replacement
  // Differs from the truncated case above: E2 82 is a valid beginning of a character and gives one
  // replacement, while A0 can never follow ED, so each of the three bytes gets its own.
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate bytes
  // Covers the splitting rules in one string: the empty piece between the two ampersands gives no
  // pair, a name without "=" gets an empty value, and only the first "=" separates, so y keeps
  // "1=2". In the path value the bare plus becomes a space while %2B stays a plus, so an escaped
  // plus must not be decoded into a space afterwards.
  const auto q = parse_query("path=%2Fa+b%2Bc&&x&y=1=2");
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0], (std::pair<std::string, std::string>{"path", "/a b+c"}));
  EXPECT_EQ(q[1], (std::pair<std::string, std::string>{"x", ""}));
  EXPECT_EQ(q[2], (std::pair<std::string, std::string>{"y", "1=2"}));
  EXPECT_EQ(media_second_decode("%41"), "A");
  EXPECT_EQ(media_second_decode("a%FFb"), "a%FFb");  // not UTF-8 after decoding: keep the first decoding
  // The second decoding leaves a plus alone. A plus that arrived as %2B is already a real plus by
  // then, and turning it into a space would miss files with a plus in their names.
  EXPECT_EQ(media_second_decode("a+b"), "a+b");
}

// Folders match by whole path components and not by leading characters: "/Users/a/Movies2" begins
// with the text "/Users/a/Movies" but is another folder. The folder itself matches, its parent
// does not.
TEST(AllowList, ComponentWisePrefix) {
  MediaAccessState m;
  // The entries are put in directly, bypassing registration, so the trailing slash of the second
  // one reaches the matcher. As a fs::path it ends in an empty component, which must not keep
  // "/srv/media/x" from matching.
  m.folders = {"/Users/a/Movies", "/srv/media/"};
  const std::pair<const char*, bool> cases[] = {
      {"/Users/a/Movies", true},          {"/Users/a/Movies/x.mp4", true}, {"/Users/a/Movies/sub/y.png", true},
      {"/Users/a/Movies2/x.mp4", false},  {"/Users/a/Movie", false},       {"/Users/a", false},
      {"/srv/media/x", true},             {"/srv/mediax", false},          {"relative/x", false},
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(is_media_path_allowed(m, p), want) << p;
}

TEST(AllowList, RegistrationStoresCanonicalFilesAndFoldersButNeverAnEmptyEntryOrTheRoot) {
  TestApp t;
  TempDir d;
  fs::create_directories(d.path() / "real/sub");
  fs::create_symlink(d.path() / "real", d.path() / "link");
  write(d.path() / "real/a.mp4", "clip");
  auto& media = *t.handles().media;
  const fs::path list = t.app().paths().data_dir / "media_access_allowlist.json";
  // Expected paths are built from the canonical form, because the temporary folder may itself be
  // reached through a link.
  const std::string real = fs::canonical(d.path() / "real").native();

  // A file that is not there admits nothing, its folder least of all.
  ASSERT_TRUE(t.call("register_media_paths", {{"paths", json::array({"", "/x/y/z.png"})}}).ok);
  EXPECT_TRUE(files(media).empty());
  EXPECT_TRUE(folders(media).empty());
  // A call that admits nothing does not write the list file either.
  EXPECT_FALSE(fs::exists(list));

  // Of the three paths only the first exists. It goes through the link and back out of sub, and is
  // stored as real/a.mp4; the other two are dropped without failing the call, and neither brings
  // in its parent, which for "/top.png" would be the root.
  ASSERT_TRUE(t.call("register_media_paths",
                     {{"paths", json::array({(d.path() / "link/sub/../a.mp4").native(), "/top.png", "bare.png"})}})
                  .ok);
  EXPECT_EQ(files(media), (std::set<std::string>{real + "/a.mp4"}));
  // The last argument tells a picked folder (true) from a picked file (false). The link is
  // resolved before the folder is stored, and the root and the empty path below leave no entry.
  register_media_dir(t.app(), media, d.path() / "link/sub", true);
  register_media_dir(t.app(), media, "/", true);
  register_media_dir(t.app(), media, "", true);
  register_media_dir(t.app(), media, "/no/such/drive", true);  // not mounted yet: kept as given
  EXPECT_EQ(folders(media), (std::set<std::string>{real + "/sub", "/no/such/drive"}));
  const auto saved = json::parse(*read_file(list));
  // Two keys, "files" and "folders". The folders are then read into a set, so the test does not
  // depend on their order in the file.
  EXPECT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved["files"], json::array({real + "/a.mp4"}));
  EXPECT_EQ(saved["folders"].get<std::set<std::string>>(), folders(media));

  // The file loads back into a fresh state.
  MediaAccessState again;
  load_media_allowlist(t.app(), again);
  EXPECT_EQ(files(again), files(media));
  EXPECT_EQ(folders(again), folders(media));
  EXPECT_FALSE(t.call("register_media_paths", {{"paths", "not a list"}}).ok);
}

TEST(AllowList, AFailedSaveIsReportedAndTheListFileIsOwnerOnly) {
  TestApp t;
  TempDir d;
  const fs::path list = media_allowlist_path(t.app());
  // The list file's place is taken by a folder: the save cannot rename into it.
  fs::create_directories(list);
  write(d.path() / "a.mp4", "a");
  write(d.path() / "b.mp4", "b");
  // The entry is added to the running state even though the save fails, so the caller gets an
  // error that names the list file while the clip can already be played.
  const auto failed = t.call("register_media_paths", {{"paths", json::array({(d.path() / "a.mp4").native()})}});
  EXPECT_FALSE(failed.ok);
  EXPECT_NE(failed.error.find("media_access_allowlist.json"), std::string::npos) << failed.error;
  // The file is admitted for this run all the same.
  EXPECT_TRUE(is_media_path_allowed(*t.handles().media, fs::canonical(d.path() / "a.mp4")));

  // fs::remove takes away a folder only when it is empty, which frees the name for the next save.
  fs::remove(list);
  // With a mask of 0 nothing is stripped from the mode of a new file, so the owner-only
  // permissions checked below must come from the save itself. The mask belongs to the whole
  // process, so it is put back right after the call.
  const mode_t old_mask = ::umask(0);
  const auto saved = t.call("register_media_paths", {{"paths", json::array({(d.path() / "b.mp4").native()})}});
  ::umask(old_mask);
  EXPECT_TRUE(saved.ok) << saved.error;
  EXPECT_EQ(fs::status(list).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// Damage is judged for the file as a whole: one number among the strings discards the good entries
// too, so ["/a", 5] loads nothing. Empty and root entries are only skipped, and their neighbours
// are kept. A bare array is also accepted, and its paths that do not exist are taken as folders;
// in the object form either key may be absent.
TEST(AllowList, LoadingIgnoresDamagedFilesAndDangerousEntries) {
  TestApp t;
  const fs::path list = media_allowlist_path(t.app());
  struct Case {
    const char* text;
    std::set<std::string> files, folders;
  };
  const Case cases[] = {
      {"", {}, {}},
      {"{not json", {}, {}},
      {R"({"a":"/b"})", {}, {}},
      {R"(["/a", 5])", {}, {}},
      {R"({"files":["/a", 5],"folders":["/b"]})", {}, {}},
      {R"({"files":"/a"})", {}, {}},
      {R"(["/a","","/","//","/b/c"])", {}, {"/a", "/b/c"}},
      {R"(["/no/such/folder"])", {}, {"/no/such/folder"}},
      {R"({"files":["/f.png","","/"],"folders":["/d","//"]})", {"/f.png"}, {"/d"}},
      {R"({"folders":["/d"]})", {}, {"/d"}},
  };
  // Each text is loaded into a fresh state, so entries of one case cannot hide a failure in the
  // next.
  for (const auto& c : cases) {
    ASSERT_TRUE(write_file_atomic(list, c.text).ok());
    MediaAccessState m;
    load_media_allowlist(t.app(), m);
    EXPECT_EQ(files(m), c.files) << c.text;
    EXPECT_EQ(folders(m), c.folders) << c.text;
  }
  // A list file that does not exist loads as an empty list.
  fs::remove(list);
  MediaAccessState m;
  load_media_allowlist(t.app(), m);
  EXPECT_TRUE(folders(m).empty());
}

// Each registration saves the list while others are changing it. If a save could write an older
// copy of the list over a newer one, folders would be missing at the end, so the file must hold
// all 8 * 10 = 80 and agree with the state in memory.
TEST(AllowList, OverlappingRegistrationsLeaveEveryFolderInTheFile) {
  TestApp t;
  auto& media = *t.handles().media;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The thread number is captured by value because the loop goes on changing i; the rest is
    // captured by reference and outlives the threads, which are joined before the file is read.
    threads.emplace_back([&, i] {
      for (int j = 0; j < 10; ++j)
        register_media_dir(t.app(), media, "/reg/" + std::to_string(i) + "/" + std::to_string(j), true);
    });
  }
  for (auto& th : threads) th.join();
  const auto saved = json::parse(*read_file(media_allowlist_path(t.app())))["folders"];
  EXPECT_EQ(saved.size(), 80u);
  std::set<std::string> in_file(saved.begin(), saved.end());
  EXPECT_EQ(in_file, folders(media));
}

// A server with one registered folder, Movies, surrounded by places that must stay closed. Members
// are destroyed in reverse order, so the server goes before the folder it reads from, and it is
// already running when SetUp registers Movies.
class MediaRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path());
    movies_ = root_ / "Movies";
    // The upper-case extension checks that the content type does not depend on case.
    write(movies_ / "clip.MP4", pattern(1000));
    write(movies_ / "sub/deep.png", "png-bytes");
    write(movies_ / "noext", "raw");
    write(movies_ / "a b+c.txt", "spaced");
    // This file and the next have different contents, so the body of an answer shows which of the
    // two names the decoding arrived at.
    write(movies_ / "A.txt", "letter A");
    write(movies_ / "%41.txt", "percent name");
    // Shares its leading characters with Movies, so a check by plain text prefix would let it
    // through.
    write(root_ / "Movies2/other.mp4", "sibling");
    write(root_ / "outside/secret.txt", "secret");
    fs::create_directories(movies_ / "folder");
    fs::create_symlink(root_ / "outside/secret.txt", movies_ / "escape.txt");  // points out
    fs::create_directories(root_ / "elsewhere");
    fs::create_symlink(movies_ / "clip.MP4", root_ / "elsewhere/in.mp4");  // points in
    register_media_dir(f_.t().app(), *f_.h().media, movies_, true);  // chosen in a folder dialog
  }

  TempDir dir_;
  fs::path root_, movies_;
  ServerFixture f_;
};

// The table fixes which answer wins. The path is resolved first, links and ".." included, and the
// place it leads to decides. A missing file is 404 even outside the registered folder, an existing
// file outside is 403, and a folder is 404 even when it is the registered one.
TEST_F(MediaRoute, StatusTable) {
  struct Case {
    std::string target;
    int status;
    std::string type;
    std::string body;
  };
  // The two rows that join the path to the query directly skip encode_component, so the server
  // receives exactly the escapes written here. The others go through media_url as the pages do.
  const Case cases[] = {
      {media_url(movies_ / "clip.MP4"), 200, "video/mp4", pattern(1000)},
      {media_url(movies_ / "sub/deep.png"), 200, "image/png", "png-bytes"},
      {media_url(movies_ / "noext"), 200, "application/octet-stream", "raw"},
      {media_url(movies_ / "sub/../clip.MP4"), 200, "video/mp4", pattern(1000)},
      {media_url(root_ / "elsewhere/in.mp4"), 200, "video/mp4", pattern(1000)},  // a link into the folder
      {media_url(movies_ / "escape.txt"), 403, "text/plain; charset=utf-8", "Access denied"},  // a link out
      {media_url(root_ / "Movies2/other.mp4"), 403, "text/plain; charset=utf-8", "Access denied"},
      {media_url(movies_ / "../outside/secret.txt"), 403, "text/plain; charset=utf-8", "Access denied"},
      {media_url(movies_ / "missing.mp4"), 404, "text/plain; charset=utf-8", "File not found"},
      {media_url(root_ / "outside/missing.mp4"), 404, "text/plain; charset=utf-8", "File not found"},
      {media_url(movies_ / "folder"), 404, "text/plain; charset=utf-8", "File not found"},
      {media_url(movies_), 404, "text/plain; charset=utf-8", "File not found"},
      // Form decoding reads "+" as a space; the pages encode "+" as %2B.
      {"/media?path=" + (movies_ / "a+b%2Bc.txt").native(), 200, "text/plain; charset=utf-8", "spaced"},
      // Decoded twice: %2541 arrives as %41 and becomes the letter A.
      {"/media?path=" + (movies_ / "%2541.txt").native(), 200, "text/plain; charset=utf-8", "letter A"},
      {"/media?path=" + encode_component((movies_ / "A.txt").native()) + "&other=1", 200,
       "text/plain; charset=utf-8", "letter A"},
  };
  for (const auto& c : cases) {
    const auto r = http_get(f_.port(), c.target);
    SCOPED_TRACE(c.target);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-type"), c.type);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 200) {
      EXPECT_EQ(r.header("accept-ranges"), "bytes");
      EXPECT_FALSE(r.header("last-modified").empty());
      EXPECT_EQ(r.header("access-control-expose-headers"), "Content-Length, Content-Range, Accept-Ranges");
      EXPECT_EQ(r.header("access-control-allow-headers"), "Range, Content-Type");
    } else {
      // Refusals carry none of the headers that open file details to page scripts.
      EXPECT_FALSE(r.has("access-control-expose-headers"));
    }
    EXPECT_FALSE(r.has("access-control-allow-origin"));  // no Origin asked
  }
}

TEST_F(MediaRoute, Ranges) {
  const std::string url = media_url(movies_ / "clip.MP4");
  const std::string all = pattern(1000);
  struct Case {
    const char* range;
    int status;
    std::string content_range;
    std::string body;
  };
  const Case cases[] = {
      {"bytes=0-99", 206, "bytes 0-99/1000", all.substr(0, 100)},
      {"bytes=990-", 206, "bytes 990-999/1000", all.substr(990)},
      {"bytes=-10", 206, "bytes 990-999/1000", all.substr(990)},
      {"bytes=-5000", 206, "bytes 0-999/1000", all},
      {"bytes=500-5000", 206, "bytes 500-999/1000", all.substr(500)},
      {"bytes=999-999", 206, "bytes 999-999/1000", all.substr(999)},
      {"bytes=2000-", 416, "bytes */1000", ""},
      {"bytes=1000-1000", 416, "bytes */1000", ""},
      {"bytes=0-1,5-6", 416, "bytes */1000", ""},  // several ranges
      {"bytes=5-1", 416, "bytes */1000", ""},
      {"bytes=-0", 416, "bytes */1000", ""},
      {"items=0-1", 416, "bytes */1000", ""},
  };
  for (const auto& c : cases) {
    const auto r = http_get(f_.port(), url, {{"Range", c.range}});
    SCOPED_TRACE(c.range);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-range"), c.content_range);
    EXPECT_EQ(r.body, c.body);
    // The length is that of the part sent and not of the file, and 0 for a 416.
    EXPECT_EQ(r.header("content-length"), std::to_string(c.body.size()));
  }
}

TEST_F(MediaRoute, HeadConditionalAndLargeFiles) {
  const std::string url = media_url(movies_ / "clip.MP4");
  const auto head = http_request(f_.port(), "HEAD", url);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "1000");
  EXPECT_TRUE(head.body.empty());

  // The server's own date is sent back. HTTP dates hold whole seconds while a file time may be
  // finer, so the comparison must not take the leftover fraction for a change. The 1970 date is
  // older than the file: it gives the full file for If-Modified-Since and 412 for
  // If-Unmodified-Since.
  const std::string modified = head.header("last-modified");
  EXPECT_EQ(http_get(f_.port(), url, {{"If-Modified-Since", modified}}).status, 304);
  EXPECT_EQ(http_get(f_.port(), url, {{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}).status, 200);
  EXPECT_EQ(http_get(f_.port(), url, {{"If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}).status, 412);

  // Streamed in pieces, byte-exact.
  const std::string big = pattern(5 * 1024 * 1024 + 17);
  write(movies_ / "big.mov", big);
  const auto r = http_get(f_.port(), media_url(movies_ / "big.mov"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "video/quicktime");
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of text.
  EXPECT_TRUE(r.body == big);
  // Both ends of a range are included, so this asks for exactly 1,000,000 bytes.
  const auto part = http_get(f_.port(), media_url(movies_ / "big.mov"), {{"Range", "bytes=3000000-3999999"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_TRUE(part.body == big.substr(3000000, 1000000));
}

// An accepted origin is echoed back by itself, not answered with a wildcard. For a foreign origin
// the file is still sent but without the header, and the browser then keeps the content from that
// page's scripts.
TEST_F(MediaRoute, CrossOriginOnlyForTheAppAndThisServer) {
  const std::string url = media_url(movies_ / "clip.MP4");
  const std::string own = "http://127.0.0.1:" + std::to_string(f_.port());
  EXPECT_EQ(http_get(f_.port(), url, {{"Origin", "zemlox://app"}}).header("access-control-allow-origin"),
            "zemlox://app");
  EXPECT_EQ(http_get(f_.port(), url, {{"Origin", own}}).header("access-control-allow-origin"), own);
  const auto evil = http_get(f_.port(), url, {{"Origin", "http://evil.example"}});
  EXPECT_EQ(evil.status, 200);  // a plain media element still plays it
  EXPECT_FALSE(evil.has("access-control-allow-origin"));
}

TEST_F(MediaRoute, FilesRegisteredLaterAreServedAtOnce) {
  const std::string url = media_url(root_ / "Movies2/other.mp4");
  // The neighbour really exists, so the 403 at the end is a refusal; a missing file would have
  // given 404.
  write(root_ / "Movies2/beside.mp4", "beside");
  EXPECT_EQ(http_get(f_.port(), url).status, 403);
  ASSERT_TRUE(f_.t().call("register_media_paths", {{"paths", json::array({(root_ / "Movies2/other.mp4").native()})}}).ok);
  const auto r = http_get(f_.port(), url);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "sibling");
  EXPECT_EQ(http_get(f_.port(), media_url(root_ / "Movies2/beside.mp4")).status, 403);
}

// Protected are the home folder, everything above it, and any folder under it with a component
// that begins with a dot, at whatever depth. Matching is by component, so "/users/anne" is not
// under "/users/ann", and dots in the middle of a name, as in "a..b", do not make it hidden.
TEST(AllowList, ProtectedFolders) {
  const fs::path home = "/users/ann", data = "/users/ann/.local/share/app";
  const std::pair<const char*, bool> cases[] = {
      {"/users/ann", true},          {"/users", true},          {"/", true},
      {"/users/ann/.ssh", true},     {"/users/ann/.config/x", true}, {"/users/ann/.local/share/app/sub", true},
      {"/users/ann/Movies", false},  {"/users/ann/Movies/.cache", true}, {"/users/anne", false},
      {"/srv/media", false},        {"/users/bob", false},     {"/users/ann/Movies/a..b", false},
  };
  for (const auto& [dir, want] : cases) EXPECT_EQ(is_protected_media_folder(dir, home, data), want) << dir;
}

TEST(AllowList, AClipInAProtectedFolderIsAdmittedByItsExactPathOnly) {
  TempDir d;
  const fs::path home = fs::canonical(d.path()) / "home";
  write(home / "clip.mp4", "clip");
  write(home / "settings.json", "stream key");
  write(home / ".ssh/id", "private key");
  write(home / ".cache/thumb.png", "thumb");
  write(home / "Movies/a.mp4", "movie");
  ServerFixture f;
  auto& media = *f.h().media;
  // Set before the first registration, because what counts as protected is measured from this
  // folder.
  media.home = home;
  register_media_dir(f.t().app(), media, home / "clip.mp4", false);
  register_media_dir(f.t().app(), media, home / ".cache/thumb.png", false);
  register_media_dir(f.t().app(), media, home, true);  // the folder itself: nothing
  register_media_dir(f.t().app(), media, home / "Movies/a.mp4", false);
  // An entry of the home folder left by an earlier run admits nothing below it.
  {
    // Goes around registration, which would refuse the folder. The lock is released before the
    // requests are made.
    std::lock_guard<std::mutex> lock(media.mu);
    media.folders.insert(home);
  }
  // The clip next to settings.json is served while settings.json is not, although the home folder
  // itself is in the list by now: a request is held to the protected folders as well as to the
  // entries. The list file exists at this point, since the registrations above saved it.
  const std::pair<fs::path, int> cases[] = {
      {home / "clip.mp4", 200},      {home / "settings.json", 403},    {home / ".ssh/id", 403},
      {home / ".cache/thumb.png", 403}, {home / "Movies/a.mp4", 200},
      {f.t().app().paths().data_dir / "media_access_allowlist.json", 403},
  };
  for (const auto& [p, status] : cases) EXPECT_EQ(http_get(f.port(), media_url(p)).status, status) << p;
}

// The pages' file address (convertFileSrc) in the application's windows:
// the home folder and the mount folders, and beyond them only the files
// chosen in the application's dialogs, each by its exact path.
TEST(PageFileAddress, AChosenFileIsServedWhereverItLiesAndNothingBesideIt) {
  TempDir d;
  const fs::path root = fs::canonical(d.path());
  const fs::path home = root / "home";
  const fs::path show = root / "srv/show";
  write(home / "logo.png", "logo");
  write(show / "sponsor.png", "chosen");
  write(show / "other.png", "not chosen");
  write(show / ".hidden.png", "hidden");
  write(root / "srv/recordings/take.mp4", "a file in a chosen folder");
  write(root / "data/live.zemlox.qtv/state_io_settings.json", "stream key");
  fs::create_symlink(show / "other.png", home / "link-out.png");
  fs::create_symlink(show / "sponsor.png", root / "srv/alias.png");

  test::TestApp t;
  MediaAccessState media;
  media.home = home;
  // The data folder is moved into the temporary tree, so the settings file written above counts as
  // the application's own.
  media.data_dir = root / "data/live.zemlox.qtv";
  register_media_dir(t.app(), media, show / "sponsor.png", false);
  register_media_dir(t.app(), media, show / ".hidden.png", false);
  register_media_dir(t.app(), media, root / "srv/recordings", true);
  register_media_dir(t.app(), media, media.data_dir / "state_io_settings.json", false);

  // Each pair is the path asked for and the resolved path to open, or nothing. Resolving comes
  // before deciding, so a link leads to the chosen file from anywhere, while a link inside the
  // home folder is refused when its target lies outside and was not chosen.
  const std::pair<fs::path, std::optional<fs::path>> cases[] = {
      {home / "logo.png", home / "logo.png"},                // the home folder
      {show / "sponsor.png", show / "sponsor.png"},          // chosen, outside home
      {root / "srv/show/../show/sponsor.png", show / "sponsor.png"},
      {root / "srv/alias.png", show / "sponsor.png"},        // a link to the chosen file
      {show / "other.png", std::nullopt},                    // beside it: /media serves it, this does not
      {home / "link-out.png", std::nullopt},                 // a link in home to a file that was not chosen
      {show / ".hidden.png", std::nullopt},
      {root / "srv/recordings/take.mp4", std::nullopt},      // a chosen folder opens nothing here
      {media.data_dir / "state_io_settings.json", std::nullopt},
      {show / "missing.png", std::nullopt},
      {"srv/show/sponsor.png", std::nullopt},                // relative
  };
  for (const auto& [asked, want] : cases) EXPECT_EQ(page_file_to_serve(&media, asked, home), want) << asked;
  // Choosing a file admits that one path to /media too, so its neighbour stays closed there. The
  // chosen folder is the difference between the two: open to /media, closed to the page address.
  EXPECT_FALSE(is_media_path_allowed(media, show / "other.png"));
  EXPECT_TRUE(is_media_path_allowed(media, root / "srv/recordings/take.mp4"));
  // Without a state there are no chosen files, and this one lies outside the home folder.
  EXPECT_EQ(page_file_to_serve(nullptr, show / "sponsor.png", home), std::nullopt);

  // The choice survives a restart: the list file keeps the file's entry.
  MediaAccessState again;
  // Both folders are set before loading, as for the first state.
  again.home = home;
  again.data_dir = media.data_dir;
  load_media_allowlist(t.app(), again);
  EXPECT_EQ(page_file_to_serve(&again, show / "sponsor.png", home), show / "sponsor.png");
  EXPECT_EQ(page_file_to_serve(&again, show / "other.png", home), std::nullopt);
}

TEST(AllowList, TheSettingsFileAndHiddenFilesAreNeverAdmittedByTheirExactPath) {
  TempDir d;
  const fs::path home = fs::canonical(d.path()) / "home";
  ServerFixture f;
  auto& media = *f.h().media;
  media.home = home;
  // fs::canonical fails on a path that does not exist, so the folder is created first.
  fs::create_directories(f.t().app().paths().data_dir);
  const fs::path data = fs::canonical(f.t().app().paths().data_dir);
  const fs::path refused[] = {
      data / "state_io_settings.json",  // holds the stream key
      data / ".cache/card.png",
      home / ".hidden.mp4",
      home / ".ssh/id_ed25519",
      home / ".config/app/pic.png",
  };
  // The files must exist, or the requests below would get 404 and prove nothing about the refusal.
  for (const auto& p : refused) write(p, "secret");
  write(home / "clip.mp4", "clip");

  json paths = json::array();
  for (const auto& p : refused) paths.push_back(p.native());
  // Refused paths are dropped quietly: the call still succeeds.
  ASSERT_TRUE(f.t().call("register_media_paths", {{"paths", paths}}).ok);
  EXPECT_TRUE(folders(media).empty());
  for (const auto& p : refused) EXPECT_EQ(http_get(f.port(), media_url(p)).status, 403) << p;

  // A list written by an earlier version may name them: they stay refused.
  {
    std::lock_guard<std::mutex> lock(media.mu);
    // Puts the paths in as entries despite the refusal above, which shows that the rule is applied
    // again at each request and not just when a path is registered.
    for (const auto& p : refused) media.folders.insert(p);
  }
  for (const auto& p : refused) EXPECT_EQ(http_get(f.port(), media_url(p)).status, 403) << p;
  // A plain file of the home folder, and a picture the application made in a
  // subfolder of its data folder (an imported template's background), are
  // still admitted by their exact paths.
  write(data / "psd_templates/card.png", "png");
  const fs::path admitted[] = {home / "clip.mp4", data / "psd_templates/card.png"};
  for (const auto& p : admitted) {
    ASSERT_TRUE(f.t().call("register_media_paths", {{"paths", json::array({p.native()})}}).ok);
    EXPECT_EQ(http_get(f.port(), media_url(p)).status, 200) << p;
  }
}

// What the LAN may read: the picked file and nothing beside it, a picked
// folder without its hidden files, a restored state's existing media files
// alone, and the folders a list of an earlier version named.
TEST(AllowList, ServesWhatWasPickedAndNothingBesideIt) {
  TempDir d;
  const fs::path root = fs::canonical(d.path());
  // Relative path to content. The content is looked up again when an answer is checked, so every
  // row expected to give 200 needs an entry here.
  const std::map<std::string, std::string> tree = {
      {"pics/sponsorA.png", "sponsor"},     {"pics/neighbour.png", "n"},     {"pics/secret.txt", "s"},
      {"show/a.png", "a"},                  {"show/.env", "KEY=1"},          {"show/sub/ok.png", "ok"},
      {"show/sub/.git/config", "[core]"},   {"show/.hidden/clip.mp4", "h"},  {"docs/contract.txt", "c"},
      {"rest/clip.mp4", "restored"},        {"rest/other.mp4", "o"},         {"rest/notes.txt", "t"},
      {"swap/pic.png", "p"},                {"old/clip.mp4", "old"},         {"old/.env", "KEY=2"},
      {"old/deep/.git/config", "[core]"},   {"old2/file.png", "f"},           {"old2/beside.png", "b"},
      {".stash/pic.png", "x"},              {"pics/.x.png", "x"},
  };
  for (const auto& [rel, body] : tree) write(root / rel, body);
  ServerFixture f;
  auto& media = *f.h().media;
  // The tree lies outside this home folder, so the refusals below do not come from the protection
  // of the home folder.
  media.home = root / "home";

  // A list an earlier version wrote: a folder, and a file with its folder.
  ASSERT_TRUE(write_file_atomic(media_allowlist_path(f.t().app()),
                                json::array({(root / "old").native(), (root / "old2/file.png").native(),
                                             (root / "gone").native()})
                                    .dump())
                  .ok());
  // Loaded before anything is registered, because a registration saves the list and would replace
  // the old text. The existing folder and the missing "gone" become folder entries, while
  // old2/file.png is recognised as a file and admits only itself.
  load_media_allowlist(f.t().app(), media);

  auto& app = f.t().app();
  register_media_dir(app, media, root / "pics/sponsorA.png", false);  // file dialogs
  register_media_dir(app, media, root / "pics/.x.png", false);
  register_media_dir(app, media, root / ".stash/pic.png", false);
  register_media_dir(app, media, root / "swap/pic.png", false);
  register_media_dir(app, media, root / "show", true);  // a folder dialog
  // What the application made, and its own files.
  const fs::path data = fs::weakly_canonical(app.paths().data_dir), cache = fs::weakly_canonical(app.paths().cache_dir);
  // The flag says whether the file may be served. Being made by the application is not enough: the
  // named working subfolders are open, but webkit storage and a file directly in the data folder
  // are not.
  const std::pair<fs::path, bool> own[] = {
      {cache / "alpha_cache/Logo_alpha_v3_prores.mov", true}, {cache / "mts_cache/clip_remux.mp4", true},
      {data / "psd_templates/card_1.png", true},              {cache / "webkit/img.png", false},
      {data / "webkit/LocalStorage/x.png", false},            {data / "state_media.png", false},
  };
  for (const auto& [p, admitted] : own) {
    write(p, "own");
    register_media_dir(app, media, p, false);
  }
  // A restored state or a project from elsewhere.
  ASSERT_TRUE(f.t()
                  .call("register_media_paths",
                        {{"paths", json::array({(root / "docs/logo.png").native(), (root / "rest/clip.mp4").native(),
                                                (root / "rest/notes.txt").native(), (root / "show/.env").native()})}})
                  .ok);
  // The picked file is now a folder.
  fs::remove(root / "swap/pic.png");
  // The entry was made for a file. Now that a folder has its name, it must not start working as a
  // folder entry: the name itself gives 404 and what is inside gives 403.
  write(root / "swap/pic.png/inner.png", "i");
  write(root / "swap/pic.png/.env", "KEY=3");

  // docs/logo.png never existed, so it gives 404 and its registration opened nothing in docs.
  // rest/notes.txt does exist and was registered, but is refused because it is not a media file.
  const std::pair<const char*, int> cases[] = {
      {"pics/sponsorA.png", 200},     {"pics/neighbour.png", 403},     {"pics/secret.txt", 403},
      {"pics/.x.png", 403},           {".stash/pic.png", 403},
      {"show/a.png", 200},            {"show/sub/ok.png", 200},        {"show/.env", 403},
      {"show/sub/.git/config", 403},  {"show/.hidden/clip.mp4", 403},
      {"docs/contract.txt", 403},     {"docs/logo.png", 404},
      {"rest/clip.mp4", 200},         {"rest/other.mp4", 403},         {"rest/notes.txt", 403},
      {"swap/pic.png", 404},          {"swap/pic.png/inner.png", 403}, {"swap/pic.png/.env", 403},
      {"old/clip.mp4", 200},          {"old/.env", 403},               {"old/deep/.git/config", 403},
      {"old2/file.png", 200},          {"old2/beside.png", 403},
  };
  for (const auto& [rel, status] : cases) {
    const auto r = http_get(f.port(), media_url(root / rel));
    EXPECT_EQ(r.status, status) << rel;
    if (status == 200) EXPECT_EQ(r.body, tree.at(rel)) << rel;
  }
  for (const auto& [p, admitted] : own) EXPECT_EQ(http_get(f.port(), media_url(p)).status, admitted ? 200 : 403) << p;

  // The list now marks what each entry is; read back, it admits the same.
  MediaAccessState again;
  // The list has been rewritten by the registrations in the form with separate files and folders,
  // so the file entries come back as files. "gone" is still kept although no such folder exists.
  again.home = media.home;
  load_media_allowlist(app, again);
  EXPECT_EQ(files(again), files(media));
  EXPECT_EQ(folders(again), folders(media));
  EXPECT_EQ(folders(media), (std::set<std::string>{(root / "old").native(), (root / "gone").native(),
                                                   (root / "show").native()}));
}

// Looks for a gap between checking a path and opening it: if the two looked the path up
// separately, the link could be put in between them and the outside file would be sent.
TEST_F(MediaRoute, ALinkSwappedInDuringRequestsNeverServesAnOutsideByte) {
  // movies_/swap is a real folder holding a file, and now and then a link to
  // the outside folder holding a file of the same name.
  write(movies_ / "swap/secret.txt", "inside");
  fs::create_directories(root_ / "staging");
  fs::create_symlink(root_ / "outside", root_ / "staging/swap");
  fs::create_directories(root_ / "parked");
  std::atomic<bool> stop{false};
  // Each round ends with everything where it began, and the stop flag is read only between rounds.
  // The real folder has to be parked first, because a link cannot be renamed over a folder.
  std::thread swapper([&] {
    while (!stop) {
      // Link in (the real folder parked aside), then the real folder back.
      fs::rename(movies_ / "swap", root_ / "parked/swap");
      fs::rename(root_ / "staging/swap", movies_ / "swap");
      fs::rename(movies_ / "swap", root_ / "staging/swap");
      fs::rename(root_ / "parked/swap", movies_ / "swap");
    }
  });
  // Counted over three seconds instead of checked per request, since 403 and 404 are normal while
  // the folder is being swapped. At least one 200 is required, otherwise the test could pass
  // without ever reaching the file.
  int served = 0, outside = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < until) {
    const auto r = http_get(f_.port(), media_url(movies_ / "swap/secret.txt"));
    if (r.status == 200) ++served;
    // Neither the inside file nor the refusal texts contain this word, so a hit can only be the
    // outside file's content.
    if (r.body.find("secret") != std::string::npos) ++outside;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(outside, 0);
  EXPECT_GT(served, 0);
}
