// Memory for page buffers.
//
// Every cached page is one buffer of the page size, and a cold scan makes tens of thousands of
// them in a row. From the general heap each one takes the allocator's slow path for its size, is
// zeroed, and is then overwritten by the read; memory the heap gave back to the system faults in
// again page by page. PageAllocator serves buffers of exactly kPageBlock bytes from a
// process-wide pool instead: blocks carved from 2 MiB slabs and recycled through a small free list
// per thread beside a shared one, so that the pages of a closed database or of evicted cache
// entries are reused as they are. Other sizes go to the general heap. Elements are
// default-initialised: a buffer that is to start as zeros must be asked for with a value.
//
// A block may be freed on any thread. The pool keeps freed blocks for reuse up to a bound (what
// one database's default caches hold); beyond it the blocks' physical pages go back to the system
// (their addresses stay reserved for reuse).
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <vector>

namespace pelm {

namespace page_memory {

inline constexpr std::size_t kPageBlock = 4096;

// A block of kPageBlock bytes, aligned to kPageBlock.
void* allocate_block();
void free_block(void* block) noexcept;

// Introspection for tests: blocks handed out and not yet freed.
std::size_t blocks_in_use() noexcept;

// Gives the physical pages of the free blocks the pool keeps for reuse back to the system; their
// addresses stay reserved and fault in again when handed out. The few blocks each thread keeps
// at hand are left alone. Returns the number of blocks released.
std::size_t release_free_blocks() noexcept;

// Sorts block addresses into descending order (the order free blocks are kept in), using
// `scratch` as room.
void sort_blocks_descending(std::span<void*> blocks, std::vector<void*>& scratch);

}  // namespace page_memory

template <class T>
class PageAllocator {
 public:
  using value_type = T;

  PageAllocator() noexcept = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) noexcept {}  // NOLINT: converting, as allocators are

  T* allocate(std::size_t n) {
    if (n * sizeof(T) == page_memory::kPageBlock) {
      return static_cast<T*>(page_memory::allocate_block());
    }
    return static_cast<T*>(::operator new (n * sizeof(T), std::align_val_t{alignof(T)}));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) == page_memory::kPageBlock) {
      page_memory::free_block(p);
      return;
    }
    ::operator delete (p, n * sizeof(T), std::align_val_t{alignof(T)});
  }

  // The bytes of a page are written in full (read from the file or copied) before they are read,
  // so they are not zeroed first.
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <class U>
  bool operator==(const PageAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace pelm
