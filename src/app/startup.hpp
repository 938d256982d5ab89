// Start-up: the channels and shared states that outlive every window.
#pragma once

#include "core/registry.hpp"
#include "server/handles.hpp"

namespace zx {

class App;

// Creates the channels and states, and registers the 21 shared states in
// their fixed order.
ServerHandles create_and_register_states(StateRegistry& registry);

// After the states: every output in the order quitting stops them
// (recording, streaming, NDI, overlay recording, DeckLink), and the shell's
// receiver staging.
void assemble_application(App& app);

}  // namespace zx
