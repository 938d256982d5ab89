#pragma once

#include <memory>
#include <mutex>

namespace zx {

class NdiSender;
class NdiReceiver;

// The NDI sender and receiver with their threads.
struct NdiState {
  mutable std::mutex mu;
  std::shared_ptr<NdiSender> sender;
  std::shared_ptr<NdiReceiver> receiver;

  bool send_active() const {
    std::lock_guard<std::mutex> lock(mu);
    return sender != nullptr;
  }
  bool receive_active() const {
    std::lock_guard<std::mutex> lock(mu);
    return receiver != nullptr;
  }
};

}  // namespace zx
