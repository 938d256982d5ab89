// Byte buffers handed out as shared pointers and taken back when their last
// holder lets go, so a producer of large pictures (8 MB at 1080p) reuses the
// same few buffers instead of mapping, zero-filling and faulting in fresh
// pages for every picture.
//
//   auto pool = BufferPool::create(4);
//   std::shared_ptr<PixelBuffer> b = pool->get(bytes);  // size `bytes`, contents unspecified
//
// Memory stays bounded: the pool keeps at most `keep` idle buffers (one
// handed back beyond that is freed); buffers in use are bounded by whoever
// holds them (bounded channels). A buffer outliving its pool is simply freed.
// Any thread may get and release buffers.
#pragma once

#include "common/pixel_buffer.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace zx {

class BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  using Bytes = PixelBuffer;

  static std::shared_ptr<BufferPool> create(std::size_t keep) {
    return std::shared_ptr<BufferPool>(new BufferPool(keep));
  }

  // A buffer of exactly `bytes` bytes. A reused buffer keeps its old
  // contents (only a grown tail is zeroed).
  std::shared_ptr<Bytes> get(std::size_t bytes) {
    std::unique_ptr<Bytes> v;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        v = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (!v) v = std::make_unique<Bytes>();
    v->resize(bytes);
    std::weak_ptr<BufferPool> weak = weak_from_this();
    return std::shared_ptr<Bytes>(v.release(), [weak](Bytes* p) {
      if (auto pool = weak.lock()) {
        pool->put(p);
      } else {
        delete p;
      }
    });
  }

  std::size_t idle() const {
    std::lock_guard<std::mutex> lock(mu_);
    return idle_.size();
  }

 private:
  explicit BufferPool(std::size_t keep) : keep_(keep) {}

  void put(Bytes* p) {
    std::unique_ptr<Bytes> owned(p);
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < keep_) idle_.push_back(std::move(owned));
  }

  const std::size_t keep_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Bytes>> idle_;
};

}  // namespace zx
