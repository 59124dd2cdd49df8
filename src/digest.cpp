// Digests of whole files.
#include "twinsweep/digest.h"

#include <unistd.h>

#include <cerrno>

#include <openssl/evp.h>

#include "twinsweep/md5.h"
#include "twinsweep/progress.h"

int digest_fd(int fd, std::int64_t size, bool bMd5, Buffer &buf, Key &key) {
  buf.resize(CHUNK);
  MD5_CTX ctx;
  if (bMd5)
    MD5Init(&ctx);
  // Without MD5 the key is SHA-256's: the same as the head start's, so that keys
  // made during and after the walk can be sorted together.
  EVP_MD_CTX *sha = bMd5 ? nullptr : EVP_MD_CTX_new();
  if (!bMd5 && (!sha || EVP_DigestInit_ex(sha, EVP_sha256(), nullptr) != 1)) {
    EVP_MD_CTX_free(sha);
    errno = ENOMEM;
    return -1;
  }
  std::int64_t off = 0;
  for (;;) {
    // Asking for more than is left finds a file that grew; a short read is its end.
    ssize_t got = ::pread(fd, buf.data(), CHUNK, static_cast<off_t>(off));
    if (got < 0) {
      if (errno == EINTR)
        continue;
      const int err = errno;
      EVP_MD_CTX_free(sha);
      errno = err;
      return -1;
    }
    if (bMd5)
      MD5Update(&ctx, buf.data(), static_cast<unsigned int>(got));
    else
      EVP_DigestUpdate(sha, buf.data(), static_cast<std::size_t>(got));
    off += got;
    progress_read(static_cast<std::uint64_t>(got));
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
    EVP_MD_CTX_free(sha);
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
  return EVP_Digest(n ? p : &none, n, out.bytes, &len, EVP_sha256(), nullptr) == 1 && len == sizeof out.bytes ? 0 : -1;
}
