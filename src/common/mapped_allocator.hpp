// An allocator for buffers that may be large and short-lived (a relayed
// message of megabytes, the buffer a WebSocket message is read into): a
// block of kMappedBlock bytes or more is mapped from the system on its own
// and unmapped when freed, so its memory goes back at once, whichever thread
// frees it. Smaller blocks come from the heap as usual.
//
// Through malloc, such blocks would stay: once malloc has freed one large
// mapped block it serves blocks of that size from its arenas, and the top of
// a thread's arena is kept up to twice that size (malloc_trim does not give
// it back), so a burst of large messages would leave the process megabytes
// above its size before the burst.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>
#include <string>

namespace zx {

inline constexpr std::size_t kMappedBlock = 128u << 10;

template <typename T>
struct MappedAllocator {
  using value_type = T;

  MappedAllocator() noexcept = default;
  template <typename U>
  MappedAllocator(const MappedAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kMappedBlock) return static_cast<T*>(::operator new(bytes));
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kMappedBlock) {
      ::operator delete(p);
    } else {
      ::munmap(p, bytes);
    }
  }

  template <typename U>
  bool operator==(const MappedAllocator<U>&) const noexcept {
    return true;
  }
};

// A string whose large buffers are mapped (see above).
using MappedString = std::basic_string<char, std::char_traits<char>, MappedAllocator<char>>;

}  // namespace zx
