#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zx {

struct RunOptions {
  std::optional<std::string> control_socket;  // --control-socket PATH or ZEMLOX_CONTROL_SOCKET
  bool headless = false;                      // --headless: the core without windows
  std::uint16_t http_port = 8080;             // --port N or ZEMLOX_HTTP_PORT (0: any free port)
  std::vector<std::string> rest;              // other arguments (deep-link URLs)
};

RunOptions parse_run_options(int argc, char** argv);

// Brings the application up and runs it until it exits; returns the exit code.
int run(int argc, char** argv);

}  // namespace zx
