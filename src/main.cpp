// zemlox: the process entry.
#include "lib/run.hpp"

int main(int argc, char** argv) { return zx::run(argc, argv); }
