// NDI in the application's list of live outputs (core/outputs.hpp).
#pragma once

namespace zx {
class App;
}

namespace zx::ndi {

// Named "Streaming" (NDI counts as streaming to the operator). On air while
// the sender runs; quitting also cuts off the receiver, and stops both
// directions whichever runs, then lingers 400 ms so receivers on the network
// see the sender go.
void register_outputs(App& app);

}  // namespace zx::ndi
