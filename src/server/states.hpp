// Shared states of the local server and relay.
#pragma once

#include "common/broadcast.hpp"
#include "common/mapped_allocator.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zx {

// A relay message text, shared (never copied) by the ring, the cache and
// every connection that writes it. A large text is mapped on its own, so
// that its memory goes back to the system as soon as the last holder lets
// it go (whichever thread that is).
using RelayText = std::shared_ptr<const MappedString>;

inline RelayText make_relay_text(std::string_view text) { return std::make_shared<const MappedString>(text); }

// Sender of relay message texts to every /ws client (capacity 1024 messages
// and 64 MiB). The ring holds a message only until its slowest reader has
// taken it, so a burst of large messages holds nothing once its readers have
// them or have left; a reader that falls 64 MiB behind is ended like one
// 1024 messages behind.
struct WsBroadcast {
  static constexpr std::size_t kCapacity = 1024;
  static constexpr std::size_t kMaxBytes = 64u << 20;
  HubPtr<RelayText> hub = BroadcastHub<RelayText>::create(
      kCapacity, kMaxBytes, [](const RelayText& m) { return m ? m->size() : 0; });
};

// The last relay message per cache key, replayed to each new /ws client.
struct WsStateCache {
  mutable std::mutex mu;
  std::map<std::string, RelayText> entries;
};

// What /media may serve: single files (chosen in a file dialog, registered
// by a page, made by a conversion), each by its exact path, and folders
// chosen in a folder dialog, each with what lies below it.
struct MediaAccessState {
  mutable std::mutex mu;
  std::set<std::filesystem::path> files;
  std::set<std::filesystem::path> folders;
  // Folders never admitted whole: the user's home and the application's data
  // folder; the data and cache folders hold the only files served from a
  // hidden folder (filled on first registration or load when empty).
  std::filesystem::path home;
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  std::mutex file_mu;  // serialises writes of the list file
};

// The ZX-LINK flag: clients on other machines may use the local server.
struct ZxLinkState {
  std::shared_ptr<std::atomic<bool>> enabled = std::make_shared<std::atomic<bool>>(false);
};

// Broadcast of camera audio packets (capacity 128 packets and 8 MiB).
struct CameraAudioRelay {
  static constexpr std::size_t kCapacity = 128;
  static constexpr std::size_t kMaxBytes = 8u << 20;
  using Packet = std::shared_ptr<const std::vector<std::uint8_t>>;
  HubPtr<Packet> hub = BroadcastHub<Packet>::create(
      kCapacity, kMaxBytes, [](const Packet& p) { return p ? p->size() : 0; });
};

}  // namespace zx
