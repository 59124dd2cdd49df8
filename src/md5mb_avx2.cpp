// MD5 block kernel for AVX2 (built with -mavx2): 8 lanes per vector, and three
// vectors' worth of lanes interleaved, since one step waits on the one before
// and a single chain leaves most of the core idle (three measured faster than
// two or four).
//
// This file is compiled for AVX2, so it uses nothing inline from elsewhere (no
// standard library): the linker could otherwise keep this file's copy of a
// shared inline function for callers on CPUs without AVX2.
#if defined(__x86_64__)

#include <immintrin.h>

#include "md5mb_kernel.h"

namespace {

constexpr int GROUPS = MD5MB_AVX2_LANES / 8;

enum Fn { F, G, H, I };

// Loads the blocks of 8 lanes and transposes them: w[k] holds word k of every lane.
[[gnu::always_inline]] inline void load_words(const unsigned char *const *p, __m256i (&w)[16]) {
#pragma GCC unroll 2
  for (int half = 0; half < 2; ++half) {
    __m256i r[8], t[8];
    for (int i = 0; i < 8; ++i)
      r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p[i] + 32 * half));
    for (int i = 0; i < 8; i += 2) {
      t[i] = _mm256_unpacklo_epi32(r[i], r[i + 1]);
      t[i + 1] = _mm256_unpackhi_epi32(r[i], r[i + 1]);
    }
    // r[q + j]: in its 128-bit part m, word 4m + j (of this half) of rows q .. q + 3.
    for (int q = 0; q < 8; q += 4) {
      r[q] = _mm256_unpacklo_epi64(t[q], t[q + 2]);
      r[q + 1] = _mm256_unpackhi_epi64(t[q], t[q + 2]);
      r[q + 2] = _mm256_unpacklo_epi64(t[q + 1], t[q + 3]);
      r[q + 3] = _mm256_unpackhi_epi64(t[q + 1], t[q + 3]);
    }
    for (int j = 0; j < 4; ++j) {
      w[8 * half + j] = _mm256_permute2x128_si256(r[j], r[4 + j], 0x20);
      w[8 * half + 4 + j] = _mm256_permute2x128_si256(r[j], r[4 + j], 0x31);
    }
  }
}

// One step for every group. The word, the constant and the terms without b go in
// first: they do not wait on the previous step.
template <Fn FN, int K, int S, unsigned AC>
[[gnu::always_inline]] inline void step(__m256i (&a)[GROUPS], const __m256i (&b)[GROUPS], const __m256i (&c)[GROUPS],
                                        const __m256i (&d)[GROUPS], const __m256i (&w)[GROUPS][16]) {
  const __m256i ones = _mm256_set1_epi32(-1);
#pragma GCC unroll 4
  for (int g = 0; g < GROUPS; ++g) {
    __m256i t = _mm256_add_epi32(a[g], _mm256_add_epi32(w[g][K], _mm256_set1_epi32(static_cast<int>(AC))));
    if constexpr (FN == F) {
      t = _mm256_add_epi32(t, _mm256_xor_si256(d[g], _mm256_and_si256(b[g], _mm256_xor_si256(c[g], d[g]))));
    } else if constexpr (FN == G) {
      // (b & d) and (c & ~d) never share a bit, so they may be added one at a time.
      t = _mm256_add_epi32(t, _mm256_andnot_si256(d[g], c[g]));
      t = _mm256_add_epi32(t, _mm256_and_si256(b[g], d[g]));
    } else if constexpr (FN == H) {
      t = _mm256_add_epi32(t, _mm256_xor_si256(b[g], _mm256_xor_si256(c[g], d[g])));
    } else {
      t = _mm256_add_epi32(t, _mm256_xor_si256(c[g], _mm256_or_si256(b[g], _mm256_xor_si256(d[g], ones))));
    }
    t = _mm256_or_si256(_mm256_slli_epi32(t, S), _mm256_srli_epi32(t, 32 - S));
    a[g] = _mm256_add_epi32(t, b[g]);
  }
}

} // namespace

void md5mb_blocks_avx2(MD5MB_LANES *lanes, std::size_t nblocks) {
  constexpr unsigned N = MD5MB_AVX2_LANES;
  const unsigned char *p[N];
  std::size_t stride[N];
  for (unsigned l = 0; l < N; ++l) {
    p[l] = lanes->block[l];
    stride[l] = lanes->step[l];
  }
  __m256i a[GROUPS], b[GROUPS], c[GROUPS], d[GROUPS];
#pragma GCC unroll 4
  for (int g = 0; g < GROUPS; ++g) {
    a[g] = _mm256_load_si256(reinterpret_cast<const __m256i *>(&lanes->state[0][8 * g]));
    b[g] = _mm256_load_si256(reinterpret_cast<const __m256i *>(&lanes->state[1][8 * g]));
    c[g] = _mm256_load_si256(reinterpret_cast<const __m256i *>(&lanes->state[2][8 * g]));
    d[g] = _mm256_load_si256(reinterpret_cast<const __m256i *>(&lanes->state[3][8 * g]));
  }
  for (std::size_t n = 0; n < nblocks; ++n) {
    __m256i w[GROUPS][16];
#pragma GCC unroll 4
    for (int g = 0; g < GROUPS; ++g)
      load_words(p + 8 * g, w[g]);
    for (unsigned l = 0; l < N; ++l)
      p[l] += stride[l];
    __m256i a0[GROUPS], b0[GROUPS], c0[GROUPS], d0[GROUPS];
#pragma GCC unroll 4
    for (int g = 0; g < GROUPS; ++g) {
      a0[g] = a[g];
      b0[g] = b[g];
      c0[g] = c[g];
      d0[g] = d[g];
    }
#define MD5MB_STEP(fn, a, b, c, d, k, s, ac) step<fn, k, s, ac>(a, b, c, d, w);
    MD5MB_STEPS(MD5MB_STEP)
#undef MD5MB_STEP
#pragma GCC unroll 4
    for (int g = 0; g < GROUPS; ++g) {
      a[g] = _mm256_add_epi32(a[g], a0[g]);
      b[g] = _mm256_add_epi32(b[g], b0[g]);
      c[g] = _mm256_add_epi32(c[g], c0[g]);
      d[g] = _mm256_add_epi32(d[g], d0[g]);
    }
  }
#pragma GCC unroll 4
  for (int g = 0; g < GROUPS; ++g) {
    _mm256_store_si256(reinterpret_cast<__m256i *>(&lanes->state[0][8 * g]), a[g]);
    _mm256_store_si256(reinterpret_cast<__m256i *>(&lanes->state[1][8 * g]), b[g]);
    _mm256_store_si256(reinterpret_cast<__m256i *>(&lanes->state[2][8 * g]), c[g]);
    _mm256_store_si256(reinterpret_cast<__m256i *>(&lanes->state[3][8 * g]), d[g]);
  }
}

#endif
