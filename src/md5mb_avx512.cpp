// MD5 block kernel for AVX-512 (F; built with -mavx512f -mavx512bw -mavx512vl):
// 16 lanes per vector, and two vectors' worth of lanes interleaved, since one
// step waits on the one before and a single chain leaves most of the core idle
// (three were faster only on data already in L1).
// vpternlogd computes each round function in one instruction, vprold rotates.
//
// This file is compiled for AVX-512, so it uses nothing inline from elsewhere
// (no standard library): the linker could otherwise keep this file's copy of a
// shared inline function for callers on CPUs without AVX-512.
#if defined(__x86_64__)

// GCC 12 takes the unused pass-through operand of the unmasked AVX-512
// intrinsics for an uninitialized read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "md5mb_kernel.h"

namespace {

constexpr int GROUPS = MD5MB_AVX512_LANES / 16;

// Truth tables of F, G, H, I over (b, c, d) for vpternlogd.
constexpr int TT_F = 0xCA; // (b & c) | (~b & d)
constexpr int TT_G = 0xE4; // (b & d) | (c & ~d)
constexpr int TT_H = 0x96; // b ^ c ^ d
constexpr int TT_I = 0x39; // c ^ (b | ~d)

// Loads the blocks of 16 lanes and transposes them: w[k] holds word k of every lane.
[[gnu::always_inline]] inline void load_words(const unsigned char *const *p, __m512i (&w)[16]) {
  __m512i r[16], t[16];
  for (int i = 0; i < 16; ++i)
    r[i] = _mm512_loadu_si512(p[i]);
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_epi32(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
  }
  // r[q + j]: in its 128-bit part m, word 4m + j of rows q .. q + 3.
  for (int q = 0; q < 16; q += 4) {
    r[q] = _mm512_unpacklo_epi64(t[q], t[q + 2]);
    r[q + 1] = _mm512_unpackhi_epi64(t[q], t[q + 2]);
    r[q + 2] = _mm512_unpacklo_epi64(t[q + 1], t[q + 3]);
    r[q + 3] = _mm512_unpackhi_epi64(t[q + 1], t[q + 3]);
  }
  for (int j = 0; j < 4; ++j) {
    const __m512i lo0 = _mm512_shuffle_i32x4(r[j], r[4 + j], 0x88);      // words j, 8+j of rows 0-7
    const __m512i hi0 = _mm512_shuffle_i32x4(r[j], r[4 + j], 0xDD);      // words 4+j, 12+j
    const __m512i lo1 = _mm512_shuffle_i32x4(r[8 + j], r[12 + j], 0x88); // the same of rows 8-15
    const __m512i hi1 = _mm512_shuffle_i32x4(r[8 + j], r[12 + j], 0xDD);
    w[j] = _mm512_shuffle_i32x4(lo0, lo1, 0x88);
    w[8 + j] = _mm512_shuffle_i32x4(lo0, lo1, 0xDD);
    w[4 + j] = _mm512_shuffle_i32x4(hi0, hi1, 0x88);
    w[12 + j] = _mm512_shuffle_i32x4(hi0, hi1, 0xDD);
  }
}

// One step for every group. The word and constant go in first: they do not wait
// on the previous step.
template <int TT, int K, unsigned S, unsigned AC>
[[gnu::always_inline]] inline void step(__m512i (&a)[GROUPS], const __m512i (&b)[GROUPS], const __m512i (&c)[GROUPS],
                                        const __m512i (&d)[GROUPS], const __m512i (&w)[GROUPS][16]) {
#pragma GCC unroll 4
  for (int g = 0; g < GROUPS; ++g) {
    __m512i t = _mm512_add_epi32(a[g], _mm512_add_epi32(w[g][K], _mm512_set1_epi32(static_cast<int>(AC))));
    t = _mm512_add_epi32(t, _mm512_ternarylogic_epi32(b[g], c[g], d[g], TT));
    a[g] = _mm512_add_epi32(_mm512_rol_epi32(t, S), b[g]);
  }
}

} // namespace

void md5mb_blocks_avx512(MD5MB_LANES *lanes, std::size_t nblocks) {
  constexpr unsigned N = MD5MB_AVX512_LANES;
  const unsigned char *p[N];
  std::size_t stride[N];
  for (unsigned l = 0; l < N; ++l) {
    p[l] = lanes->block[l];
    stride[l] = lanes->step[l];
  }
  __m512i a[GROUPS], b[GROUPS], c[GROUPS], d[GROUPS];
#pragma GCC unroll 4
  for (int g = 0; g < GROUPS; ++g) {
    a[g] = _mm512_load_si512(&lanes->state[0][16 * g]);
    b[g] = _mm512_load_si512(&lanes->state[1][16 * g]);
    c[g] = _mm512_load_si512(&lanes->state[2][16 * g]);
    d[g] = _mm512_load_si512(&lanes->state[3][16 * g]);
  }
  for (std::size_t n = 0; n < nblocks; ++n) {
    __m512i w[GROUPS][16];
#pragma GCC unroll 4
    for (int g = 0; g < GROUPS; ++g)
      load_words(p + 16 * g, w[g]);
    for (unsigned l = 0; l < N; ++l)
      p[l] += stride[l];
    __m512i a0[GROUPS], b0[GROUPS], c0[GROUPS], d0[GROUPS];
#pragma GCC unroll 4
    for (int g = 0; g < GROUPS; ++g) {
      a0[g] = a[g];
      b0[g] = b[g];
      c0[g] = c[g];
      d0[g] = d[g];
    }
#define MD5MB_STEP(fn, a, b, c, d, k, s, ac) step<TT_##fn, k, s, ac>(a, b, c, d, w);
    MD5MB_STEPS(MD5MB_STEP)
#undef MD5MB_STEP
#pragma GCC unroll 4
    for (int g = 0; g < GROUPS; ++g) {
      a[g] = _mm512_add_epi32(a[g], a0[g]);
      b[g] = _mm512_add_epi32(b[g], b0[g]);
      c[g] = _mm512_add_epi32(c[g], c0[g]);
      d[g] = _mm512_add_epi32(d[g], d0[g]);
    }
  }
#pragma GCC unroll 4
  for (int g = 0; g < GROUPS; ++g) {
    _mm512_store_si512(&lanes->state[0][16 * g], a[g]);
    _mm512_store_si512(&lanes->state[1][16 * g], b[g]);
    _mm512_store_si512(&lanes->state[2][16 * g], c[g]);
    _mm512_store_si512(&lanes->state[3][16 * g], d[g]);
  }
}

#endif
