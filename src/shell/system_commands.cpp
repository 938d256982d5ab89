/*
 * Answers page commands that reach the operating system: addresses, disk space, fonts, a test of a
 * stream server, opening URLs, dialogs and restart. The commands at the end are thin; parsing,
 * filtering and report texts sit in functions that take plain data, beside small wrappers that
 * collect that data from the system. Slow network and audio queries go to the task pool through
 * off_main, which sends the reply from there. A restart spans two process images: restart_process
 * records its children in an environment variable and re-executes the program, and
 * reap_processes_of_previous_image collects them in the new one.
 */
#include "shell/system_commands.hpp"

#include "common/files.hpp"
#include "common/text.hpp"
#include "core/app.hpp"
#include "core/dialogs.hpp"
#include "shell/quit.hpp"
#include "shell/receiver_shim.hpp"
#include "core/window_host.hpp"
#include "media/recording_commands.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <mntent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <csignal>
#include <fstream>
#include <sstream>

namespace zx {

// ---- pure pieces ----

std::string app_relay_script(std::string_view channel, std::string_view payload) {
  // The payload is encoded twice: its JSON text becomes a string literal, which the page hands to
  // JSON.parse. {"a":1} goes out as JSON.parse("{\"a\":1}"), so the page reads its content as
  // data; text that is not JSON throws there.
  return "window.dispatchEvent(new MessageEvent('message', { data: { type: 'app-relay', channel: " +
         json_string_literal(channel) + ", payload: JSON.parse(" + json_string_literal(payload) + ") } }));";
}

Expected<void> check_external_url(std::string_view url) {
  if (url.starts_with("https://") || url.starts_with("http://")) return {};
  return Unexpected{"Only http(s) URLs are allowed"};
}

bool is_multi_output_description(std::string_view d) {
  return d.find("複数出力装置") != std::string_view::npos || d.find("Multi-Output") != std::string_view::npos;
}

Expected<RtmpTarget> parse_rtmp_target(std::string_view url) {
  const std::uint16_t def = url.starts_with("rtmps://") ? 443 : 1935;
  std::string_view rest = url;
  while (rest.starts_with("rtmps://")) rest.remove_prefix(8);
  while (rest.starts_with("rtmp://")) rest.remove_prefix(7);
  std::string_view hostpart = rest.substr(0, rest.find('/'));
  RtmpTarget t;
  t.port = def;
  if (auto colon = hostpart.rfind(':'); colon != std::string_view::npos) {
    t.host = std::string(hostpart.substr(0, colon));
    std::string_view p = hostpart.substr(colon + 1);
    if (p.starts_with('+')) p.remove_prefix(1);
    // A port that is no number tests the default port; a number outside the
    // port range is refused as the stream's start refuses it (testing
    // another port would report a server the stream never reaches).
    const bool number = !p.empty() && std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (number) {
      if (auto problem = stream_port_range_problem(p)) return Unexpected{*problem};
      t.port = std::uint16_t(std::stoul(std::string(p)));
    }
  } else {
    t.host = std::string(hostpart);
  }
  if (t.host.empty()) return Unexpected{"Invalid URL: could not parse host"};
  return t;
}

// Times a bare TCP connect to the first address the lookup returns; no RTMP is spoken and further
// addresses are not tried. It blocks for the lookup and then for the connect, so it belongs on a
// worker thread.
Expected<std::int64_t> rtmp_connect_time(const RtmpTarget& target, int timeout_ms) {
  // Brackets of an IPv6 literal are not part of the name to resolve.
  std::string host = target.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(target.port);
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    const std::string why = rc == EAI_SYSTEM ? os_error_text(errno) : gai_strerror(rc);
    return Unexpected{"DNS lookup failed for " + target.host + ": " + why};
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, ::freeaddrinfo);
  if (!res) return Unexpected{"DNS returned no addresses for " + target.host};
  const auto fail = [&](const std::string& why) -> Expected<std::int64_t> {
    return Unexpected{"TCP connect to " + target.host + " (port " + port + ") failed: " + why};
  };
  // Started after the lookup, so the reported time leaves name resolution out.
  const auto start = std::chrono::steady_clock::now();
  // Non-blocking, so that a connect in progress returns at once with EINPROGRESS and poll can
  // bound the wait by timeout_ms.
  int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, res->ai_protocol);
  if (fd < 0) return fail(os_error_text(errno));
  std::string error;
  if (::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      error = os_error_text(errno);
    } else {
      pollfd p{fd, POLLOUT, 0};
      int rc;
      do {
        rc = ::poll(&p, 1, timeout_ms);
      } while (rc < 0 && errno == EINTR);
      if (rc == 0) {
        error = "connection timed out";
      } else if (rc < 0) {
        error = os_error_text(errno);
      } else {
        // Writable means the attempt has ended, not that it succeeded; a refused connection shows
        // up here only in SO_ERROR.
        int soerr = 0;
        socklen_t len = sizeof soerr;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        if (soerr != 0) error = os_error_text(soerr);
      }
    }
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  if (!error.empty()) return fail(error);
  return std::int64_t(ms);
}

namespace {
// Mount points in the mount table escape blanks and a few others as \ooo.
std::string unescape_mount(const char* s) {
  std::string out;
  for (std::size_t i = 0; s[i]; ++i) {
    // "\040" becomes 0*64 + 4*8 + 0 = 32, a space. The tests run left to right and the terminating
    // zero is no octal digit, so a backslash near the end does not read past the string.
    if (s[i] == '\\' && s[i + 1] >= '0' && s[i + 1] <= '7' && s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' &&
        s[i + 3] <= '7') {
      out.push_back(char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}
}  // namespace

std::vector<MountEntry> list_mounts() {
  std::vector<MountEntry> out;
  FILE* f = ::setmntent("/proc/self/mounts", "r");
  if (!f) return out;
  mntent ent;
  char buf[4096];
  while (::getmntent_r(f, &ent, buf, sizeof buf)) {
    MountEntry m;
    // getmntent_r puts the strings in buf, which the next round overwrites, so the mount point is
    // copied.
    m.mount_point = unescape_mount(ent.mnt_dir);
    struct statvfs st;
    if (::statvfs(m.mount_point.c_str(), &st) != 0) continue;
    // f_bavail leaves out blocks reserved for root and counts in units of f_frsize: 1,000,000
    // blocks of 4096 bytes are 4,096,000,000 bytes. Both are widened first so that the product is
    // not computed in a narrower type.
    m.available = std::uint64_t(st.f_bavail) * std::uint64_t(st.f_frsize);
    out.push_back(std::move(m));
  }
  ::endmntent(f);
  return out;
}

// Picks the longest mount point that contains the path: for "/mnt/data/x", "/mnt/data" beats "/".
// The path is compared as text, with no links or ".." resolved, so it need not exist; a relative
// path matches nothing and gives nullopt.
std::optional<std::uint64_t> available_for_path(std::string_view path, const std::vector<MountEntry>& mounts) {
  const MountEntry* best = nullptr;
  for (const auto& m : mounts) {
    std::string_view mp = m.mount_point;
    if (mp.empty()) continue;
    while (mp.size() > 1 && mp.ends_with('/')) mp.remove_suffix(1);
    bool match;
    // The root needs its own case: for "/home" the component test below would look at path[1],
    // which is 'h' and not a slash.
    if (mp == "/") {
      match = path.starts_with('/');
    } else {
      // Whole components: "/mnt/data" holds "/mnt/data/x", not "/mnt/data2".
      match = path.starts_with(mp) && (path.size() == mp.size() || path[mp.size()] == '/');
    }
    if (!match) continue;
    if (!best) {
      best = &m;
      continue;
    }
    std::string_view bp = best->mount_point;
    while (bp.size() > 1 && bp.ends_with('/')) bp.remove_suffix(1);
    if (mp.size() > bp.size()) best = &m;
  }
  if (!best) return std::nullopt;
  return best->available;
}

Expected<std::vector<InterfaceAddress>> list_interface_addresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Unexpected{os_error_text(errno)};
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
      out.push_back({i->ifa_name, buf, true});
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, buf, sizeof buf);
      out.push_back({i->ifa_name, buf, false});
    }
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<InterfaceAddress> usable_local_ips(const std::vector<InterfaceAddress>& all) {
  std::vector<InterfaceAddress> out;
  for (const auto& a : all) {
    if (!a.ipv4) continue;
    if (a.ip.starts_with("127.") || a.ip.starts_with("169.254.")) continue;
    // An address can appear on more than one interface; the first listed entry keeps it, so the
    // order of `all` decides which name is shown.
    if (std::any_of(out.begin(), out.end(), [&](const InterfaceAddress& o) { return o.ip == a.ip; })) continue;
    out.push_back(a);
  }
  return out;
}

namespace {
std::string num(double v) {
  std::ostringstream o;
  // Default stream formatting drops trailing zeros: 1920.0 prints as "1920", where std::to_string
  // would give "1920.000000".
  o << v;
  return o.str();
}
}  // namespace

CommandResult capture_window_report(std::int64_t pid, const std::optional<std::vector<SystemWindow>>& windows) {
  if (!windows) {
    return CommandResult::Err(
        "CGWindowListCopyWindowInfo が null を返しました。システム設定 > プライバシー > 画面収録 の許可が必要な場合があります。");
  }
  std::vector<std::string> lines;
  for (const auto& w : *windows) {
    if (w.pid != pid) continue;
    if (w.name.find("Receiver") == std::string::npos && w.name.find("ZemLox") == std::string::npos) continue;
    lines.push_back("[macOS] 発見: title='" + w.name + "', CGWindowID=" + std::to_string(w.id) +
                    ", PID=" + std::to_string(pid) + ", pos=(" + num(w.x) + ", " + num(w.y) + "), size=" + num(w.width) +
                    "x" + num(w.height));
  }
  if (lines.empty()) {
    return CommandResult::Ok("[test_capture_window] 対象ウィンドウ未検出 (PID=" + std::to_string(pid) +
                             ", 検索キーワード: Receiver / ZemLox)");
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\n";
    out += lines[i];
  }
  return CommandResult::Ok(out);
}

std::vector<std::string> sorted_unique(std::vector<std::string> names) {
  // unique removes only neighbours that are equal, so the sort must come first: {"B", "A", "B"}
  // becomes {"A", "B", "B"} and then {"A", "B"}.
  std::sort(names.begin(), names.end());  // std::string compares bytes
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// ---- restart ----

namespace {
std::mutex g_restart_mu;
std::vector<std::string> g_argv;
std::function<void()> g_before_restart;
}  // namespace

void remember_process_arguments(int argc, char** argv) {
  std::lock_guard<std::mutex> lock(g_restart_mu);
  g_argv.assign(argv, argv + argc);
}

void set_before_restart(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(g_restart_mu);
  g_before_restart = std::move(fn);
}

// Does not return: execv replaces the program, or the process exits with status 1. The process
// keeps its id across execv, so the helpers remain its children and the new image can wait for
// them.
void restart_process() {
  std::vector<std::string> args;
  std::function<void()> before;
  {
    // Copied under the lock and used after it, so the hook may call set_before_restart without
    // deadlocking.
    std::lock_guard<std::mutex> lock(g_restart_mu);
    args = g_argv;
    before = g_before_restart;
  }
  if (before) before();
  // Helper processes (web content, network) notice the exec and end by
  // themselves, writing out what they keep (local storage); the new image
  // waits for them and reaps them (reap_processes_of_previous_image).
  std::string children;
  // The kernel lists children under the thread that started them, so each thread's file is read.
  // The ids are joined as "120,131".
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/children");
      pid_t pid;
      while (f >> pid) children += (children.empty() ? "" : ",") + std::to_string(pid);
    }
    ::closedir(d);
  }
  ::setenv("ZEMLOX_RESTART_CHILDREN", children.c_str(), 1);
  // Nothing this process opened may live on in the new one: the server's
  // port and the control socket must be free for it.
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int self = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      const int fd = std::atoi(e->d_name);
      // Marked, not closed: the descriptors work until execv succeeds. 0 to 2 stay open for the
      // new image, and the descriptor of this listing is left to closedir.
      if (fd > 2 && fd != self) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::closedir(d);
  }
  // The pointers lead into `args`, which must stay unchanged until execv; the final null marks the
  // end of the list.
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  log_line("[Restart]", "re-executing the application");
  ::execv("/proc/self/exe", cargv.data());
  log_line("[Restart]", "re-exec failed: " + os_error_text(errno));
  std::_Exit(1);
}

namespace {
std::vector<pid_t> child_processes() {
  std::vector<pid_t> out;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/children");
      pid_t pid;
      while (f >> pid) out.push_back(pid);
    }
    ::closedir(d);
  }
  return out;
}
}  // namespace

void note_helper_processes(const std::filesystem::path& file) {
  std::string list;
  for (pid_t pid : child_processes()) list += std::to_string(pid) + "\n";
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  (void)write_file_atomic(file, list);
}

void wait_for_noted_helpers(const std::filesystem::path& file, std::chrono::milliseconds limit) {
  std::ifstream f(file);
  if (!f) return;
  std::vector<pid_t> pids;
  pid_t pid;
  while (f >> pid) pids.push_back(pid);
  f.close();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // These need not be children of this process, which waitpid would require; signal 0 only tests
  // whether the id exists. Ids of 0 or below address process groups and are skipped. One deadline
  // covers the whole list.
  for (pid_t p : pids) {
    while (p > 0 && ::kill(p, 0) == 0 && std::chrono::steady_clock::now() < deadline) ::usleep(10'000);
  }
  std::error_code ec;
  // Removed even after a timeout, so that the next start does not wait for ids that may belong to
  // other processes by then.
  std::filesystem::remove(file, ec);
}

// Collects the helpers that restart_process noted, so that they do not stay behind as zombies.
// Does nothing when the variable is unset, as in a start that is no restart.
void reap_processes_of_previous_image() {
  const char* list = std::getenv("ZEMLOX_RESTART_CHILDREN");
  if (!list) return;
  std::vector<pid_t> pids;
  // Copied before unsetenv, which can invalidate the pointer from getenv.
  std::stringstream ss(list);
  std::string item;
  while (std::getline(ss, item, ',')) {
    if (!item.empty()) pids.push_back(pid_t(std::atoi(item.c_str())));
  }
  ::unsetenv("ZEMLOX_RESTART_CHILDREN");
  // One limit of 10 seconds for all: if the first helper uses it up, the rest are checked once and
  // killed if still running.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (pid_t pid : pids) {
    // 0 means still running. The id (now reaped) or -1 (no such child) ends the loop.
    while (::waitpid(pid, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        break;
      }
      ::usleep(10'000);
    }
  }
}

}  // namespace zx

namespace zx::cmd {

namespace {
// Runs `work` on the task pool and answers with its result.
void off_main(App& app, Reply reply, std::function<CommandResult()> work) {
  // The reply is called on a pool thread. A standard exception from `work` becomes an error
  // answer, so the page is not left waiting.
  boost::asio::post(app.blocking_pool(), [reply, work = std::move(work)] {
    try {
      reply(work());
    } catch (const std::exception& e) {
      reply(CommandResult::Err(e.what()));
    }
  });
}
}  // namespace

CommandResult send_to_receiver(App& app, const Args& args) {
  const std::string script = app_relay_script(args.text("channel"), args.text("payload"));
  if (auto* w = app.windows()) {
    for (const char* label : {"receiver", "receiver2"}) {
      if (w->exists(label)) w->eval(label, script);
    }
  }
  return CommandResult::Ok();
}

CommandResult close_window(App& app, const Args& args) {
  auto* w = app.windows();
  const std::string label = args.text("label");
  if (!w || !w->exists(label)) return CommandResult::Ok();
  if (auto closed = w->close(label); !closed.ok()) return CommandResult::Err(closed.error());
  return CommandResult::Ok();
}

CommandResult focus_controller(App& app, const Args&) {
  auto* w = app.windows();
  if (w && w->exists("controller")) {
    w->unminimize("controller");
    w->show("controller");
    w->focus("controller");
  }
  return CommandResult::Ok();
}

CommandResult hide_app(App& app, const Args&) {
  shim::hide_application(app);
  return CommandResult::Ok();
}

void restart_app(App& app, const Args&, Reply reply) {
  // A restart would end a recording or stream mid-file: refuse while live.
  if (app.outputs().any_live()) {
    reply(CommandResult::Err("Cannot restart while an output is active: stop recording, streaming, NDI and "
                             "DeckLink outputs first"));
    return;
  }
  // The page gets no answer: the process is replaced.
  app.main_thread().post([] { restart_process(); });
}

CommandResult open_url_external(App& app, const Args& args) {
  const std::string url = args.text("url");
  if (auto allowed = check_external_url(url); !allowed.ok()) return CommandResult::Err(allowed.error());
  if (!app.opener()) return CommandResult::Err("no system opener available");
  if (auto opened = app.opener()->open_url(url); !opened.ok()) return CommandResult::Err(opened.error());
  return CommandResult::Ok();
}

CommandResult open_path_external(App& app, const Args& args) {
  const std::string path = args.text("path");
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return CommandResult::Err(os_error_text(errno));
  if (!app.opener()) return CommandResult::Err("no system opener available");
  if (auto opened = app.opener()->open_path(path); !opened.ok()) return CommandResult::Err(opened.error());
  return CommandResult::Ok();
}

CommandResult open_screen_capture_settings(App&, const Args&) {
  // Window capture needs no permission on this platform: nothing to open.
  return CommandResult::Ok();
}

void check_macos_audio_setup(App& app, const Args&, Reply reply) {
  SystemHost* sys = app.system();
  // `sys` is captured as a plain pointer, so the host must outlive the pool work. Without a host
  // or a description the answer is false.
  off_main(app, reply, [sys] {
    std::optional<std::string> d = sys ? sys->default_output_description() : std::nullopt;
    return CommandResult::Ok(d && is_multi_output_description(*d));
  });
}

CommandResult get_local_ip(App&, const Args&) {
  const auto listed = list_interface_addresses();
  if (!listed) return CommandResult::Err("Failed to get local IP address: " + listed.error());
  const auto& all = *listed;
  const auto usable = usable_local_ips(all);
  if (!usable.empty()) return CommandResult::Ok(usable.front().ip);
  // Only loopback or link-local left: take the first non-loopback one.
  for (const auto& a : all) {
    if (a.ipv4 && !a.ip.starts_with("127.")) return CommandResult::Ok(a.ip);
  }
  return CommandResult::Err("Failed to get local IP address: no IPv4 address on any network interface");
}

CommandResult get_all_local_ips(App&, const Args&) {
  json out = json::array();
  // A failed listing gives an empty array here, where get_local_ip reports an error.
  for (const auto& a : usable_local_ips(list_interface_addresses().value_or({}))) {
    out.push_back({{"name", a.name}, {"ip", a.ip}});
  }
  return CommandResult::Ok(out);
}

CommandResult test_capture_window(App& app, const Args&) {
  std::optional<std::vector<SystemWindow>> list;
  if (app.system()) list = app.system()->window_list();
  return capture_window_report(::getpid(), list);
}

CommandResult check_disk_space(App&, const Args& args) {
  const std::string path = args.text("path");
  if (auto avail = available_for_path(path, list_mounts())) return CommandResult::Ok(*avail);
  return CommandResult::Err("Cannot determine disk for save path: " + path);
}

void test_rtmp_connection(App& app, const Args& args, Reply reply) {
  const std::string url = args.text("rtmpUrl");
  // Lookup and connect can block for seconds, so both run on the pool; the URL is copied since
  // `args` may be gone by then.
  off_main(app, reply, [url] {
    auto target = parse_rtmp_target(url);
    if (!target) return CommandResult::Err(target.error());
    auto ms = rtmp_connect_time(*target);
    if (!ms) return CommandResult::Err(ms.error());
    return CommandResult::Ok(*ms);
  });
}

CommandResult get_system_fonts(App& app, const Args&) {
  try {
    if (!app.system()) throw std::runtime_error("no font source");
    json out = json::array();
    for (auto& f : sorted_unique(app.system()->font_families())) out.push_back(f);
    return CommandResult::Ok(out);
  } catch (const std::exception& e) {
    return CommandResult::Err(std::string("Font list task failed: ") + e.what());
  }
}

// For a worker thread: it sleeps and then waits for an answer that needs the main thread, so
// calling it there would stall the window work.
CommandResult show_dialog_on_main(App& app, const Args& args) {
  // Bring the operator's visible window forward first (a hidden launcher
  // stays hidden), then ask.
  app.main_thread().post([&app] { focus_operator_window(app); });
  // Gives the posted focus change time to run before the question appears; it is a delay, not a
  // wait for completion.
  app.clock().sleep_for(std::chrono::milliseconds(120));
  DialogRequest req;
  req.title = "Zemlox-QTV";
  req.message = args.text("message");
  req.buttons = {args.text("ok")};
  if (auto cancel = args.opt_text("cancel")) req.buttons.push_back(*cancel);
  Dialogs* d = app.dialogs();
  if (!d) return CommandResult::Ok(false);
  // The `ok` button was added first, so 0 stands for it; any other result answers false, as does a
  // missing dialog host above.
  return CommandResult::Ok(message_from_worker(app.main_thread(), *d, req) == 0);
}

}  // namespace zx::cmd
