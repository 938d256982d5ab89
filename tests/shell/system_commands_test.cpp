// Page utility and system commands, with real sockets and mounts where the
// machine has them and fakes of the windows, opener and system queries.
#include "shell/system_commands.hpp"

#include "decklink/states.hpp"
#include "core/app.hpp"
#include "core/dialogs.hpp"
#include "support/fake_windows.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fstream>
#include <future>

namespace zx {
namespace {

using test::FakeWindows;
using test::TempDir;
using test::TestApp;

TEST(AppRelay, ScriptQuotesBothTextsAsJsonLiterals) {
  // The payload is already JSON text and is encoded once more as a string literal, so {"type":"x"}
  // gains backslashes here and the page's JSON.parse takes them off again.
  EXPECT_EQ(app_relay_script("score_channel_34", R"({"type":"x"})"),
            R"(window.dispatchEvent(new MessageEvent('message', { data: { type: 'app-relay', channel: "score_channel_34", payload: JSON.parse("{\"type\":\"x\"}") } }));)");
  // A channel that tries to end the literal stays inside it.
  const std::string s = app_relay_script("a\"); alert(1); (\"", "{}\n\u2028");
  EXPECT_NE(s.find(R"(channel: "a\"); alert(1); (\"",)"), std::string::npos) << s;
  // The raw newline and U+2028 must come out as escapes: a bare newline ends a JavaScript string
  // literal with a syntax error, and older engines treat U+2028 the same way.
  EXPECT_NE(s.find(R"(JSON.parse("{}\n\u2028"))"), std::string::npos) << s;
}

TEST(SendToReceiver, RunsInEachReceiverThatExists) {
  TestApp t;
  FakeWindows host;
  t.app().set_windows(&host);
  EXPECT_TRUE(t.call("send_to_receiver", {{"channel", "c"}, {"payload", "{}"}}).ok);  // none open
  EXPECT_TRUE(host.log().empty());
  host.add("receiver", {.title = "Zemlox-QTV Receiver"});
  EXPECT_TRUE(t.call("send_to_receiver", {{"channel", "c"}, {"payload", "{}"}}).value.is_null());
  ASSERT_EQ(host.log().size(), 1u);
  EXPECT_EQ(host.log()[0], "eval receiver " + app_relay_script("c", "{}"));
  host.add("receiver2", {.title = "Zemlox-QTV Output 2"});
  host.clear_log();
  t.call("send_to_receiver", {{"channel", "c"}, {"payload", "not json"}});
  // The payload is not parsed on this side: "not json" still goes out, one eval for each of the
  // two windows.
  EXPECT_EQ(host.log().size(), 2u);
  // A payload that is not text is refused by the argument check.
  EXPECT_FALSE(t.call("send_to_receiver", {{"channel", "c"}, {"payload", json::object()}}).ok);
  // The app holds a plain pointer to host, which is declared after t and therefore destroyed
  // first. Clearing it keeps the app's teardown from reaching a dead object; the other tests that
  // install a local fake end the same way.
  t.app().set_windows(nullptr);
}

TEST(WindowCommands, FocusControllerAndCloseWindow) {
  TestApp t;
  FakeWindows host;
  t.app().set_windows(&host);
  EXPECT_TRUE(t.call("focus_controller").value.is_null());  // no controller: still null
  host.add("controller", {.title = "Zemlox-QTV Controller"});
  t.call("focus_controller");
  // The whole log is compared, so the order counts too: the window is restored and shown before it
  // is given focus.
  EXPECT_EQ(host.log(), (std::vector<std::string>{"unminimize controller", "show controller", "focus controller"}));
  EXPECT_TRUE(t.call("close_window", {{"label", "nope"}}).value.is_null());
  EXPECT_TRUE(t.call("close_window", {{"label", "controller"}}).value.is_null());
  EXPECT_FALSE(host.exists("controller"));
  t.call("hide_app");
  EXPECT_TRUE(host.app_hidden);
  t.app().set_windows(nullptr);
}

TEST(RestartApp, RefusedWhileAnOutputIsLive) {
  TestApp t;
  auto dl = t.app().state<DeckLinkFillKeyState>();
  // A filled slot is enough to count as a live output; the entry is made by hand and its last
  // member is null.
  dl->outputs[0] = DeckLinkFillKeyState::Entry{"card", "1080p25", 1, nullptr};
  const auto r = t.call("restart_app");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("Cannot restart while an output is active"), std::string::npos);
}

// Records what the commands pass on, as "url ..." or "path ...". Setting fail makes open_url
// return that text and record nothing; open_path ignores it and succeeds every time.
struct FakeOpener : Opener {
  std::vector<std::string> opened;
  std::optional<std::string> fail;
  Expected<void> open_url(const std::string& u) override {
    if (fail) return Unexpected{*fail};
    opened.push_back("url " + u);
    return {};
  }
  Expected<void> open_path(const std::string& p) override {
    opened.push_back("path " + p);
    return {};
  }
};

TEST(Opener, UrlAndPathChecks) {
  TestApp t;
  FakeOpener opener;
  t.app().set_opener(&opener);
  const std::pair<const char*, bool> urls[] = {
      {"https://example.com/a", true}, {"http://", true},      {"HTTPS://example.com", false},
      {"ftp://host/x", false},        {"mailto:a@b.c", false}, {"javascript:alert(1)", false},
      {" https://x", false},
  };
  for (const auto& [url, ok] : urls) {
    const auto r = t.call("open_url_external", {{"url", url}});
    EXPECT_EQ(r.ok, ok) << url;
    if (!ok) {
      EXPECT_EQ(r.error, "Only http(s) URLs are allowed") << url;
    }
  }
  // Only the two accepted URLs reached the opener; the refused ones were stopped before it.
  EXPECT_EQ(opener.opened, (std::vector<std::string>{"url https://example.com/a", "url http://"}));
  opener.fail = "no handler";
  EXPECT_EQ(t.call("open_url_external", {{"url", "https://x"}}).error, "no handler");

  // The fake's open_path cannot fail, so this error has to come from the command's own check that
  // the path exists.
  const auto missing = t.call("open_path_external", {{"path", (t.root() / "missing.mp4").string()}});
  EXPECT_EQ(missing.error, "No such file or directory (os error 2)");
  EXPECT_TRUE(t.call("open_path_external", {{"path", t.root().string()}}).ok);
  EXPECT_EQ(opener.opened.back(), "path " + t.root().string());
  EXPECT_TRUE(t.call("open_screen_capture_settings").value.is_null());
  t.app().set_opener(nullptr);
}

// Answers the system queries from plain fields. For windows, nullopt stands for a query that
// failed and an empty vector for one that found nothing; the commands must tell the two apart.
struct FakeSystem : SystemHost {
  std::optional<std::string> output;
  std::optional<std::vector<SystemWindow>> windows;
  std::vector<std::string> fonts;
  bool fonts_fail = false;
  std::optional<std::string> default_output_description() override { return output; }
  std::optional<std::vector<SystemWindow>> window_list() override { return windows; }
  std::vector<std::string> font_families() override {
    if (fonts_fail) throw std::runtime_error("fontconfig could not be initialised");
    return fonts;
  }
  std::string videos_dir() override { return "/videos"; }
};

TEST(SystemQueries, AudioSetupFontsAndCaptureWindows) {
  TestApp t;
  FakeSystem sys;
  t.app().set_system(&sys);
  // A case-sensitive substring decides: "My Multi-Output Device 2" matches and "multi-output" does
  // not. Having no description at all gives false, not an error.
  const std::pair<std::optional<std::string>, bool> outputs[] = {
      {"Multi-Output Device", true}, {"My Multi-Output Device 2", true}, {"複数出力装置", true},
      {"Built-in Audio Analog Stereo", false}, {"multi-output", false}, {std::nullopt, false}};
  for (const auto& [desc, multi] : outputs) {
    sys.output = desc;
    EXPECT_EQ(t.call("check_macos_audio_setup").value, multi) << desc.value_or("<none>");
  }

  sys.fonts = {"Zeta", "alpha", "Zeta", "Beta", "beta"};
  // Exact duplicates are dropped and the order is by byte value, so upper case sorts before lower:
  // "Zeta" comes before "alpha", and "Beta" and "beta" both stay.
  EXPECT_EQ(t.call("get_system_fonts").value, json({"Beta", "Zeta", "alpha", "beta"}));
  // An exception thrown by the host must come back as a failed reply with a prefix and not escape
  // the command.
  sys.fonts_fail = true;
  EXPECT_EQ(t.call("get_system_fonts").error, "Font list task failed: fontconfig could not be initialised");

  const auto pid = std::int64_t(::getpid());
  // A window needs this process's PID and a title containing "Receiver" or "ZemLox",
  // case-sensitively. Number 12 has the PID but no keyword, as its "Zemlox" has a small l; 13 has
  // a keyword but another PID. That leaves 11 and 14.
  sys.windows = std::vector<SystemWindow>{{11, pid, "Zemlox-QTV Receiver", 30847, 31687, 1920, 1080},
                                          {12, pid, "Zemlox-QTV Output 2", 0, 0, 1920, 1080},
                                          {13, pid + 1, "Other Receiver", 0, 0, 10, 10},
                                          {14, pid, "ZemLox tool", 1.5, 2, 3, 4}};
  // Whole coordinates print without a decimal part and fractions are kept: 30847 and 1.5.
  EXPECT_EQ(t.call("test_capture_window").value,
            "[macOS] 発見: title='Zemlox-QTV Receiver', CGWindowID=11, PID=" + std::to_string(pid) +
                ", pos=(30847, 31687), size=1920x1080\n[macOS] 発見: title='ZemLox tool', CGWindowID=14, PID=" +
                std::to_string(pid) + ", pos=(1.5, 2), size=3x4");
  // An empty list is still a successful reply, with a text naming the PID and the keywords; only
  // the failed query below is an error.
  sys.windows = std::vector<SystemWindow>{};
  EXPECT_EQ(t.call("test_capture_window").value, "[test_capture_window] 対象ウィンドウ未検出 (PID=" +
                                                     std::to_string(pid) + ", 検索キーワード: Receiver / ZemLox)");
  sys.windows = std::nullopt;
  EXPECT_FALSE(t.call("test_capture_window").ok);
  t.app().set_system(nullptr);
}

TEST(Rtmp, TargetTable) {
  struct Case {
    const char* url;
    std::string host;
    // When this is negative the host is ignored and only the error text is compared.
    int port;  // -1: error
    std::string error = "Invalid URL: could not parse host";
  };
  const Case cases[] = {
      {"rtmps://live.example.com:4433/app", "live.example.com", 4433},
      {"rtmps://live.example.com/app/key", "live.example.com", 443},
      {"rtmp://host:abc/live", "host", 1935},
      {"rtmp://host:/live", "host", 1935},
      {"rtmp://host:+1936/live", "host", 1936},
      // Out of range: the stream's start refuses it with the same text.
      {"rtmp://host:70000/live", "", -1, "Stream address port 70000 is out of range (1 to 65535)"},
      {"rtmp://127.0.0.1:99999/live", "", -1, "Stream address port 99999 is out of range (1 to 65535)"},
      {"rtmps://host:0/live", "", -1, "Stream address port 0 is out of range (1 to 65535)"},
      {"rtmp://host:65535/live", "host", 65535},
      {"rtmp://127.0.0.1:1935/live/key", "127.0.0.1", 1935},
      {"rtmp://rtmp://host/x", "host", 1935},
      {"rtmps://rtmp://host/x", "host", 443},
      {"host.only", "host.only", 1935},
      {"RTMPS://host/x", "RTMPS", 1935},
      {"rtmp:///live", "", -1},
      {"rtmps://", "", -1},
      {"rtmp://:1935/x", "", -1},
  };
  for (const auto& c : cases) {
    auto r = parse_rtmp_target(c.url);
    if (c.port < 0) {
      ASSERT_FALSE(r.ok()) << c.url;
      EXPECT_EQ(r.error(), c.error) << c.url;
    } else {
      ASSERT_TRUE(r.ok()) << c.url;
      EXPECT_EQ(r->host, c.host) << c.url;
      EXPECT_EQ(r->port, c.port) << c.url;
    }
  }
}

// A loopback listener on a free port.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialising leaves sin_port at 0, which makes bind pick a free port; getsockname then
    // reads back the one chosen.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  // Closing the socket also frees the port, which the refusal test relies on to get a port nobody
  // listens on.
  ~Listener() { ::close(fd); }
};

// A system query that takes long (a slow audio daemon) runs off the main
// thread: other commands are answered meanwhile, and its answer comes after.
TEST(SystemQueries, SlowAudioCheckLeavesTheMainThreadFree) {
  // Blocks inside the audio query until the test sets release, so the test decides exactly how
  // long the query takes.
  struct SlowSystem : FakeSystem {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::optional<std::string> default_output_description() override {
      released.wait();
      return std::string("Multi-Output Device");
    }
  };
  TestApp t;
  SlowSystem sys;
  t.app().set_system(&sys);
  // A promise cannot be copied; holding it through a shared_ptr keeps the reply callback copyable
  // and the promise alive as long as the callback is.
  auto answer = std::make_shared<std::promise<CommandResult>>();
  auto answered = answer->get_future();
  PageCall slow;
  slow.name = "check_macos_audio_setup";
  slow.reply = Reply([answer](const CommandResult& r) { answer->set_value(r); });
  // Handed to the dispatcher directly because t.call returns the finished result, and would wait
  // here for a release that comes only further down.
  t.dispatcher().handle(std::move(slow));

  EXPECT_EQ(t.call("get_current_sport").value, "baseball");
  // A zero wait only probes: the second command has been answered while the first is still
  // pending.
  EXPECT_EQ(answered.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  sys.release.set_value();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (answered.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    // This thread plays the main thread, so it has to keep running the queue for the reply to
    // arrive. The deadline turns a lost reply into a failure instead of a hang.
    t.main().run_pending();
  }
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(answered.get().value, true);
  t.app().set_system(nullptr);
}

TEST(Rtmp, ConnectsToARealListenerAndReportsRefusal) {
  TestApp t;
  int closed_port;
  {
    Listener l;
    const auto r = t.call("test_rtmp_connection", {{"rtmpUrl", "rtmp://127.0.0.1:" + std::to_string(l.port) + "/live/k"}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.value.is_number_integer());
    EXPECT_GE(r.value.get<std::int64_t>(), 0);
    // Kept for after the block: once the listener is gone the same port refuses connections, which
    // gives error 111 (ECONNREFUSED on Linux).
    closed_port = l.port;
  }
  const auto refused = t.call("test_rtmp_connection", {{"rtmpUrl", "rtmp://127.0.0.1:" + std::to_string(closed_port)}});
  EXPECT_EQ(refused.error, "TCP connect to 127.0.0.1 (port " + std::to_string(closed_port) +
                               ") failed: Connection refused (os error 111)");
  EXPECT_EQ(t.call("test_rtmp_connection", {{"rtmpUrl", "rtmp:///x"}}).error, "Invalid URL: could not parse host");
  // The same answer as the stream's start, never a test of another port.
  EXPECT_EQ(t.call("test_rtmp_connection", {{"rtmpUrl", "rtmp://127.0.0.1:99999/live"}}).error,
            t.call("start_ffmpeg_streaming", {{"rtmpUrl", "rtmp://127.0.0.1:99999/live"}, {"streamKey", "k"},
                                              {"videoBitrate", 4500000}, {"audioDevice", nullptr}})
                .error);
}

TEST(DiskSpace, MountPointsMatchWholeComponentsLongestWins) {
  // The list is deliberately not sorted by length, and one mount point ends in a slash.
  // "/mnt/data/x" matches "/", "/mnt/data/" and "/mnt", and the longest gives 7. "/mnt/data2/x"
  // shares only the leading characters of "/mnt/data", so it falls to "/mnt" with 3. A relative or
  // empty path has no answer even though "/" is listed.
  const std::vector<MountEntry> mounts = {{"/", 100}, {"/Volumes/Media", 50}, {"/mnt/data/", 7}, {"/mnt", 3}};
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"/Volumes/Media/clips/a.mp4", 50}, {"/Volumes/Media", 50}, {"/Volumes/MediaX/a", 100},
      {"/mnt/data/x", 7},                 {"/mnt/data", 7},       {"/mnt/data2/x", 3},
      {"/home/u", 100},                   {"relative/path", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [path, avail] : cases) EXPECT_EQ(available_for_path(path, mounts), avail) << path;
}

TEST(DiskSpace, RealMounts) {
  TestApp t;
  // A tmpfs of known size mounted for the test (root only); else /proc.
  TempDir dir;
  const auto mp = dir.path() / "vol";
  std::filesystem::create_directories(mp / "sub");
  const bool mounted = ::mount("tmpfs", mp.c_str(), "tmpfs", 0, "size=4m") == 0;
  if (mounted) {
    // Created a second time because the fresh tmpfs hides the folder made before the mount.
    std::filesystem::create_directories(mp / "sub");
    struct statvfs st;
    ASSERT_EQ(::statvfs(mp.c_str(), &st), 0);
    // The file itself does not exist: the question is about where a recording would be saved, so
    // only the mount holding the path matters.
    const auto r = t.call("check_disk_space", {{"path", (mp / "sub" / "file.mp4").string()}});
    // Free space is the count of blocks available to unprivileged users times the fragment size;
    // for the empty 4 MiB tmpfs that is 4194304 bytes.
    EXPECT_EQ(r.value, std::uint64_t(st.f_bavail) * st.f_frsize);
    EXPECT_EQ(r.value, 4u * 1024 * 1024);
    // A sibling whose name merely starts like the mount point is not on it.
    const auto sibling = t.call("check_disk_space", {{"path", mp.string() + "2/file"}});
    EXPECT_NE(sibling.value, r.value);
    ::umount(mp.c_str());
  } else {
    // The proc filesystem reports no available blocks, so zero is a valid answer here and not a
    // failure.
    EXPECT_EQ(t.call("check_disk_space", {{"path", "/proc/self/status"}}).value, 0u);
  }
  EXPECT_EQ(t.call("check_disk_space", {{"path", "clips/a.mp4"}}).error,
            "Cannot determine disk for save path: clips/a.mp4");
}

TEST(LocalIps, FilterTable) {
  // Loopback, link-local 169.254 and the IPv6 entry drop out, and en1 repeats en0's address, so
  // only the first holder is kept. En0 and en4 remain, in their original order.
  const std::vector<InterfaceAddress> all = {{"en0", "10.0.0.5", true},    {"lo0", "127.0.0.1", true},
                                             {"en1", "10.0.0.5", true},    {"en2", "169.254.3.4", true},
                                             {"en3", "fe80::1", false},    {"en4", "192.168.1.9", true}};
  const auto kept = usable_local_ips(all);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].name, "en0");
  EXPECT_EQ(kept[0].ip, "10.0.0.5");
  EXPECT_EQ(kept[1].ip, "192.168.1.9");
}

TEST(LocalIps, CommandsAnswerFromTheRealInterfaces) {
  TestApp t;
  const auto all = t.call("get_all_local_ips").value;
  ASSERT_TRUE(all.is_array());
  for (const auto& e : all) {
    EXPECT_EQ(e.size(), 2u);
    EXPECT_FALSE(e["ip"].get<std::string>().starts_with("127."));
  }
  // A machine without a usable network is allowed to fail here, provided the error carries the
  // expected prefix.
  const auto one = t.call("get_local_ip");
  if (one.ok) {
    in_addr a;
    EXPECT_EQ(::inet_pton(AF_INET, one.value.get<std::string>().c_str(), &a), 1);
  } else {
    EXPECT_TRUE(one.error.starts_with("Failed to get local IP address: "));
  }
}

TEST(ShowDialog, OneOrTwoButtonsAnsweredThroughTheBoard) {
  TestApp t;
  HeadlessDialogs dialogs(t.app().main_thread_ptr());
  std::vector<json> shown;
  std::mutex mu;
  dialogs.board().set_observer([&](const std::string& e, const json& p) {
    std::lock_guard<std::mutex> lock(mu);
    shown.push_back({{"event", e}, {"payload", p}});
    // Answers from a separate thread instead of within the observer callback. The button count is
    // worked out before the thread starts, since p is only a reference. With two buttons it picks
    // index 1, the cancel button, giving false; with one it picks index 0, giving true.
    std::thread([&dialogs, two = p["buttons"].size() == 2] { dialogs.board().answer(std::nullopt, two ? 1 : 0, std::nullopt); }).detach();
  });
  t.app().set_dialogs(&dialogs);
  EXPECT_EQ(t.call("show_dialog_on_main", {{"message", "Go?"}, {"ok", "Go"}}).value, true);
  EXPECT_EQ(t.call("show_dialog_on_main", {{"message", "Stop?"}, {"ok", "Stop"}, {"cancel", "Wait"}}).value, false);
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(shown.size(), 2u);
  // Comparing the dumped text pins the default title and the order of the keys as well as the
  // values.
  EXPECT_EQ(shown[0]["payload"].dump(), R"({"title":"Zemlox-QTV","message":"Go?","buttons":["Go"]})");
  EXPECT_EQ(shown[1]["payload"]["buttons"], json({"Stop", "Wait"}));
  t.app().set_dialogs(nullptr);
}

// Questions left open never hold every task thread: with as many open as
// there are threads, the last waits in line and other task commands still
// answer at once; once answered, the one in line asks too.
TEST(ShowDialog, OpenQuestionsLeaveATaskThreadForTheRest) {
  TestApp t;
  HeadlessDialogs dialogs(t.app().main_thread_ptr());
  std::atomic<int> asked{0};
  dialogs.board().set_observer([&](const std::string&, const json&) { ++asked; });
  t.app().set_dialogs(&dialogs);
  std::mutex mu;
  std::vector<CommandResult> answers;
  // Runs on every way out, including a failed ASSERT. It is declared after dialogs, mu and
  // answers, so it stops replies and shuts the app down while the objects that the callbacks refer
  // to still exist.
  struct Ending {
    TestApp& t;
    ~Ending() {
      t.main().close_answers();
      t.app().shutdown();
    }
  } ending{t};
  const std::size_t threads = t.app().task_thread_count();
  // With a single thread there would be none to spare once a question is open.
  ASSERT_GE(threads, 2u);
  // Sends one question per thread. With four threads, three are asked and the fourth is held back,
  // leaving a thread for other commands.
  for (std::size_t i = 0; i < threads; ++i) {
    PageCall c;
    c.name = "show_dialog_on_main";
    c.args = {{"message", "Go " + std::to_string(i) + "?"}, {"ok", "Go"}, {"cancel", "Wait"}};
    c.reply = Reply([&](const CommandResult& r) {
      std::lock_guard<std::mutex> lock(mu);
      answers.push_back(r);
    });
    t.dispatcher().handle(std::move(c));
  }
  // Runs the main queue from this thread until the condition holds, or gives up with false after a
  // minute. Replies and questions would otherwise make no progress while the test waits.
  auto serve_until = [&](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      t.main().run_pending();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  };
  ASSERT_TRUE(serve_until([&] { return asked >= static_cast<int>(threads - 1); }));
  // A task command that waits on nothing answers while they are open.
  std::promise<CommandResult> other;
  t.dispatcher().handle(PageCall{"stop_overlay_recording", json::object(), "t",
                                 Reply([&](const CommandResult& r) { other.set_value(r); })});
  auto f = other.get_future();
  ASSERT_TRUE(serve_until([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_EQ(asked, static_cast<int>(threads - 1)) << "the last question waits in line";
  ASSERT_TRUE(serve_until([&] {
    // Repeated on each pass because the held-back question is asked only after an earlier one
    // ends; a single dismissal would miss it and leave it open.
    dialogs.board().dismiss_all();
    std::lock_guard<std::mutex> lock(mu);
    return answers.size() == threads;
  }));
  EXPECT_EQ(asked, static_cast<int>(threads));
  // A dismissed question counts as the cancel answer: false, without an error.
  for (const auto& a : answers) EXPECT_EQ(a.value, false) << a.error;
  t.app().set_dialogs(nullptr);
}

}  // namespace
// The dialog brings the visible operator window forward and never shows a
// hidden one: a hidden launcher (a mode is running) stays hidden.
TEST(ShowDialog, FocusesTheVisibleOperatorWindowOnly) {
  struct Case {
    bool controller_visible, main_visible;
    std::vector<std::string> log;
  };
  // The controller wins when both windows are visible, and main gets the focus only when the
  // controller is hidden. With both hidden nothing is focused, yet the dialog is still shown.
  const Case cases[] = {
      {true, true, {"focus controller"}},
      {true, false, {"focus controller"}},
      {false, true, {"focus main"}},
      {false, false, {}},
  };
  for (const auto& c : cases) {
    TestApp t;
    auto w = std::make_shared<test::FakeWindows>();
    w->add_configured_windows();
    w->at("controller").visible = c.controller_visible;
    w->at("main").visible = c.main_visible;
    test::FakeDialogs dialogs;
    test::install(t.app(), w, &dialogs);
    // Drops whatever the set-up logged, so the comparison sees only the calls made for the dialog.
    w->clear_log();
    EXPECT_EQ(t.call("show_dialog_on_main", {{"message", "Go?"}, {"ok", "Go"}}).value, true);
    EXPECT_EQ(w->log(), c.log) << c.controller_visible << c.main_visible;
    EXPECT_EQ(w->at("main").visible, c.main_visible);
    EXPECT_EQ(dialogs.shown.size(), 1u);
    t.app().set_windows(nullptr);
    t.app().set_dialogs(nullptr);
  }
}

}  // namespace zx
