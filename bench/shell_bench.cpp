// Start-up time, memory and idle processor use of the desktop application,
// next to the floor: a plain WebKitGTK program (bench/webview_floor.cpp)
// showing the same pages the application shows at that moment, each in a
// window of the same size and place: the application's shown windows at
// the launcher, and again with baseball open (read from the application's
// window table, so the application is measured first). Both run in the
// same set-up made here:
// an Xvfb of the bench's own (1920x1080x24 with Composite), a private
// PulseAudio with a null sink, a private session bus, and fresh
// HOME/XDG/TMPDIR folders for every start.
//
// Figures:
//  - start to first paint: from just before exec to the first contentful
//    paint the page itself records (Paint Timing: performance.timeOrigin +
//    the entry's startTime, the page's wall clock). For the application
//    that is the launcher page, read through the control socket; for the
//    floor, the same page, printed by the floor program. Each side's first
//    start is a cold one (the page cache dropped before it, see make_cold)
//    and is printed apart; the others find the files cached.
//  - baseball card to controller painted: from the "launch_app" call with
//    sport "baseball" on the control socket (what the launcher's card does)
//    to the controller page's first contentful paint.
//  - PSS of the whole process tree (the program and every descendant:
//    web, network and helper processes), from /proc/<pid>/smaps_rollup, at
//    the launcher (every page loaded that loads at start; the pages that
//    load when first needed stay unloaded) and with baseball open.
//  - processor per process over an idle stretch with baseball open, in
//    percent of one core, the X server listed apart; and over 5 s between
//    two of the score board's team-name turns, when nothing moves on air
//    (each side's own receiver page asked when its turn has ended).
//
// Targets reported against: launcher painted in under 2 s, PSS with
// baseball open at most 600 MiB, idle processor of all our processes
// together under 10 % of one core and at most 1.5 times the floor's over
// the idle stretch (a team-name turn included; the stretch between turns
// is printed beside it).
//
// The floor serves the files the application embeds, laid out by
// bench/floor_pages.mjs: the same pages, libraries and font sheet.
//
//   shell_bench [--runs N] [--idle-seconds S]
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

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "shell_bench: %s\n", why.c_str());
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

// Processor use of every process of the tree (and of `extra`, listed apart)
// over `seconds`, in percent of one core.
std::pair<std::vector<CpuRow>, double> idle_cpu(pid_t root, pid_t extra, double seconds) {
  const auto pids = tree_of(root);
  std::map<pid_t, double> before;
  for (pid_t p : pids) before[p] = cpu_ticks(p);
  const double xb = cpu_ticks(extra);
  const double t0 = wall_ms();
  sleep_ms(int(seconds * 1000));
  const double elapsed = (wall_ms() - t0) / 1000.0;
  const double hz = double(sysconf(_SC_CLK_TCK));
  std::vector<CpuRow> rows;
  for (pid_t p : pids) {
    const double a = cpu_ticks(p);
    if (a < 0 || before[p] < 0) continue;
    rows.push_back({p, name_of(p), (a - before[p]) / hz / elapsed * 100.0});
  }
  std::sort(rows.begin(), rows.end(), [](const CpuRow& a, const CpuRow& b) { return a.percent > b.percent; });
  return {rows, (cpu_ticks(extra) - xb) / hz / elapsed * 100.0};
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
                win.value("width", 0), win.value("height", 0)};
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
           std::to_string(p.height) + ")";
  }
  return out;
}

constexpr const char* kPaintQuery =
    "const e = performance.getEntriesByType('paint').find((p) => p.name === 'first-contentful-paint');"
    "return e ? performance.timeOrigin + e.startTime : null;";

// The page's first contentful paint (epoch ms), waiting for it.
double wait_for_paint(Control& c, const std::string& label, int timeout_ms = 120000) {
  const double end = wall_ms() + timeout_ms;
  while (wall_ms() < end) {
    json r = c.run(label, kPaintQuery);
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

struct Figures {
  std::vector<double> start_ms;  // the first one cold (make_cold)
  std::string cold;              // how the first start was made cold
  double card_ms = -1;
  double pss_start = 0, pss_open = 0;
  std::vector<PssRow> rows_start, rows_open;
  std::vector<CpuRow> cpu;
  double x_cpu = 0;
  // Again over a stretch where nothing moves on air (the score board's
  // team-name turn, 2.4 s of every 10 s, has ended).
  std::vector<CpuRow> cpu_still;
  double x_cpu_still = 0;
  // The pages shown at the launcher and with baseball open.
  std::vector<ShownPage> pages_start, pages_open;
};

double total(const std::vector<CpuRow>& rows) {
  double sum = 0;
  for (const auto& r : rows) sum += r.percent;
  return sum;
}

void print_cpu(const std::vector<CpuRow>& rows, double x_cpu) {
  std::printf("    idle CPU, all our processes: %.1f %% of one core (X server apart: %.1f %%)\n", total(rows), x_cpu);
  for (const auto& r : rows) {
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

std::vector<std::string> floor_args(const Services& s, const std::vector<ShownPage>& pages) {
  std::vector<std::string> argv{ZEMLOX_FLOOR_BIN, floor_pages(s).string()};
  for (const auto& p : pages) {
    argv.push_back(p.page + "@" + std::to_string(std::max(1, p.width)) + "x" + std::to_string(std::max(1, p.height)) +
                   "+" + std::to_string(std::max(0, p.x)) + "+" + std::to_string(std::max(0, p.y)));
  }
  return argv;
}

// The floor showing the application's pages at the launcher (its start and
// memory there), then, started again, the pages shown with baseball open
// (memory and processor there).
Figures measure_floor(Services& s, int runs, double idle_s, const Figures& app) {
  Figures f;
  floor_pages(s);  // laid out before any start is timed
  for (int i = 0; i < runs; ++i) {
    const fs::path dir = s.root / ("floor-" + std::to_string(i));
    auto env = env_for(s, dir);
    if (i == 0) f.cold = make_cold();
    const double t0 = wall_ms();
    Child c = spawn(floor_args(s, app.pages_start), env, true, (dir / "floor.log").string(), true);
    std::string buf;
    std::optional<double> painted;
    while (auto line = read_line(c.out, buf, 120000)) {
      if (line->rfind("first-paint ", 0) == 0) {
        painted = std::stod(line->substr(12));
        break;
      }
    }
    if (!painted) die("the floor program never painted");
    f.start_ms.push_back(*painted - t0);
    if (i + 1 == runs) {
      sleep_ms(3000);  // its pages settle
      f.rows_start = tree_pss_rows(c.pid);
      for (const auto& r : f.rows_start) f.pss_start += r.pss_mib;
    }
    stop(c);
  }

  const fs::path dir = s.root / "floor-open";
  Child c = spawn(floor_args(s, app.pages_open), env_for(s, dir), true, (dir / "floor.log").string(), true);
  std::string buf;
  FloorPages pages(c, buf);
  const double end = wall_ms() + 180000;
  for (std::size_t i = 0; i < app.pages_open.size(); ++i) {
    while (pages.run(i, "return document.readyState === 'complete'") != true) {
      if (wall_ms() > end) die("the floor's pages did not all load");
      sleep_ms(100);
    }
  }
  // The application's receiver and output pages loaded at its start, hidden;
  // the floor's load only now: they settle twice as long.
  sleep_ms(10000);
  f.rows_open = tree_pss_rows(c.pid);
  for (const auto& r : f.rows_open) f.pss_open += r.pss_mib;
  std::tie(f.cpu, f.x_cpu) = idle_cpu(c.pid, s.xvfb.pid, idle_s);
  std::size_t receiver = 0;
  while (receiver < app.pages_open.size() && app.pages_open[receiver].label != "receiver") ++receiver;
  if (receiver < app.pages_open.size()) {
    wait_for_still_receiver([&](const char* script) { return pages.run(receiver, script); });
    std::tie(f.cpu_still, f.x_cpu_still) = idle_cpu(c.pid, s.xvfb.pid, kStillSeconds);
  }
  stop(c);
  return f;
}

Figures measure_app(Services& s, int runs, double idle_s) {
  Figures f;
  for (int i = 0; i < runs; ++i) {
    const fs::path dir = s.root / ("app-" + std::to_string(i));
    auto env = env_for(s, dir);
    const std::string sock = (dir / "control.sock").string();
    if (i == 0) f.cold = make_cold();
    const double t0 = wall_ms();
    const char* bin = std::getenv("ZEMLOX_BENCH_APP");
    Child c = spawn({bin && *bin ? bin : ZEMLOX_APP_BIN, "--control-socket", sock, "--port", "0"}, env, false,
                    (dir / "app.log").string());
    Control ctl;
    for (int k = 0; k < 6000 && !ctl.connect_to(sock); ++k) sleep_ms(10);
    const double painted = wait_for_paint(ctl, "main");
    f.start_ms.push_back(painted - t0);
    if (i + 1 == runs) {
      wait_for_all_pages(ctl);
      sleep_ms(3000);
      f.rows_start = tree_pss_rows(c.pid);
      for (const auto& r : f.rows_start) f.pss_start += r.pss_mib;
      f.pages_start = shown_pages(ctl, "main");
      const double t1 = wall_ms();
      json r = ctl.request({{"command", "launch_app"}, {"args", {{"sport", "baseball"}}}});
      if (r.contains("error")) die("launch_app: " + r["error"].dump());
      const double controller = wait_for_paint(ctl, "controller");
      f.card_ms = controller - t1;
      wait_for_all_pages(ctl);
      sleep_ms(5000);  // the receiver and the output manager settle
      f.rows_open = tree_pss_rows(c.pid);
      for (const auto& r : f.rows_open) f.pss_open += r.pss_mib;
      f.pages_open = shown_pages(ctl, "controller");
      std::tie(f.cpu, f.x_cpu) = idle_cpu(c.pid, s.xvfb.pid, idle_s);
      wait_for_still_receiver([&](const char* script) {
        json r = ctl.run("receiver", script);
        return r.contains("result") ? r["result"] : json();
      });
      std::tie(f.cpu_still, f.x_cpu_still) = idle_cpu(c.pid, s.xvfb.pid, kStillSeconds);
    }
    stop(c);
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  double idle_s = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (k == "--idle-seconds") idle_s = std::max(1.0, std::atof(argv[i + 1]));
  }
  signal(SIGPIPE, SIG_IGN);
  Services s = start_services();
  std::printf("shell bench: Xvfb %s, %d start(s) each, %.0f s idle\n", s.display.c_str(), runs, idle_s);
  std::fflush(stdout);

  const Figures app = measure_app(s, runs, idle_s);
  const Figures floor = measure_floor(s, runs, idle_s, app);
  stop_services(s);

  std::printf("\n  pages shown at the launcher: %s\n", page_list(app.pages_start).c_str());
  std::printf("  pages shown with baseball open: %s\n", page_list(app.pages_open).c_str());
  std::printf("\n%-52s %14s %14s\n", "", "application", "floor");
  std::printf("%-52s %14.0f %14.0f   (runs: %s | %s; target < 2000)\n", "start to first paint, median ms",
              median(app.start_ms), median(floor.start_ms), joined(app.start_ms).c_str(),
              joined(floor.start_ms).c_str());
  std::printf("%-52s %14.0f %14.0f   (application: %s; floor: %s)\n", "  the first start, cold",
              app.start_ms.front(), floor.start_ms.front(), app.cold.c_str(), floor.cold.c_str());
  std::printf("%-52s %14.0f %14s\n", "baseball card to controller painted, ms", app.card_ms, "-");
  std::printf("%-52s %14.0f %14.0f\n", "PSS of the process tree at the launcher, MiB", app.pss_start, floor.pss_start);
  std::printf("%-52s %14.0f %14.0f   (target <= 600)\n", "PSS with baseball open, MiB", app.pss_open, floor.pss_open);
  const double idle_app = total(app.cpu), idle_floor = total(floor.cpu);
  std::printf("%-52s %14.1f %14.1f   (%.2fx the floor; target < 10 and <= 1.5x)\n",
              "idle CPU with baseball open, % of one core", idle_app, idle_floor,
              idle_floor > 0 ? idle_app / idle_floor : 0.0);
  const double still_app = total(app.cpu_still), still_floor = total(floor.cpu_still);
  std::printf("%-52s %14.1f %14.1f   (%.2fx the floor)\n", "  the same, nothing moving on air",
              still_app, still_floor, still_floor > 0 ? still_app / still_floor : 0.0);
  std::printf("%-52s %14.1f %14.1f\n", "  X server, nothing moving on air", app.x_cpu_still, floor.x_cpu_still);
  std::printf("\n  PSS per process:\n");
  print_pss_rows("application at the launcher", app.rows_start);
  print_pss_rows("application with baseball open", app.rows_open);
  print_pss_rows("floor at the launcher's pages", floor.rows_start);
  print_pss_rows("floor with baseball's pages", floor.rows_open);
  std::printf("\n  application, idle with baseball open:\n");
  print_cpu(app.cpu, app.x_cpu);
  std::printf("  application, %.0f s with nothing moving on air (between two team-name turns):\n", kStillSeconds);
  print_cpu(app.cpu_still, app.x_cpu_still);
  std::printf("  floor, idle showing the same pages:\n");
  print_cpu(floor.cpu, floor.x_cpu);
  std::printf("  floor, %.0f s with nothing moving on air:\n", kStillSeconds);
  print_cpu(floor.cpu_still, floor.x_cpu_still);
  return 0;
}
