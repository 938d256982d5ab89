// The bytes of one picture, handed out once and then only read, by as many
// holders as take a reference:
//
//   auto px = std::make_shared<PixelBuffer>(w * h * 4);    // owns its bytes (zeroed)
//   fill(px->data(), px->size());
//   Pixels shared = std::move(px);                         // read-only from here on
//
// A producer may also lend memory of its own (a capture's shared-memory
// segment, which the X server writes into): the buffer then only points at
// it, and the deleter of the shared pointer gives the memory back once the
// last holder has let go (PixelBuffer::lent).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace zx {

class PixelBuffer {
 public:
  PixelBuffer() = default;
  explicit PixelBuffer(std::size_t size, std::uint8_t fill = 0) : own_(size, fill), data_(own_.data()), size_(size) {}
  explicit PixelBuffer(std::vector<std::uint8_t> bytes)
      : own_(std::move(bytes)), data_(own_.data()), size_(own_.size()) {}
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;

  // Memory of `size` bytes at `data` that stays the lender's: it must live
  // until the buffer is destroyed (the shared pointer's deleter hands it back).
  static PixelBuffer* lent(std::uint8_t* data, std::size_t size) {
    auto* b = new PixelBuffer();
    b->data_ = data;
    b->size_ = size;
    return b;
  }

  // Only a buffer of its own grows or shrinks (a pooled one is resized for
  // its next picture); a grown tail is zeroed.
  void resize(std::size_t size) {
    own_.resize(size);
    data_ = own_.data();
    size_ = size;
  }

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }
  std::uint8_t at(std::size_t i) const {
    if (i >= size_) throw std::out_of_range("PixelBuffer::at");
    return data_[i];
  }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }
  std::vector<std::uint8_t> to_vector() const { return std::vector<std::uint8_t>(begin(), end()); }

  friend bool operator==(const PixelBuffer& a, const PixelBuffer& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }
  friend bool operator==(const PixelBuffer& a, const std::vector<std::uint8_t>& b) {
    return a.size_ == b.size() && (a.size_ == 0 || std::memcmp(a.data_, b.data(), a.size_) == 0);
  }

 private:
  std::vector<std::uint8_t> own_;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

using Pixels = std::shared_ptr<const PixelBuffer>;

}  // namespace zx
