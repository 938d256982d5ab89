#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zx {

class FillKeyOutput;  // a running fill-and-key output (decklink/)

// The running DeckLink fill-and-key outputs by device index.
struct DeckLinkFillKeyState {
  struct Entry {
    std::string device_name;
    std::string format_label;
    int output = 1;  // 1 or 2
    std::shared_ptr<FillKeyOutput> worker;
  };
  mutable std::mutex mu;
  std::map<int, Entry> outputs;
};

}  // namespace zx
