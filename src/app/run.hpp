// The process's run: options, start-up, the main loop and the shut-down.
#pragma once

#include "shell/desktop.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zx {

struct SetupHooks;

struct RunOptions {
  std::optional<std::string> control_socket;  // --control-socket PATH or ZEMLOX_CONTROL_SOCKET
  bool headless = false;                      // --headless: the core without windows
  std::uint16_t http_port = 8080;             // --port N or ZEMLOX_HTTP_PORT (0: any free port)
  std::vector<std::string> rest;              // other arguments (deep-link URLs)
};

RunOptions parse_run_options(int argc, char** argv);

// Brings the application up and runs it until it exits; returns the exit
// code. Without a shell (or with --headless) the core runs without windows.
int run(int argc, char** argv, Desktop* shell = nullptr);

// The hooks other modules fill for the set-up step (one place to wire them).
SetupHooks default_setup_hooks();

}  // namespace zx
