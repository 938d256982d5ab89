// What a module hands the application at start-up through its one door
// (<module>/module.cpp, install(ModuleContext&)): its command rows, its
// shared states, its live outputs and the wiring that needs the running
// application. The application calls every door once, in its own order, and
// then decides when each kind of contribution takes effect:
//
//   rows       the command table, in door order (each module's rows in its own order);
//   states     created and registered in the start-up order of the states;
//   outputs    added to the live outputs (core/outputs.hpp) in the quit order;
//   assembly   run with the application once its states are registered, in door order.
//
// A door only records: nothing is created or started while it runs, so the
// doors can be called for the command table alone. Start-up, one thread.
#pragma once

#include "core/command.hpp"
#include "core/registry.hpp"

#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

namespace zx {

class App;

class ModuleContext {
 public:
  void add_rows(std::vector<CommandEntry> rows);

  // A shared state, made by `make` (T's default when none) when the states
  // are registered; looked up by its type afterwards.
  template <typename T>
  void add_state(std::function<std::shared_ptr<T>()> make = [] { return std::make_shared<T>(); }) {
    states_.push_back({std::type_index(typeid(T)),
                       [make = std::move(make)](StateRegistry& registry) { registry.add<T>(make()); }});
  }

  // Live outputs, added by `add` as one group; `group` names the group in
  // the application's quit order.
  void add_outputs(std::string group, std::function<void(App&)> add);

  // Wiring that needs the application with its states registered (controls,
  // hooks between modules, states of a module's own use).
  void on_assemble(std::function<void(App&)> wire);

  // ---- for the application ----

  // The rows in door order (taken: a second call answers none).
  std::vector<CommandEntry> take_rows();
  // Registers the states in `order`. A state no door gave, a state given
  // twice, or one that has no place in `order` is a programming error.
  void register_states(StateRegistry& registry, const std::vector<std::type_index>& order) const;
  // Adds the output groups in `order` (the same checks, by group name).
  void add_outputs_to(App& app, const std::vector<std::string>& order) const;
  // Runs the wiring in door order.
  void assemble(App& app) const;

 private:
  struct State {
    std::type_index type;
    std::function<void(StateRegistry&)> add;
  };
  struct OutputGroup {
    std::string name;
    std::function<void(App&)> add;
  };

  std::vector<CommandEntry> rows_;
  std::vector<State> states_;
  std::vector<OutputGroup> outputs_;
  std::vector<std::function<void(App&)>> wiring_;
};

}  // namespace zx
