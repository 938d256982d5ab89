// Import benchmark: a 100,000-cell workbook (10,000 rows of 10 columns) as
// xlsx and as xls, written by SheetJS (bench/import_peer.mjs), read through
// our reader into the sheet model, and read by SheetJS under Node in the
// same run. Prints the median time of several reads and the peak memory of
// a process that reads once, for each side; Node's own start-up memory is
// printed beside it.
//
//   import_bench [repeats]   (default 7)
#include "import/sheet_model.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kSource = ZEMLOX_SOURCE_DIR;
const std::string kPeer = kSource + "/bench/import_peer.mjs";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Run {
  std::string out;  // what the child wrote
  long peak_kb = 0;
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
  r.peak_kb = ru.ru_maxrss;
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

// Our side: open, read every sheet, build the model; then the JSON text the
// command hands to the page. Milliseconds per repeat, as one JSON line.
Run ours(const std::string& file, int repeats) {
  return in_child([&](int fd) {
    std::vector<double> model, text;
    std::size_t cells = 0;
    for (int i = 0; i < repeats; ++i) {
      const auto t0 = Clock::now();
      auto r = zx::build_spreadsheet(file, file);
      const auto t1 = Clock::now();
      if (!r) {
        write_all(fd, "{\"error\":" + zx::json(r.error()).dump() + "}\n");
        return;
      }
      const std::string body = zx::to_json(*r).dump();
      const auto t2 = Clock::now();
      cells = 0;
      for (const auto& s : r->sheets)
        for (const auto& row : s.raw_rows) cells += row.size();
      model.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      text.push_back(std::chrono::duration<double, std::milli>(t2 - t0).count());
    }
    zx::json out{{"model", model}, {"json", text}, {"cells", cells}};
    write_all(fd, out.dump() + "\n");
  });
}

void print_row(const char* what, double ms, long kb) {
  std::printf("  %-44s %9.1f ms   %8.1f MiB peak\n", what, ms, static_cast<double>(kb) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const fs::path dir = fs::temp_directory_path() / ("zemlox_import_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const Run made = node({kPeer, "make", dir.string(), "10000", "10"});
  if (made.status != 0) {
    std::cerr << "import_bench: the peer could not write the workbooks\n";
    return 1;
  }
  const Run baseline = node({"-e", "0"});
  std::printf("Import benchmark: 10,000 rows x 10 columns (100,000 cells), %d reads each, median\n", repeats);
  std::printf("  (Node start-up alone: %.1f MiB peak)\n", static_cast<double>(baseline.peak_kb) / 1024.0);

  int failures = 0;
  for (const char* name : {"bench.xlsx", "bench.xls"}) {
    const std::string file = (dir / name).string();
    std::printf("%s (%.0f KiB)\n", name, static_cast<double>(fs::file_size(file)) / 1024.0);

    const Run ours_time = ours(file, repeats);
    const Run ours_mem = ours(file, 1);
    const auto o = zx::json::parse(ours_time.out, nullptr, false);
    if (o.is_discarded() || o.contains("error")) {
      std::printf("  our reader failed: %s\n", ours_time.out.c_str());
      ++failures;
      continue;
    }
    const Run peer_time = node({kPeer, "read", file, std::to_string(repeats)});
    const Run peer_mem = node({kPeer, "read", file, "1"});
    const auto p = zx::json::parse(peer_time.out, nullptr, false);
    if (p.is_discarded()) {
      std::printf("  SheetJS failed: %s\n", peer_time.out.c_str());
      ++failures;
      continue;
    }
    const double our_model = median(o["model"].get<std::vector<double>>());
    const double our_json = median(o["json"].get<std::vector<double>>());
    const double sj_read = median(p["read"].get<std::vector<double>>());
    const double sj_rows = median(p["rows"].get<std::vector<double>>());
    std::printf("  cells in the model: %zu\n", o["cells"].get<std::size_t>());
    print_row("ours: open + sheet model", our_model, ours_mem.peak_kb);
    print_row("ours: open + sheet model + JSON text", our_json, ours_mem.peak_kb);
    print_row("SheetJS: readFile", sj_read, peer_mem.peak_kb);
    print_row("SheetJS: readFile + sheet_to_json", sj_rows, peer_mem.peak_kb);
    // The first read of a fresh process pays for touching new memory.
    std::printf("  first read in a fresh process: ours %.1f ms (with JSON text %.1f ms), "
                "SheetJS %.1f ms (with rows %.1f ms)\n",
                o["model"][0].get<double>(), o["json"][0].get<double>(), p["read"][0].get<double>(),
                p["rows"][0].get<double>());
    // The sheet model is what readFile + sheet_to_json give a page: the rows
    // in memory. The JSON text is the command's answer, which SheetJS has no
    // counterpart for.
    std::printf("  speed-up: %.1fx (model vs readFile + rows), %.1fx (model vs readFile), "
                "%.1fx (model + JSON text vs readFile + rows); memory: %.2fx of SheetJS's\n",
                sj_rows / our_model, sj_read / our_model, sj_rows / our_json,
                static_cast<double>(ours_mem.peak_kb) / static_cast<double>(peer_mem.peak_kb));
  }
  fs::remove_all(dir);
  return failures ? 1 : 0;
}
