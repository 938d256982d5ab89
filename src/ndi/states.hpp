// NdiState: the NDI sender and receiver that run, each behind its own lock,
// and the runtime they use.
#pragma once

#include "media/output_states.hpp"
#include "ndi/runtime.hpp"

#include <memory>
#include <mutex>

namespace zx {

namespace ndi {
class Sender;
class Receiver;
}  // namespace ndi
using NdiSender = ndi::Sender;
using NdiReceiver = ndi::Receiver;

struct NdiState {
  // The runtime; null: the process's (ndi::Runtime::process()). Tests put a
  // fake here before the first command.
  std::shared_ptr<ndi::Runtime> runtime;

  // The sender, present while NDI send is on (media/capture_output.hpp).
  CaptureOutputSlot<ndi::Sender> send;
  mutable std::mutex recv_mu;
  std::shared_ptr<ndi::Receiver> receiver;  // under recv_mu; present while NDI receive is on

  std::shared_ptr<ndi::Runtime> runtime_or_process() const {
    return runtime ? runtime : ndi::Runtime::process();
  }
  bool send_active() const { return !send.empty(); }
  bool receive_active() const {
    std::lock_guard<std::mutex> lock(recv_mu);
    return receiver != nullptr;
  }
};

}  // namespace zx
