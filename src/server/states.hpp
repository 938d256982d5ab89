// Shared states of the local server and relay.
#pragma once

#include "common/broadcast.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace zx {

// Sender of relay message texts to every /ws client (capacity 1024).
struct WsBroadcast {
  static constexpr std::size_t kCapacity = 1024;
  HubPtr<std::string> hub = BroadcastHub<std::string>::create(kCapacity);
};

// The last relay message per cache key, replayed to each new /ws client.
struct WsStateCache {
  mutable std::mutex mu;
  std::map<std::string, std::string> entries;
};

// Folders whose files /media may serve.
struct MediaAccessState {
  mutable std::mutex mu;
  std::set<std::filesystem::path> folders;
  std::mutex file_mu;  // serialises writes of the list file
};

// The ZX-LINK flag: clients on other machines may use the local server.
struct ZxLinkState {
  std::shared_ptr<std::atomic<bool>> enabled = std::make_shared<std::atomic<bool>>(false);
};

// Broadcast of camera audio packets (capacity 128).
struct CameraAudioRelay {
  static constexpr std::size_t kCapacity = 128;
  using Packet = std::shared_ptr<const std::vector<std::uint8_t>>;
  HubPtr<Packet> hub = BroadcastHub<Packet>::create(kCapacity);
};

}  // namespace zx
