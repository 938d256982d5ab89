// The local HTTP and WebSocket server (port 8080 of every IPv4 interface):
// /ws relay, /audio-mix, /media, /time, /camera/stream, /camera/ws,
// /camera/audio, /master/ws and the embedded pages, behind the local-access
// gate. It runs on the application's run time (App::io()), one coroutine
// per connection.
#pragma once

#include "common/expected.hpp"
#include "server/handles.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zx {

class App;

inline constexpr std::uint16_t kDefaultHttpPort = 8080;

inline constexpr const char* kPortConflictTitle = "Port 8080 Conflict";
inline constexpr const char* kPortConflictText =
    "Port 8080 is already in use by another application.\n\nZX-LINK and camera streaming will not "
    "work.\n\nPlease close the conflicting app and restart Zemlox.";

struct ServerOptions {
  std::uint16_t port = kDefaultHttpPort;  // 0: any free port (tests)
  std::string address = "0.0.0.0";
  // A camera or preview socket ends after this long without a picture.
  std::chrono::milliseconds frame_silence{5000};
  // A media-audio upload ends after this long without a message.
  std::chrono::milliseconds audio_idle{60000};
  // A request header (the first, or the next on a kept-alive connection)
  // must arrive within this; a peer the gate will refuse gets the shorter one.
  std::chrono::milliseconds header_timeout{10000};
  std::chrono::milliseconds refused_header_timeout{2000};
  // A WebSocket message once begun must be complete within this.
  std::chrono::milliseconds partial_message_timeout{30000};
  // Open connections: at most `max_connections`, of which other machines may
  // hold all but `loopback_reserve`, any one other machine (one address) at
  // most `max_connections_per_address` (a quarter of theirs, so that one
  // host cannot lock the others out; a browser receiver holds a handful),
  // and other machines that the gate will refuse (ZX-LINK off) at most
  // `max_refused_connections`. This machine's addresses share the reserve
  // and have no cap of their own. A connection over its cap is closed at
  // once. (A connection from another machine uses two descriptors: the caps
  // keep all of them well under the usual 1,024.)
  std::size_t max_connections = 384;
  std::size_t loopback_reserve = 128;
  std::size_t max_connections_per_address = 64;
  std::size_t max_refused_connections = 32;
  // Shows the port-conflict warning (title, text); runs on a blocking worker.
  // Unset: a log line.
  std::function<void(const std::string& title, const std::string& text)> port_conflict_dialog;
};

class LocalServer {
 public:
  virtual ~LocalServer() = default;
  // The port it listens on (the real one when 0 was asked for).
  virtual std::uint16_t port() const = 0;
  // Stops accepting; open connections run on until they end.
  virtual void stop() = 0;
};

// Binds and starts serving. On failure (port taken, address unusable) hands
// the port-conflict warning to a blocking worker and answers why; the
// application runs on without the server.
Expected<std::shared_ptr<LocalServer>> start_local_server(App& app, const ServerHandles& handles,
                                                          const ServerOptions& options);

}  // namespace zx
