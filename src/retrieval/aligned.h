#pragma once
// A std::vector whose storage starts on a cache line, so that kernel loads never split.
// Large buffers (the vector matrices) start on a huge-page boundary and ask the kernel for
// huge pages, which spares a full scan thousands of page walks.
#include <sys/mman.h>

#include <cstddef>
#include <new>
#include <vector>

namespace kavo::retrieval {

inline constexpr std::size_t kCacheLine = 64;
inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

template <class T>
struct CacheLineAllocator {
  using value_type = T;
  CacheLineAllocator() = default;
  template <class U>
  CacheLineAllocator(const CacheLineAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < 2 * kHugePage) {
      return static_cast<T*>(::operator new (bytes, std::align_val_t{kCacheLine}));
    }
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = ::operator new (rounded, std::align_val_t{kHugePage});
    ::madvise(p, rounded, MADV_HUGEPAGE);  // advice only: without it the buffer works the same
    return static_cast<T*>(p);
  }

  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    ::operator delete (p, std::align_val_t{bytes < 2 * kHugePage ? kCacheLine : kHugePage});
  }

  template <class U>
  bool operator==(const CacheLineAllocator<U>&) const noexcept {
    return true;
  }
};

template <class T>
using AlignedVector = std::vector<T, CacheLineAllocator<T>>;

}  // namespace kavo::retrieval
