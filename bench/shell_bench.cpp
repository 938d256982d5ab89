// Start-up time, memory and idle processor use of the desktop application,
// next to the floor: a plain WebKitGTK program (bench/webview_floor.cpp)
// showing the same pages the application shows at that moment, each in a
// window of the same size and place, drawn the same way (the application's
// roads, windows and web processes) and with the application's page
// interface injected, answering every command with null as an application
// with nothing to say would, and passing events between its pages: the
// application's shown windows at the launcher, and again with baseball open
// (read from the application's window table). Each side runs in a set-up of
// its own made here: an Xvfb (1920x1080x24 with Composite), a private
// PulseAudio with a null sink, a private session bus, and fresh
// HOME/XDG/TMPDIR folders for every start; the X server of each side is
// counted with it.
//
// Figures:
//  - start to first paint: from just before exec to the first contentful
//    paint the page itself records (Paint Timing: performance.timeOrigin +
//    the entry's startTime, the page's wall clock). For the application
//    that is the launcher page, read through the control socket; for the
//    floor, the same page, printed by the floor program. The two sides start
//    in turn; each side's first start is a cold one (the page cache dropped
//    before it, see make_cold) and is printed apart; the others find the
//    files cached.
//  - baseball card to controller painted: from the "launch_app" call with
//    sport "baseball" on the control socket (what the launcher's card does)
//    to the controller page's first contentful paint (or, as it was loaded
//    hidden at the launcher and records none, its first frame once shown).
//  - PSS of the whole process tree (the program and every descendant:
//    web, network and helper processes), from /proc/<pid>/smaps_rollup, at
//    the launcher (every page loaded that loads at start; the pages that
//    load when first needed stay unloaded) and with baseball open.
//  - processor use with baseball open, both sides running, in percent of
//    one core, per process and the X server: over one whole period of the
//    score board's team-name turn (10 s, a turn included), both sides in the
//    same stretch of time; and over 5 s between two turns, when nothing
//    moves on air (each side's own receiver asked when its turn has ended),
//    the sides one after the other. Rounds of both; min / median / max of
//    the ratios are printed.
//
// Targets reported against: launcher painted in under 2 s and within 1.1
// times the floor's start, PSS with baseball open at most 600 MiB, idle
// processor with the X server at most 1.5 times the floor's over a turn
// period, and over a still stretch at most 1.5 times (or within 2 % of a
// core).
//
// The floor serves the files the application embeds, laid out by
// bench/floor_pages.mjs: the same pages, libraries and font sheet.
//
//   shell_bench [--runs N] [--rounds N] [--idle-seconds S]
// ZEMLOX_BENCH_APP names another build of the application to measure (an
// earlier one, to compare).
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

double wall_ms() {
  return double(std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count()) /
         1000.0;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The process groups started here and not ended yet: a bench that gives up
// ends them too, so that nothing it started keeps running on the machine.
std::vector<pid_t> g_groups;

void forget_group(pid_t pid) { std::erase(g_groups, pid); }

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "shell_bench: %s\n", why.c_str());
  for (pid_t g : g_groups) kill(-g, SIGTERM);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  for (pid_t g : g_groups) kill(-g, SIGKILL);
  std::exit(1);
}

// ---- processes ----

struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of its stdout, when captured
  int in = -1;   // write end of its stdin, when given one
};

Child spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_extra,
            bool capture_stdout, const std::string& log_file, bool give_stdin = false) {
  int pipefd[2] = {-1, -1};
  if (capture_stdout && pipe2(pipefd, O_CLOEXEC) != 0) die("pipe");
  int infd[2] = {-1, -1};
  if (give_stdin && pipe2(infd, O_CLOEXEC) != 0) die("pipe");
  const pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    setpgid(0, 0);
    for (const auto& [k, v] : env_extra) setenv(k.c_str(), v.c_str(), 1);
    const int log = open(log_file.empty() ? "/dev/null" : log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (capture_stdout) {
      dup2(pipefd[1], 1);
    } else if (log >= 0) {
      dup2(log, 1);
    }
    if (log >= 0) dup2(log, 2);
    if (give_stdin) dup2(infd[0], 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  g_groups.push_back(pid);
  Child c;
  c.pid = pid;
  if (capture_stdout) {
    close(pipefd[1]);
    c.out = pipefd[0];
  }
  if (give_stdin) {
    close(infd[0]);
    c.in = infd[1];
  }
  return c;
}

// A line from a child's stdout, waiting at most `timeout_ms`.
std::optional<std::string> read_line(int fd, std::string& buf, int timeout_ms) {
  const double end = wall_ms() + timeout_ms;
  while (true) {
    if (auto nl = buf.find('\n'); nl != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return line;
    }
    const int left = int(end - wall_ms());
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) continue;
    char tmp[4096];
    const ssize_t n = read(fd, tmp, sizeof tmp);
    if (n <= 0) return std::nullopt;
    buf.append(tmp, std::size_t(n));
  }
}

// Ends a process group: politely, then for certain.
void stop(Child& c) {
  if (c.pid <= 0) return;
  forget_group(c.pid);
  kill(-c.pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(c.pid, nullptr, WNOHANG) == c.pid) {
      c.pid = -1;
      break;
    }
    sleep_ms(50);
  }
  if (c.pid > 0) {
    kill(-c.pid, SIGKILL);
    waitpid(c.pid, nullptr, 0);
    c.pid = -1;
  }
  // Helpers that left the group (web processes) are children of the ended
  // program's tree only until it ends; the group kill reaches the rest.
  if (c.out >= 0) close(c.out);
  if (c.in >= 0) close(c.in);
  c.out = c.in = -1;
}

std::vector<pid_t> all_pids() {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string n = e.path().filename();
    if (!n.empty() && std::all_of(n.begin(), n.end(), ::isdigit)) out.push_back(pid_t(std::stoi(n)));
  }
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Fields of /proc/<pid>/stat after the command name.
std::vector<std::string> stat_fields(pid_t pid) {
  const std::string s = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = s.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream in(s.substr(close + 2));
  std::vector<std::string> f;
  std::string x;
  while (in >> x) f.push_back(x);
  return f;  // f[0] = state, f[1] = ppid, f[11] = utime, f[12] = stime
}

std::vector<pid_t> tree_of(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> kids;
  for (pid_t p : all_pids()) {
    auto f = stat_fields(p);
    if (f.size() > 1) kids[pid_t(std::stol(f[1]))].push_back(p);
  }
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (pid_t k : kids[out[i]]) out.push_back(k);
  }
  return out;
}

std::string name_of(pid_t pid) {
  std::string comm = read_file("/proc/" + std::to_string(pid) + "/comm");
  while (!comm.empty() && (comm.back() == '\n' || comm.back() == ' ')) comm.pop_back();
  return comm;
}

// One process of the tree: its PSS, how much of it is anonymous memory
// (heaps, JIT, arenas), and whether it has loaded media framework plug-ins
// (a page's audio or video does).
struct PssRow {
  pid_t pid;
  std::string name;
  double pss_mib, anon_mib;
  bool media;
};

std::vector<PssRow> tree_pss_rows(pid_t root) {
  std::vector<PssRow> rows;
  for (pid_t p : tree_of(root)) {
    const std::string base = "/proc/" + std::to_string(p);
    std::ifstream f(base + "/smaps_rollup");
    std::string line;
    double pss = 0, anon = 0;
    while (std::getline(f, line)) {
      if (line.rfind("Pss:", 0) == 0) pss = std::stod(line.substr(4));
      if (line.rfind("Pss_Anon:", 0) == 0) anon = std::stod(line.substr(9));
    }
    const bool media = read_file(base + "/maps").find("/gstreamer-1.0/") != std::string::npos;
    rows.push_back({p, name_of(p), pss / 1024.0, anon / 1024.0, media});
  }
  std::sort(rows.begin(), rows.end(), [](const PssRow& a, const PssRow& b) { return a.pss_mib > b.pss_mib; });
  return rows;
}

void print_pss_rows(const char* title, const std::vector<PssRow>& rows) {
  std::printf("  %s:\n", title);
  for (const auto& r : rows) {
    if (r.pss_mib < 1) continue;
    std::printf("      %-22s pid %-7d %6.0f MiB (anonymous %4.0f)%s\n", r.name.c_str(), int(r.pid), r.pss_mib,
                r.anon_mib, r.media ? "  media plug-ins loaded" : "");
  }
}

double cpu_ticks(pid_t pid) {
  auto f = stat_fields(pid);
  if (f.size() < 13) return -1;
  return std::stod(f[11]) + std::stod(f[12]);
}

struct CpuRow {
  pid_t pid;
  std::string name;
  double percent;
};

// Processor use over a stretch, in percent of one core: every process of a
// side's tree, and the side's X server apart.
struct CpuFigures {
  std::vector<CpuRow> rows;
  double x = 0;
  double ours() const {
    double sum = 0;
    for (const auto& r : rows) sum += r.percent;
    return sum;
  }
  double with_x() const { return ours() + x; }
};

// The processor time of a side's processes at one moment.
struct CpuMark {
  pid_t x_server = -1;
  std::map<pid_t, double> ticks;
  double x = 0, at = 0;
};

CpuMark cpu_mark(pid_t root, pid_t x_server) {
  CpuMark m;
  m.x_server = x_server;
  for (pid_t p : tree_of(root)) m.ticks[p] = cpu_ticks(p);
  m.x = cpu_ticks(x_server);
  m.at = wall_ms();
  return m;
}

// What the processes of `from` used since then (processes started since
// are not counted).
CpuFigures cpu_since(const CpuMark& from) {
  const double elapsed = (wall_ms() - from.at) / 1000.0;
  const double hz = double(sysconf(_SC_CLK_TCK));
  CpuFigures f;
  for (const auto& [p, before] : from.ticks) {
    const double now = cpu_ticks(p);
    if (now < 0 || before < 0) continue;
    f.rows.push_back({p, name_of(p), (now - before) / hz / elapsed * 100.0});
  }
  std::sort(f.rows.begin(), f.rows.end(), [](const CpuRow& a, const CpuRow& b) { return a.percent > b.percent; });
  f.x = (cpu_ticks(from.x_server) - from.x) / hz / elapsed * 100.0;
  return f;
}

// ---- the control socket ----

class Control {
 public:
  bool connect_to(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
      return false;
    }
    return true;
  }
  ~Control() {
    if (fd_ >= 0) close(fd_);
  }

  json request(const json& body, int timeout_ms = 30000) {
    json msg = body;
    msg["id"] = ++id_;
    const std::string line = msg.dump() + "\n";
    if (write(fd_, line.data(), line.size()) != ssize_t(line.size())) die("control socket write");
    while (true) {
      auto l = read_line(fd_, buf_, timeout_ms);
      if (!l) die("no answer on the control socket to " + body.dump());
      json r = json::parse(*l, nullptr, false);
      if (r.is_object() && r.contains("id") && r["id"] == id_) return r;
    }
  }

  // The script is the body of an async function in the window's page.
  json run(const std::string& label, const std::string& script) {
    return request({{"query", "eval"}, {"args", {{"label", label}, {"script", script}}}});
  }

 private:
  int fd_ = -1;
  int id_ = 0;
  std::string buf_;
};

// The floor program's pages, asked through its stdin (see webview_floor.cpp).
class FloorPages {
 public:
  FloorPages(Child& c, std::string& buf) : c_(c), buf_(buf) {}
  json run(std::size_t index, std::string script) {
    std::replace(script.begin(), script.end(), '\n', ' ');
    const std::string line = std::to_string(index) + " " + script + "\n";
    if (write(c_.in, line.data(), line.size()) != ssize_t(line.size())) die("floor stdin write");
    while (true) {
      auto l = read_line(c_.out, buf_, 30000);
      if (!l) die("no answer from the floor to " + script);
      if (l->rfind("result ", 0) == 0) return json::parse(l->substr(7), nullptr, false);
    }
  }

 private:
  Child& c_;
  std::string& buf_;
};

// A window the application shows: its page (path and query below the
// pages folder) and its place.
struct ShownPage {
  std::string label, page;
  int x = 0, y = 0, width = 0, height = 0;
  // How the application draws it (its window table).
  std::string road;
  bool transparent = false, dark = false, decorated = true;
};

// The application's shown windows, the one labelled `first` (when shown)
// first.
std::vector<ShownPage> shown_pages(Control& c, const std::string& first) {
  json w = c.request({{"query", "windows"}});
  if (!w.contains("result") || !w["result"].is_array()) die("no window table");
  std::vector<ShownPage> out;
  for (const auto& win : w["result"]) {
    if (!win.value("visible", false) || win.value("minimized", false)) continue;
    const std::string url = win.value("url", "");
    const auto scheme = url.find("://");
    const auto path = scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 3);
    if (path == std::string::npos) continue;  // not one of our pages
    ShownPage p{win.value("label", ""), url.substr(path + 1), win.value("x", 0), win.value("y", 0),
                win.value("width", 0), win.value("height", 0), win.value("road", ""),
                win.value("transparent", false), win.value("dark", false), win.value("decorated", true)};
    if (p.label == first) {
      out.insert(out.begin(), p);
    } else {
      out.push_back(p);
    }
  }
  if (out.empty()) die("the application shows no page");
  return out;
}

std::string page_list(const std::vector<ShownPage>& pages) {
  std::string out;
  for (const auto& p : pages) {
    out += (out.empty() ? "" : ", ") + p.label + " (" + p.page + " " + std::to_string(p.width) + "x" +
           std::to_string(p.height) + (p.road.empty() ? "" : " " + p.road) + ")";
  }
  return out;
}

constexpr const char* kPaintQuery =
    "const e = performance.getEntriesByType('paint').find((p) => p.name === 'first-contentful-paint');"
    "return e ? performance.timeOrigin + e.startTime : null;";

// A page loaded while its window was hidden (baseball's controller, made
// ready at the launcher) records no first contentful paint: its first frame
// drawn once the window is shown stands for it.
constexpr const char* kShownPaintQuery =
    "const e = performance.getEntriesByType('paint').find((p) => p.name === 'first-contentful-paint');"
    "if (e) return performance.timeOrigin + e.startTime;"
    "if (document.visibilityState !== 'visible') return null;"
    "return await new Promise((done) => requestAnimationFrame((t) => done(performance.timeOrigin + t)));";

// The page's first contentful paint (epoch ms), waiting for it; with
// `shown`, the first frame drawn while it shows, when it has none.
double wait_for_paint(Control& c, const std::string& label, int timeout_ms = 120000, bool shown = false) {
  const double end = wall_ms() + timeout_ms;
  while (wall_ms() < end) {
    json r = c.run(label, shown ? kShownPaintQuery : kPaintQuery);
    if (r.contains("result") && r["result"].is_number()) return r["result"].get<double>();
    sleep_ms(10);
  }
  die("no first paint in " + label);
}

// Waits for the moment the receiver's animations have all ended (the end of
// a team-name turn); the next turn starts 7.6 s later. A receiver in which
// nothing moves for longer than a turn's period (10 s) is still already.
// `ask` runs a script in the receiver page and gives its result.
constexpr double kStillSeconds = 5;
template <class Ask>
void wait_for_still_receiver(Ask ask) {
  static constexpr const char* kMoving =
      "return document.getAnimations().some((a) => a.playState === 'running');";
  const double start = wall_ms(), end = start + 30000;
  bool seen_moving = false;
  while (wall_ms() < end) {
    const bool moving = ask(kMoving) == true;
    if (!seen_moving && wall_ms() - start > 12000) return;
    if (moving) seen_moving = true;
    if (seen_moving && !moving) return;
    sleep_ms(20);
  }
  die("the receiver's animations never ended");
}

void wait_for_all_pages(Control& c) {
  const double end = wall_ms() + 180000;
  while (wall_ms() < end) {
    json w = c.request({{"query", "windows"}});
    bool all = w.contains("result") && w["result"].is_array() && !w["result"].empty();
    if (all) {
      for (const auto& win : w["result"]) {
        // A page that waits until it is first needed is not loaded by asking.
        if (win.value("page-deferred", false)) continue;
        json r = c.run(win["label"].get<std::string>(), "return document.readyState === 'complete'");
        if (!(r.contains("result") && r["result"] == true)) {
          all = false;
          break;
        }
      }
    }
    if (all) return;
    sleep_ms(100);
  }
  die("the pages did not all load");
}

// ---- the set-up ----

struct Services {
  fs::path root;
  Child xvfb, pulse, bus;
  std::string display, pulse_server, bus_address;
};

Services start_services() {
  Services s;
  char tmpl[] = "/tmp/zemlox-shell-bench.XXXXXX";
  if (!mkdtemp(tmpl)) die("mkdtemp");
  s.root = tmpl;

  int fds[2];
  if (pipe(fds) != 0) die("pipe");
  const pid_t x = fork();
  if (x == 0) {
    setpgid(0, 0);
    dup2(fds[1], 3);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "+extension", "Composite",
           "-nolisten", "tcp", "-noreset", nullptr);
    _exit(127);
  }
  close(fds[1]);
  s.xvfb.pid = x;
  g_groups.push_back(x);
  std::string buf;
  auto d = read_line(fds[0], buf, 20000);
  close(fds[0]);
  if (!d) die("Xvfb did not start");
  s.display = ":" + *d;

  const fs::path p = s.root / "pulse";
  fs::create_directories(p / "home");
  fs::create_directories(p / "rt");
  fs::create_directories(p / "state");
  std::ofstream(p / "bench.pa") << "load-module module-null-sink sink_name=benchsink rate=48000 channels=2\n"
                                   "load-module module-null-source source_name=benchsource\n"
                                   "load-module module-native-protocol-unix auth-anonymous=1\n"
                                   "set-default-source benchsource\n";
  s.pulse_server = "unix:" + (p / "rt" / "native").string();
  s.pulse = spawn({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "-F", (p / "bench.pa").string(),
                   "--realtime=no", "--high-priority=no", "--use-pid-file=no", "--disable-shm=yes"},
                  {{"HOME", (p / "home").string()},
                   {"PULSE_RUNTIME_PATH", (p / "rt").string()},
                   {"PULSE_STATE_PATH", (p / "state").string()}},
                  false, (s.root / "pulse.log").string());
  for (int i = 0; i < 200 && !fs::exists(p / "rt" / "native"); ++i) sleep_ms(50);

  s.bus = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, {}, true, "");
  std::string bbuf;
  auto a = read_line(s.bus.out, bbuf, 10000);
  if (!a) die("the session bus did not start");
  s.bus_address = *a;
  return s;
}

void stop_services(Services& s) {
  stop(s.bus);
  stop(s.pulse);
  stop(s.xvfb);
  std::error_code ec;
  fs::remove_all(s.root, ec);
}

std::map<std::string, std::string> env_for(const Services& s, const fs::path& dir) {
  for (const char* sub : {"home", "data", "cache", "config", "tmp"}) fs::create_directories(dir / sub);
  return {{"DISPLAY", s.display},
          {"GDK_BACKEND", "x11"},
          {"PULSE_SERVER", s.pulse_server},
          {"DBUS_SESSION_BUS_ADDRESS", s.bus_address},
          {"HOME", (dir / "home").string()},
          {"XDG_DATA_HOME", (dir / "data").string()},
          {"XDG_CACHE_HOME", (dir / "cache").string()},
          {"XDG_CONFIG_HOME", (dir / "config").string()},
          {"TMPDIR", (dir / "tmp").string()},
          {"NO_AT_BRIDGE", "1"},
          // No sign-in service or update feed is reached from the bench.
          {"ZEMLOX_AUTH_KEY_SET_URL", "http://127.0.0.1:9/keys"},
          {"ZEMLOX_AUTH_API_ROOT", "http://127.0.0.1:9/"},
          {"ZEMLOX_AUTH_SIGN_IN_PAGE", "http://127.0.0.1:9/login"},
          {"ZEMLOX_UPDATE_SERVER", "http://127.0.0.1:9"}};
}

// A first start after the machine's start, for both sides alike: the
// kernel's page cache (libraries, fonts, the page files) and its cached
// folder entries are dropped before each side's first start. That needs
// root; elsewhere each side's first start is only as cold as the machine
// left it (the application's first start then comes after whatever ran
// before the bench, the floor's after the application's), which is said.
std::string make_cold() {
  sync();
  std::ofstream drop("/proc/sys/vm/drop_caches");
  if (drop) {
    drop << "3\n";
    drop.flush();
    if (drop) return "page cache dropped";
  }
  return "page cache NOT dropped (needs root): the first start is not cold";
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string joined(const std::vector<double>& v) {
  std::string out;
  char b[32];
  for (double x : v) {
    std::snprintf(b, sizeof b, "%s%.0f", out.empty() ? "" : " ", x);
    out += b;
  }
  return out;
}

double min_of(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
double max_of(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

std::string spread(const std::vector<double>& v, const char* format = "%.2f") {
  char b[96], x[32], y[32], z[32];
  std::snprintf(x, sizeof x, format, min_of(v));
  std::snprintf(y, sizeof y, format, median(v));
  std::snprintf(z, sizeof z, format, max_of(v));
  std::snprintf(b, sizeof b, "%s / %s / %s", x, y, z);
  return b;
}

// One side's figures.
struct Figures {
  std::vector<double> start_ms;  // the first one cold (make_cold)
  std::string cold;              // how the first start was made cold
  double card_ms = -1;
  double pss_start = 0, pss_open = 0;
  std::vector<PssRow> rows_start, rows_open;
  // With baseball open, per round: a stretch of one whole turn period of
  // the score board's team names (a turn included), and a stretch where
  // nothing moves on air (the turn has ended).
  std::vector<CpuFigures> turn, still;
  std::string board;  // the team names the receiver shows
  // The pages shown at the launcher and with baseball open.
  std::vector<ShownPage> pages_start, pages_open;
};

void print_cpu(const CpuFigures& f) {
  std::printf("    all our processes %.1f %% of one core, X server %.1f %%: %.1f %%\n", f.ours(), f.x, f.with_x());
  for (const auto& r : f.rows) {
    if (r.percent < 0.05) continue;
    std::printf("      %-22s pid %-7d %5.1f %%\n", r.name.c_str(), int(r.pid), r.percent);
  }
}

// The floor serves the very files the application embeds (pages, vendored
// libraries, the generated font sheet), laid out once in a folder.
fs::path floor_pages(const Services& s) {
  const fs::path dir = s.root / "pages";
  if (fs::exists(dir)) return dir;
  const std::string cmd = "node '" + std::string(ZEMLOX_SOURCE_DIR) + "/bench/floor_pages.mjs' --out '" + dir.string() + "'";
  if (std::system(cmd.c_str()) != 0) die("laying out the floor's pages");
  return dir;
}

// The floor showing `pages` as the application shows them: the same roads
// and windows, the application's page interface.
std::vector<std::string> floor_args(const Services& s, const std::vector<ShownPage>& pages) {
  std::vector<std::string> argv{ZEMLOX_FLOOR_BIN, "--interface", std::string(ZEMLOX_SOURCE_DIR) + "/native/page_interface.js"};
  if (!pages.empty() && pages.front().road == "gpu") argv.push_back("--gpu");
  argv.push_back(floor_pages(s).string());
  for (const auto& p : pages) {
    std::string a = p.page + "@" + std::to_string(std::max(1, p.width)) + "x" + std::to_string(std::max(1, p.height)) +
                    "+" + std::to_string(std::max(0, p.x)) + "+" + std::to_string(std::max(0, p.y)) + ";label=" + p.label;
    if (p.road == "direct" || p.road == "layers") a += ";road=" + p.road;
    if (p.transparent) a += ";transparent";
    if (p.dark) a += ";dark";
    if (!p.decorated) a += ";undecorated";
    argv.push_back(a);
  }
  return argv;
}

// The team names the receiver's score board shows.
constexpr const char* kBoardQuery =
    "return ['bso-name-vis', 'bso-name-home'].map((id) => { const n = document.getElementById(id);"
    " return n ? n.textContent.trim() : '?'; }).join(' / ');";

// The application, started: its first paint, and the pages it shows.
struct AppRun {
  Child child;
  std::unique_ptr<Control> ctl;
};

AppRun start_app(Services& s, const fs::path& dir, Figures& f) {
  auto env = env_for(s, dir);
  const std::string sock = (dir / "control.sock").string();
  const double t0 = wall_ms();
  const char* bin = std::getenv("ZEMLOX_BENCH_APP");
  AppRun run;
  run.child = spawn({bin && *bin ? bin : ZEMLOX_APP_BIN, "--control-socket", sock, "--port", "0"}, env, false,
                    (dir / "app.log").string());
  run.ctl = std::make_unique<Control>();
  for (int k = 0; k < 6000 && !run.ctl->connect_to(sock); ++k) sleep_ms(10);
  f.start_ms.push_back(wait_for_paint(*run.ctl, "main") - t0);
  return run;
}

// The floor showing `pages`: its first paint.
Child start_floor(Services& s, const fs::path& dir, const std::vector<ShownPage>& pages, Figures& f,
                  std::string& buf) {
  const double t0 = wall_ms();
  Child c = spawn(floor_args(s, pages), env_for(s, dir), true, (dir / "floor.log").string(), true);
  std::optional<double> painted;
  while (auto line = read_line(c.out, buf, 120000)) {
    if (line->rfind("first-paint ", 0) == 0) {
      painted = std::stod(line->substr(12));
      break;
    }
  }
  if (!painted) die("the floor program never painted");
  f.start_ms.push_back(*painted - t0);
  return c;
}

std::size_t index_of(const std::vector<ShownPage>& pages, const std::string& label) {
  std::size_t i = 0;
  while (i < pages.size() && pages[i].label != label) ++i;
  return i;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3, rounds = 3;
  double idle_s = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (k == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (k == "--idle-seconds") idle_s = std::max(1.0, std::atof(argv[i + 1]));
  }
  signal(SIGPIPE, SIG_IGN);
  // Each side has an X server (and the rest of the set-up) of its own, so
  // that each side's X server is counted apart while both run.
  Services sa = start_services();
  Services sf = start_services();
  std::printf("shell bench: Xvfb %s (application) and %s (floor), %d start(s) each, %d round(s) of %.0f s\n",
              sa.display.c_str(), sf.display.c_str(), runs, rounds, idle_s);
  std::fflush(stdout);
  floor_pages(sf);  // laid out before any start is timed

  Figures app, floor;
  // Starts, the two sides taking turns; each side's first start cold.
  for (int i = 0; i < runs; ++i) {
    {
      if (i == 0) app.cold = make_cold();
      AppRun a = start_app(sa, sa.root / ("app-" + std::to_string(i)), app);
      if (i == 0 || i + 1 == runs) wait_for_all_pages(*a.ctl);
      if (i == 0) app.pages_start = shown_pages(*a.ctl, "main");
      if (i + 1 == runs) {
        sleep_ms(3000);
        app.rows_start = tree_pss_rows(a.child.pid);
        for (const auto& r : app.rows_start) app.pss_start += r.pss_mib;
      }
      stop(a.child);
    }
    {
      if (i == 0) floor.cold = make_cold();
      std::string buf;
      Child c = start_floor(sf, sf.root / ("floor-" + std::to_string(i)), app.pages_start, floor, buf);
      if (i + 1 == runs) {
        sleep_ms(3000);  // its pages settle
        floor.rows_start = tree_pss_rows(c.pid);
        for (const auto& r : floor.rows_start) floor.pss_start += r.pss_mib;
      }
      stop(c);
    }
  }

  // Baseball open in the application, then the same pages in the floor;
  // both run on from here.
  Figures scratch;
  AppRun a = start_app(sa, sa.root / "app-open", scratch);
  wait_for_all_pages(*a.ctl);
  const double t1 = wall_ms();
  json r = a.ctl->request({{"command", "launch_app"}, {"args", {{"sport", "baseball"}}}});
  if (r.contains("error")) die("launch_app: " + r["error"].dump());
  app.card_ms = wait_for_paint(*a.ctl, "controller", 120000, true) - t1;
  wait_for_all_pages(*a.ctl);
  app.pages_open = shown_pages(*a.ctl, "controller");

  std::string fbuf;
  Figures fscratch;
  Child fc = start_floor(sf, sf.root / "floor-open", app.pages_open, fscratch, fbuf);
  FloorPages fpages(fc, fbuf);
  const double end = wall_ms() + 180000;
  for (std::size_t i = 0; i < app.pages_open.size(); ++i) {
    while (fpages.run(i, "return document.readyState === 'complete'") != true) {
      if (wall_ms() > end) die("the floor's pages did not all load");
      sleep_ms(100);
    }
  }
  sleep_ms(10000);  // both sides' pages settle
  app.rows_open = tree_pss_rows(a.child.pid);
  for (const auto& row : app.rows_open) app.pss_open += row.pss_mib;
  floor.rows_open = tree_pss_rows(fc.pid);
  for (const auto& row : floor.rows_open) floor.pss_open += row.pss_mib;

  auto ask_app = [&](const char* script) {
    json r = a.ctl->run("receiver", script);
    return r.contains("result") ? r["result"] : json();
  };
  const std::size_t receiver = index_of(app.pages_open, "receiver");
  auto ask_floor = [&](const char* script) {
    return receiver < app.pages_open.size() ? fpages.run(receiver, script) : json();
  };
  if (auto b = ask_app(kBoardQuery); b.is_string()) app.board = b.get<std::string>();
  if (auto b = ask_floor(kBoardQuery); b.is_string()) floor.board = b.get<std::string>();

  // Rounds: a turn period measured on both sides at once, then a still
  // stretch on each side in turn.
  for (int k = 0; k < rounds; ++k) {
    const CpuMark ma = cpu_mark(a.child.pid, sa.xvfb.pid), mf = cpu_mark(fc.pid, sf.xvfb.pid);
    sleep_ms(int(idle_s * 1000));
    app.turn.push_back(cpu_since(ma));
    floor.turn.push_back(cpu_since(mf));
    wait_for_still_receiver(ask_app);
    const CpuMark sa_mark = cpu_mark(a.child.pid, sa.xvfb.pid);
    sleep_ms(int(kStillSeconds * 1000));
    app.still.push_back(cpu_since(sa_mark));
    wait_for_still_receiver(ask_floor);
    const CpuMark sf_mark = cpu_mark(fc.pid, sf.xvfb.pid);
    sleep_ms(int(kStillSeconds * 1000));
    floor.still.push_back(cpu_since(sf_mark));
  }
  stop(fc);
  stop(a.child);
  stop_services(sf);
  stop_services(sa);

  std::printf("\n  pages shown at the launcher: %s\n", page_list(app.pages_start).c_str());
  std::printf("  pages shown with baseball open: %s\n", page_list(app.pages_open).c_str());
  std::printf("  the receiver's board: application \"%s\", floor \"%s\"\n", app.board.c_str(), floor.board.c_str());
  std::printf("\n%-52s %14s %14s\n", "", "application", "floor");
  std::vector<double> start_ratio;
  for (std::size_t i = 0; i < app.start_ms.size() && i < floor.start_ms.size(); ++i) {
    start_ratio.push_back(floor.start_ms[i] > 0 ? app.start_ms[i] / floor.start_ms[i] : 0);
  }
  std::printf("%-52s %14.0f %14.0f   (runs: %s | %s; target < 2000)\n", "start to first paint, median ms",
              median(app.start_ms), median(floor.start_ms), joined(app.start_ms).c_str(),
              joined(floor.start_ms).c_str());
  std::printf("%-52s %14s %14s   (min / median / max of the starts side by side; target <= 1.1)\n",
              "  against the floor's start next to it", spread(start_ratio).c_str(), "");
  std::printf("%-52s %14.0f %14.0f   (application: %s; floor: %s)\n", "  the first start, cold",
              app.start_ms.front(), floor.start_ms.front(), app.cold.c_str(), floor.cold.c_str());
  std::printf("%-52s %14.0f %14s\n", "baseball card to controller painted, ms", app.card_ms, "-");
  std::printf("%-52s %14.0f %14.0f\n", "PSS of the process tree at the launcher, MiB", app.pss_start, floor.pss_start);
  std::printf("%-52s %14.0f %14.0f   (target <= 600)\n", "PSS with baseball open, MiB", app.pss_open, floor.pss_open);

  auto compare = [&](const char* title, const std::vector<CpuFigures>& ours, const std::vector<CpuFigures>& theirs,
                     const char* target) {
    std::vector<double> with_x, without_x, ours_x, theirs_x;
    std::printf("\n  %s, %% of one core (our processes + X server):\n", title);
    for (std::size_t k = 0; k < ours.size() && k < theirs.size(); ++k) {
      const double ratio = theirs[k].with_x() > 0 ? ours[k].with_x() / theirs[k].with_x() : 0;
      with_x.push_back(ratio);
      without_x.push_back(theirs[k].ours() > 0 ? ours[k].ours() / theirs[k].ours() : 0);
      ours_x.push_back(ours[k].with_x());
      theirs_x.push_back(theirs[k].with_x());
      std::printf("    round %zu: application %5.1f (%4.1f + X %4.1f), floor %5.1f (%4.1f + X %4.1f): %.2fx, %+.1f %%\n",
                  k + 1, ours[k].with_x(), ours[k].ours(), ours[k].x, theirs[k].with_x(), theirs[k].ours(),
                  theirs[k].x, ratio, ours[k].with_x() - theirs[k].with_x());
    }
    std::printf("    min / median / max: application %s %%, floor %s %%; %sx the floor (%s); without the X servers %sx\n",
                spread(ours_x, "%.1f").c_str(), spread(theirs_x, "%.1f").c_str(), spread(with_x).c_str(), target,
                spread(without_x).c_str());
  };
  compare("idle with baseball open, a whole team-name turn period", app.turn, floor.turn, "target <= 1.5");
  compare("idle with baseball open, nothing moving on air", app.still, floor.still,
          "target <= 1.5 or within 2 % of a core");

  std::printf("\n  PSS per process:\n");
  print_pss_rows("application at the launcher", app.rows_start);
  print_pss_rows("application with baseball open", app.rows_open);
  print_pss_rows("floor at the launcher's pages", floor.rows_start);
  print_pss_rows("floor with baseball's pages", floor.rows_open);
  std::printf("\n  application, the last turn period:\n");
  print_cpu(app.turn.back());
  std::printf("  floor, the last turn period:\n");
  print_cpu(floor.turn.back());
  std::printf("  application, the last %.0f s with nothing moving on air:\n", kStillSeconds);
  print_cpu(app.still.back());
  std::printf("  floor, the last %.0f s with nothing moving on air:\n", kStillSeconds);
  print_cpu(floor.still.back());
  return 0;
}
