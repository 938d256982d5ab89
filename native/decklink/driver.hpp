// What the DeckLink shim needs of the card's API, as small interfaces: the
// binding to the vendor library implements them (a build option, off by
// default: it needs the vendor's SDK); the tests use a fake driver. Every
// object is released when its owner drops it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zx::decklink_shim {

// Profile attribute identifiers (four characters, big-endian).
inline constexpr std::uint32_t kAttrDisplayName = 0x6473706e;       // 'dspn'
inline constexpr std::uint32_t kAttrExternalKeying = 0x6b657965;    // 'keye'
inline constexpr std::uint32_t kAttrInternalKeying = 0x6b657969;    // 'keyi'
inline constexpr std::uint32_t kPixelFormatBGRA = 0x42475241;       // 'BGRA'

class Attributes {
 public:
  virtual ~Attributes() = default;
  // The name as UTF-8; false when it cannot be read.
  virtual bool display_name(std::string* out) = 0;
  virtual bool flag(std::uint32_t id, bool* out) = 0;
};

class Frame {
 public:
  virtual ~Frame() = default;
  // Write access to the frame's bytes; null when refused. end_write after.
  virtual std::uint8_t* begin_write() = 0;
  virtual void end_write() = 0;
};

class Output {
 public:
  virtual ~Output() = default;
  virtual bool enable_video_output(std::uint32_t display_mode, std::uint32_t flags) = 0;
  virtual void disable_video_output() = 0;
  virtual bool row_bytes(std::uint32_t pixel_format, int width, int* out) = 0;
  virtual std::unique_ptr<Frame> create_frame(int width, int height, int row_bytes, std::uint32_t pixel_format) = 0;
  virtual bool display_sync(Frame& frame) = 0;
};

class Keyer {
 public:
  virtual ~Keyer() = default;
  virtual bool enable_external() = 0;
  virtual void set_level(std::uint8_t level) = 0;
  virtual void disable() = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual std::unique_ptr<Attributes> attributes() = 0;  // null: none
  virtual std::unique_ptr<Output> output() = 0;
  virtual std::unique_ptr<Keyer> keyer() = 0;
};

class Iterator {
 public:
  virtual ~Iterator() = default;
  // The next device; null when there are no more.
  virtual std::unique_ptr<Device> next() = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  // Null when the card's framework is missing.
  virtual std::unique_ptr<Iterator> create_iterator() = 0;
};

// The driver the shim's functions use (the binding installs it; the tests
// install a fake). Null: no devices.
void set_driver(std::shared_ptr<Driver> driver);

// The name in the shim's JSON string form (without the quotes).
std::string escape_name(const std::string& name);

}  // namespace zx::decklink_shim

extern "C" {
char* decklink_list_devices_json();
void decklink_free_string(char* text);
void* decklink_open_fill_key_output(std::int32_t device_index, std::uint32_t display_mode);
bool decklink_push_frame(void* handle, const std::uint8_t* pixels, std::int32_t width, std::int32_t height);
void decklink_close_output(void* handle);
}
