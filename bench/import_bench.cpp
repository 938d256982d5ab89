// Import benchmark: what a page receives when it imports a workbook. Our
// side opens the workbook and writes its sheet model as the JSON text the
// command answers (spreadsheet_json); the peer, SheetJS 0.18.5 under Node
// (bench/import_peer.mjs), reads the same file (readFile) and takes the rows
// out of every sheet (sheet_to_json, header: 1). Workbooks of 100,000 cells
// (10,000 rows x 10 columns) and 1,000,000 cells (50,000 x 20, the import
// limit) as xlsx and xls, all written by SheetJS.
//
// Every run is a fresh process on each side that imports once: the time is
// taken around the import inside the process (start-up left out), the
// memory is the process's peak resident size (Node's own start-up is
// printed beside it). Runs min / median / max, and the ratios of the medians.
//
//   taskset -c 0,1 import_bench [runs]   (default 3)
//   import_bench --one <file>             our import alone, once, in this
//                                         process (for a profiler)
#include "import/sheet_model.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

namespace {

const std::string kSource = ZEMLOX_SOURCE_DIR;
const std::string kPeer = kSource + "/bench/import_peer.mjs";

struct Stats {
  double min = 0, median = 0, max = 0;
};
Stats stats(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

struct Run {
  std::string out;  // what the child wrote
  double peak_mib = 0;
  int status = 0;
};

// Runs `work` in a child process (so its peak memory is its own) and
// collects what it writes to the pipe.
Run in_child(const std::function<void(int fd)>& work) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    work(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  Run r;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  struct rusage ru {};
  ::wait4(pid, &r.status, 0, &ru);
  r.peak_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
  return r;
}

void write_all(int fd, const std::string& s) {
  for (std::size_t done = 0; done < s.size();) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

Run node(const std::vector<std::string>& args) {
  return in_child([&](int fd) {
    ::dup2(fd, 1);
    std::vector<char*> argv{const_cast<char*>("node")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp("node", argv.data());
    ::_exit(127);
  });
}

// Our side: one import, its milliseconds, the cells in the answer (each
// cell is written twice: in its page and in raw_rows) and the answer's size.
Run ours(const std::string& file) {
  return in_child([&](int fd) {
    const auto t0 = Clock::now();
    auto text = zx::spreadsheet_json(file, file);
    const auto t1 = Clock::now();
    if (!text) {
      write_all(fd, json{{"error", text.error()}}.dump() + "\n");
      return;
    }
    std::size_t kinds = 0;
    for (const char* p = text->data(); (p = static_cast<const char*>(memmem(p, text->data() + text->size() - p,
                                                                            "{\"kind\":", 8)));
         p += 8)
      ++kinds;
    write_all(fd, json{{"ms", std::chrono::duration<double, std::milli>(t1 - t0).count()},
                       {"cells", kinds / 2},
                       {"bytes", text->size()}}
                          .dump() +
                      "\n");
  });
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

void print_row(const char* what, const Stats& ms, const Stats& mib) {
  std::printf("  %-40s %8.0f %8.0f %8.0f ms   %7.1f %7.1f %7.1f MiB\n", what, ms.min, ms.median, ms.max, mib.min,
              mib.median, mib.max);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--one") {
    const auto t0 = Clock::now();
    auto text = zx::spreadsheet_json(argv[2], argv[2]);
    std::printf("%s: %.0f ms, %zu bytes\n", text ? "ok" : text.error().c_str(),
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), text ? text->size() : 0);
    return text ? 0 : 1;
  }
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const fs::path dir = fs::temp_directory_path() / ("zemlox_import_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Size {
    const char* name;
    int rows, cols;
  };
  const std::vector<Size> sizes = {{"100k", 10'000, 10}, {"1M", 50'000, 20}};
  for (const auto& s : sizes) {
    const Run made = node({kPeer, "make", (dir / s.name).string(), std::to_string(s.rows), std::to_string(s.cols)});
    if (made.status != 0) {
      std::cerr << "import_bench: the peer could not write the workbooks\n";
      return 1;
    }
  }
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  sched_getaffinity(0, sizeof cpus, &cpus);
  const Run baseline = node({"-e", "0"});
  std::printf("Import benchmark: our import (workbook -> sheet model written as JSON text) against SheetJS 0.18.5\n"
              "(readFile + sheet_to_json rows); %d fresh processes a side, time inside the process, peak RSS of the\n"
              "process; %d CPUs allowed; load average %s; Node start-up alone %.1f MiB peak\n",
              runs, CPU_COUNT(&cpus), load_average().c_str(), baseline.peak_mib);
  std::printf("  %-40s %8s %8s %8s      %7s %7s %7s\n", "", "min", "median", "max", "min", "median", "max");

  int failures = 0;
  for (const auto& s : sizes) {
    for (const char* name : {"bench.xlsx", "bench.xls"}) {
      const std::string file = (dir / s.name / name).string();
      std::printf("%s, %s cells (%d x %d), %.0f KiB\n", name, s.name, s.rows, s.cols,
                  static_cast<double>(fs::file_size(file)) / 1024.0);
      std::vector<double> o_ms, o_mib, p_read, p_rows, p_mib;
      json last;
      for (int i = 0; i < runs; ++i) {
        const Run o = ours(file);
        last = json::parse(o.out, nullptr, false);
        if (last.is_discarded() || last.contains("error")) break;
        o_ms.push_back(last["ms"].get<double>());
        o_mib.push_back(o.peak_mib);
        const Run p = node({kPeer, "read", file, "1"});
        const auto pj = json::parse(p.out, nullptr, false);
        if (pj.is_discarded()) {
          last = json{{"error", "SheetJS failed: " + p.out}};
          break;
        }
        p_read.push_back(pj["read"][0].get<double>());
        p_rows.push_back(pj["rows"][0].get<double>());
        p_mib.push_back(p.peak_mib);
      }
      if (last.is_discarded() || last.contains("error")) {
        std::printf("  failed: %s\n", last.is_discarded() ? "no answer" : last["error"].get<std::string>().c_str());
        ++failures;
        continue;
      }
      const Stats om = stats(o_ms), oM = stats(o_mib), pr = stats(p_read), pw = stats(p_rows), pM = stats(p_mib);
      std::printf("  cells in our answer: %zu (%.1f MiB of JSON text)\n", last["cells"].get<std::size_t>(),
                  last["bytes"].get<double>() / (1 << 20));
      print_row("ours: model + JSON text", om, oM);
      print_row("SheetJS: readFile", pr, pM);
      print_row("SheetJS: readFile + rows", pw, pM);
      std::printf("  ours / SheetJS (medians): time %.2fx of read + rows (%.2fx of read alone), peak memory %.2fx\n",
                  om.median / pw.median, om.median / pr.median, oM.median / pM.median);
    }
  }
  std::printf("load average at the end: %s\n", load_average().c_str());
  fs::remove_all(dir);
  return failures ? 1 : 0;
}
