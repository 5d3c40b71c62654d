// The allocator of Matrix storage. Two habits of the standard one cost a
// large model matrix (tens of megabytes, written once row by row) a pass of
// its own and tens of thousands of page faults:
//  - elements are left uninitialised when no value is given (a vector of
//    this allocator sized without a fill value), so storage that is about to
//    be overwritten is not cleared first;
//  - blocks of at least kHugePageBytes start on a huge-page boundary and,
//    on Linux, ask the kernel for transparent huge pages, so the first
//    touch maps 2 MiB at a time instead of 4 KiB.
// Storage with a fill value (Matrix(rows, cols, fill)) is filled as before.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>

namespace zelvo {

// Blocks from this size on are huge-page aligned (the x86-64 huge page).
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Allocates bytes (>= kHugePageBytes) on a huge-page boundary, rounded up to
// whole huge pages; nullptr on failure.
void* allocate_huge_aligned(std::size_t bytes) noexcept;

template <class T>
struct BulkAllocator {
  using value_type = T;

  BulkAllocator() = default;
  template <class U>
  BulkAllocator(const BulkAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) {
    if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = count * sizeof(T);
    if (bytes < kHugePageBytes) return static_cast<T*>(::operator new(bytes));
    void* p = allocate_huge_aligned(bytes);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }

  void deallocate(T* p, std::size_t count) noexcept {
    if (count * sizeof(T) < kHugePageBytes) {
      ::operator delete(p);
    } else {
      std::free(p);
    }
  }

  // Default construction leaves a trivial element uninitialised.
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  friend bool operator==(const BulkAllocator&, const BulkAllocator&) noexcept { return true; }
  friend bool operator!=(const BulkAllocator&, const BulkAllocator&) noexcept { return false; }
};

}  // namespace zelvo
