// Digests of whole files.
#include "twinsweep/digest.h"

#include <cerrno>
#include <memory>

#include <openssl/evp.h>

#include "twinsweep/engine.h"
#include "twinsweep/md5.h"

namespace {

// SHA-256 fetched once: naming it at each digest makes OpenSSL look it up
// again, under a lock, which for small files costs as much as the hashing.
const EVP_MD *sha256_md() {
  static const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> fetched(EVP_MD_fetch(nullptr, "SHA256", nullptr),
                                                                       EVP_MD_free);
  return fetched ? fetched.get() : EVP_sha256();
}

// One context per thread, made again for each digest.
EVP_MD_CTX *thread_ctx() {
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return ctx.get();
}

} // namespace

int digest_fd(int fd, std::int64_t size, bool bMd5, Buffer &buf, Key &key) {
  buf.resize(CHUNK);
  MD5_CTX ctx;
  if (bMd5)
    MD5Init(&ctx);
  // Without MD5 the key is SHA-256's: the same as the head start's, so that keys
  // made during and after the walk can be sorted together.
  EVP_MD_CTX *sha = bMd5 ? nullptr : thread_ctx();
  if (!bMd5 && (!sha || EVP_DigestInit_ex2(sha, sha256_md(), nullptr) != 1)) {
    errno = ENOMEM;
    return -1;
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
      EVP_DigestUpdate(sha, buf.data(), static_cast<std::size_t>(got));
    off += got;
    if (static_cast<std::size_t>(got) < CHUNK || off > size)
      break;
  }
  std::memset(key.bytes, 0, sizeof key.bytes);
  int rc = off != size ? 1 : 0;
  if (bMd5) {
    MD5Final(key.bytes, &ctx);
  } else {
    unsigned char md[EVP_MAX_MD_SIZE] = {};
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(sha, md, &n) != 1 || n < sizeof key.bytes) {
      errno = ENOMEM;
      rc = -1;
    }
    std::memcpy(key.bytes, md, sizeof key.bytes);
  }
  return rc;
}

void md5_text(const unsigned char digest[16], char out[33]) {
  static const char hex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = hex[digest[i] >> 4];
    out[2 * i + 1] = hex[digest[i] & 0x0f];
  }
  out[32] = '\0';
}

int sha256(const unsigned char *p, std::size_t n, Strong &out) {
  unsigned int len = 0;
  static const unsigned char none = 0;
  EVP_MD_CTX *ctx = thread_ctx();
  const bool bOk = ctx && EVP_DigestInit_ex2(ctx, sha256_md(), nullptr) == 1 &&
                   EVP_DigestUpdate(ctx, n ? p : &none, n) == 1 && EVP_DigestFinal_ex(ctx, out.bytes, &len) == 1;
  return bOk && len == sizeof out.bytes ? 0 : -1;
}
