// Digests of whole files.
#include "twinsweep/digest.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <chrono>

// The state on the stack: its layout is fixed within a major version.
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include "twinsweep/engine.h"
#include "twinsweep/md5.h"

namespace {

// The seed of a run's XXH3 digests, drawn when it starts (digest_new_seed).
std::atomic<std::uint64_t> ullSeed{0};
std::atomic<bool> bEqualDigests{false}; // tests

void key_of(const XXH128_hash_t &h, Key &key) {
  XXH128_canonical_t canon;
  XXH128_canonicalFromHash(&canon, h);
  static_assert(sizeof canon.digest == sizeof key.bytes);
  std::memcpy(key.bytes, canon.digest, sizeof key.bytes);
}

} // namespace

int digest_fd(int fd, std::int64_t size, bool bMd5, Buffer &buf, Key &key) {
  buf.resize(CHUNK);
  MD5_CTX ctx;
  // The seed is the run's own: nobody can prepare files whose digests collide.
  XXH3_state_t xxh;
  if (bMd5)
    MD5Init(&ctx);
  else {
    XXH3_INITSTATE(&xxh); // a state on the stack holds no seed until told so
    XXH3_128bits_reset_withSeed(&xxh, ullSeed.load(std::memory_order_relaxed));
  }
  std::int64_t off = 0;
  for (;;) {
    // Asking for more than is left finds a file that grew; a short read is its end.
    const long got = read_at(fd, buf.data(), CHUNK, off);
    if (got < 0)
      return -1;
    if (bMd5)
      MD5Update(&ctx, buf.data(), static_cast<unsigned int>(got));
    else
      XXH3_128bits_update(&xxh, buf.data(), static_cast<std::size_t>(got));
    off += got;
    if (static_cast<std::size_t>(got) < CHUNK || off > size)
      break;
  }
  std::memset(key.bytes, 0, sizeof key.bytes);
  if (bMd5) {
    MD5Final(key.bytes, &ctx);
  } else {
    key_of(XXH3_128bits_digest(&xxh), key);
  }
  return off != size ? 1 : 0;
}

void xxh_of(const unsigned char *p, std::size_t n, Key &key) {
  key_of(XXH3_128bits_withSeed(p, n, ullSeed.load(std::memory_order_relaxed)), key);
}

void md5_text(const unsigned char digest[16], char out[33]) {
  static const char hex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = hex[digest[i] >> 4];
    out[2 * i + 1] = hex[digest[i] & 0x0f];
  }
  out[32] = '\0';
}

void digest_new_seed() {
  // A new seed each run: files made to collide under one seed do not under the next.
  std::uint64_t seed = 0;
  if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != sizeof seed)
    seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           reinterpret_cast<std::uintptr_t>(&seed);
  ullSeed.store(seed, std::memory_order_relaxed);
}

void set_equal_digests(bool bOn) { bEqualDigests.store(bOn, std::memory_order_relaxed); }
bool equal_digests() { return bEqualDigests.load(std::memory_order_relaxed); }
