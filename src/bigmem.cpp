// Large working buffers in huge pages. On the machines twinsweep is measured on
// a page fault costs about 12 us, so a 64 KB read buffer costs 0.2 ms before the
// first byte lands in it; a fault on a 2 MB huge page costs about as much as 15
// small ones and maps 512 pages. The buffers share huge pages and are kept for
// the next buffer of their size (freed memory is not zeroed again), for the
// whole process, as malloc keeps its heap.
#include "twinsweep/bigmem.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <mutex>
#include <vector>

#include "twinsweep/switches.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TWINSWEEP_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TWINSWEEP_ASAN 1
#endif

namespace {

constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
// Blocks are powers of two from 64 KB up to 4 MB; a larger one is a mapping of
// its own.
constexpr unsigned MIN_SHIFT = 16, MAX_SHIFT = 22;
// Address space taken at a time and carved into blocks (only what is touched
// costs memory).
constexpr std::size_t REGION = std::size_t{16} << 20;

// A mapping of cb bytes (a multiple of HUGE_PAGE) on a huge page boundary, or
// nullptr.
void *map_huge(std::size_t cb) {
  void *raw =
      ::mmap(nullptr, cb + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (raw == MAP_FAILED)
    return nullptr;
  const auto begin = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (begin + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  if (aligned > begin)
    ::munmap(raw, aligned - begin);
  if (const std::size_t tail = begin + HUGE_PAGE - aligned)
    ::munmap(reinterpret_cast<void *>(aligned + cb), tail);
  void *p = reinterpret_cast<void *>(aligned);
  ::madvise(p, cb, MADV_HUGEPAGE); // where the kernel has none, small pages as before
  return p;
}

// A mapping of cb bytes anywhere: when the address space left (ulimit -v) has
// no room for the huge page alignment, small pages do.
void *map_plain(std::size_t cb) {
  void *p = ::mmap(nullptr, cb, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// No mapping to be had: as operator new does, the new handler is asked (it may
// end the process), else std::bad_alloc.
[[noreturn]] void no_memory() {
  if (const std::new_handler handler = std::get_new_handler())
    handler();
  throw std::bad_alloc();
}

std::size_t round_huge(std::size_t cb) { return (cb + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1); }

struct Pool {
  std::mutex mu;
  std::vector<void *> freed[MAX_SHIFT + 1]; // by size class
  char *next = nullptr, *end = nullptr;     // the region being carved
};

Pool &pool() {
  static Pool *p = new Pool; // never destroyed: buffers may be given back at exit
  return *p;
}

} // namespace

void *big_alloc(std::size_t cb) {
#ifdef TWINSWEEP_ASAN
  return ::operator new(cb); // so that AddressSanitizer checks every buffer
#else
  if (switches.bNoHugePages) // read before the first buffer: big_free sees the same
    return ::operator new(cb);
  const unsigned shift = std::max(MIN_SHIFT, static_cast<unsigned>(std::bit_width(cb - 1)));
  if (cb == 0 || shift > MAX_SHIFT) {
    const std::size_t cbMap = round_huge(cb ? cb : 1); // what big_free unmaps
    void *p = map_huge(cbMap);
    if (!p)
      p = map_plain(cbMap);
    if (!p)
      no_memory();
    return p;
  }
  const std::size_t block = std::size_t{1} << shift;
  Pool &pl = pool();
  std::lock_guard<std::mutex> lock(pl.mu);
  std::vector<void *> &freed = pl.freed[shift];
  if (!freed.empty()) {
    void *p = freed.back();
    freed.pop_back();
    return p;
  }
  if (static_cast<std::size_t>(pl.end - pl.next) < block) {
    // The rest of the last region stays untouched: it costs no memory. Where
    // a region no longer fits in the address space, the block alone is mapped.
    std::size_t cbRegion = REGION;
    pl.next = static_cast<char *>(map_huge(REGION));
    if (!pl.next) {
      cbRegion = block;
      pl.next = static_cast<char *>(map_plain(block));
    }
    if (!pl.next) {
      pl.end = nullptr;
      no_memory();
    }
    pl.end = pl.next + cbRegion;
  }
  void *p = pl.next;
  pl.next += block;
  return p;
#endif
}

void big_free(void *p, std::size_t cb) noexcept {
  if (!p)
    return;
#ifdef TWINSWEEP_ASAN
  (void)cb;
  ::operator delete(p);
#else
  if (switches.bNoHugePages) {
    ::operator delete(p);
    return;
  }
  const unsigned shift = std::max(MIN_SHIFT, static_cast<unsigned>(std::bit_width(cb - 1)));
  if (cb == 0 || shift > MAX_SHIFT) {
    ::munmap(p, round_huge(cb ? cb : 1));
    return;
  }
  Pool &pl = pool();
  std::lock_guard<std::mutex> lock(pl.mu);
  try {
    pl.freed[shift].push_back(p);
  } catch (const std::bad_alloc &) {
    // Not kept for reuse: a block lost, nothing else.
  }
#endif
}
