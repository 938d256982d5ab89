// zemlox: the process entry. The desktop shell by default; --headless runs
// the core without windows.
#include "lib/run.hpp"
#include "native/shell.hpp"

int main(int argc, char** argv) {
  auto shell = zx::native::make_gtk_shell();
  return zx::run(argc, argv, shell.get());
}
