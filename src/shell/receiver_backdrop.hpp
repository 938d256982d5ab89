// The receiver window's side of the transparent capture of output 1: its
// background while it is filmed with its alpha, and the rows to skip at its
// top. Installed in AlphaCaptureState at start-up.
#pragma once

namespace zx {

class App;

void install_receiver_backdrop(App& app);

}  // namespace zx
