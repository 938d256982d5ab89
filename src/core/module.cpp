/*
 * Stores what modules contribute and applies it later, each kind through its own method. States
 * and output groups go through in_order, which follows the caller's order instead of the recorded
 * one and stops on a mismatch; rows and wiring keep their recorded order. Recording has to be
 * finished before these methods are called, since they work on what is there at that moment.
 */
#include "core/module.hpp"

#include <algorithm>
#include <utility>

namespace zx {

namespace {
// Calls `add` of the one contribution named by each key of `order`, in that
// order; every contribution must have exactly one place.
template <typename Item, typename Key, typename KeyOf, typename Name>
void in_order(const std::vector<Item>& items, const std::vector<Key>& order, KeyOf key_of, Name name,
              const char* what, const std::function<void(const Item&)>& add) {
  // This pass runs before the first add, so a contribution without a place, or with two, is caught
  // before anything takes effect.
  for (const auto& item : items) {
    if (std::count(order.begin(), order.end(), key_of(item)) != 1) {
      fatal(std::string(what) + " has no place in the start-up order: " + name(key_of(item)));
    }
  }
  for (const auto& key : order) {
    const Item* found = nullptr;
    for (const auto& item : items) {
      if (key_of(item) != key) continue;
      // With the order {A, B} and the items B, A, A, this ends at the second A, before A or B is
      // added.
      if (found) fatal(std::string(what) + " given twice: " + name(key));
      found = &item;
    }
    if (!found) fatal(std::string(what) + " given by no module: " + name(key));
    add(*found);
  }
}
}  // namespace

void ModuleContext::add_rows(std::vector<CommandEntry> rows) {
  for (auto& row : rows) rows_.push_back(std::move(row));
}

void ModuleContext::add_outputs(std::string group, std::function<void(App&)> add) {
  outputs_.push_back({std::move(group), std::move(add)});
}

void ModuleContext::on_assemble(std::function<void(App&)> wire) { wiring_.push_back(std::move(wire)); }

std::vector<CommandEntry> ModuleContext::take_rows() { return std::exchange(rows_, {}); }

void ModuleContext::register_states(StateRegistry& registry, const std::vector<std::type_index>& order) const {
  in_order<State, std::type_index>(
      states_, order, [](const State& s) { return s.type; }, [](std::type_index t) { return std::string(t.name()); },
      "state", [&registry](const State& s) { s.add(registry); });
}

void ModuleContext::add_outputs_to(App& app, const std::vector<std::string>& order) const {
  in_order<OutputGroup, std::string>(
      outputs_, order, [](const OutputGroup& g) { return g.name; }, [](const std::string& n) { return n; },
      "output group", [&app](const OutputGroup& g) { g.add(app); });
}

void ModuleContext::assemble(App& app) const {
  for (const auto& wire : wiring_) wire(app);
}

}  // namespace zx
