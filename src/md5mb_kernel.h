// Inside the multi-buffer MD5: the lanes' state as the block kernels see it, the
// kernels, and the 64 steps of one block written once for every kernel.
// Only src/md5mb*.cpp include this; md5mb.h is the interface.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr unsigned MD5MB_MAX_LANES = 32;

// The vector kernels use aligned loads and stores on state, which fault on a misaligned address,
// so storage for this struct must honour its 64-byte alignment. Each row is 32 * 4 = 128 bytes, so
// every group starts aligned too: state[2][16] lies at byte 2 * 128 + 64 = 320, a multiple of 64.
// A lane count that is no multiple of 16 would break this for the later rows. The vector kernels
// continue from whatever state holds, so a lane starting a new message needs its initial chaining
// value put there first.
struct MD5MB_LANES {
  // Word i of lane l's chaining value is state[i][l], so that one vector load
  // reads that word of 8 or 16 lanes.
  alignas(64) std::uint32_t state[4][MD5MB_MAX_LANES];
  // Next block of each lane, and how far it moves per block: 64, or 0 for an idle
  // lane, which hashes the same (zero) block again and whose state is thrown away.
  const unsigned char *block[MD5MB_MAX_LANES];
  // Block n of a lane is read at block + n * step. With nblocks = 3, a step of 64 reads bytes 0 to
  // 191, while a step of 0 reads bytes 0 to 63 three times. The vector kernels load every one of
  // their lanes without testing the step, so an idle lane still needs a pointer to 64 readable
  // bytes, and null will not do. One nblocks serves all lanes, so it may not exceed the whole
  // blocks left in the shortest busy lane. The blocks themselves need no alignment.
  std::size_t step[MD5MB_MAX_LANES];
};

// Each advances lanes 0 .. (its lane count - 1) by nblocks blocks. They leave
// block[] as it was; the caller moves the pointers on.
void md5mb_blocks_scalar(MD5MB_LANES *lanes, std::size_t nblocks); // only lanes with a step
#if defined(__x86_64__)
// Three groups of 8 lanes: lane 13 is element 5 of group 1. This must stay a multiple of 8,
// because the group count is an integer division: 28 / 8 gives 3, and lanes 24 to 27 would be left
// unhashed. It may not exceed MD5MB_MAX_LANES, which sizes the arrays. Lanes 24 to 31 are neither
// read nor written by this kernel.
constexpr unsigned MD5MB_AVX2_LANES = 24;
// Two groups of 16 lanes: lane 20 is element 4 of group 1. It already equals MD5MB_MAX_LANES, so
// raising it means raising that first, or the kernel would index past the arrays. It must stay a
// multiple of 16 for the same integer division.
constexpr unsigned MD5MB_AVX512_LANES = 32;
// The kernel does not test the CPU, so the caller must know that AVX2 is there before calling;
// otherwise the process dies on an illegal instruction. With nblocks = 0 it stores back the state
// it loaded and reads no message data, though block and step are still copied for its 24 lanes.
void md5mb_blocks_avx2(MD5MB_LANES *lanes, std::size_t nblocks);
// The file is built with the F, BW and VL extensions enabled, so the CPU must have all three,
// which the caller checks beforehand. Each round function is a truth table indexed by 4b + 2c + d.
// For F, b = 1, c = 1, d = 0 picks bit 6 of 0xCA, which is 1, the value of c; with b = 0 it picks
// bit 2, which is 0, the value of d.
void md5mb_blocks_avx512(MD5MB_LANES *lanes, std::size_t nblocks);
#endif

// The steps in order: round function, the registers in their turn (the first is
// the one updated), message word, rotation, constant.
#define MD5MB_STEPS(S)                                                                                                 \
  S(F, a, b, c, d, 0, 7, 0xd76aa478)                                                                                   \
  S(F, d, a, b, c, 1, 12, 0xe8c7b756)                                                                                  \
  S(F, c, d, a, b, 2, 17, 0x242070db)                                                                                  \
  S(F, b, c, d, a, 3, 22, 0xc1bdceee)                                                                                  \
  S(F, a, b, c, d, 4, 7, 0xf57c0faf)                                                                                   \
  S(F, d, a, b, c, 5, 12, 0x4787c62a)                                                                                  \
  S(F, c, d, a, b, 6, 17, 0xa8304613)                                                                                  \
  S(F, b, c, d, a, 7, 22, 0xfd469501)                                                                                  \
  S(F, a, b, c, d, 8, 7, 0x698098d8)                                                                                   \
  S(F, d, a, b, c, 9, 12, 0x8b44f7af)                                                                                  \
  S(F, c, d, a, b, 10, 17, 0xffff5bb1)                                                                                 \
  S(F, b, c, d, a, 11, 22, 0x895cd7be)                                                                                 \
  S(F, a, b, c, d, 12, 7, 0x6b901122)                                                                                  \
  S(F, d, a, b, c, 13, 12, 0xfd987193)                                                                                 \
  S(F, c, d, a, b, 14, 17, 0xa679438e)                                                                                 \
  S(F, b, c, d, a, 15, 22, 0x49b40821)                                                                                 \
  S(G, a, b, c, d, 1, 5, 0xf61e2562)                                                                                   \
  S(G, d, a, b, c, 6, 9, 0xc040b340)                                                                                   \
  S(G, c, d, a, b, 11, 14, 0x265e5a51)                                                                                 \
  S(G, b, c, d, a, 0, 20, 0xe9b6c7aa)                                                                                  \
  S(G, a, b, c, d, 5, 5, 0xd62f105d)                                                                                   \
  S(G, d, a, b, c, 10, 9, 0x02441453)                                                                                  \
  S(G, c, d, a, b, 15, 14, 0xd8a1e681)                                                                                 \
  S(G, b, c, d, a, 4, 20, 0xe7d3fbc8)                                                                                  \
  S(G, a, b, c, d, 9, 5, 0x21e1cde6)                                                                                   \
  S(G, d, a, b, c, 14, 9, 0xc33707d6)                                                                                  \
  S(G, c, d, a, b, 3, 14, 0xf4d50d87)                                                                                  \
  S(G, b, c, d, a, 8, 20, 0x455a14ed)                                                                                  \
  S(G, a, b, c, d, 13, 5, 0xa9e3e905)                                                                                  \
  S(G, d, a, b, c, 2, 9, 0xfcefa3f8)                                                                                   \
  S(G, c, d, a, b, 7, 14, 0x676f02d9)                                                                                  \
  S(G, b, c, d, a, 12, 20, 0x8d2a4c8a)                                                                                 \
  S(H, a, b, c, d, 5, 4, 0xfffa3942)                                                                                   \
  S(H, d, a, b, c, 8, 11, 0x8771f681)                                                                                  \
  S(H, c, d, a, b, 11, 16, 0x6d9d6122)                                                                                 \
  S(H, b, c, d, a, 14, 23, 0xfde5380c)                                                                                 \
  S(H, a, b, c, d, 1, 4, 0xa4beea44)                                                                                   \
  S(H, d, a, b, c, 4, 11, 0x4bdecfa9)                                                                                  \
  S(H, c, d, a, b, 7, 16, 0xf6bb4b60)                                                                                  \
  S(H, b, c, d, a, 10, 23, 0xbebfbc70)                                                                                 \
  S(H, a, b, c, d, 13, 4, 0x289b7ec6)                                                                                  \
  S(H, d, a, b, c, 0, 11, 0xeaa127fa)                                                                                  \
  S(H, c, d, a, b, 3, 16, 0xd4ef3085)                                                                                  \
  S(H, b, c, d, a, 6, 23, 0x04881d05)                                                                                  \
  S(H, a, b, c, d, 9, 4, 0xd9d4d039)                                                                                   \
  S(H, d, a, b, c, 12, 11, 0xe6db99e5)                                                                                 \
  S(H, c, d, a, b, 15, 16, 0x1fa27cf8)                                                                                 \
  S(H, b, c, d, a, 2, 23, 0xc4ac5665)                                                                                  \
  S(I, a, b, c, d, 0, 6, 0xf4292244)                                                                                   \
  S(I, d, a, b, c, 7, 10, 0x432aff97)                                                                                  \
  S(I, c, d, a, b, 14, 15, 0xab9423a7)                                                                                 \
  S(I, b, c, d, a, 5, 21, 0xfc93a039)                                                                                  \
  S(I, a, b, c, d, 12, 6, 0x655b59c3)                                                                                  \
  S(I, d, a, b, c, 3, 10, 0x8f0ccc92)                                                                                  \
  S(I, c, d, a, b, 10, 15, 0xffeff47d)                                                                                 \
  S(I, b, c, d, a, 1, 21, 0x85845dd1)                                                                                  \
  S(I, a, b, c, d, 8, 6, 0x6fa87e4f)                                                                                   \
  S(I, d, a, b, c, 15, 10, 0xfe2ce6e0)                                                                                 \
  S(I, c, d, a, b, 6, 15, 0xa3014314)                                                                                  \
  S(I, b, c, d, a, 13, 21, 0x4e0811a1)                                                                                 \
  S(I, a, b, c, d, 4, 6, 0xf7537e82)                                                                                   \
  S(I, d, a, b, c, 11, 10, 0xbd3af235)                                                                                 \
  S(I, c, d, a, b, 2, 15, 0x2ad7d2bb)                                                                                  \
  S(I, b, c, d, a, 9, 21, 0xeb86d391)
