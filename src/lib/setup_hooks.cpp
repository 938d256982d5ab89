// Where the set-up step meets the other modules: each module's start-up
// work is wired here.
#include "lib/run.hpp"
#include "lib/setup.hpp"

namespace zx {

SetupHooks default_setup_hooks() {
  SetupHooks h;
  return h;
}

}  // namespace zx
