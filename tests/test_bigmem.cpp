// The large working buffers: any size, aligned, never two handed out at once
// that overlap, on several threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "twinsweep/bigmem.h"
#include "twinsweep/fileio.h"

namespace {

// Fills the block with its owner's byte and checks it is still there.
struct Block {
  unsigned char *p;
  std::size_t cb;
  unsigned char owner;
  void fill() const { std::memset(p, owner, cb); }
  bool intact() const {
    return std::all_of(p, p + cb, [this](unsigned char c) { return c == owner; });
  }
};

} // namespace

TEST(BigMem, BlocksOfEverySizeAreAlignedAndApart) {
  const std::size_t sizes[] = {1,
                               BIG_MIN - 1,
                               BIG_MIN,
                               64 * 1024,
                               64 * 1024 + 1,
                               1 << 20,
                               (2 << 20) - 1,
                               4 << 20,
                               (4 << 20) + 1,
                               std::size_t{16} << 20,
                               std::size_t{40} << 20};
  for (int round = 0; round < 2; ++round) { // the second takes the blocks the first gave back
    std::vector<Block> blocks;
    unsigned char owner = 1;
    for (std::size_t cb : sizes) {
      Block b{static_cast<unsigned char *>(big_alloc(cb)), cb, owner++};
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.p) % alignof(std::max_align_t), 0u) << cb;
      b.fill();
      blocks.push_back(b);
    }
    for (const Block &b : blocks)
      EXPECT_TRUE(b.intact()) << b.cb;
    for (const Block &b : blocks)
      big_free(b.p, b.cb);
  }
}

// Buffers of the readers grow and shrink on every thread of the pool at once.
TEST(BigMem, ThreadsTakeAndGiveBackBlocksAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (unsigned t = 0; t < 4; ++t)
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 50; ++i) {
        Buffer a(BIG_MIN << (i % 5)), b(1000 + 70000 * (i % 3));
        const Block x{a.data(), a.size(), static_cast<unsigned char>(2 * t + 1)};
        const Block y{b.data(), b.size(), static_cast<unsigned char>(2 * t + 2)};
        x.fill();
        y.fill();
        std::this_thread::yield();
        failures[t] += x.intact() && y.intact() ? 0 : 1;
      }
    });
  for (std::thread &th : threads)
    th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}
