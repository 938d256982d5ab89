// The DeckLink shim, loaded at run time: our own declarations of its five C
// functions and the loader that finds it (the path in ZEMLOX_DECKLINK_SHIM
// first, then the library name the shim is built as). A machine without the
// shim has no DeckLink devices; nothing else changes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zx::decklink {

struct ShimFunctions {
  // A newly allocated JSON text; freed with free_string.
  char* (*list_devices_json)() = nullptr;
  void (*free_string)(char*) = nullptr;
  // Null on any failure.
  void* (*open_fill_key_output)(std::int32_t device_index, std::uint32_t display_mode) = nullptr;
  // BGRA rows of width * 4 bytes; true when displayed.
  bool (*push_frame)(void* handle, const std::uint8_t* pixels, std::int32_t width, std::int32_t height) = nullptr;
  void (*close_output)(void* handle) = nullptr;
};

class Shim {
 public:
  static std::shared_ptr<Shim> open(const std::string& path);
  // The process's shim, looked for once; null when none loads.
  static std::shared_ptr<Shim> process();
  ~Shim();
  Shim(const Shim&) = delete;
  Shim& operator=(const Shim&) = delete;

  const ShimFunctions& fn() const { return fn_; }
  void* handle() const { return handle_; }

 private:
  Shim() = default;
  void* handle_ = nullptr;
  ShimFunctions fn_;
};

}  // namespace zx::decklink
