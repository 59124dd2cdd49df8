// Memory for the large working buffers of a run (the bytes read from files, the
// walk's tables by size), taken from huge pages where the kernel offers them.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

// Buffers of this size or more come from big_alloc.
constexpr std::size_t BIG_MIN = 32 * 1024;

// At least cb bytes, aligned for any type, as they are (not zeroed). Throws
// std::bad_alloc.
void *big_alloc(std::size_t cb);
// Gives back what big_alloc(cb) returned, for the next big_alloc of its size.
void big_free(void *p, std::size_t cb) noexcept;

// A standard allocator that takes its large blocks from big_alloc.
template <class T> struct BigAllocator {
  using value_type = T;
  BigAllocator() = default;
  template <class U> BigAllocator(const BigAllocator<U> &) noexcept {}
  T *allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T))
      throw std::bad_array_new_length();
    if (n * sizeof(T) >= BIG_MIN)
      return static_cast<T *>(big_alloc(n * sizeof(T)));
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T *p, std::size_t n) noexcept {
    if (n * sizeof(T) >= BIG_MIN)
      big_free(p, n * sizeof(T));
    else
      std::allocator<T>().deallocate(p, n);
  }
  template <class U> bool operator==(const BigAllocator<U> &) const noexcept { return true; }
};

// A vector whose large blocks come from big_alloc.
template <class T> using BigVector = std::vector<T, BigAllocator<T>>;
