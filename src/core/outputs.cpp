/*
 * Keeps the list of live outputs and answers questions about it by calling the entries' own
 * functions. The queries that call them work on a copy from snapshot, so an output registered
 * meanwhile is not seen until the next query.
 */
#include "core/outputs.hpp"

#include <algorithm>

namespace zx {

void Outputs::add(LiveOutput output) {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.push_back(std::move(output));
}

std::vector<LiveOutput> Outputs::snapshot() const {
  // Entries are called without the list's lock held: a stop may take seconds.
  std::lock_guard<std::mutex> lock(mu_);
  return entries_;
}

std::size_t Outputs::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

bool Outputs::any_live() const {
  for (const auto& e : snapshot()) {
    if (e.live && e.live()) return true;
  }
  return false;
}

std::vector<std::string> Outputs::held_names() const {
  std::vector<std::string> names;
  for (const auto& e : snapshot()) {
    if (!e.live || !e.is_held()) continue;
    if (std::find(names.begin(), names.end(), e.name) == names.end()) names.push_back(e.name);
  }
  return names;
}

std::chrono::milliseconds Outputs::stop_held() const {
  std::chrono::milliseconds linger{0};
  for (const auto& e : snapshot()) {
    if (!e.live || !e.is_held()) continue;
    if (e.stop) e.stop();
    // The waits overlap, so lingers of 300 ms and 500 ms give 500 ms, not 800.
    linger = std::max(linger, e.linger);
  }
  return linger;
}

Outputs::QuitPlan Outputs::plan_quit() const {
  QuitPlan plan;
  auto add = [](std::vector<std::string>& to, const std::string& name) {
    if (std::find(to.begin(), to.end(), name) == to.end()) to.push_back(name);
  };
  for (const auto& e : snapshot()) {
    if (!e.live || !e.is_held()) continue;
    // give_up_unwritten acts as well as answers, so building the plan can end an output; it is
    // asked only of held entries.
    add(e.give_up_unwritten && e.give_up_unwritten() ? plan.unwritten : plan.finishing, e.name);
  }
  return plan;
}

}  // namespace zx
