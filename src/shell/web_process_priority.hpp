// Which of the application's web processes give way when the machine is
// busy. The receivers' pages are drawn and captured for the outputs, so
// their processes keep the application's own priority; the process the tool
// windows' pages share is lowered (common/priority.hpp).
//
// The platform has no way to ask which process a view's page runs in, so
// the window layer notes the web processes that started while a window's
// first page was being loaded (the engine starts a view's process inside
// that call). A process no note names is left alone.
#pragma once

#include <string>
#include <vector>

namespace zx {

// The web processes that started while the first page of window `label`
// was being loaded; none when the page joined a process already running.
struct PageProcessNote {
  std::string label;
  std::vector<int> started;
};

struct WebPriorityPlan {
  std::vector<int> lower;      // processes only tool windows' pages started
  std::vector<int> receivers;  // processes a receiver's page started: never lowered
  // A receiver's first page started no process: it joined one already
  // running, which may be a tool window's, so nothing is lowered.
  bool receiver_joined = false;
};

// The plan for every note so far (the latest note of each window).
WebPriorityPlan plan_web_priorities(const std::vector<PageProcessNote>& notes);

// The application's web processes now running (its child processes running
// the engine's web process program), in ascending order.
std::vector<int> own_web_processes();

// The processes in `after` that are not in `before` (both ascending).
std::vector<int> started_between(const std::vector<int>& before, const std::vector<int>& after);

}  // namespace zx
