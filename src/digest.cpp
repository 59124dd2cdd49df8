// Digests of whole files.
#include "twinsweep/digest.h"

#include <unistd.h>

#include <cerrno>

#include "twinsweep/md5.h"
#include "twinsweep/progress.h"

namespace {

void fast_hash(std::uint64_t &h, const unsigned char *p, std::size_t n) {
  constexpr std::uint64_t K1 = 0x9E3779B97F4A7C15ull, K2 = 0xC2B2AE3D27D4EB4Full;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v = 0;
    std::memcpy(&v, p + i, 8);
    v *= K2;
    h ^= (v << 31) | (v >> 33);
    h = ((h << 27) | (h >> 37)) * K1 + 0x52DCE729;
  }
  for (; i < n; ++i)
    h = (h ^ p[i]) * K1;
}

} // namespace

int digest_fd(int fd, std::int64_t size, bool bMd5, Buffer &buf, Key &key) {
  buf.resize(CHUNK);
  MD5_CTX ctx;
  if (bMd5)
    MD5Init(&ctx);
  std::uint64_t h = 0x27D4EB2F165667C5ull ^ static_cast<std::uint64_t>(size);
  std::int64_t off = 0;
  for (;;) {
    // Asking for more than is left finds a file that grew; a short read is its end.
    ssize_t got = ::pread(fd, buf.data(), CHUNK, static_cast<off_t>(off));
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return -1;
    }
    if (bMd5)
      MD5Update(&ctx, buf.data(), static_cast<unsigned int>(got));
    else
      fast_hash(h, buf.data(), static_cast<std::size_t>(got));
    off += got;
    progress_read(static_cast<std::uint64_t>(got));
    if (static_cast<std::size_t>(got) < CHUNK || off > size)
      break;
  }
  if (off != size)
    return 1;
  std::memset(key.bytes, 0, sizeof key.bytes);
  if (bMd5) {
    MD5Final(key.bytes, &ctx);
  } else {
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    std::memcpy(key.bytes, &h, sizeof h);
  }
  return 0;
}

void md5_text(const unsigned char digest[16], char out[33]) {
  static const char hex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = hex[digest[i] >> 4];
    out[2 * i + 1] = hex[digest[i] & 0x0f];
  }
  out[32] = '\0';
}
