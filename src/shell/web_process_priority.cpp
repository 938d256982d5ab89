/*
 * Finds the web processes this application started and sorts the noted ones into those to lower
 * and those to leave alone. own_web_processes takes a snapshot from /proc, started_between
 * compares two snapshots, and the result can be stored as the note that plan_web_priorities reads.
 * Snapshots must stay in ascending order for the comparison to work.
 */
#include "shell/web_process_priority.hpp"

#include "shell/windows.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace zx {

WebPriorityPlan plan_web_priorities(const std::vector<PageProcessNote>& notes) {
  WebPriorityPlan plan;
  std::set<int> receivers, tools;
  for (const auto& n : notes) {
    if (win::is_receiver(n.label)) {
      if (n.started.empty()) plan.receiver_joined = true;
      receivers.insert(n.started.begin(), n.started.end());
    } else {
      tools.insert(n.started.begin(), n.started.end());
    }
  }
  plan.receivers.assign(receivers.begin(), receivers.end());
  if (plan.receiver_joined) return plan;
  for (int pid : tools) {
    // A process noted for both kinds of window counts as a receiver's: tools {10, 12} with
    // receivers {12} lower only 10.
    if (!receivers.count(pid)) plan.lower.push_back(pid);
  }
  return plan;
}

std::vector<int> own_web_processes() {
  // The program name as the system keeps it (cut to 15 characters).
  static constexpr std::string_view kWebProcess = "WebKitWebProces";
  const pid_t self = ::getpid();
  std::vector<int> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::ifstream in(it->path() / "stat");
    std::string stat;
    // A process may end between the directory listing and this read; it is then skipped.
    if (!std::getline(in, stat)) continue;
    // "pid (comm) state ppid ...": the name may hold spaces and brackets,
    // so it ends at the last ')'.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    const std::string_view comm = std::string_view(stat).substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long ppid = 0;
    if (!(rest >> state >> ppid) || ppid != self || comm != kWebProcess) continue;
    out.push_back(std::stoi(name));
  }
  // Directory order is not numeric, and started_between needs sorted input.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<int> started_between(const std::vector<int>& before, const std::vector<int>& after) {
  std::vector<int> out;
  // Before {5, 8} and after {5, 9} give {9}; a process that ended in between is not reported.
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(out));
  return out;
}

}  // namespace zx
