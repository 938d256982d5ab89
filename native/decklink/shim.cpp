// The DeckLink shim's five C functions over the driver interfaces. They
// report failure only by their return values and release whatever they
// acquired, in reverse order, before failing.
#include "driver.hpp"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace zx::decklink_shim {

namespace {

std::mutex g_mu;
std::shared_ptr<Driver> g_driver;

// Returns a copy of the shared pointer, so a driver replaced through set_driver lives on until the
// running call is done with it. The lock covers only the copy.
std::shared_ptr<Driver> driver() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_driver;
}

// The target of the void* handle, owned by the caller from open to close. The device is kept so
// that it outlives the output and keyer taken from it.
struct OutputHandle {
  std::unique_ptr<Device> device;
  std::unique_ptr<Output> output;
  std::unique_ptr<Keyer> keyer;
};

// Allocated with new[], so the text must go back through decklink_free_string and not through
// free().
char* copy_out(const std::string& s) {
  char* out = new char[s.size() + 1];
  std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

}  // namespace

void set_driver(std::shared_ptr<Driver> d) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_driver = std::move(d);
}

std::string escape_name(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 32) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);  // bytes of 128 and above pass unchanged
        }
    }
  }
  return out;
}

}  // namespace zx::decklink_shim

using namespace zx::decklink_shim;

extern "C" {

char* decklink_list_devices_json() {
  std::string text = "[";
  auto d = driver();
  auto it = d ? d->create_iterator() : nullptr;
  if (it) {
    bool first = true;
    while (auto dev = it->next()) {
      // A device without a readable name is still listed, so that array positions keep matching
      // the device_index that open counts to.
      std::string name = "(unknown)";
      bool ext = false, internal = false;
      if (auto attrs = dev->attributes()) {
        std::string n;
        if (attrs->display_name(&n)) name = n;
        bool v = false;
        ext = attrs->flag(kAttrExternalKeying, &v) && v;
        v = false;
        internal = attrs->flag(kAttrInternalKeying, &v) && v;
      }
      if (!first) text += ",";
      first = false;
      text += "{\"name\":\"" + escape_name(name) + "\",\"supportsExternalKeying\":" + (ext ? "true" : "false") +
              ",\"supportsInternalKeying\":" + (internal ? "true" : "false") + "}";
    }
  }
  text += "]";
  return copy_out(text);
}

void decklink_free_string(char* text) { delete[] text; }

void* decklink_open_fill_key_output(std::int32_t device_index, std::uint32_t display_mode) {
  auto d = driver();
  auto it = d ? d->create_iterator() : nullptr;
  if (!it || device_index < 0) return nullptr;
  std::unique_ptr<Device> dev;
  // Index 2 calls next() three times; each assignment releases the device before it.
  for (std::int32_t i = 0; i <= device_index; ++i) {
    dev = it->next();
    if (!dev) return nullptr;  // fewer devices than the index
  }
  it.reset();
  {
    auto attrs = dev->attributes();
    bool ext = false;
    if (!attrs || !attrs->flag(kAttrExternalKeying, &ext) || !ext) return nullptr;
  }
  // Declared after dev, so an early return drops the keyer and output before the device.
  auto h = std::make_unique<OutputHandle>();
  h->output = dev->output();
  if (!h->output) return nullptr;
  h->keyer = dev->keyer();
  if (!h->keyer) return nullptr;
  if (!h->output->enable_video_output(display_mode, 0)) return nullptr;
  if (!h->keyer->enable_external()) {
    // The output is already enabled at this point, so it is switched off before the handle is
    // dropped.
    h->output->disable_video_output();
    return nullptr;
  }
  h->keyer->set_level(255);
  h->device = std::move(dev);
  return h.release();
}

bool decklink_push_frame(void* handle, const std::uint8_t* pixels, std::int32_t width, std::int32_t height) {
  if (!handle || !pixels) return false;
  auto* h = static_cast<OutputHandle*>(handle);
  int row_bytes = 0;
  if (!h->output->row_bytes(kPixelFormatBGRA, width, &row_bytes)) return false;
  auto frame = h->output->create_frame(width, height, row_bytes, kPixelFormatBGRA);
  if (!frame) return false;
  std::uint8_t* dst = frame->begin_write();
  if (!dst) return false;
  // The source rows are packed without gaps, while the frame's rows may be padded. At width 1920 a
  // line is 7680 bytes; with row_bytes 8192, row 1 is copied from offset 7680 to offset 8192.
  const std::size_t line = static_cast<std::size_t>(width) * 4;
  if (static_cast<std::size_t>(row_bytes) == line) {
    std::memcpy(dst, pixels, line * static_cast<std::size_t>(height));
  } else {
    for (std::int32_t y = 0; y < height; ++y) {
      std::memcpy(dst + static_cast<std::size_t>(y) * row_bytes, pixels + static_cast<std::size_t>(y) * line, line);
    }
  }
  frame->end_write();
  return h->output->display_sync(*frame);
}

void decklink_close_output(void* handle) {
  if (!handle) return;
  auto* h = static_cast<OutputHandle*>(handle);
  // Keying stops before the video output it works on is disabled. The handle is invalid after this
  // call.
  if (h->keyer) h->keyer->disable();
  h->keyer.reset();
  if (h->output) h->output->disable_video_output();
  h->output.reset();
  h->device.reset();
  delete h;
}

}  // extern "C"
